// A real service core for the cache operations: a cache directory, a models directory, an
// upload directory (TMPDIR), import processes started from the built `vyrservice` with the import
// plugin (CAD samples, native ".vyr" files) and the scripted test plugin (".tst" files), and the
// operation table the REST front calls.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "api/rest/cache_internal.h"
#include "api/rest/operations.h"
#include "service/service.h"
#include "service/test_util.h"
#include "support/base64.h"
#include "support/env_guard.h"

namespace vyr::rest {

inline std::string BuildDir() {
  const char* dir = std::getenv("VYR_BUILD_DIR");
  return dir ? dir : "";
}

using testing_util::Base64;

// The material uuid of the red box of NativeModelText: it comes from the file (the visual's id).
inline constexpr const char* kNativeMaterialUuid = "5d0c1e2a-9b3f-4c7d-8e6f-0a1b2c3d4e5f";

// A native file: a red box (10 x 20 x 30, moved by 5 along x) as the plain model, and with
// `embodiments` two of them, "Long" (default, variant) and "Short" with a child variant
// "Short child".
inline std::string NativeModelText(bool embodiments = true) {
  std::string text = R"({"format": "vyr-native", "version": 1,
 "items": [
  {"id": 1, "kind": "solid", "primitive": {"type": "box", "size": [10, 20, 30]},
   "attributes": [{"type": 106, "diffuse": [1, 0, 0, 1], "ambient": [0, 0, 0, 1], "specular": [0, 0, 0, 1],
                   "shininess": 10, "opacity": 255, "id": "5d0c1e2a9b3f4c7d8e6f0a1b2c3d4e5f"}]},
  {"id": 2, "kind": "instance", "item": 1, "matrix": [1,0,0,0, 0,1,0,0, 0,0,1,0, 5,0,0,1]},
  {"id": 3, "kind": "solid", "primitive": {"type": "sphere", "radius": 4}}
 ],
 "model": {"items": [2]})";
  if (!embodiments) return text + "}";
  return text + R"(,
 "embodiments": [
  {"model": {"items": [2], "attributes": [{"type": 501, "identifier": "E1", "name": "Long"}]},
   "itemData": [{"type": 30, "default": true, "variant": true}], "children": []},
  {"model": {"items": [3], "attributes": [{"type": 501, "identifier": "E2", "name": "Short"}]},
   "itemData": [{"type": 30, "default": false, "variant": false}],
   "children": [{"model": {"items": [3], "attributes": [{"type": 501, "identifier": "E3", "name": "Short child"}]},
                 "itemData": [{"type": 30, "default": false, "variant": true}], "children": []}]}
 ]})";
}

// A directory below the test's root.
struct Dir {
  std::string path;
  std::string operator/(const std::string& rel) const { return path + "/" + rel; }
  operator std::string() const { return path; }
};

// Regular files below `dir`, relative and sorted.
inline std::vector<std::string> filesUnder(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RestCacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& need : {importBinary(), importLib(), testLib()}) {
      if (!std::filesystem::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
    for (const Dir& d : {cache, models, tmp, work}) std::filesystem::create_directories(d.path);
  }
  void TearDown() override {
    table.clear();
    service.reset();
  }

  static std::string importBinary() { return BuildDir() + "/bin/vyrservice"; }
  static std::string importLib() { return BuildDir() + "/lib/libvyrimport.so"; }
  static std::string testLib() { return BuildDir() + "/lib/libvyrtestplugin.so"; }

  // The import plugin takes the CAD formats and ".vyr"; the test plugin ".tst". With
  // `scriptedNative` the test plugin takes ".vyr" too, so uploads can carry scripts.
  void start(bool scriptedNative = false) {
    const std::string config = work / "config.json";
    std::string native = scriptedNative ? "" : R"(, "vyr")";
    std::string scripted = scriptedNative ? R"("tst", "vyr")" : R"("tst")";
    testing_util::WriteFile(config, R"({"Cache": {"Directory": ")" + cache.path + R"("}, "Plugins": [)"
                                    R"({"LibPath": ")" + importLib() +
                                        R"(", "Extensions": ["step", "stp", "iges", "igs", "stl", "glb", "brep")" +
                                        native + R"(]}, {"LibPath": ")" + testLib() + R"(", "Extensions": [)" +
                                        scripted + "]}]}");
    ServiceConfig cfg;
    cfg.Cache.Directory = cache.path;
    cfg.LocalStoreDir = models.path;
    cfg.CachingMode = "auto";
    ServiceOptions options;
    options.builder.processArgs = {importBinary(), "run", "--config=" + config};
    auto s = CreateService(ctx, cfg, {"step", "stp", "iges", "igs", "stl", "glb", "brep", "vyr", "tst"}, options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    service = *s;
    addCacheOperations(table, service, RestOptions{});
  }

  OperationResult call(const std::string& op, nlohmann::json params, std::string method = "POST",
                       std::string target = "/v1/test") {
    auto request = std::make_shared<net::Request>();
    request->method = std::move(method);
    request->target = std::move(target);
    request->path = request->target;
    OperationCall c{request, std::move(params)};
    auto it = table.find(op);
    if (it == table.end()) {
      ADD_FAILURE() << "no operation " << op;
      return OperationResult::empty(0);
    }
    return it->second(c);
  }

  OperationResult cacheState(const std::string& store, const std::string& path) {
    return call("getCache", {{"store", store}, {"path", path}}, "GET");
  }

  // The model cache of store://path reads "successed" (a hang guard, not a speed requirement).
  bool waitBuilt(const std::string& store, const std::string& path) {
    return testing_util::WaitFor([&] {
      auto r = cacheState(store, path);
      return r.status == 200 && r.body->at("status") == "successed";
    });
  }

  // Scripted builds wait for this file.
  std::string gate() const { return work / "gate"; }
  void openGate() { testing_util::WriteFile(gate(), "open"); }

  std::string uploadDir() const { return tmp / "orvane-webviewer"; }

  testing_util::TempDir root;
  Dir cache{root / "cache"}, models{root / "models"}, tmp{root / "tmp"}, work{root / "work"};
  testing_util::EnvGuard tmpdir{"TMPDIR", (root / "tmp").c_str()};
  ContextPtr ctx = Context::background();
  std::shared_ptr<Service> service;
  OperationTable table;
};

}  // namespace vyr::rest
