/*
 * Answers the load service's calls for model trees, subtrees and materials. Each handler parses
 * the message and requires the caller's connection; without one, the call is answered "session not
 * found". It then builds the response from the connection's models and replies. A missing
 * workspace, model, node or material is logged or skipped rather than failing the call, so the
 * reply carries whatever was found.
 */
#include "api/rpc/load_service.h"

#include <vector>

#include "api/rpc/rpc_call.h"
#include "common/log.h"
#include "geometry.pb.h"
#include "service.pb.h"
#include "struct.pb.h"

namespace vyr {

namespace {

constexpr const char* kNoConnection = "Trying to get model without connection id";

// "[a b c]", as lists read in the log.
std::string listText(const google::protobuf::RepeatedPtrField<std::string>& items) {
  // `out.size() > 1` means something already follows "[", so a space goes before every item but
  // the first: ["a","b"] gives "[a b]", and an empty list gives "[]".
  std::string out = "[";
  for (const auto& s : items) {
    if (out.size() > 1) out += ' ';
    out += s;
  }
  return out + "]";
}

template <class Field>
void copyFloats(const std::vector<float>& from, Field* to) {
  // The reservation must come first: `AddAlreadyReserved` relies on it, and each value is then
  // added without growing the field.
  to->Reserve(static_cast<int>(from.size()));
  for (float v : from) to->AddAlreadyReserved(v);
}

// Returns null after answering the call, so callers only need to return.
ConnectionPtr requireConnection(const net::GrpcCallPtr& call) {
  ConnectionPtr conn = rpc::connectionOf(*call);
  if (!conn) {
    log::warning(kNoConnection);
    rpc::fail(call, rpc::kSessionNotFound);
  }
  return conn;
}

}  // namespace

// A depth of -1 never reaches 0 by decrementing, so the whole tree is copied. A depth of 0 gives
// the node without children; a depth of 1 gives the node and its direct children.
void modelNodetoRPC(const Node& node, int64_t depth, struct_::Node& out) {
  // Iterative, so a deep tree cannot exhaust the stack of the thread serving the call.
  struct Item {
    const Node* node;
    int64_t depth;
    struct_::Node* out;
  };
  std::vector<Item> todo{{&node, depth, &out}};
  while (!todo.empty()) {
    // Copied, because `pop_back` destroys the element.
    Item it = todo.back();
    todo.pop_back();
    it.out->set_uuid(it.node->Uuid);
    for (const RepData& rd : it.node->RepDataList) {
      auto* r = it.out->add_repdatalist();
      r->set_representation(rd.RepUuid);
      copyFloats(rd.TransformData.Origin, r->mutable_origin());
    }
    copyFloats(it.node->BoundingBox, it.out->mutable_boundingbox());
    copyFloats(it.node->Origin, it.out->mutable_origin());
    // Children of a node at depth 0 are left out.
    if (it.depth == 0) continue;
    // Children are added in order now and filled later; their slots stay where they are.
    for (const auto& child : it.node->Children) todo.push_back({child.get(), it.depth - 1, it.out->add_nodes()});
  }
}

void LoadService::GetModelStructure(const net::GrpcCallPtr& call, const std::string& message) {
  service::ModelRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  ConnectionPtr conn = requireConnection(call);
  if (!conn) return;
  // With shared workspaces, the workspace id is logged through `rpc::logId`; otherwise it is
  // logged as given.
  auto wsId = [&](const std::string& uuid) { return sharedWorkspaces_ ? rpc::logId(uuid) : uuid; };
  if (log::enabled(log::Level::Trace)) {
    log::trace("Request of model", {{"Models", listText(req.uuids())},
                                    {"Connection", rpc::logId(conn->UUID())},
                                    {"Workspace", wsId(req.workspace())}});
  }
  WorkspacePtr ws = conn->FindWorkspace(req.workspace());
  // Only logged: each model is then looked up on the connection instead.
  if (!ws) log::warning("Workspace not found", {{"Workspace", wsId(req.workspace())}});

  service::ModelResponse out;
  for (const std::string& uuid : req.uuids()) {
    std::shared_ptr<Model> model = ws ? ws->GetModel(uuid) : nullptr;
    if (!model) model = conn->FindModel(uuid);
    // A model without a root counts as missing and is left out, so the response may hold fewer
    // models than were asked for, in request order.
    if (!model || !model->Root()) {
      log::warning("Model not found in workspace", {{"Model", uuid}, {"Connection", rpc::logId(conn->UUID())}});
      continue;
    }
    if (log::enabled(log::Level::Trace)) {
      log::trace("Loading tree of model", {{"modelUUID", listText(req.uuids())}, {"depth", -1}});
    }
    auto* m = out.add_models();
    m->set_uuid(model->Uuid);
    m->set_debug("Debug");
    // -1: the whole tree.
    modelNodetoRPC(*model->Root(), -1, *m->mutable_root());
  }
  rpc::reply(call, out);
}

void LoadService::LoadNode(const net::GrpcCallPtr& call, const std::string& message) {
  service::NodeRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  ConnectionPtr conn = requireConnection(call);
  if (!conn) return;
  service::NodeResponse out;
  // An unknown model or node gives an empty `NodeResponse`, not an error.
  std::shared_ptr<Model> model = conn->FindModel(req.modeluuid());
  if (const Node* node = model ? model->GetNode(req.nodeuuid()) : nullptr) {
    log::trace("Loading sub tree of model",
               {{"modelUUID", req.modeluuid()}, {"nodeUUID", req.nodeuuid()}, {"depth", req.depth()}});
    modelNodetoRPC(*node, req.depth(), *out.mutable_node());
  }
  rpc::reply(call, out);
}

void LoadService::GetMaterials(const net::GrpcCallPtr& call, const std::string& message) {
  geom::MaterialsRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  ConnectionPtr conn = requireConnection(call);
  if (!conn) return;
  geom::MaterialsResponse out;
  // Materials are stored by their own uuid, so a reader made for any model of the connection
  // finds every one of them.
  std::shared_ptr<Model> any = req.uuids().empty() ? nullptr : conn->CheckMaterial(req.uuids(0));
  std::unique_ptr<CachedObjectReader> reader;
  if (any) reader = service_->GetCachedStore()->CreateReader({any->Uuid, kCacheMaterial});
  if (reader) {
    for (const std::string& uuid : req.uuids()) {
      auto material = reader->PullMaterial(uuid);
      // A material that cannot be read is skipped with a warning; the others are still returned.
      if (!material.ok()) {
        log::warning("Material not found in opened models", {{"Material", uuid}, {"Error", material.error()}});
        continue;
      }
      auto* m = out.add_materials();
      m->set_uuid(material->Uuid);
      m->set_diffuse(material->Diffuse);
      m->set_ambient(material->Ambient);
      m->set_specular(material->Specular);
      m->set_shininess(material->Shininess);
    }
  }
  rpc::reply(call, out);
}

}  // namespace vyr
