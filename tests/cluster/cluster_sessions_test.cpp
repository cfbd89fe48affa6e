// Connections and workspaces shared by replicas of the real `vyrservice run`: a viewer whose
// calls land on any replica (directly, or round-robin through a real nginx for REST, native
// gRPC over h2c and gRPC-web over HTTP/1.1) sees the models appended on another, a
// workspace outlives a Redis stop and restart, and a kept workspace outlives its lifetime and
// the replicas themselves.
#include <future>
#include <set>

#include "cluster_fixture.h"
#include "rpc_kit.h"
#include "service.pb.h"
#include "support/env_guard.h"
#include "sync.pb.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using rpctest::CallOptions;
using rpctest::CallResult;
using rpctest::Client;
using rpctest::parseOnly;
using rpctest::Wire;
using testing_util::Nginx;

constexpr int kUnavailable = 14;

// A viewer's calls, each on the client it is given (so consecutive calls can go to different
// replicas).
struct Viewer {
  std::string token;

  CallOptions opts(std::optional<std::chrono::milliseconds> deadline = 30s) const {
    CallOptions o;
    o.token = token;
    o.deadline = deadline;
    return o;
  }
  sync_::ConnectResponse init(Client& c) {
    sync_::ConnectResponse out;
    CallResult r = c.call("/sync.SyncService/Init", sync_::ConnectRequest().SerializeAsString(), opts());
    EXPECT_TRUE(parseOnly(r, out)) << r.code << " " << r.message;
    if (token.empty()) token = out.token();
    return out;
  }
  sync_::InitResponse initWorkspace(Client& c, const std::string& workspace) {
    sync_::InitRequest req;
    req.set_workspace(workspace);
    sync_::InitResponse out;
    CallResult r = c.call("/sync.SyncService/InitWorkspace", req.SerializeAsString(), opts());
    EXPECT_TRUE(parseOnly(r, out)) << r.code << " " << r.message;
    return out;
  }
  CallResult sync(Client& c, const std::string& stamp, std::chrono::milliseconds deadline = 60s) {
    sync_::SyncRequest req;
    req.set_timestamp(stamp);
    return c.call("/sync.SyncService/Sync", req.SerializeAsString(), opts(deadline));
  }
  CallResult structure(Client& c, const std::string& model) {
    service::ModelRequest req;
    req.add_uuids(model);
    req.set_depth(1);
    return c.call("/service.LoadService/GetModelStructure", req.SerializeAsString(), opts());
  }
};

// The model uuids appended in a Sync answer, per workspace.
std::map<std::string, std::vector<std::string>> appended(const CallResult& r) {
  sync_::SyncResponse out;
  EXPECT_TRUE(parseOnly(r, out)) << r.code << " " << r.message;
  std::map<std::string, std::vector<std::string>> by;
  for (const auto& d : out.data()) {
    for (const auto& u : d.update()) {
      for (const auto& m : u.appendmodels().uuids()) by[d.workspace()].push_back(m);
    }
  }
  return by;
}

std::string stampOf(const CallResult& r) {
  sync_::SyncResponse out;
  return parseOnly(r, out) ? out.timestamp() : std::string();
}

class ClusterSessions : public ClusterEndToEnd {
 protected:
  HttpResponse append(HttpClient& http, const std::string& ws, const std::string& url) {
    return http.postJson("/v1/sessions/workspaces/" + ws + "/models", {{"models", {url}}, {"withCleaning", false}});
  }
  void writeModel(const std::string& name) { WriteFile(path("models/" + name), "parts 2\n"); }
};

TEST_F(ClusterSessions, SyncWaitingOnOneReplicaWakesForAModelAppendedOnAnother) {
  start(3);
  writeModel("part.tst");
  auto c0 = rpctest::makeClient(Wire::H2c, replicas[0]->rpcPort());
  auto c1 = rpctest::makeClient(Wire::WebBinary, replicas[1]->rpcPort());
  auto c2 = rpctest::makeClient(Wire::H2c, replicas[2]->rpcPort());
  Viewer viewer;
  viewer.init(*c0);
  ASSERT_FALSE(viewer.token.empty());
  // The connection made on the first replica opens a workspace on the second.
  auto ws = viewer.initWorkspace(*c1, "");
  ASSERT_FALSE(ws.workspace().empty());
  // ... and waits on the third.
  auto waiting = std::async(std::launch::async, [&] { return viewer.sync(*c2, ws.timestamp()); });
  ASSERT_EQ(append(*http[0], ws.workspace(), "local://part.tst").status, 200);
  CallResult woke = waiting.get();
  auto got = appended(woke);
  ASSERT_EQ(got.size(), 1u) << woke.code << " " << woke.message;
  ASSERT_EQ(got[ws.workspace()].size(), 1u);
  const std::string model = got[ws.workspace()][0];
  // Each replica reads the model from the shared cache for the viewer.
  for (Client* c : {c0.get(), c1.get(), c2.get()}) {
    service::ModelResponse tree;
    CallResult r = viewer.structure(*c, model);
    ASSERT_TRUE(parseOnly(r, tree)) << r.code << " " << r.message;
    ASSERT_EQ(tree.models_size(), 1);
  }
  // Passing the answer's time stamp back to any replica gives nothing twice.
  for (Client* c : {c0.get(), c1.get()}) {
    CallResult again = viewer.sync(*c, stampOf(woke), 1500ms);
    EXPECT_TRUE(again.code == 4 || appended(again).empty()) << again.code;
  }
  // A second model appended on another replica reaches a Sync that passes the stamp back.
  writeModel("second.tst");
  auto next = std::async(std::launch::async, [&] { return viewer.sync(*c0, stampOf(woke)); });
  ASSERT_EQ(append(*http[2], ws.workspace(), "local://second.tst").status, 200);
  auto second = appended(next.get());
  ASSERT_EQ(second[ws.workspace()].size(), 1u);
  EXPECT_NE(second[ws.workspace()][0], model);
  // The workspace lists both models on every replica.
  for (auto& h : http) {
    auto info = h->get("/v1/sessions/workspaces/" + ws.workspace());
    ASSERT_EQ(info.status, 200) << info.body;
    EXPECT_EQ(info.json()["models"].size(), 2u) << info.body;
  }
}

// The workspace's model list names each model's URL on every replica, also where the model was
// linked on another one.
TEST_F(ClusterSessions, WorkspaceInfoNamesTheUrlOfAModelLinkedOnAnotherReplica) {
  start(2);
  writeModel("linked.tst");
  auto created = http[1]->request("POST", "/v1/sessions/workspaces");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string ws = created.json().value("uuid", "");
  ASSERT_FALSE(ws.empty()) << created.body;
  ASSERT_EQ(append(*http[0], ws, "local://linked.tst").status, 200);
  for (auto& h : http) {
    HttpResponse info;
    ASSERT_TRUE(WaitFor([&] {
      info = h->get("/v1/sessions/workspaces/" + ws);
      return info.status == 200 && info.json()["models"].size() == 1;
    })) << info.body;
    EXPECT_EQ(info.json()["models"][0].value("url", ""), "local://linked.tst") << info.body;
  }
}

TEST_F(ClusterSessions, ThroughNginxRoundRobinForRestGrpcAndGrpcWeb) {
  if (!Nginx::available()) GTEST_SKIP() << "nginx is not installed";
  start(3);
  Nginx lb({{replicas[0]->restPort(), replicas[0]->rpcPort()},
            {replicas[1]->restPort(), replicas[1]->rpcPort()},
            {replicas[2]->restPort(), replicas[2]->rpcPort()}});
  ASSERT_TRUE(lb.ready()) << lb.log();
  HttpClient rest(lb.restPort());
  auto grpc = rpctest::makeClient(Wire::H2c, lb.rpcPort());
  auto web = rpctest::makeClient(Wire::WebBinary, lb.webPort());

  // The same model asked for through the balancer, landing on different replicas: one build.
  WriteFile(path("models/slow.tst"), "count " + path("imports") + "\nprogress 0.4\nwait_for " + gate() + "\n");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(rest.postJson("/v1/cache/models/", {{"url", "local://slow.tst"}}).status, 202);
  ASSERT_TRUE(WaitFor([&] { return lineCount(path("imports")) == 1; }));
  // Its progress reads the same whichever replica answers.
  ASSERT_TRUE(WaitFor([&] {
    for (int i = 0; i < 3; ++i) {
      auto r = rest.get("/v1/cache/models/?store=local&path=slow.tst");
      if (r.status != 200 || r.json().value("progress", 0.0) < 0.39) return false;
    }
    return true;
  }));
  WriteFile(gate(), "open");

  // A viewer over native gRPC; its workspace followed over gRPC-web as well.
  Viewer viewer;
  viewer.init(*grpc);
  auto ws = viewer.initWorkspace(*grpc, "");
  ASSERT_FALSE(ws.workspace().empty());
  EXPECT_EQ(viewer.init(*web).token(), viewer.token); // the same connection, whichever replica
  auto waiting = std::async(std::launch::async, [&] { return viewer.sync(*grpc, ws.timestamp()); });
  auto r = rest.postJson("/v1/sessions/workspaces/" + ws.workspace() + "/models", {{"models", {"local://slow.tst"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = appended(waiting.get());
  ASSERT_EQ(got[ws.workspace()].size(), 1u);
  auto seen = viewer.initWorkspace(*web, ws.workspace());
  EXPECT_EQ(seen.workspace(), ws.workspace());
  ASSERT_EQ(seen.models_size(), 1);
  EXPECT_EQ(seen.models(0), got[ws.workspace()][0]);
  EXPECT_EQ(lineCount(path("imports")), 1u);
}

TEST_F(ClusterSessions, RedisStopAndRestartRefusesClearlyAndLosesNoWorkspace) {
  start(2);
  writeModel("kept.tst");
  auto c0 = rpctest::makeClient(Wire::H2c, replicas[0]->rpcPort());
  Viewer viewer;
  viewer.init(*c0);
  auto ws = viewer.initWorkspace(*c0, "");
  ASSERT_EQ(append(*http[0], ws.workspace(), "local://kept.tst").status, 200);
  ASSERT_TRUE(WaitFor([&] {
    auto info = http[0]->get("/v1/sessions/workspaces/" + ws.workspace());
    return info.status == 200 && info.json()["models"].size() == 1;
  }));

  redis->stop();
  auto refused = http[1]->get("/v1/sessions/workspaces/" + ws.workspace());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.json().value("message", "").rfind("Redis is unavailable: ", 0), 0u) << refused.body;
  CallResult rpc = viewer.sync(*c0, ws.timestamp(), 2000ms);
  EXPECT_EQ(rpc.code, kUnavailable) << rpc.message;
  EXPECT_EQ(rpc.message.rfind("Redis is unavailable: ", 0), 0u) << rpc.message;
  for (auto& r : replicas) EXPECT_TRUE(r->running());

  ASSERT_TRUE(redis->start());
  // The second replica never served this workspace: it reads it from Redis, models included.
  ASSERT_TRUE(WaitFor([&] { return http[1]->get("/v1/sessions/workspaces/" + ws.workspace()).status == 200; },
                      std::chrono::seconds(60)));
  auto info = http[1]->get("/v1/sessions/workspaces/" + ws.workspace());
  EXPECT_EQ(info.json()["models"].size(), 1u) << info.body;
  auto c1 = rpctest::makeClient(Wire::H2c, replicas[1]->rpcPort());
  auto again = viewer.initWorkspace(*c1, ws.workspace());
  EXPECT_EQ(again.workspace(), ws.workspace());
  EXPECT_EQ(again.models_size(), 1);
}

// With Workspaces.Keep the workspace's record and log stay in Redis beyond its lifetime: its
// uuid opens it again with its models on any replica after it expired, and after every replica
// was replaced.
TEST_F(ClusterSessions, AKeptWorkspaceComesBackAfterItExpiredAndAfterTheReplicasRestarted) {
  testing_util::EnvGuard lifetime("VYR_TEST_WORKSPACE_LIFETIME_MS", "4000");
  testing_util::EnvGuard period("VYR_TEST_EXPIRY_PERIOD_MS", "200");
  const json keep = {{"Workspaces", {{"Keep", true}}}, {"Connection", {{"ShareWorkspaces", true}}}};
  start(2, 10000, 0, keep);
  writeModel("a.tst");
  writeModel("b.tst");
  // Built first: the copy on the replica that appends is not extended by the viewer's calls to
  // the other, so its loading must end within the short lifetime.
  for (const std::string name : {"a.tst", "b.tst"}) {
    ASSERT_EQ(cacheModel(0, "local://" + name).status, 202);
    ASSERT_TRUE(builtEverywhere(name)) << name;
  }
  auto c0 = rpctest::makeClient(Wire::H2c, replicas[0]->rpcPort());
  Viewer viewer;
  viewer.init(*c0);
  const auto opened = viewer.initWorkspace(*c0, "");
  const std::string ws = opened.workspace();
  ASSERT_EQ(append(*http[0], ws, "local://a.tst").status, 200);
  ASSERT_EQ(append(*http[1], ws, "local://b.tst").status, 200);
  std::set<std::string> models;
  ASSERT_TRUE(WaitFor([&] {
    (void)viewer.sync(*c0, opened.timestamp(), 200ms);  // the viewer's calls keep its workspace alive
    const json info = http[1]->get("/v1/sessions/workspaces/" + ws).json();
    models.clear();
    for (const auto& m : info["models"]) models.insert(m.value("uuid", ""));
    return models.size() == 2;
  })) << replicas[0]->log();

  auto listedAnywhere = [&] {
    for (auto& h : http) {
      const json list = h->get("/v1/sessions/workspaces").json();
      for (const auto& w : list) {
        if (w.value("uuid", "") == ws) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return !listedAnywhere(); }));  // expired everywhere
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round ? "after the replicas restarted" : "after it expired");
    if (round) {
      replicas.clear();
      http.clear();
      start(2, 10000, 0, keep);
    }
    auto c1 = rpctest::makeClient(Wire::WebBinary, replicas[1]->rpcPort());
    Viewer other;
    other.init(*c1);
    const auto again = other.initWorkspace(*c1, ws);
    EXPECT_EQ(again.workspace(), ws);
    EXPECT_EQ(std::set<std::string>(again.models().begin(), again.models().end()), models);
  }
}

}  // namespace
}  // namespace vyr
