// Kept workspaces through the real `vyrservice run`: a workspace with two models comes back by
// its uuid, with the same models, after it expired and after a restart of the service; removing
// a model changes what comes back; a damaged record is logged and skipped; the sweep removes
// records unused for the retention time. Clients: grpc++ (h2c) and gRPC-web (curl), REST over HTTP.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "rpc_kit.h"
#include "service.pb.h"
#include "support/env_guard.h"
#include "support/service_process.h"
#include "sync.pb.h"

namespace vyr::rpctest {
namespace {

using nlohmann::json;
using testing_util::EnvGuard;
using testing_util::HttpClient;
using testing_util::RunOptions;
using testing_util::ServiceProcess;

// A viewer: its connection, and the workspace InitWorkspace gave it with the models listed.
struct Opened {
  std::string token;
  std::string workspace;
  std::string stamp;
  std::set<std::string> models;
};

Opened openWorkspace(Client& client, const std::string& wanted) {
  Opened out;
  sync_::ConnectResponse conn;
  CallResult r = client.call("/sync.SyncService/Init", "", {});
  EXPECT_TRUE(parseOnly(r, conn)) << r.code << " " << r.message;
  out.token = conn.token();
  sync_::InitRequest req;
  req.set_workspace(wanted);
  CallOptions o;
  o.token = out.token;
  sync_::InitResponse init;
  r = client.call("/sync.SyncService/InitWorkspace", req.SerializeAsString(), o);
  EXPECT_TRUE(parseOnly(r, init)) << r.code << " " << r.message;
  out.workspace = init.workspace();
  out.stamp = init.timestamp();
  out.models.insert(init.models().begin(), init.models().end());
  return out;
}

class KeptWorkspaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (samplesDir().empty()) GTEST_SKIP() << "the shared samples are missing";
    if (!std::filesystem::exists(ServiceProcess::importPlugin())) GTEST_SKIP() << "the import plugin is not built";
  }

  // `cacheOf`: a stopped service whose cache (and kept workspaces) this one serves.
  void start(const ServiceProcess* cacheOf = nullptr, uint64_t keepDays = 30) {
    RunOptions o;
    o.config = {{"LocalStoreDir", samplesDir()},
                {"Connection", {{"ShareWorkspaces", true}}},
                {"Workspaces", {{"Keep", true}, {"KeepDays", keepDays}}}};
    if (cacheOf) o.config["Cache"] = {{"Directory", cacheOf->cacheDir()}};
    service_ = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(service_->ready()) << service_->log();
  }
  std::string keptDir() const { return service_->config()["Cache"]["Directory"].get<std::string>() + "/workspaces"; }

  json restJson(const std::string& method, const std::string& path, const json& body = nullptr) {
    HttpClient http(service_->restPort());
    auto r = body.is_null() ? http.request(method, path) : http.request(method, path, {{"Content-Type", "application/json"}}, body.dump());
    EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
    return r.body.empty() ? json() : r.json();
  }
  // Model uuids of the workspace, read through REST.
  std::set<std::string> restModels(const std::string& ws) {
    std::set<std::string> out;
    const json info = restJson("GET", "/v1/sessions/workspaces/" + ws);
    for (const auto& m : info["models"]) out.insert(m.value("uuid", ""));
    return out;
  }
  // Appends the samples and waits until they are attached; `keepAlive` is called meanwhile.
  void append(const std::string& ws, const std::vector<std::string>& samples, const std::function<void()>& keepAlive) {
    json urls = json::array();
    for (const auto& s : samples) urls.push_back("local://" + s);
    restJson("POST", "/v1/sessions/workspaces/" + ws + "/models", {{"models", urls}, {"withCleaning", false}});
    ASSERT_TRUE(WaitFor(
        [&] {
          keepAlive();
          return restModels(ws).size() == samples.size();
        },
        240s))
        << service_->log();
  }
  bool listed(const std::string& ws) {
    for (const auto& w : restJson("GET", "/v1/sessions/workspaces")) {
      if (w.value("uuid", "") == ws) return true;
    }
    return false;
  }
  // A workspace with both samples, opened by a viewer over `wire`.
  Opened filled(Wire wire) {
    auto client = makeClient(wire, service_->rpcPort());
    Opened v = openWorkspace(*client, "");
    EXPECT_FALSE(v.workspace.empty());
    // The viewer's calls extend its workspace while the models are built and loaded.
    CallOptions o;
    o.token = v.token;
    o.deadline = std::nullopt;  // a Sync that answers at once
    sync_::SyncRequest ping;
    ping.set_timestamp(v.stamp);
    auto pinged = std::chrono::steady_clock::time_point();
    append(v.workspace, {kAssembly, kCubeCylinder}, [&] {
      if (std::chrono::steady_clock::now() - pinged < 100ms) return;
      client->call("/sync.SyncService/Sync", ping.SerializeAsString(), o);
      pinged = std::chrono::steady_clock::now();
    });
    v.models = restModels(v.workspace);
    return v;
  }

  std::unique_ptr<ServiceProcess> service_;
};

// Short lifetimes, so that workspaces expire within the test.
struct ShortLifetimes {
  EnvGuard lifetime{"VYR_TEST_WORKSPACE_LIFETIME_MS", "1000"};
  EnvGuard period{"VYR_TEST_EXPIRY_PERIOD_MS", "200"};
};

TEST_F(KeptWorkspaces, AnExpiredWorkspaceComesBackWithItsModels) {
  ShortLifetimes shortLifetimes;
  VYR_START(start());
  for (auto [made, reopened] : {std::pair{Wire::H2c, Wire::WebText}, std::pair{Wire::WebBinary, Wire::H2c}}) {
    SCOPED_TRACE(std::string(wireName(made)) + " then " + wireName(reopened));
    const Opened first = filled(made);
    ASSERT_EQ(first.models.size(), 2u);
    // Nobody uses it: it expires and leaves the registry.
    ASSERT_TRUE(WaitFor([&] { return !listed(first.workspace); }, 120s)) << service_->log();

    auto client = makeClient(reopened, service_->rpcPort());
    const Opened again = openWorkspace(*client, first.workspace);
    EXPECT_EQ(again.workspace, first.workspace);
    EXPECT_EQ(again.models, first.models);
    EXPECT_TRUE(listed(first.workspace));
  }
}

TEST_F(KeptWorkspaces, ARestartedServiceBringsBackTheWorkspaceAsLastChanged) {
  VYR_START(start());
  const Opened first = filled(Wire::H2c);
  ASSERT_EQ(first.models.size(), 2u);
  ASSERT_EQ(service_->stop(), 0);

  auto stopped = std::move(service_);
  VYR_START(start(stopped.get()));
  auto client = makeClient(Wire::WebText, service_->rpcPort());
  const Opened again = openWorkspace(*client, first.workspace);
  ASSERT_EQ(again.workspace, first.workspace) << service_->log();
  EXPECT_EQ(again.models, first.models);
  // The models are whole: their trees are served.
  service::ModelRequest req;
  for (const auto& m : again.models) req.add_uuids(m);
  req.set_workspace(again.workspace);
  CallOptions o;
  o.token = again.token;
  service::ModelResponse trees;
  ASSERT_TRUE(parseOnly(client->call("/service.LoadService/GetModelStructure", req.SerializeAsString(), o), trees));
  EXPECT_EQ(trees.models_size(), 2);

  // Removing a model for everyone changes the kept record: the next restart brings one back.
  restJson("DELETE", "/v1/sessions/workspaces/" + first.workspace + "/models",
           {{"models", {std::string("local://") + kCubeCylinder}}});
  const std::set<std::string> left = restModels(first.workspace);
  ASSERT_EQ(left.size(), 1u);
  ASSERT_EQ(service_->stop(), 0);
  auto second = std::move(service_);
  VYR_START(start(stopped.get()));
  const Opened third = openWorkspace(*makeClient(Wire::H2c, service_->rpcPort()), first.workspace);
  EXPECT_EQ(third.workspace, first.workspace);
  EXPECT_EQ(third.models, left);
}

TEST_F(KeptWorkspaces, ADamagedRecordIsLoggedAndSkipped) {
  VYR_START(start());
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"00000000-0000-4000-8000-0000000000a1", "{\"workspace\": \"00000000-0000-4000-8000-0000000000a1\", \"mod"},
      {"00000000-0000-4000-8000-0000000000a2", "\x01\x02 not json at all"},
      {"00000000-0000-4000-8000-0000000000a3",
       R"({"workspace": "00000000-0000-4000-8000-0000000000a3", "models": [{"model": "m", "store": "s", "embodiment": "", "matrix": [1, 2]}]})"},
      {"00000000-0000-4000-8000-0000000000a4", R"({"workspace": "00000000-0000-4000-8000-0000000000ff", "models": []})"},
  };
  for (const auto& [uuid, text] : damaged) {
    SCOPED_TRACE(uuid);
    std::ofstream(keptDir() + "/" + uuid + ".json") << text;
    const Opened v = openWorkspace(*makeClient(Wire::H2c, service_->rpcPort()), uuid);
    EXPECT_NE(v.workspace, uuid);  // a new, empty workspace instead
    EXPECT_FALSE(v.workspace.empty());
    EXPECT_TRUE(v.models.empty());
    EXPECT_TRUE(service_->waitForLog("msg=\"Kept workspace could not be read\" workspace=" + uuid, 30s))
        << service_->log();
  }
  EXPECT_TRUE(service_->running());
}

TEST_F(KeptWorkspaces, TheSweepRemovesRecordsUnusedForTheRetentionTime) {
  ShortLifetimes shortLifetimes;
  // Records of a stopped service: one last used three days ago, one today.
  testing_util::ScratchDir cache("vyr-kept");
  const std::string dir = cache.path() + "/workspaces";
  std::filesystem::create_directories(dir);
  const std::string old = "00000000-0000-4000-8000-0000000000b1";
  const std::string recent = "00000000-0000-4000-8000-0000000000b2";
  for (const auto& uuid : {old, recent}) {
    std::ofstream(dir + "/" + uuid + ".json") << json{{"workspace", uuid}, {"models", json::array()}}.dump();
  }
  const auto threeDaysAgo = std::chrono::system_clock::now() - std::chrono::hours(72);
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(threeDaysAgo);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + old + ".json").c_str(), times, 0), 0);

  RunOptions o;
  o.config = {{"LocalStoreDir", samplesDir()},
              {"Cache", {{"Directory", cache.path()}}},
              {"Connection", {{"ShareWorkspaces", true}}},
              {"Workspaces", {{"Keep", true}, {"KeepDays", 2}}}};
  service_ = std::make_unique<ServiceProcess>(o);
  ASSERT_TRUE(service_->ready()) << service_->log();
  ASSERT_TRUE(service_->waitForLog("msg=\"Kept workspace is removed after its retention time\" workspace=" + old, 60s))
      << service_->log();
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + old + ".json"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/" + recent + ".json"));
  // The one kept still opens; the removed one is gone.
  auto client = makeClient(Wire::H2c, service_->rpcPort());
  EXPECT_EQ(openWorkspace(*client, recent).workspace, recent);
  EXPECT_NE(openWorkspace(*client, old).workspace, old);
  EXPECT_EQ(service_->log().find("workspace=" + recent + " lastUsed"), std::string::npos);
}

}  // namespace
}  // namespace vyr::rpctest
