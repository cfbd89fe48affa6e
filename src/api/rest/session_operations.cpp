// Sessions, workspaces, model trees, service information and status: the operations that let
// an administrating client see what the service holds and load models into workspaces.
#include <algorithm>
#include <ctime>
#include <variant>

#include "api/rest/operations.h"
#include "common/burst_log.h"
#include "common/log.h"
#include "common/text.h"
#include "service/stores.h"

namespace vyr::rest {
namespace {

using nlohmann::json;

// RFC 3339 in the service's local time with milliseconds: 2006-01-02T15:04:05.000+02:00, or Z.
std::string formatDateTime(TimePoint t) {
  // Floors the time to whole milliseconds since the epoch. A time before the epoch still yields a
  // non-negative millisecond part through the floor division on the next line.
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // This rounds toward minus infinity rather than toward zero. For ms = -1500: (-1500 - 999) /
  // 1000 = -2 seconds, and the next line gives -1500 - (-2000) = 500 milliseconds.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  // Uses the service's local time zone, not UTC, so the output depends on the host's zone setting.
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  n += std::snprintf(buf + n, sizeof buf - n, ".%03d", millis);
  // tm_gmtoff is the offset in seconds east of UTC for that local time. A zero offset is written
  // as "Z" instead of "+00:00".
  const long off = tm.tm_gmtoff;
  if (off == 0) {
    std::snprintf(buf + n, sizeof buf - n, "Z");
  } else {
    const long a = off < 0 ? -off : off;
    // The sign and the absolute value are formatted separately so hours and minutes are never
    // negative. For an offset of -19800: a = 19800 gives 5 hours and 30 minutes, written "-05:30".
    std::snprintf(buf + n, sizeof buf - n, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
  }
  return buf;
}

json times(TimePoint created, TimePoint expired) {
  return {{"created", formatDateTime(created)}, {"expired", formatDateTime(expired)}};
}

// A request that the frame's binding lets through only when it is broken: refused as binding
// refuses (400 for a body of the wrong shape, 422 for a missing or out-of-range value), never 500.
OperationResult refused(int status, const std::string& message) {
  // The JSON body repeats the HTTP status in "code" alongside the message.
  return OperationResult::json(status, {{"code", status}, {"message", message}});
}
OperationResult invalid(const std::string& message) { return refused(422, message); }
OperationResult badBody(const std::string& message) { return refused(400, message); }

std::optional<std::string> textParam(const OperationCall& call, const std::string& name) {
  auto it = call.params.find(name);
  // A parameter that is missing or not a JSON string both give nullopt, so a numeric uuid counts
  // as absent.
  if (it == call.params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Uuids that come from files keep their letter case, generated ones are lower case: the exact
// text first, then lower-cased.
template <class Find>
auto findEither(const std::string& uuid, Find find) -> decltype(find(uuid)) {
  // Returns the exact-text match if there is one. Otherwise it tries the lower-cased text: "ABC"
  // falls back to "abc".
  if (auto found = find(uuid)) return found;
  const std::string low = LowerAscii(uuid);
  // An already lower-case uuid would only repeat the same lookup, so it fails straight away with a
  // null result.
  if (low == uuid) return nullptr;
  return find(low);
}

// Resolves a workspace with the same case fallback as model and node lookups. removeModels does
// not use this and looks up only the exact text.
WorkspacePtr findWorkspaceEither(Service& service, const std::string& uuid) {
  return findEither(uuid, [&](const std::string& u) { return service.FindWorkspace(u); });
}

json modelsOf(Service& service, WorkspaceSession& ws, bool withEmbodiment) {
  json models = json::array();
  // The uuid map may be null. In that case no model gets a "url" member.
  auto map = service.GetModelUuidMap();
  for (const auto& inst : ws.GetModelsList()) {
    json m = json::object();
    // A store uuid unknown to the map gives an empty url, and the member is left out.
    const std::string url = map ? map->GetUrl(inst->StoreUuid) : std::string();
    if (!url.empty()) m["url"] = url;
    if (!inst->Uuid.empty()) m["uuid"] = inst->Uuid;
    // The embodiment is reported only when the caller asks for it: getWorkspaceInfo does, the
    // workspace list does not.
    if (withEmbodiment && !inst->EmbodimentUuid.empty()) m["embodiment_uuid"] = inst->EmbodimentUuid;
    models.push_back(std::move(m));
  }
  return models;
}

json workspaceJson(Service& service, WorkspaceSession& ws, bool withEmbodiment) {
  json out = {{"models", modelsOf(service, ws, withEmbodiment)},
              {"times", times(ws.CreatedAt(), ws.ExpiredAt())},
              {"users", json::array()}};
  // "isDemo" appears only when true, never as false.
  if (ws.IsDemo()) out["isDemo"] = true;
  if (!ws.UUID().empty()) out["uuid"] = ws.UUID();
  return out;
}

// ---- model trees ----

// The attribute selection: none selects every attribute.
using Keys = std::optional<std::vector<std::string>>;

// An empty string means no selection, so every attribute is returned. Otherwise the text is split
// at each ';' and empty pieces are kept: "name;type" gives ["name","type"], and "a;" gives
// ["a",""].
Keys splitKeys(const std::string& attrs) {
  if (attrs.empty()) return std::nullopt;
  std::vector<std::string> keys;
  size_t start = 0;
  for (;;) {
    const size_t semi = attrs.find(';', start);
    keys.push_back(attrs.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  return keys;
}

json selectedAttrs(const Node& node, const Keys& keys) {
  json attrs = json::object();
  if (!keys) {
    node.VisitAttrs([&](const std::string& k, const std::string& v) { attrs[k] = v; });
  } else {
    for (const auto& key : *keys) {
      // Requested keys the node lacks are left out rather than sent as null.
      if (auto value = node.GetAttributeValue(key)) attrs[key] = *value;
    }
  }
  return attrs;
}

json parentNode(const Node& node, const Keys& keys) {
  json out = json::object();
  json attrs = selectedAttrs(node, keys);
  // A node without selected attributes gets no "attrs" member at all.
  if (!attrs.empty()) out["attrs"] = std::move(attrs);
  if (!node.Uuid.empty()) out["uuid"] = node.Uuid;
  return out;
}

// Depth 0 gives the node alone, a positive depth that many levels below it, a negative one the
// whole subtree.
json transformToTree(const Node& node, int64_t depth, const Keys& keys) {
  json out = parentNode(node, keys);
  json children = json::array();
  if (depth != 0) {
    // A positive depth counts down by one per level, while a negative one is passed on unchanged
    // and so never reaches 0. Depth 2 lists children at depth 1 and grandchildren at depth 0, and
    // the grandchildren show no children of their own.
    const int64_t next = depth > 0 ? depth - 1 : depth;
    for (const auto& child : node.Children) {
      if (child) children.push_back(transformToTree(*child, next, keys));
    }
  }
  // "children" is always present, as an empty array at the depth limit or on a leaf.
  out["children"] = std::move(children);
  if (!node.ParentUuid.empty()) out["parentUuid"] = node.ParentUuid;
  return out;
}

// From the nearest parent to the root; a parent id that names the node itself (or one already
// listed) ends the list instead of looping.
json transformToParentList(const Model& model, const Node& node, const Keys& keys) {
  json list = json::array();
  // The start node is seeded into the seen list, so a node that names itself as parent yields an
  // empty list.
  std::vector<const Node*> seen{&node};
  const Node* current = &node;
  while (!current->ParentUuid.empty()) {
    const Node* parent = model.GetNode(current->ParentUuid);
    // A parent id that does not resolve also ends the list quietly.
    if (!parent || std::find(seen.begin(), seen.end(), parent) != seen.end()) break;
    seen.push_back(parent);
    current = parent;
    list.push_back(parentNode(*parent, keys));
  }
  return list;
}

enum class TreeOp { Nodes, Node, Parents };

OperationResult modelTree(Service& service, const OperationCall& call, TreeOp op) {
  traceUserRequest(*call.request);
  // Every lookup failure below answers with this same bodyless 400, so a client cannot tell which
  // parameter was wrong.
  const auto badRequest = OperationResult::empty(400);
  const auto session = textParam(call, "X-Session-ID");
  const auto modelUuid = textParam(call, "modelUUID");
  if (!session || !modelUuid) return badRequest;
  WorkspacePtr ws = findWorkspaceEither(service, *session);
  // A dead workspace is treated exactly like a missing one.
  if (!ws || ws->IsDead()) return badRequest;
  std::shared_ptr<Model> model = findEither(*modelUuid, [&](const std::string& u) { return ws->GetModel(u); });
  if (!model) return badRequest;

  Keys keys;
  // A given "attrs" always wins, and an empty one selects all attributes. Without it, getParent
  // returns only "name", while getNodes and getNode return every attribute.
  if (auto attrs = textParam(call, "attrs")) {
    keys = splitKeys(*attrs);
  } else if (op == TreeOp::Parents) {
    keys = std::vector<std::string>{"name"};
  }

  const Node* start = nullptr;
  if (op == TreeOp::Nodes) {
    start = model->Root();
  } else {
    const auto nodeUuid = textParam(call, "nodeUUID");
    if (!nodeUuid) return badRequest;
    // Tries the exact node uuid, then its lower-cased form. The model's own uuid stands for the
    // root node.
    for (const std::string& u : {*nodeUuid, LowerAscii(*nodeUuid)}) {
      start = u == model->Uuid ? model->Root() : model->GetNode(u);
      if (start) break;
    }
  }
  if (!start) return badRequest;

  if (op == TreeOp::Parents) return OperationResult::json(200, transformToParentList(*model, *start, keys));
  // The default depth is 100 levels. An explicit negative limit returns the whole subtree.
  int64_t limit = 100;
  if (auto it = call.params.find("limit"); it != call.params.end()) {
    // A limit that is present but not an integer (a string or a float) is refused with 422 rather
    // than ignored.
    if (!it->is_number_integer()) return invalid("limit in query must be of type int64");
    limit = it->get<int64_t>();
  }
  return OperationResult::json(200, transformToTree(*start, limit, keys));
}

// ---- workspaces ----

struct LoadItem {
  std::string url;
  std::string embodiment;
  // Items without a matrix keep the identity transform.
  TransformMatrix matrix = identityTransform();
};

// The entries of an appendModels body: `models` first, then `models_ext`; or the refusal of a
// shape the document does not allow.
std::variant<std::vector<LoadItem>, OperationResult> loadItems(const json& data) {
  std::vector<LoadItem> items;
  // A null member is treated like an absent one, in both lists.
  if (auto it = data.find("models"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) return badBody("data.models in body must be of type array");
    for (const auto& url : *it) {
      if (!url.is_string()) return badBody("data.models in body must be of type array of strings");
      // A plain url entry gets no embodiment and the identity matrix.
      items.push_back({url.get<std::string>()});
    }
  }
  if (auto it = data.find("models_ext"); it != data.end() && !it->is_null()) {
    if (!it->is_array()) return badBody("data.models_ext in body must be of type array");
    for (const auto& ext : *it) {
      if (!ext.is_object()) return badBody("data.models_ext in body must be of type array of objects");
      LoadItem item;
      if (auto url = ext.find("url"); url != ext.end() && !url->is_null()) {
        if (!url->is_string()) return badBody("url in body must be of type string");
        item.url = url->get<std::string>();
      }
      if (auto emb = ext.find("embodiment_uuid"); emb != ext.end() && !emb->is_null()) {
        if (!emb->is_string()) return badBody("embodiment_uuid in body must be of type string");
        item.embodiment = emb->get<std::string>();
      }
      if (auto m = ext.find("matrix"); m != ext.end() && !m->is_null()) {
        if (!m->is_array()) return badBody("matrix in body must be of type array");
        // A wrong type is refused with 400, while a wrong count of entries is refused with 422,
        // matching the binding's split.
        if (m->size() != 16) return invalid("matrix in body must hold 16 numbers");
        for (size_t i = 0; i < 16; ++i) {
          if (!(*m)[i].is_number()) return badBody("matrix in body must hold numbers");
          // The 16 numbers fill the matrix in the order given, each narrowed to float.
          item.matrix[i] = (*m)[i].get<float>();
        }
      }
      items.push_back(std::move(item));
    }
  }
  return items;
}

OperationResult appendModels(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  // A missing uuid becomes the empty string and takes the not-found path.
  const std::string uuid = textParam(call, "uuid").value_or("");
  WorkspacePtr ws = findWorkspaceEither(service, uuid);
  if (!ws) {
    log::error("Workspace not found.", {{"uuid", uuid}});
    return OperationResult::empty(404);
  }
  // A demo workspace is answered with the same 404 as a missing one, so it looks absent to the
  // client.
  if (ws->IsDemo()) {
    log::error("Workspace is read only.", {{"uuid", uuid}});
    return OperationResult::empty(404);
  }
  const auto data = call.params.find("data");
  // A "data" that is absent or not an object is refused with 422.
  if (data == call.params.end() || !data->is_object()) return invalid("data in body is required");
  auto parsed = loadItems(*data);
  // The whole body is validated before anything is touched, so a refused request never clears the
  // workspace.
  if (auto* refusal = std::get_if<OperationResult>(&parsed)) return *refusal;
  const auto& items = std::get<std::vector<LoadItem>>(parsed);
  // Cleaning is the default. Only an explicit false keeps the models already loaded.
  bool withCleaning = true;
  if (auto it = data->find("withCleaning"); it != data->end() && !it->is_null()) {
    if (!it->is_boolean()) return badBody("data.withCleaning in body must be of type boolean");
    withCleaning = it->get<bool>();
  }

  if (withCleaning) {
    // The previous append's loadings would otherwise attach their models after the clearing.
    ws->InterruptAllLoading();
    ws->Clear();
    log::trace("Clearing workspace.", {{"uuid", uuid}});
  }
  for (const auto& item : items) {
    ModelStoreURL url;
    // A non-zero result from Parse means failure. Bad entries are skipped one by one and the
    // request still answers 200.
    if (url.Parse(item.url)) {
      log::error("Invalidate uri", {{"uuid", uuid}, {"path", item.url}});
      continue;
    }
    if (Error bad = CheckPathElements(url.Path)) {
      log::error(bad.message(), {{"uuid", uuid}, {"path", item.url}});
      continue;
    }
    // The directory check runs only when the store is known. An entry naming an unknown store goes
    // on to LoadModels.
    if (auto store = service.GetStore(url.Store); store && !store->IsCorrectPath(url.Path)) {
      log::error("Path to the model is outside the models directory", {{"uuid", uuid}, {"path", item.url}});
      continue;
    }
    log::trace("Model has added to loading.",
               {{"uuid", uuid}, {"path", url.String()}, {"embodiment", item.embodiment}});
    ModelLoadEntry entry;
    entry.Url = url;
    entry.EmbodimentUuid = item.embodiment;
    entry.TransfromMatrix = item.matrix;
    // Load errors are only logged; the response is 200 whatever happened to the entries.
    if (Error err = service.LoadModels(ws->UUID(), entry)) {
      log::error(err.message(), {{"uuid", uuid}, {"path", url.String()}, {"embodiment", item.embodiment}});
    }
  }
  return OperationResult::empty(200);
}

OperationResult removeModels(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  const std::string uuid = textParam(call, "uuid").value_or("");
  // Only the exact uuid text is looked up here; there is no lower-case fallback as in
  // appendModels.
  WorkspacePtr ws = service.FindWorkspace(uuid);
  if (!ws || ws->IsDemo()) {
    log::warning("Workspace not found.", {{"workspace", uuid}});
    return OperationResult::empty(404);
  }
  const auto body = call.params.find("models");
  // The body is an object under "models" whose own "models" member holds the url list. An absent
  // or null inner list removes nothing.
  if (body == call.params.end() || !body->is_object()) return invalid("models in body is required");
  std::vector<std::string> urls;
  if (auto it = body->find("models"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return badBody("models.models in body must be of type array");
    for (const auto& u : *it) {
      if (!u.is_string()) return badBody("models.models in body must be of type array of strings");
      urls.push_back(u.get<std::string>());
    }
  }
  for (const auto& text : urls) {
    ModelStoreURL url;
    if (url.Parse(text)) {
      log::warning("Fail to parsing url", {{"workspace", uuid}, {"model", text}});
      continue;
    }
    (void)ws->DetachModelByURL(url);
  }
  return OperationResult::empty(200);
}

}  // namespace

void addSessionOperations(OperationTable& table, std::shared_ptr<Service> service, const RestOptions& /*options*/) {
  // The three tree operations share modelTree and differ only in where they start and what they
  // return.
  table["getNodes"] = [service](const OperationCall& call) { return modelTree(*service, call, TreeOp::Nodes); };
  table["getNode"] = [service](const OperationCall& call) { return modelTree(*service, call, TreeOp::Node); };
  table["getParent"] = [service](const OperationCall& call) { return modelTree(*service, call, TreeOp::Parents); };

  table["getStatus"] = [](const OperationCall& call) {
    traceUserRequest(*call.request);
    return OperationResult::empty(200);
  };

  table["getInfo"] = [service](const OperationCall& call) {
    traceUserRequest(*call.request);
    json stores = json::array();
    // Only the store named "local" is listed. Its entry may be an empty object when it has neither
    // address nor name.
    if (auto local = service->GetStore("local")) {
      json entry = json::object();
      if (!local->Address().empty()) entry["address"] = local->Address();
      if (!local->Name().empty()) entry["name"] = local->Name();
      stores.push_back(std::move(entry));
    }
    const auto extensions = service->GetSupportedExtensions();
    json out = {{"stores", std::move(stores)},
                {"supported_files", extensions.empty() ? json(nullptr) : json(extensions)}};
    if (auto version = service->Version(); !version.empty()) out["version"] = version;
    return OperationResult::json(200, std::move(out));
  };

  table["getSessionsList"] = [service](const OperationCall& call) {
    traceUserRequest(*call.request);
    // These start as null. The json library turns a null into an array on the first push_back, so
    // an empty list is sent as null.
    json users = nullptr, workspaces = nullptr;
    for (const auto& c : service->GetConnectionsList()) users.push_back(c->UUID());
    for (const auto& w : service->GetWorkspacesList()) workspaces.push_back(w->UUID());
    return OperationResult::json(200, {{"users", std::move(users)}, {"workspaces", std::move(workspaces)}});
  };

  table["getUsersList"] = [service](const OperationCall& call) {
    traceUserRequest(*call.request);
    json users = json::array();
    for (const auto& c : service->GetConnectionsList()) {
      json user = {{"times", times(c->CreatedAt(), c->ExpiredAt())}};
      if (!c->UUID().empty()) user["uuid"] = c->UUID();
      users.push_back(std::move(user));
    }
    return OperationResult::json(200, std::move(users));
  };

  table["getWorkspacesList"] = [service](const OperationCall& call) {
    traceUserRequest(*call.request);
    json list = json::array();
    // The list omits embodiment uuids, which getWorkspaceInfo includes.
    for (const auto& ws : service->GetWorkspacesList()) list.push_back(workspaceJson(*service, *ws, false));
    return OperationResult::json(200, std::move(list));
  };

  // Refusals at the cap are logged once per burst.
  table["CreateWorkspace"] = [service, refusals = std::make_shared<log::BurstLog>()](const OperationCall& call) {
    traceUserRequest(*call.request);
    // At the workspace cap every caller gets 429. The warning is written only when due() yields a
    // count, and that count is logged as "refused".
    if (service->WorkspacesFull()) {
      if (auto n = refusals->due()) {
        log::warning("Request refused: too many workspaces", {{"address", call.request->remote}, {"refused", *n}});
      }
      return OperationResult::json(429, {{"code", 429}, {"message", "Too many workspaces; try again later"}});
    }
    WorkspacePtr ws = service->OpenWorkspace();
    // A failed open still answers 200, but with no body and so no uuid.
    if (!ws) return OperationResult::empty(200);
    return OperationResult::json(200, {{"uuid", ws->UUID()}});
  };

  table["getWorkspaceInfo"] = [service](const OperationCall& call) {
    traceUserRequest(*call.request);
    const std::string uuid = textParam(call, "uuid").value_or("");
    WorkspacePtr ws = findWorkspaceEither(*service, uuid);
    if (!ws) {
      // The log shows the lower-cased uuid, not the text the client sent.
      log::trace("Workspace not found.", {{"Connection", LowerAscii(uuid)}});
      return OperationResult::empty(404);
    }
    return OperationResult::json(200, workspaceJson(*service, *ws, true));
  };

  table["appendModels"] = [service](const OperationCall& call) { return appendModels(*service, call); };
  table["removeModels"] = [service](const OperationCall& call) { return removeModels(*service, call); };

  // Workspaces are the cluster's: without its coordination these answer 503.
  for (const char* id : {"CreateWorkspace", "getWorkspaceInfo", "appendModels", "removeModels"}) {
    // Each handler captures the one already stored under its id and wraps it. This loop must
    // therefore run after those assignments, or op would be an empty function. A refusal from
    // CoordinationRefusal is returned before the wrapped handler runs.
    table[id] = [service, op = table[id]](const OperationCall& call) {
      if (auto refusal = CoordinationRefusal(*service)) return *refusal;
      return op(call);
    };
  }
}

}  // namespace vyr::rest
