// The load service end to end over a real STEP assembly: model trees, sub-trees and materials
// as a viewer reads them, checked against the models the workspace holds and the cache itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "geometry.pb.h"
#include "rpc_kit.h"
#include "service.pb.h"
#include "struct.pb.h"
#include "sync.pb.h"

namespace vyr::rpctest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Copies a repeated protobuf float field into a vector, so it can be compared with EXPECT_EQ
// against the model's float vectors.
std::vector<float> floats(const google::protobuf::RepeatedField<float>& f) { return {f.begin(), f.end()}; }

// Compares a node on the wire with the model's node, down to `depth` levels (negative: all).
void expectSameNode(const struct_::Node& wire, const Node& node, int depth, int& compared) {
  // Counts every node checked, this one included, so a caller can compare the total with a count
  // of the cached tree.
  ++compared;
  EXPECT_EQ(wire.uuid(), node.Uuid);
  EXPECT_EQ(wire.debug(), "");
  EXPECT_EQ(floats(wire.origin()), node.Origin);
  EXPECT_EQ(floats(wire.boundingbox()), node.BoundingBox);
  ASSERT_EQ(wire.repdatalist_size(), static_cast<int>(node.RepDataList.size()));
  for (int i = 0; i < wire.repdatalist_size(); ++i) {
    EXPECT_EQ(wire.repdatalist(i).representation(), node.RepDataList[i].RepUuid);
    EXPECT_EQ(floats(wire.repdatalist(i).origin()), node.RepDataList[i].TransformData.Origin);
  }
  // Depth 0 means this level is the last one asked for, so the wire node must arrive without
  // children. A negative depth only decreases and never reaches 0, so the whole tree is compared.
  if (depth == 0) {
    EXPECT_EQ(wire.nodes_size(), 0);
    return;
  }
  ASSERT_EQ(wire.nodes_size(), static_cast<int>(node.Children.size()));
  for (int i = 0; i < wire.nodes_size(); ++i) expectSameNode(wire.nodes(i), *node.Children[i], depth - 1, compared);
}

// A leaf has depth 1. A root whose only child has one child gives 3, which is what "has
// grandchildren" means below.
int treeDepth(const Node& n) {
  int d = 0;
  for (const auto& c : n.Children) d = std::max(d, treeDepth(*c));
  return d + 1;
}

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(Server::Settings{});
    // Default settings are used. When the server reports not ok, the test is skipped rather than
    // failed, and no client is made.
    if (!server_->ok()) GTEST_SKIP() << "the samples, their cache or the import plugin are missing";
    client_ = makeClient(Wire::H2c, server_->port());
  }

  // A connection with one workspace holding `samples`; returns its token and fills `ws`.
  std::string viewer(const std::vector<std::string>& samples, WorkspacePtr* ws = nullptr) {
    sync_::ConnectResponse conn;
    // Init with an empty body and no token opens a connection; its token authorises every later
    // call.
    EXPECT_TRUE(parseOnly(client_->call("/sync.SyncService/Init", "", {}), conn));
    CallOptions o;
    o.token = conn.token();
    sync_::InitResponse init;
    // An empty request lets the service create a fresh workspace. The samples are then loaded
    // through the server object directly, not over RPC, so only the read side goes over the wire.
    EXPECT_TRUE(parseOnly(client_->call("/sync.SyncService/InitWorkspace", "", o), init));
    WorkspacePtr w = server_->service()->FindWorkspace(init.workspace());
    for (const auto& s : samples) EXPECT_FALSE(server_->load(w, s).empty()) << s;
    if (ws) *ws = w;
    return conn.token();
  }

  template <class Resp>
  CallResult call(const std::string& method, const google::protobuf::MessageLite& req, const std::string& token,
                  Resp& out) {
    CallOptions o;
    o.token = token;
    CallResult r = client_->call(method, req.SerializeAsString(), o);
    // The parse is checked here for every call; the raw result is still returned to the caller.
    EXPECT_TRUE(parseOnly(r, out)) << method << ": " << r.code << " " << r.message;
    return r;
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(LoadTest, ModelStructureIsTheWholeTreeInRequestOrder) {
  WorkspacePtr ws;
  const std::string token = viewer({kAssembly, kCubeCylinder}, &ws);
  const std::string assembly = server_->modelUuidOf(kAssembly), cube = server_->modelUuidOf(kCubeCylinder);
  std::shared_ptr<Model> model = ws->GetModel(assembly);
  ASSERT_TRUE(model);
  ASSERT_GE(treeDepth(*model->Root()), 3) << "the assembly has sub-assemblies";

  LogCapture log;
  service::ModelRequest req;
  // The unknown uuid comes first, then the cube before the assembly. The answer keeps request
  // order and drops the unknown one, so index 0 is the cube and index 1 is the assembly.
  req.add_uuids("no-such-model");
  req.add_uuids(cube);
  req.add_uuids(assembly);
  req.set_depth(1);  // not used: whole trees are answered
  req.set_workspace(ws->UUID());
  service::ModelResponse out;
  call("/service.LoadService/GetModelStructure", req, token, out);
  ASSERT_EQ(out.models_size(), 2);
  EXPECT_EQ(out.models(0).uuid(), cube);
  EXPECT_EQ(out.models(1).uuid(), assembly);
  EXPECT_EQ(out.models(1).debug(), "Debug");
  int compared = 0;
  expectSameNode(out.models(1).root(), *model->Root(), -1, compared);
  // Every node of the cached tree arrived.
  auto cached = server_->service()->GetCachedStore()->CreateReader(
      {*server_->service()->GetModelUuidMap()->GetUuid(std::string("local://") + kAssembly, true), kCacheModel});
  auto fromCache = cached->PullModel();
  ASSERT_TRUE(fromCache.ok());
  int cachedNodes = 0;
  std::function<void(const Node&)> count = [&](const Node& n) {
    ++cachedNodes;
    for (const auto& c : n.Children) count(*c);
  };
  count(*(*fromCache)->Root());
  // Equal counts, together with the node-by-node comparison, mean the wire tree holds exactly the
  // cached nodes.
  EXPECT_EQ(compared, cachedNodes);
  EXPECT_TRUE(log.Contains("msg=\"Model not found in workspace\" Model=no-such-model")) << log.Text();
}

TEST_F(LoadTest, ModelStructureOfAnotherConnectionsWorkspace) {
  WorkspacePtr mine, theirs;
  const std::string me = viewer({}, &mine);
  viewer({kCubeCylinder}, &theirs);
  const std::string cube = server_->modelUuidOf(kCubeCylinder);
  service::ModelRequest req;
  req.add_uuids(cube);
  // The workspace named here belongs to the other connection, whose token is not sent.
  req.set_workspace(theirs->UUID());
  {
    LogCapture log;
    service::ModelResponse out;
    call("/service.LoadService/GetModelStructure", req, me, out);
    // Naming a workspace of another connection gives an empty answer and a warning.
    EXPECT_EQ(out.models_size(), 0);
    EXPECT_TRUE(log.Contains("msg=\"Workspace not found\" Workspace=" + theirs->UUID())) << log.Text();
  }
  // Once the model is in one of the caller's own workspaces it is found there.
  ASSERT_FALSE(server_->load(mine, kCubeCylinder).empty());
  service::ModelResponse out;
  call("/service.LoadService/GetModelStructure", req, me, out);
  ASSERT_EQ(out.models_size(), 1);
  EXPECT_EQ(out.models(0).uuid(), cube);
}

TEST_F(LoadTest, LoadNodeByDepth) {
  WorkspacePtr ws;
  const std::string token = viewer({kAssembly}, &ws);
  const std::string assembly = server_->modelUuidOf(kAssembly);
  std::shared_ptr<Model> model = ws->GetModel(assembly);
  // A node with grandchildren.
  const Node* inner = nullptr;
  model->VisitNodes([&](Node& n) {
    // VisitNodes order decides which node is chosen. The first one with at least two levels below
    // it and a non-empty uuid is kept, so a request by uuid can find it.
    if (!inner && treeDepth(n) >= 3 && !n.Uuid.empty()) inner = &n;
  });
  ASSERT_TRUE(inner);
  // Depth 0 must return the node without children, 1 adds its children, 2 its grandchildren, and
  // -1 the full subtree.
  for (int depth : {0, 1, 2, -1}) {
    SCOPED_TRACE(depth);
    service::NodeRequest req;
    req.set_modeluuid(assembly);
    req.set_nodeuuid(inner->Uuid);
    req.set_depth(depth);
    service::NodeResponse out;
    call("/service.LoadService/LoadNode", req, token, out);
    ASSERT_TRUE(out.has_node());
    int compared = 0;
    expectSameNode(out.node(), *inner, depth, compared);
  }
  // The root only when it is in the node table.
  const Node* root = model->Root();
  service::NodeRequest rootReq;
  rootReq.set_modeluuid(assembly);
  rootReq.set_nodeuuid(root->Uuid);
  service::NodeResponse rootOut;
  call("/service.LoadService/LoadNode", rootReq, token, rootOut);
  // The root is answered exactly when the model's node table maps its uuid back to the same root
  // object, so the check holds either way as long as the two agree.
  EXPECT_EQ(rootOut.has_node(), model->GetNode(root->Uuid) == root);
  // Unknown node or model: an empty answer, status OK.
  for (auto [m, n] : {std::pair<std::string, std::string>{assembly, "no-such-node"}, {"no-such-model", inner->Uuid}}) {
    service::NodeRequest req;
    req.set_modeluuid(m);
    req.set_nodeuuid(n);
    service::NodeResponse out;
    call("/service.LoadService/LoadNode", req, token, out);
    // Unknown ids must not fail the call: call() still requires a parseable answer, only without a
    // node.
    EXPECT_FALSE(out.has_node()) << m << " " << n;
  }
}

TEST_F(LoadTest, MaterialsOfTheRepresentations) {
  WorkspacePtr ws;
  const std::string token = viewer({kAssembly}, &ws);
  std::shared_ptr<Model> model = ws->GetModel(server_->modelUuidOf(kAssembly));
  auto reader = server_->service()->GetCachedStore()->CreateReader({model->Uuid, kCacheGeometry});
  std::vector<std::string> materials;
  std::set<std::string> seen;
  // Materials are gathered in first-seen order over the cached geometry of every representation,
  // with `seen` dropping repeats, so `materials` holds distinct uuids.
  for (const auto& rep : model->GetRepUuidList()) {
    auto r = reader->PullRep(rep);
    ASSERT_TRUE(r.ok()) << rep;
    for (const auto& m : (*r)->Materials) {
      if (seen.insert(m).second) materials.push_back(m);
    }
  }
  ASSERT_GE(materials.size(), 2u) << "the assembly is coloured";

  LogCapture log;
  geom::MaterialsRequest req;
  // The two known materials go in reverse order around an unknown one. The answer keeps request
  // order and skips the unknown, so entry i is materials[1 - i]; for example, entry 0 is
  // materials[1].
  req.add_uuids(materials[1]);
  req.add_uuids("no-such-material");
  req.add_uuids(materials[0]);
  geom::MaterialsResponse out;
  call("/service.LoadService/GetMaterials", req, token, out);
  ASSERT_EQ(out.materials_size(), 2);
  auto matReader = server_->service()->GetCachedStore()->CreateReader({model->Uuid, kCacheMaterial});
  for (int i = 0; i < 2; ++i) {
    const auto& wire = out.materials(i);
    EXPECT_EQ(wire.uuid(), materials[1 - i]);
    auto cached = matReader->PullMaterial(wire.uuid());
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(wire.diffuse(), cached->Diffuse);
    EXPECT_EQ(wire.ambient(), cached->Ambient);
    EXPECT_EQ(wire.specular(), cached->Specular);
    EXPECT_EQ(wire.shininess(), cached->Shininess);
  }
  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("msg=\"Material not found in opened models\" Material=no-such-material"));
  // find equals rfind only when the phrase occurs at most once. Together with HasSubstr above, it
  // therefore occurs exactly once, so the unknown uuid is warned about once.
  EXPECT_EQ(text.find("Material not found"), text.rfind("Material not found")) << "one warning";

  // A connection whose workspaces hold no model answers an empty list.
  const std::string empty = viewer({});
  geom::MaterialsResponse none;
  // The same request with this token finds nothing, because the lookup goes through the caller's
  // workspaces.
  call("/service.LoadService/GetMaterials", req, empty, none);
  EXPECT_EQ(none.materials_size(), 0);
}

TEST_F(LoadTest, EveryMethodNeedsTheToken) {
  LogCapture log;
  for (const char* method :
       {"/service.LoadService/GetModelStructure", "/service.LoadService/LoadNode", "/service.LoadService/GetMaterials"}) {
    CallResult r = client_->call(method, "", {});
    // Code 2 is the gRPC status Unknown. With no token at all, each method answers with the
    // session error instead of a result.
    EXPECT_EQ(r.code, 2) << method;
    EXPECT_EQ(r.message, "Session is not found") << method;
  }
  EXPECT_TRUE(log.Contains("level=warning msg=\"Trying to get model without connection id\"")) << log.Text();
}

// The same calls reach the service as gRPC-web, binary and text.
TEST_F(LoadTest, OverGrpcWeb) {
  WorkspacePtr ws;
  const std::string token = viewer({kCubeCylinder}, &ws);
  const std::string cube = server_->modelUuidOf(kCubeCylinder);
  for (Wire wire : {Wire::WebBinary, Wire::WebText}) {
    auto web = makeClient(wire, server_->port());
    service::ModelRequest req;
    // No workspace is set in the request; the token alone leads to the cube held by this viewer's
    // workspace.
    req.add_uuids(cube);
    CallOptions o;
    o.token = token;
    service::ModelResponse out;
    ASSERT_TRUE(parseOnly(web->call("/service.LoadService/GetModelStructure", req.SerializeAsString(), o), out))
        << wireName(wire);
    ASSERT_EQ(out.models_size(), 1);
    int compared = 0;
    expectSameNode(out.models(0).root(), *ws->GetModel(cube)->Root(), -1, compared);
  }
}

}  // namespace
}  // namespace vyr::rpctest
