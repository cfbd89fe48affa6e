// The embedded OpenAPI document: valid OpenAPI 2.0 by the rules of that version, the operations
// the service offers, and its flattened form.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <functional>
#include <set>

#include "api/rest/openapi_document.h"
#include "api/rest/operations.h"
#include "api/rest/router.h"
#include "support/service_process.h"

namespace vyr::rest {
namespace {

using nlohmann::json;

// Structural rules of OpenAPI 2.0, each failure as a line naming where.
class Checker {
 public:
  // Holds a reference, so the checked JSON must outlive the Checker.
  explicit Checker(const json& doc) : doc_(doc) {}

  // Collects every broken rule instead of stopping at the first, and returns the list of messages;
  // an empty list means the document passed.
  std::vector<std::string> run() {
    need(doc_.value("swagger", "") == "2.0", "swagger must be \"2.0\"");
    need(doc_.contains("info") && doc_["info"].value("title", "") != "" && doc_["info"].value("version", "") != "",
         "info needs title and version");
    // rfind with position 0 is a starts-with test; the same form checks paths and "x-" keys below.
    if (doc_.contains("basePath")) need(doc_["basePath"].get<std::string>().rfind('/', 0) == 0, "basePath starts with /");
    for (const auto& s : doc_.value("schemes", json::array())) {
      need(s == "http" || s == "https" || s == "ws" || s == "wss", "scheme " + s.dump());
    }
    // An absent list counts as an empty array and passes. A present value that is not an array
    // fails.
    for (const char* key : {"consumes", "produces"}) mediaTypes(doc_.value(key, json::array()), key);
    std::set<std::string> tags;
    for (const auto& t : doc_.value("tags", json::array())) {
      need(t.contains("name"), "tag without name");
      need(tags.insert(t.value("name", "")).second, "tag twice: " + t.value("name", ""));
    }
    // Keys starting with "x-" are accepted anywhere allowedKeys is used, as OpenAPI allows vendor
    // extensions.
    allowedKeys(doc_, {"swagger", "info", "host", "basePath", "schemes", "consumes", "produces", "paths", "definitions",
                       "parameters", "responses", "securityDefinitions", "security", "tags", "externalDocs"},
                "document");
    need(doc_.contains("paths") && doc_["paths"].is_object(), "paths is an object");
    std::set<std::string> operationIds;
    for (const auto& [path, item] : doc_["paths"].items()) {
      need(path.rfind('/', 0) == 0, "path " + path + " starts with /");
      std::set<std::string> templated;
      // Collects the names between braces. For "/models/{modelUUID}/nodes/{nodeUUID}" the set is
      // {modelUUID, nodeUUID}.
      for (size_t open = path.find('{'); open != std::string::npos; open = path.find('{', open + 1)) {
        templated.insert(path.substr(open + 1, path.find('}', open) - open - 1));
      }
      allowedKeys(item, {"get", "put", "post", "delete", "options", "head", "patch", "parameters", "$ref"}, path);
      std::vector<json> shared;
      // Path-level parameters are resolved once here and then copied for each operation of the
      // path.
      for (const auto& p : item.value("parameters", json::array())) shared.push_back(resolveRef(doc_, p));
      for (const auto& [method, op] : item.items()) {
        // The path item's "parameters" entry sits beside the methods in item, so it is skipped
        // when iterating operations.
        if (method == "parameters") continue;
        const std::string where = method + " " + path;
        std::string id = op.value("operationId", "");
        need(!id.empty(), where + ": operationId");
        need(operationIds.insert(id).second, where + ": operationId " + id + " twice");
        // Each tag an operation uses must be declared in the document's top-level tags.
        for (const auto& t : op.value("tags", json::array())) need(tags.count(t.get<std::string>()) == 1, where + ": tag " + t.dump());
        for (const char* key : {"consumes", "produces"}) mediaTypes(op.value(key, json::array()), where);
        // Parameters: the operation's replace the path item's of the same name and place.
        std::vector<json> params = shared;
        // seen catches the same name and place twice within one operation. erase_if drops a
        // path-level parameter that the operation's own one overrides, so each name and place
        // appears once in params.
        std::set<std::pair<std::string, std::string>> seen;
        for (const auto& raw : op.value("parameters", json::array())) {
          const json& p = resolveRef(doc_, raw);
          need(!p.is_null(), where + ": parameter reference " + raw.dump() + " resolves");
          need(seen.insert({p.value("name", ""), p.value("in", "")}).second, where + ": parameter twice " + p.value("name", ""));
          std::erase_if(params, [&](const json& q) { return q.value("name", "") == p.value("name", "") && q.value("in", "") == p.value("in", ""); });
          params.push_back(p);
        }
        int bodies = 0;
        std::set<std::string> pathParams;
        for (const json& p : params) parameter(p, where, bodies, pathParams);
        // The body count and path names are gathered by parameter() over the merged list.
        need(bodies <= 1, where + ": at most one body parameter");
        // Set equality checks both ways: a template name without a parameter fails, and so does a
        // path parameter missing from the template.
        need(pathParams == templated, where + ": path parameters match the template");
        need(op.contains("responses") && op["responses"].is_object() && !op["responses"].empty(), where + ": responses");
        // Copied with a default value, so the loop below is safe even when the responses check
        // above failed.
        const json responses = op.value("responses", json::object());
        for (const auto& [code, r] : responses.items()) {
          // Accepts "default" or three digits whose first is 1 to 5: "404" passes, "600" and "20x"
          // fail.
          need(code == "default" || (code.size() == 3 && code[0] >= '1' && code[0] <= '5' && std::isdigit(code[1]) &&
                                       std::isdigit(code[2])),
             where + ": response code " + code);
          const json& resp = resolveRef(doc_, r);
          need(resp.contains("description") && resp["description"].is_string(), where + " " + code + ": description");
          if (resp.contains("schema")) schema(resp["schema"], where + " " + code);
        }
      }
    }
    const json definitions = doc_.value("definitions", json::object());
    for (const auto& [name, def] : definitions.items()) schema(def, "definition " + name);
    // The final walk checks every $ref anywhere in the document, including ones inside definitions
    // that the checks above do not resolve.
    refs(doc_, "#");
    return failures_;
  }

 private:
  void need(bool ok, const std::string& what) {
    if (!ok) failures_.push_back(what);
  }
  void allowedKeys(const json& obj, std::set<std::string> allowed, const std::string& where) {
    for (const auto& [k, _] : obj.items()) need(allowed.count(k) || k.rfind("x-", 0) == 0, where + ": unknown key " + k);
  }
  // Each entry needs a non-empty part on both sides of a slash and no space, semicolon or comma.
  // "application/json" passes; "json", "/x" and "text/plain; charset=utf-8" fail.
  void mediaTypes(const json& list, const std::string& where) {
    need(list.is_array(), where + ": media type list");
    for (const auto& m : list) {
      std::string t = m.is_string() ? m.get<std::string>() : "";
      size_t slash = t.find('/');
      need(slash != std::string::npos && slash > 0 && slash + 1 < t.size() && t.find_first_of(" ;,") == std::string::npos,
           where + ": media type " + m.dump());
    }
  }
  // Increments `bodies` for each body parameter and adds each path parameter's name to
  // `pathParams`, so run() can check both counts across the merged list.
  void parameter(const json& p, const std::string& where, int& bodies, std::set<std::string>& pathParams) {
    const std::string in = p.value("in", ""), name = p.value("name", "");
    need(!name.empty(), where + ": parameter name");
    need(in == "query" || in == "header" || in == "path" || in == "formData" || in == "body", where + ": in " + in);
    // A body parameter is described only by its schema, so the type checks below apply only to the
    // other places.
    if (in == "body") {
      ++bodies;
      need(p.contains("schema"), where + ": body " + name + " has a schema");
      need(!p.contains("type"), where + ": body " + name + " has no type");
      if (p.contains("schema")) schema(p["schema"], where + " body " + name);
      return;
    }
    const std::string type = p.value("type", "");
    need(type == "string" || type == "number" || type == "integer" || type == "boolean" || type == "array" || type == "file",
         where + ": " + name + " type " + type);
    if (type == "array") need(p.contains("items"), where + ": " + name + " items");
    if (in == "path") {
      pathParams.insert(name);
      // Path parameters must be marked required.
      need(p.value("required", false), where + ": path parameter " + name + " is required");
    }
    // A parameter may not be both required and given a default. The failure is pushed directly,
    // which is the same as need(false, ...).
    if (p.contains("default") && p.value("required", false)) failures_.push_back(where + ": " + name + " required with a default");
    format(p, where + " " + name);
  }
  void format(const json& s, const std::string& where) {
    if (!s.contains("format")) return;
    // Formats outside this fixed set are reported, e.g. "int16" fails.
    static const std::set<std::string> known = {"int32", "int64", "float", "double", "byte", "binary", "date", "date-time", "password", "uuid"};
    need(known.count(s["format"].get<std::string>()) == 1, where + ": format " + s["format"].dump());
  }
  // Checks one schema and recurses into array items, properties and object-valued
  // additionalProperties. The recursion extends `where` with "[]", ".name" or ".*".
  void schema(const json& s, const std::string& where) {
    if (s.contains("$ref")) {
      // A $ref schema may carry only a description beside it. Its target is not checked here,
      // since refs() checks every reference.
      need(s.size() == 1 || (s.size() == 2 && s.contains("description")), where + ": $ref beside other keys");
      return;
    }
    const std::string type = s.value("type", "");
    need(type.empty() || type == "object" || type == "array" || type == "string" || type == "number" || type == "integer" ||
             type == "boolean" || type == "file",
         where + ": type " + type);
    format(s, where);
    if (type == "array") {
      need(s.contains("items") && s["items"].is_object(), where + ": array items");
      if (s.contains("items")) schema(s["items"], where + "[]");
    }
    // Compares the two JSON values directly, so minItems 16 with maxItems 16 passes.
    if (s.contains("minItems") && s.contains("maxItems")) need(s["minItems"] <= s["maxItems"], where + ": item counts");
    const json properties = s.value("properties", json::object());
    for (const auto& [name, prop] : properties.items()) schema(prop, where + "." + name);
    if (s.contains("additionalProperties") && s["additionalProperties"].is_object()) schema(s["additionalProperties"], where + ".*");
    for (const auto& r : s.value("required", json::array())) {
      // Every name in "required" must be one of the schema's own properties.
      need(s.contains("properties") && s["properties"].contains(r.get<std::string>()), where + ": required " + r.dump() + " is a property");
    }
    if (s.contains("enum")) need(s["enum"].is_array() && !s["enum"].empty(), where + ": enum");
    // A default, when an enum is present, must be one of the enum's values.
    if (s.contains("default") && s.contains("enum")) need(std::find(s["enum"].begin(), s["enum"].end(), s["default"]) != s["enum"].end(), where + ": default in enum");
  }
  // `where` grows as a JSON-pointer-like path from "#", e.g. "#/paths//sessions/get", so a failure
  // names where the broken reference sits.
  void refs(const json& node, const std::string& where) {
    if (node.is_object()) {
      if (node.contains("$ref") && node["$ref"].is_string()) {
        need(!resolveRef(doc_, node).is_null(), where + ": $ref " + node["$ref"].get<std::string>() + " resolves");
      }
      for (const auto& [k, v] : node.items()) refs(v, where + "/" + k);
    } else if (node.is_array()) {
      for (size_t i = 0; i < node.size(); ++i) refs(node[i], where + "/" + std::to_string(i));
    }
  }

  const json& doc_;
  std::vector<std::string> failures_;
};

// Uses EXPECT rather than ASSERT so the helper can return a value. A load failure yields null,
// which each test then stops on with ASSERT_TRUE.
OpenApiDocumentPtr embedded() {
  auto doc = loadOpenApiDocument(embeddedOpenApiText());
  EXPECT_TRUE(doc.ok()) << doc.error().message();
  return doc.ok() ? *doc : nullptr;
}

// Checks both the written form and its flattened form against the same rules.
TEST(OpenApiDocument, BothFormsAreValidOpenApi2) {
  auto doc = embedded();
  ASSERT_TRUE(doc);
  for (const json* form : {&doc->written, &doc->flat}) {
    auto failures = Checker(*form).run();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
  }
}

// The checker itself finds faults of each kind.
TEST(OpenApiDocument, CheckerFindsFaults) {
  auto doc = embedded();
  ASSERT_TRUE(doc);
  struct Case {
    const char* what;
    std::function<void(json&)> spoil;
    const char* finding;
  } cases[] = {
      {"version", [](json& d) { d["swagger"] = "3.0"; }, "swagger must be"},
      {"dangling ref", [](json& d) { d["definitions"].erase("Times"); }, "$ref #/definitions/Times resolves"},
      {"in", [](json& d) { d["parameters"]["Attrs"]["in"] = "cookie"; }, "in cookie"},
      {"template", [](json& d) { d["parameters"]["NodeUUID"]["name"] = "nodeId"; }, "path parameters match the template"},
      {"duplicate id", [](json& d) { d["paths"]["/sessions"]["get"]["operationId"] = "getInfo"; }, "operationId getInfo twice"},
      {"responses", [](json& d) { d["paths"]["/monitor/status"]["get"]["responses"] = json::object(); }, "responses"},
      {"path required", [](json& d) { d["parameters"]["ModelUUID"]["required"] = false; }, "is required"},
      {"array items", [](json& d) { d["definitions"]["TransformMatrix"].erase("items"); }, "array items"},
      {"tag", [](json& d) { d["paths"]["/sessions"]["get"]["tags"] = {"Sessions"}; }, "tag \"Sessions\""},
  };
  for (const Case& c : cases) {
    // Copied per case, so one spoiling never leaks into the next case.
    json spoiled = doc->written;
    c.spoil(spoiled);
    auto failures = Checker(spoiled).run();
    EXPECT_THAT(failures, ::testing::Contains(::testing::HasSubstr(c.finding))) << c.what;
  }
}

// Checks the document's identity, tags, the exact set of routes, their media types, declared extra
// statuses and the shared schemas.
TEST(OpenApiDocument, DescribesTheServiceAndItsOperations) {
  auto doc = embedded();
  ASSERT_TRUE(doc);
  const json& d = doc->written;
  EXPECT_EQ(d["info"]["title"], "OpenAPI VYR-Service");
  EXPECT_EQ(d["info"]["version"], "1.2.6");
  EXPECT_EQ(d["basePath"], "/v1");
  EXPECT_EQ(d["schemes"], json::array({"http"}));
  EXPECT_FALSE(d.contains("host"));  // clients use the origin they fetched the document from
  std::vector<std::string> tags;
  for (const auto& t : d["tags"]) tags.push_back(t["name"]);
  EXPECT_THAT(tags, ::testing::UnorderedElementsAre("Session", "Cache", "Model", "Monitor", "Service"));
  // Expected paths carry the "/v1" base path, while the document's path keys lack it, so the
  // Router joins basePath with each path.
  std::set<std::tuple<std::string, std::string, std::string>> expected = {
      {"cacheModel", "POST", "/v1/cache/models/"},
      {"getCache", "GET", "/v1/cache/models/"},
      {"clearCache", "DELETE", "/v1/cache/models/"},
      {"getEmbodiments", "GET", "/v1/cache/models/embodiments"},
      {"cacheGeometry", "POST", "/v1/cache/geometry"},
      {"getGeometry", "GET", "/v1/cache/geometry/{geometryUUID}"},
      {"clearGeometry", "DELETE", "/v1/cache/geometry/{geometryUUID}"},
      {"cacheComposeModel", "POST", "/v1/cache/compose-model"},
      {"getNodes", "GET", "/v1/models/{modelUUID}/nodes"},
      {"getNode", "GET", "/v1/models/{modelUUID}/nodes/{nodeUUID}"},
      {"getParent", "GET", "/v1/models/{modelUUID}/parents/{nodeUUID}"},
      {"getStatus", "GET", "/v1/monitor/status"},
      {"getInfo", "GET", "/v1/service/info"},
      {"getSessionsList", "GET", "/v1/sessions"},
      {"getUsersList", "GET", "/v1/sessions/users"},
      {"getWorkspacesList", "GET", "/v1/sessions/workspaces"},
      {"CreateWorkspace", "POST", "/v1/sessions/workspaces"},
      {"getWorkspaceInfo", "GET", "/v1/sessions/workspaces/{uuid}"},
      {"appendModels", "POST", "/v1/sessions/workspaces/{uuid}/models"},
      {"removeModels", "DELETE", "/v1/sessions/workspaces/{uuid}/models"},
  };
  // Routes come from the flattened form, the same one the service routes by.
  Router router(doc->flat);
  std::set<std::tuple<std::string, std::string, std::string>> got;
  for (const Route& r : router.routes()) got.insert({r.operationId, r.method, r.path});
  EXPECT_EQ(got, expected);
  // Text answers where the operation answers a uuid or a reason as text.
  for (const Route& r : router.routes()) {
    // Only the three cache-upload operations answer text/plain; every other one answers JSON. All
    // of them consume JSON.
    bool text = r.operationId == "cacheModel" || r.operationId == "cacheGeometry" || r.operationId == "cacheComposeModel";
    EXPECT_EQ(r.produces, std::vector<std::string>{text ? "text/plain" : "application/json"}) << r.operationId;
    EXPECT_EQ(r.consumes, std::vector<std::string>{"application/json"}) << r.operationId;
  }
  // Declared statuses that the server never sends but clients may meet.
  EXPECT_TRUE(d["paths"]["/cache/models/"]["post"]["responses"].contains("409"));
  EXPECT_TRUE(d["paths"]["/cache/geometry"]["post"]["responses"].contains("409"));
  // 423 is also declared on the two cache deletions.
  EXPECT_TRUE(d["paths"]["/cache/models/"]["delete"]["responses"].contains("423"));
  EXPECT_TRUE(d["paths"]["/cache/geometry/{geometryUUID}"]["delete"]["responses"].contains("423"));
  // Shared schemas.
  const json& defs = d["definitions"];
  // The shared schemas carry the constraints the handlers rely on: a 16-float matrix, a uuid
  // format, string-valued node attributes and the fixed list of cache states.
  EXPECT_EQ(defs["UUID"]["format"], "uuid");
  EXPECT_EQ(defs["NodeAttrbutes"]["additionalProperties"]["type"], "string");
  EXPECT_EQ(defs["TransformMatrix"]["minItems"], 16);
  EXPECT_EQ(defs["TransformMatrix"]["maxItems"], 16);
  EXPECT_EQ(defs["TransformMatrix"]["items"]["format"], "float");
  EXPECT_EQ(defs["CachedModel"]["properties"]["status"]["enum"],
            json::array({"queried", "pending", "processing", "successed", "failed"}));
  EXPECT_EQ(defs["CachedModel"]["properties"]["message"]["type"], "string");
  for (const char* name : {"UUID", "NodeAttrbutes", "TransformMatrix", "CachedModel", "EmbodimentNode", "Times", "User",
                           "Model", "Workspace", "TreeNode", "ParentNode", "ComposeModelNode", "GeometryLocation"}) {
    EXPECT_TRUE(defs.contains(name)) << name;
  }
}

// Flattening moves nested inline object schemas into definitions named after where they sat, e.g.
// StoresItems0 and ModelsExtItems0, and leaves $refs in their place.
TEST(OpenApiDocument, FlattenedFormNamesNestedObjects) {
  auto doc = embedded();
  ASSERT_TRUE(doc);
  const json& flat = doc->flat;
  EXPECT_FALSE(doc->written["definitions"].contains("StoresItems0"));
  ASSERT_TRUE(flat["definitions"].contains("StoresItems0"));
  ASSERT_TRUE(flat["definitions"].contains("ModelsExtItems0"));
  EXPECT_EQ(flat["definitions"]["StoresItems0"]["properties"]["name"]["type"], "string");
  EXPECT_EQ(flat["definitions"]["ModelsExtItems0"]["properties"]["matrix"]["$ref"], "#/definitions/TransformMatrix");
  EXPECT_EQ(flat["paths"]["/service/info"]["get"]["responses"]["200"]["schema"]["properties"]["stores"]["items"],
            json({{"$ref", "#/definitions/StoresItems0"}}));
  EXPECT_EQ(flat["paths"]["/sessions/workspaces/{uuid}/models"]["post"]["parameters"][0]["schema"]["properties"]
                ["models_ext"]["items"],
            json({{"$ref", "#/definitions/ModelsExtItems0"}}));
  // Nothing else moved: the two are all the flattened form adds.
  EXPECT_EQ(flat["definitions"].size(), doc->written["definitions"].size() + 2);
  // Flattening is stable.
  EXPECT_EQ(flattenDocument(flat), flat);
}

// The operation table the service builds, over a real service core, against the document.
TEST(OpenApiDocument, EveryOperationHasAHandlerAndEveryHandlerAnOperation) {
  auto doc = embedded();
  ASSERT_TRUE(doc);
  // The scratch directory holds the cache and the local store, so the service core runs without
  // touching any real data.
  testing_util::ScratchDir dir("vyr-ops");
  ServiceConfig config;
  config.Cache.Directory = dir.path() + "/cache";
  config.LocalStoreDir = dir.path();
  ContextPtr ctx = Context::withCancel(Context::background());
  auto service = CreateService(ctx, config, {"step"});
  ASSERT_TRUE(service.ok()) << service.error().message();
  OperationTable table;
  addCacheOperations(table, *service, RestOptions{});
  addSessionOperations(table, *service, RestOptions{});
  std::set<std::string> handlers, operations;
  for (const auto& [id, op] : table) {
    // An entry with an empty handler counts as having no handler.
    if (op) handlers.insert(id);
  }
  Router router(doc->flat);
  for (const Route& r : router.routes()) operations.insert(r.operationId);
  // Every handler has its operation.
  for (const std::string& id : handlers) EXPECT_EQ(operations.count(id), 1u) << id << " is no operation of the document";
  // Every operation has its handler, but for the cache group while it is being built: those may
  // still be missing (the frame answers them 501). Once it is complete, this is equality.
  const std::set<std::string> cacheGroup = {"cacheModel",     "getCache",      "clearCache",  "getEmbodiments",
                                            "cacheGeometry",  "getGeometry",   "clearGeometry", "cacheComposeModel"};
  std::set<std::string> missing;
  // set_difference needs sorted inputs, which std::set provides. `missing` holds the operations
  // that have no handler.
  std::set_difference(operations.begin(), operations.end(), handlers.begin(), handlers.end(),
                      std::inserter(missing, missing.end()));
  for (const std::string& id : missing) EXPECT_EQ(cacheGroup.count(id), 1u) << id << " has no handler";
  // The cache group must be either fully present or fully missing. A partial group is a failure,
  // even though each missing id was accepted above.
  if (!missing.empty() && missing != cacheGroup) ADD_FAILURE() << "the cache group is half there";
  // Cancelling the context stops the service core started for this test.
  ctx->cancel();
}

TEST(OpenApiDocument, LoadRefusesWhatIsNoDocument) {
  // The inputs are truncated JSON, a JSON value that is not an object, and an object without
  // definitions. All are refused. The last line gives the smallest text accepted: swagger, paths
  // and definitions.
  EXPECT_FALSE(loadOpenApiDocument("{\"swagger\": ").ok());
  EXPECT_FALSE(loadOpenApiDocument("[]").ok());
  EXPECT_FALSE(loadOpenApiDocument("{\"swagger\": \"2.0\", \"paths\": {}}").ok());
  EXPECT_TRUE(loadOpenApiDocument("{\"swagger\": \"2.0\", \"paths\": {}, \"definitions\": {}}").ok());
}

}  // namespace
}  // namespace vyr::rest
