// The cache operations of the REST front, called through the operation table over a real
// service core: real import processes (the `vyrservice` executable) with the import plugin for
// CAD samples and native files and the scripted test plugin for ".tst" files, a real cache
// directory and a real upload directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "api/rest/operations.h"
#include "common/log.h"
#include "common/uuid.h"
#include "rest_cache_fixture.h"

namespace vyr::rest {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::CountFiles;
using testing_util::ReadFile;
using testing_util::StderrCapture;
using testing_util::WaitFor;
using testing_util::WriteFile;

class CacheOperations : public RestCacheFixture {};

// A gated script holds its build in "processing" so the test can read the intermediate status,
// then releases it with openGate and checks the final state.
TEST_F(CacheOperations, LocalFileBuildsAndReportsProgressUntilDone) {
  start();
  WriteFile(models / "parts/gated.tst", "progress 0.3\nwait_for " + gate() + "\n");
  // The extensions list names only "step", yet this single .tst file still builds, so the list
  // does not stop a file URL from being cached.
  auto answer = call("cacheModel", {{"data", {{"url", "local://parts/gated.tst"}, {"extensions", {"step"}}}}});
  ASSERT_EQ(answer.status, 202);
  const std::string uuid = answer.body->get<std::string>();
  EXPECT_TRUE(LooksLikeUuid(uuid)) << uuid;
  // The uuid in the 202 answer is the same one the service's model uuid map holds for this URL, so
  // later lookups by URL find this build.
  EXPECT_EQ(uuid, *service->GetModelUuidMap()->GetUuid("local://parts/gated.tst", true));

  // The build holds at 0.3 until the gate opens: its single-precision progress, widened.
  ASSERT_TRUE(WaitFor([&] {
    auto r = cacheState("local", "parts/gated.tst");
    return r.status == 200 && r.body->value("progress", 0.0) > 0;
  }));
  // This is read once the wait above has seen a progress above zero, so it catches the build while
  // it is held at the gate.
  auto during = cacheState("local", "parts/gated.tst");
  EXPECT_EQ(*during.body, json::parse(R"({"progress":0.30000001192092896,"status":"processing",)"
                                      R"("url":"local://parts/gated.tst","uuid":")" + uuid + "\"}"));
  // Comparing the dump as well as the parsed value pins the text form: 0.3 stored as a float
  // prints as 0.30000001192092896 once widened, not as 0.3.
  EXPECT_EQ(during.body->dump(), R"({"progress":0.30000001192092896,"status":"processing",)"
                                 R"("url":"local://parts/gated.tst","uuid":")" + uuid + "\"}");
  openGate();
  ASSERT_TRUE(waitBuilt("local", "parts/gated.tst"));
  EXPECT_EQ(*cacheState("local", "parts/gated.tst").body,
            (json{{"progress", 1.0}, {"status", "successed"}, {"url", "local://parts/gated.tst"}, {"uuid", uuid}}));
  // The built model is written under models/ and named by the model uuid, with the ".model"
  // extension.
  EXPECT_TRUE(fs::exists(cache / ("models/" + uuid + ".model")));
}

// A build may report progress 1 before it has written its files: until it has ended, model and
// geometry caches read "processing", so a client never reads a cache that is not there yet.
TEST_F(CacheOperations, FullProgressOfARunningBuildIsStillProcessing) {
  start();
  WriteFile(models / "full.tst", "progress 1\nwait_for " + gate() + "\n");
  // Both the model build and the geometry build are started before the gate opens, so both are
  // still running when they are read below.
  ASSERT_EQ(call("cacheModel", {{"data", {{"url", "local://full.tst"}}}}).status, 202);
  auto geometry = call("cacheGeometry", {{"body", {{"url", "local://full.tst"}}}});
  ASSERT_EQ(geometry.status, 202);
  const std::string g = geometry.body->get<std::string>();
  // The first answers may not carry a progress yet, so the test waits for it before asserting
  // "processing" with progress 1.
  ASSERT_TRUE(WaitFor([&] { return cacheState("local", "full.tst").body.value_or(json()).contains("progress"); }));
  ASSERT_TRUE(WaitFor([&] { return call("getGeometry", {{"geometryUUID", g}}).body.value_or(json()).contains("progress"); }));
  EXPECT_EQ(cacheState("local", "full.tst").body->at("status"), "processing");
  EXPECT_EQ(cacheState("local", "full.tst").body->at("progress"), 1);
  EXPECT_EQ(call("getGeometry", {{"geometryUUID", g}}).body->dump(), R"({"progress":1,"status":"processing"})");
  // Embodiments of a model that is still running read as 404; the same call reads 204 once it has
  // been built.
  EXPECT_EQ(call("getEmbodiments", {{"store", "local"}, {"path", "full.tst"}}).status, 404);
  openGate();
  ASSERT_TRUE(waitBuilt("local", "full.tst"));
  EXPECT_EQ(call("getEmbodiments", {{"store", "local"}, {"path", "full.tst"}}).status, 204);
  ASSERT_TRUE(WaitFor([&] { return call("getGeometry", {{"geometryUUID", g}}).body->at("status") == "successed"; }));
  // After the build ends, the geometry uuid from cacheGeometry names a representation that the
  // cached store can read.
  EXPECT_TRUE(service->GetCachedStore()->CreateReader({})->PullRep(g).ok());
}

TEST_F(CacheOperations, StatusOfModelsNeverSeenAndEscapedPaths) {
  start();
  EXPECT_EQ(cacheState("local", "nothing.step").status, 404);
  // The conjunction also passes when the links directory does not exist at all.
  EXPECT_FALSE(fs::exists(cache / "links") && CountFiles(cache / "links") > 0);  // lookups create no uuid
  // The path is decoded once more: a%2520b arrives as a%20b and names "a b".
  WriteFile(models / "a b.tst", "parts 1\n");
  ASSERT_EQ(call("cacheModel", {{"data", {{"url", "local://a%20b.tst"}}}}).status, 202);
  // waitBuilt is given the decoded name, "a b.tst", so the build is stored under the file's real
  // path.
  ASSERT_TRUE(waitBuilt("local", "a b.tst"));
  // As the frame hands it on after decoding the query string "path=a%2520b.tst".
  auto r = call("getCache", {{"store", "local"}, {"path", "a%20b.tst"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body->at("url"), "local://a b.tst");
  // Only "a b.tst" has been built, so a 200 here shows that a '+' in the path reads as a space.
  auto plus = call("getCache", {{"store", "local"}, {"path", "a+b.tst"}});
  EXPECT_EQ(plus.status, 200);
  auto bad = call("getCache", {{"store", "local"}, {"path", "a%zzb"}});
  EXPECT_EQ(bad.status, 400);
  // A malformed escape is answered with 400 and names the parameter and the bad sequence.
  EXPECT_EQ(*bad.body, "Unescaping parameter 'path' caused an error: invalid URL escape \"%zz\"");
}

TEST_F(CacheOperations, DirectoryWalksForTheRequestExtensions) {
  start();
  WriteFile(models / "parts/rev.2/a.tst", "parts 1\n");
  WriteFile(models / "parts/rev.2/b.tst", "parts 2\n");
  WriteFile(models / "parts/rev.2/c.other", "parts 1\n");
  WriteFile(models / "parts/rev.2/sub/d.tst", "parts 1\n");
  // A dotted directory is a directory: the walk takes the listed extensions, not ".2".
  auto answer = call("cacheModel", {{"data", {{"url", "local://parts/rev.2"}, {"extensions", {"tst"}}}}});
  ASSERT_EQ(answer.status, 202);
  // A directory request answers with an empty string in place of a uuid, since it starts one build
  // for each file it finds.
  EXPECT_EQ(*answer.body, "");
  for (const char* file : {"parts/rev.2/a.tst", "parts/rev.2/b.tst", "parts/rev.2/sub/d.tst"}) {
    // The walk goes into subdirectories: sub/d.tst is built along with the two files at the top.
    EXPECT_TRUE(waitBuilt("local", file)) << file;
  }
  // c.other has no listed extension, so it is never built and reads as unknown.
  EXPECT_EQ(cacheState("local", "parts/rev.2/c.other").status, 404);
}

TEST_F(CacheOperations, RefusedModelRequests) {
  start();
  WriteFile(models / "dir/a.tst", "parts 1\n");
  // Each case pairs a request body with its expected status and text; an empty text with status
  // 400 stands for the pattern error, whose tail varies.
  struct Case {
    json data;
    int status;
    std::string body;
  } cases[] = {
      {{{"url", "local://missing.tst"}}, 400, "Model file is not found"},
      {{{"url", "local://dir/missing/"}}, 400, "Model file is not found"},
      {{{"url", "local://../x.tst"}}, 400, "Path to the model is outside the models directory"},
      {{{"url", "local:///etc/passwd"}}, 400, "Path to the model is outside the models directory"},
      {{{"url", "local:/x"}}, 400, "Input model URL format is invalid"},
      {{{"url", "local://a://b"}}, 400, "Input model URL format is invalid"},
      {{{"url", "local://a%zz"}}, 400, "Unescaping parameter 'url' caused an error: invalid URL escape \"%zz\""},
      {{{"url", "local://dir"}, {"extensions", {"st(p"}}}, 400, ""},  // the pattern's reason follows
      {{{"url", "local://dir/a.tst"}, {"fileContent", "eA=="}}, 400, "Storage 'local' is not supported loading files"},
      {{{"url", "incoming://x.tst"}, {"fileContent", "not base64"}}, 400, "illegal base64 data at input byte 3"},
      {{{"url", "incoming://never-uploaded.tst"}}, 400, "Model file is not found"},
      {{{"url", "nowhere://x"}}, 202, ""},
      {json::object(), 400, "Input model URL format is invalid"},
  };
  // The cases run in order on one service, so none of them may leave state that changes how a
  // later one is answered.
  for (const auto& c : cases) {
    auto r = call("cacheModel", {{"data", c.data}});
    EXPECT_EQ(r.status, c.status) << c.data;
    ASSERT_TRUE(r.body.has_value()) << c.data;
    if (c.body.empty() && c.status == 400) {
      // rfind with start position 0 only matches at the front, so this checks that the message
      // begins with the pattern text.
      EXPECT_EQ(r.body->get<std::string>().rfind("The extension list does not form a valid pattern", 0), 0u) << *r.body;
    } else {
      EXPECT_EQ(*r.body, c.body) << c.data;
    }
  }
  EXPECT_EQ(CountFiles(uploadDir()), 0u);
  EXPECT_EQ(CountFiles(cache / "models"), 0u);
  EXPECT_EQ(CountFiles(cache / "links"), 0u);
}

TEST_F(CacheOperations, UploadIsBuiltAndRemovedOnceItsBuildReports) {
  start();
  const std::string native = NativeModelText();
  // An incoming upload carries its content as base64 in fileContent; the URL picks the path it is
  // cached under.
  auto answer = call("cacheModel", {{"data", {{"url", "incoming://cubes/box.vyr"}, {"fileContent", Base64(native)}}}});
  ASSERT_EQ(answer.status, 202);
  const std::string uuid = answer.body->get<std::string>();
  EXPECT_EQ(uuid, *service->GetModelUuidMap()->GetUuid("incoming://cubes/box.vyr", true));
  ASSERT_TRUE(waitBuilt("incoming", "cubes/box.vyr"));
  // The uploaded file is removed only after its build has reported, so this waits rather than
  // checking at once.
  ASSERT_TRUE(WaitFor([&] { return CountFiles(uploadDir()) == 0; }));
  // With the upload gone, the incoming store's model info has an empty LocalPath.
  EXPECT_EQ((*service->GetStore("incoming")->GetModelInfo("cubes/box.vyr", kCacheModel, true))->LocalPath, "");
  // The path takes a new upload once the first has reported.
  EXPECT_EQ(call("cacheModel", {{"data", {{"url", "incoming://cubes/box.vyr"}, {"fileContent", Base64(native)}}}}).status,
            202);
}

// While an upload's build runs, a second upload to the same path would join that build and its
// watcher would remove the first request's file: it is refused, and each build keeps its file.
TEST_F(CacheOperations, SecondUploadToARunningPathIsRefused) {
  // With scriptedNative set, each uploaded .vyr body in this test is run as a test script, which
  // lets the first build wait on the gate.
  start(/*scriptedNative=*/true);
  const std::string script = Base64("progress 0.5\nwait_for " + gate() + "\n");
  auto first = call("cacheModel", {{"data", {{"url", "incoming://same.vyr"}, {"fileContent", script}}}});
  ASSERT_EQ(first.status, 202);
  // Waiting for status 200 makes sure the first build is registered before the second upload
  // arrives.
  ASSERT_TRUE(WaitFor([&] { return cacheState("incoming", "same.vyr").status == 200; }));
  auto second = call("cacheModel", {{"data", {{"url", "incoming://same.vyr"}, {"fileContent", Base64("parts 3\n")}}}});
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(*second.body, "A build of incoming://same.vyr is running; upload it again when it has finished");
  // The refused upload leaves no file behind: only the running build's file remains.
  EXPECT_EQ(CountFiles(uploadDir()), 1u);  // the first upload's file, still in use
  openGate();
  ASSERT_TRUE(waitBuilt("incoming", "same.vyr"));
  ASSERT_TRUE(WaitFor([&] { return CountFiles(uploadDir()) == 0; }));
}

TEST_F(CacheOperations, ConcurrentUploadsToOnePathBuildOnce) {
  // All four clients send the same script to the same path, so each one races to start the one
  // build.
  start(/*scriptedNative=*/true);
  const std::string script = Base64("wait_for " + gate() + "\n");
  std::vector<std::thread> clients;
  std::mutex mu;
  // Statuses from every thread go into one multiset, guarded by mu, because all four threads
  // insert into it at the same time.
  std::multiset<int> statuses;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      auto r = call("cacheModel", {{"data", {{"url", "incoming://race.vyr"}, {"fileContent", script}}}});
      std::lock_guard lock(mu);
      statuses.insert(r.status);
    });
  }
  for (auto& t : clients) t.join();
  // Exactly one of the four concurrent requests is accepted and the other three get 409, so the
  // path is built once.
  EXPECT_EQ(statuses.count(202), 1u);
  EXPECT_EQ(statuses.count(409), 3u);
  openGate();
  ASSERT_TRUE(waitBuilt("incoming", "race.vyr"));
  ASSERT_TRUE(WaitFor([&] { return CountFiles(uploadDir()) == 0; }));
}

// A failed build is logged once with the model's URL and uuid, and its status says why.
TEST_F(CacheOperations, FailedBuildIsLoggedWithItsUrlAndAnsweredAsFailed) {
  start(/*scriptedNative=*/true);
  StderrCapture log;
  // This call also passes the method and the route explicitly, next to the operation name.
  auto r = call("cacheModel", {{"data", {{"url", "incoming://broken.vyr"}, {"fileContent", Base64("load_error no header found\n")}}}},
                "POST", "/v1/cache/models/");
  ASSERT_EQ(r.status, 202);
  const std::string uuid = r.body->get<std::string>();
  // The upload count is checked only after the failure has been logged, since the file is removed
  // once the build reports.
  ASSERT_TRUE(WaitFor([&] { return log.Contains("msg=\"Cache build finished\" Outcome=failed"); }));
  ASSERT_TRUE(WaitFor([&] { return CountFiles(uploadDir()) == 0; }));
  EXPECT_TRUE(log.Contains("URL=incoming://broken.vyr Uuid=" + uuid));
  EXPECT_TRUE(log.Contains("no header found"));
  // The log holds the script's own load error, not a generic internal error.
  EXPECT_FALSE(log.Contains("unknown internal error occured"));
  auto state = cacheState("incoming", "broken.vyr");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ((*state.body)["status"], "failed");
  EXPECT_NE((*state.body)["message"].get<std::string>().find("no header found"), std::string::npos) << *state.body;
  // A path that was never requested still reads 404, whether or not other builds on the store have
  // failed.
  EXPECT_EQ(cacheState("incoming", "never.vyr").status, 404);
}

TEST_F(CacheOperations, EmbodimentsOfPlainAndVariantModels) {
  start();
  WriteFile(models / "plain.tst", "parts 1\n");
  WriteFile(models / "variants.vyr", NativeModelText());
  for (const char* file : {"plain.tst", "variants.vyr"}) {
    ASSERT_EQ(call("cacheModel", {{"data", {{"url", std::string("local://") + file}}}}).status, 202);
    ASSERT_TRUE(waitBuilt("local", file)) << file;
  }
  // A model without embodiments answers 204 with no body, which tells it apart from an unknown
  // model (404).
  EXPECT_EQ(call("getEmbodiments", {{"store", "local"}, {"path", "plain.tst"}}).status, 204);
  EXPECT_EQ(call("getEmbodiments", {{"store", "local"}, {"path", "never.tst"}}).status, 404);
  auto r = call("getEmbodiments", {{"store", "local"}, {"path", "variants.vyr"}});
  ASSERT_EQ(r.status, 200);
  const json& root = *r.body;
  // The native sample has two top-level embodiments; the second has one child and the first has
  // none.
  ASSERT_EQ(root.at("children").size(), 2u) << root;
  const json& first = root["children"][0];
  const json& second = root["children"][1];
  EXPECT_EQ(first.value("name", ""), "Long") << root;
  EXPECT_EQ(first.value("id", ""), "E1") << root;
  EXPECT_TRUE(first.value("is_default", false)) << root;
  EXPECT_TRUE(first.value("is_variant", false)) << root;
  EXPECT_TRUE(LooksLikeUuid(first.value("uuid", ""))) << root;
  EXPECT_EQ(first.at("children"), json::array());
  EXPECT_FALSE(second.contains("is_default")) << root;  // false members are left out
  ASSERT_EQ(second.at("children").size(), 1u) << root;
  EXPECT_EQ(second["children"][0].value("name", ""), "Short child") << root;
}

TEST_F(CacheOperations, ClearCacheRemovesModelGeometryAndLink) {
  start();
  WriteFile(models / "two.tst", "parts 2\n");
  ASSERT_EQ(call("cacheModel", {{"data", {{"url", "local://two.tst"}}}}).status, 202);
  ASSERT_TRUE(waitBuilt("local", "two.tst"));
  // The two representations come to four files under geometry.
  ASSERT_EQ(filesUnder(cache / "geometry").size(), 4u);  // two representations
  ASSERT_EQ(CountFiles(cache / "links"), 1u);

  EXPECT_EQ(call("clearCache", {{"model", {{"url", "local://two.tst"}}}}).status, 200);
  EXPECT_EQ(CountFiles(cache / "models"), 0u);
  EXPECT_TRUE(filesUnder(cache / "geometry").empty());
  EXPECT_EQ(CountFiles(cache / "links"), 0u);
  // After clearing, the model reads as never seen.
  EXPECT_EQ(cacheState("local", "two.tst").status, 404);
  // Cleared already, never built, or not a store URL.
  EXPECT_EQ(call("clearCache", {{"model", {{"url", "local://two.tst"}}}}).status, 404);
  EXPECT_EQ(call("clearCache", {{"model", {{"url", "uuid://" + NewUuid()}}}}).status, 404);
  auto format = call("clearCache", {{"model", {{"url", "two.tst"}}}});
  EXPECT_EQ(format.status, 400);
  EXPECT_EQ(*format.body, "Input model URL format is invalid");
  // A request with no "model" member is refused with 400 before any URL is parsed.
  auto bodyless = call("clearCache", json::object());
  EXPECT_EQ(bodyless.status, 400);
  EXPECT_EQ(*bodyless.body, "model in body is required");
}

// Two caches of one file share its material uuids; clearing one leaves the other's colours.
TEST_F(CacheOperations, ClearingOneCacheKeepsSharedMaterials) {
  start();
  // The two copies have the same content, so both builds write the same material uuid.
  WriteFile(models / "a/box.vyr", NativeModelText());
  WriteFile(models / "b/box.vyr", NativeModelText());
  for (const char* file : {"a/box.vyr", "b/box.vyr"}) {
    ASSERT_EQ(call("cacheModel", {{"data", {{"url", std::string("local://") + file}}}}).status, 202);
    ASSERT_TRUE(waitBuilt("local", file)) << file;
  }
  const std::string material = cache / ("materials/" + std::string(kNativeMaterialUuid) + ".mat");
  ASSERT_TRUE(fs::exists(material));
  ASSERT_EQ(call("clearCache", {{"model", {{"url", "local://a/box.vyr"}}}}).status, 200);
  EXPECT_TRUE(fs::exists(material));
  // The kept material is checked through the cached store as well, not only by its file.
  auto kept = service->GetCachedStore()->CreateReader({})->PullMaterial(kNativeMaterialUuid);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  EXPECT_EQ(kept->Uuid, kNativeMaterialUuid);
}

TEST_F(CacheOperations, GeometryFromTheLocalStore) {
  start();
  WriteFile(models / "g/part.tst", "progress 0.25\nwait_for " + gate() + "\n");
  const std::string asked = "AACFD53D-9789-48F9-B5A8-B87099B4A450";
  // The uuid is given in upper case, and the answer below holds its lower-case form.
  auto answer = call("cacheGeometry", {{"body", {{"url", "local://g/part.tst"}, {"uuid", asked}, {"builder", "x"}}}});
  ASSERT_EQ(answer.status, 202);
  const std::string uuid = LowerAscii(asked);
  EXPECT_EQ(*answer.body, uuid);
  ASSERT_TRUE(WaitFor([&] {
    auto r = call("getGeometry", {{"geometryUUID", uuid}});
    return r.status == 200 && r.body->contains("progress");
  }));
  // getGeometry accepts the upper-case form too; 0.25 is exact in a float, so it prints without
  // the widening noise seen with 0.3.
  EXPECT_EQ(call("getGeometry", {{"geometryUUID", asked}}).body->dump(),
            R"({"progress":0.25,"status":"processing"})");
  // The same uuid again while it builds would join that build.
  auto again = call("cacheGeometry", {{"body", {{"url", "local://g/part.tst"}, {"uuid", uuid}}}});
  EXPECT_EQ(again.status, 409);
  openGate();
  ASSERT_TRUE(WaitFor([&] {
    auto r = call("getGeometry", {{"geometryUUID", uuid}});
    return r.status == 200 && r.body->at("status") == "successed";
  }));
  EXPECT_EQ(*call("getGeometry", {{"geometryUUID", uuid}}).body, (json{{"progress", 1.0}, {"status", "successed"}}));
  EXPECT_TRUE(service->GetCachedStore()->CreateReader({})->PullRep(uuid).ok());

  // Unlike getGeometry, clearGeometry does not lower the uuid, so the upper-case form finds
  // nothing.
  EXPECT_EQ(call("clearGeometry", {{"geometryUUID", asked}}).status, 404);  // taken as given
  EXPECT_EQ(call("clearGeometry", {{"geometryUUID", uuid}}).status, 200);
  // The capture starts after the clear, so it holds the log of the failed lookup that follows.
  StderrCapture log;
  EXPECT_EQ(call("getGeometry", {{"geometryUUID", uuid}}).status, 404);
  EXPECT_TRUE(log.Contains("Geometry cache not found."));
  EXPECT_EQ(call("clearGeometry", {{"geometryUUID", uuid}}).status, 404);
}

TEST_F(CacheOperations, GeometryUploadGetsAFreshUuidAndIsRemoved) {
  start();
  auto answer = call("cacheGeometry", {{"body", {{"fileContent", Base64(NativeModelText(false))}}}});
  ASSERT_EQ(answer.status, 202);
  const std::string uuid = answer.body->get<std::string>();
  EXPECT_TRUE(LooksLikeUuid(uuid));
  // In "xxxxxxxx-xxxx-Mxxx-..." the version digit M is at index 14: 8 hex digits, a dash, 4 more
  // and a dash come before it.
  EXPECT_EQ(uuid[14], '4');  // version 4
  ASSERT_TRUE(WaitFor([&] {
    auto r = call("getGeometry", {{"geometryUUID", uuid}});
    return r.status == 200 && r.body->at("status") == "successed";
  }));
  ASSERT_TRUE(WaitFor([&] { return CountFiles(uploadDir()) == 0; }));
  auto meta = service->GetCachedStore()->CreateReader({})->PullRepMeta(uuid);
  ASSERT_TRUE(meta.ok());
  // The box of the plain model: 10 x 20 x 30, moved by 5 along x.
  EXPECT_EQ(meta->BoundingBox, (std::vector<float>{5, 0, 0, 15, 20, 30}));
}

TEST_F(CacheOperations, RefusedGeometryRequests) {
  start();
  WriteFile(models / "dir/x.tst", "parts 1\n");
  struct Case {
    json body;
    std::string text;
  } cases[] = {
      {{{"url", "incoming://x"}}, "URL must be linked to storage 'local'"},
      {{{"url", "uuid://x"}}, "URL must be linked to storage 'local'"},
      {{{"url", "local:x"}}, "Input model URL format is invalid"},
      {json::object(), "Input model URL format is invalid"},
      {{{"url", "local://../x.tst"}}, "Path to the model is outside the models directory"},
      {{{"url", "local:///etc/passwd"}}, "Path to the model is outside the models directory"},
      {{{"url", "local://dir/../../outside/x.tst"}}, "Path to the model is outside the models directory"},
      {{{"url", "local://dir/none.tst"}}, "Model file is not found"},
      {{{"url", "local://dir"}}, "Path to the model names a directory, not a file"},
      {{{"fileContent", "%%%"}}, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = call("cacheGeometry", {{"body", c.body}});
    EXPECT_EQ(r.status, 400) << c.body;
    ASSERT_TRUE(r.body) << c.body;
    EXPECT_EQ(*r.body, c.text) << c.body;
  }
  EXPECT_EQ(CountFiles(uploadDir()), 0u);
  EXPECT_TRUE(filesUnder(cache / "geometry").empty());
}

// Every refused input, whichever store it names, leaves the files outside the cache and the
// upload directory as they were, and is answered with a 4xx.
TEST_F(CacheOperations, PathsThatPointOutsideAreRefusedEverywhere) {
  start();
  const std::string outside = root / "outside";
  WriteFile(outside + "/x.tst", "parts 1\n");
  WriteFile(models / "in.tst", "parts 1\n");
  // Snapshot of every file under the test root, compared at the end to show that nothing was
  // created or removed.
  const auto before = filesUnder(root.path());
  const std::string abs = outside + "/x.tst";
  // Relative escape, absolute path, escape through a file, a bare "..", the root and "../", each
  // tried against every store below.
  const std::vector<std::string> paths = {"../outside/x.tst", abs, "in.tst/../../outside/x.tst", "..", "/", "../"};
  for (const std::string& p : paths) {
    for (const char* store : {"local", "incoming", "uuid"}) {
      const std::string url = std::string(store) + "://" + p;
      // Each URL is tried both with an upload body and without one, since uploads and plain
      // requests take different paths.
      auto model = call("cacheModel", {{"data", {{"url", url}, {"fileContent", Base64("parts 1\n")}}}});
      EXPECT_GE(model.status, 400) << url;
      EXPECT_LT(model.status, 500) << url;
      auto plain = call("cacheModel", {{"data", {{"url", url}}}});
      EXPECT_GE(plain.status, 400) << url;
      EXPECT_LT(plain.status, 500) << url;
      // Status, embodiments and clearCache must all read as unknown for these paths, not as errors
      // of another kind.
      EXPECT_EQ(cacheState(store, p).status, 404) << url;
      EXPECT_EQ(call("getEmbodiments", {{"store", store}, {"path", p}}).status, 404) << url;
      EXPECT_EQ(call("clearCache", {{"model", {{"url", url}}}}).status, 404) << url;
      auto geometry = call("cacheGeometry", {{"body", {{"url", url}}}});
      EXPECT_EQ(geometry.status, 400) << url;
    }
    // The same strings sent as geometry uuids find nothing to read or clear.
    EXPECT_EQ(call("clearGeometry", {{"geometryUUID", p}}).status, 404) << p;
    EXPECT_EQ(call("getGeometry", {{"geometryUUID", p}}).status, 404) << p;
  }
  // Nothing new anywhere but in the cache's links directory (none, since nothing was built)
  // and the upload directory (empty again).
  EXPECT_EQ(filesUnder(root.path()), before);
  // Uploads made for refused requests leave no file behind.
  EXPECT_EQ(CountFiles(uploadDir()), 0u);
}

}  // namespace
}  // namespace vyr::rest
