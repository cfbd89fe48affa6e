// The sync service end to end: grpc++ over h2c and TLS, curl speaking gRPC-web binary and text
// over HTTP/1.1, against the service core and the RPC server in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <sstream>

#include "common/log.h"
#include "common/timestamp.h"
#include "common/uuid.h"
#include "rpc_kit.h"
#include "sync.pb.h"

namespace vyr::rpctest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kDeadlineExceeded = 4;
constexpr int kUnknown = 2;

// The calls of the protocol as a viewer makes them.
struct Viewer {
  Client& client;
  std::string token;

  sync_::ConnectResponse init() {
    sync_::ConnectResponse out;
    CallResult r = client.call("/sync.SyncService/Init", sync_::ConnectRequest().SerializeAsString(), opts());
    EXPECT_TRUE(parseOnly(r, out)) << r.code << " " << r.message;
    if (token.empty()) token = out.token();
    return out;
  }
  sync_::InitResponse initWorkspace(const std::string& workspace) {
    sync_::InitRequest req;
    req.set_workspace(workspace);
    sync_::InitResponse out;
    CallResult r = client.call("/sync.SyncService/InitWorkspace", req.SerializeAsString(), opts());
    EXPECT_TRUE(parseOnly(r, out)) << r.code << " " << r.message;
    return out;
  }
  CallResult sync(const std::string& stamp, std::optional<std::chrono::milliseconds> deadline = 60s) {
    sync_::SyncRequest req;
    req.set_timestamp(stamp);
    CallOptions o = opts();
    o.deadline = deadline;
    return client.call("/sync.SyncService/Sync", req.SerializeAsString(), o);
  }
  CallResult close(const std::string& workspace) {
    sync_::CloseRequest req;
    req.set_workspace(workspace);
    return client.call("/sync.SyncService/CloseWorkspace", req.SerializeAsString(), opts());
  }
  CallOptions opts() const {
    CallOptions o;
    o.token = token;
    return o;
  }
};

sync_::SyncResponse syncAnswer(const CallResult& r) {
  sync_::SyncResponse out;
  EXPECT_TRUE(parseOnly(r, out)) << r.code << " " << r.message;
  return out;
}

TimePoint parsed(const std::string& stamp) {
  auto t = ParseTimeStamp(stamp);
  EXPECT_TRUE(t.ok()) << stamp;
  return t.ok() ? *t : TimePoint{};
}

class SyncTest : public ::testing::TestWithParam<Wire> {
 protected:
  void start(Server::Settings settings = {}) {
    settings.tls = GetParam() == Wire::Tls;
    server_ = std::make_unique<Server>(std::move(settings));
    if (!server_->ok()) GTEST_SKIP() << "the samples, their cache or the import plugin are missing";
  }
  std::unique_ptr<Client> client() { return makeClient(GetParam(), server_->port(), server_->certFile()); }
  WorkspacePtr workspace(const std::string& uuid) { return server_->service()->FindWorkspace(uuid); }

  std::unique_ptr<Server> server_;
};

TEST_P(SyncTest, InitCreatesAConnectionAndReusesItsToken) {
  VYR_START(start());
  LogCapture log;
  auto c = client();
  Viewer v{*c, ""};
  auto first = v.init();
  EXPECT_TRUE(LooksLikeUuid(first.token())) << first.token();
  EXPECT_EQ(first.workspaces_size(), 0);
  EXPECT_EQ(first.header(), "");
  EXPECT_EQ(first.version(), server_->service()->Version());
  parsed(first.timestamp());
  ASSERT_TRUE(server_->service()->FindConnection(first.token()));

  auto ws = v.initWorkspace("");
  auto again = v.init();
  EXPECT_EQ(again.token(), first.token());
  ASSERT_EQ(again.workspaces_size(), 1);
  EXPECT_EQ(again.workspaces(0), ws.workspace());

  // The peer's address is logged; the token itself, a credential, is not.
  EXPECT_TRUE(WaitFor([&] { return log.Contains("msg=\"New connection\" address=127.0.0.1:"); })) << log.Text();
  EXPECT_THAT(log.Text(), HasSubstr("uuid=" + first.token().substr(0, 8) + "..."));
  EXPECT_THAT(log.Text(), Not(HasSubstr(first.token())));
}

TEST_P(SyncTest, InitWorkspaceNewExistingDemoAndForeign) {
  const std::string demoUuid = "00000000-0000-4000-8000-0000000000d1";
  Server::Settings settings;
  settings.demos = {{demoUuid, {"local", kCubeCylinder}}};
  VYR_START(start(settings));
  auto c = client();

  // Without a token: only a time stamp.
  Viewer anonymous{*c, ""};
  auto bare = anonymous.initWorkspace("");
  EXPECT_EQ(bare.workspace(), "");
  EXPECT_EQ(bare.models_size(), 0);
  parsed(bare.timestamp());

  Viewer v{*c, ""};
  v.init();
  auto fresh = v.initWorkspace("");
  ASSERT_TRUE(LooksLikeUuid(fresh.workspace()));
  EXPECT_EQ(fresh.models_size(), 0);
  WorkspacePtr ws = workspace(fresh.workspace());
  ASSERT_TRUE(ws);
  const std::string model = server_->load(ws, kAssembly);
  ASSERT_FALSE(model.empty());

  auto existing = v.initWorkspace(fresh.workspace());
  EXPECT_EQ(existing.workspace(), fresh.workspace());
  EXPECT_THAT(existing.models(), ::testing::ElementsAre(model));

  // A configured demonstration workspace is attached with its models.
  WorkspacePtr demo = workspace(demoUuid);
  ASSERT_TRUE(demo);
  const std::string demoModel = server_->modelUuidOf(kCubeCylinder);
  ASSERT_TRUE(WaitFor([&] { return demo->GetModel(demoModel) != nullptr; }));
  auto shown = v.initWorkspace(demoUuid);
  EXPECT_EQ(shown.workspace(), demoUuid);
  EXPECT_THAT(shown.models(), ::testing::ElementsAre(demoModel));

  // A workspace made elsewhere (through REST) is not the caller's: it gets a new one.
  WorkspacePtr foreign = server_->service()->OpenWorkspace();
  auto other = v.initWorkspace(foreign->UUID());
  EXPECT_NE(other.workspace(), foreign->UUID());
  EXPECT_TRUE(LooksLikeUuid(other.workspace()));

  auto listed = v.init();
  EXPECT_THAT(listed.workspaces(), ::testing::ElementsAre(fresh.workspace(), demoUuid, other.workspace()));
}

TEST_P(SyncTest, SyncReturnsEarlyOnAppendAndASecondSyncAtOnce) {
  VYR_START(start());
  auto c = client();
  Viewer v{*c, ""};
  v.init();
  auto init = v.initWorkspace("");
  WorkspacePtr ws = workspace(init.workspace());
  ASSERT_TRUE(ws);

  auto waiting = std::async(std::launch::async, [&] { return v.sync(init.timestamp()); });
  ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 1; }));

  // The same connection again: answered at once, empty, with the time stamp it brought.
  auto second = syncAnswer(v.sync(init.timestamp()));
  EXPECT_EQ(second.data_size(), 0);
  EXPECT_EQ(second.timestamp(), init.timestamp());
  EXPECT_EQ(server_->rpc().waitingSyncs(), 1u);

  const std::string model = server_->load(ws, kCubeCylinder);
  ASSERT_FALSE(model.empty());
  auto woken = syncAnswer(waiting.get());
  ASSERT_EQ(woken.data_size(), 1);
  EXPECT_EQ(woken.data(0).workspace(), init.workspace());
  ASSERT_EQ(woken.data(0).update_size(), 1);
  ASSERT_TRUE(woken.data(0).update(0).has_appendmodels());
  EXPECT_THAT(woken.data(0).update(0).appendmodels().uuids(), ::testing::ElementsAre(model));
  EXPECT_GT(parsed(woken.timestamp()), parsed(init.timestamp()));
  EXPECT_EQ(server_->rpc().waitingSyncs(), 0u);

  // From the answered time nothing is new: the next Sync waits again.
  auto next = std::async(std::launch::async, [&] { return v.sync(woken.timestamp()); });
  ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 1; }));
  ASSERT_TRUE(ws->DetachModel(*ws->GetModel(model)).ok());
  auto removed = syncAnswer(next.get());
  ASSERT_EQ(removed.data_size(), 1);
  ASSERT_TRUE(removed.data(0).update(0).has_deletemodels());
  EXPECT_THAT(removed.data(0).update(0).deletemodels().uuids(), ::testing::ElementsAre(model));
}

TEST_P(SyncTest, SyncEndsByItsDeadlineWhenNothingHappens) {
  VYR_START(start());
  auto c = client();
  Viewer v{*c, ""};
  v.init();
  auto init = v.initWorkspace("");
  CallResult r = v.sync(init.timestamp(), 1500ms);
  // Either the protocol's deadline status or an empty answer.
  if (r.ok()) {
    EXPECT_EQ(syncAnswer(r).data_size(), 0);
  } else {
    EXPECT_EQ(r.code, kDeadlineExceeded) << r.message;
  }
  // The connection is free again: the next Sync waits.
  ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 0; }));
  EXPECT_EQ(server_->service()->FindConnection(v.token)->SyncNum.load(), 0);
  auto next = std::async(std::launch::async, [&] { return v.sync(init.timestamp(), 60s); });
  ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 1; }));
  EXPECT_TRUE(v.close(init.workspace()).ok());
  EXPECT_TRUE(next.get().ok());
}

TEST_P(SyncTest, ErrorsAndEarlyAnswers) {
  VYR_START(start());
  LogCapture log;
  auto c = client();
  Viewer v{*c, ""};
  v.init();
  auto init = v.initWorkspace("");

  // A time stamp in another form: a warning, and an empty answer with the current time.
  const auto before = std::chrono::system_clock::now();
  auto word = syncAnswer(v.sync("yesterday"));
  EXPECT_EQ(word.data_size(), 0);
  EXPECT_GE(parsed(word.timestamp()), before - 1s);
  EXPECT_TRUE(log.Contains("msg=\"Parsing time from sync request is failed\"")) << log.Text();

  // Without a token: "Session is not found", unless there is no deadline.
  Viewer anonymous{*c, ""};
  CallResult noToken = anonymous.sync(init.timestamp());
  EXPECT_EQ(noToken.code, kUnknown);
  EXPECT_EQ(noToken.message, "Session is not found");
  auto noDeadline = syncAnswer(anonymous.sync(init.timestamp(), std::nullopt));
  EXPECT_EQ(noDeadline.data_size(), 0);
  EXPECT_EQ(noDeadline.timestamp(), init.timestamp());  // the time stamp it brought
  EXPECT_EQ(anonymous.close(init.workspace()).code, kUnknown);
  EXPECT_EQ(anonymous.close(init.workspace()).message, "Session is not found");
  EXPECT_EQ(server_->rpc().waitingSyncs(), 0u);
}

TEST_P(SyncTest, CloseWorkspaceWakesAnotherClientsSync) {
  const std::string demoUuid = "00000000-0000-4000-8000-0000000000d2";
  Server::Settings settings;
  settings.demos = {{demoUuid, {"local", kCubeCylinder}}};
  VYR_START(start(settings));
  auto c = client();
  Viewer a{*c, ""}, b{*c, ""};
  a.init();
  b.init();
  a.initWorkspace(demoUuid);
  auto seen = b.initWorkspace(demoUuid);
  ASSERT_EQ(seen.workspace(), demoUuid);
  // From the latest time of the workspace on, so that only the wake-up ends the call.
  const std::string stamp = FormatTimeStamp(std::chrono::system_clock::now());
  auto waiting = std::async(std::launch::async, [&] { return b.sync(stamp); });
  ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 1; }));
  EXPECT_TRUE(a.close(demoUuid).ok());
  CallResult woken = waiting.get();
  ASSERT_TRUE(woken.ok()) << woken.code << " " << woken.message;
  EXPECT_EQ(syncAnswer(woken).data_size(), 0);
  // The workspace stays attached.
  EXPECT_THAT(a.init().workspaces(), ::testing::ElementsAre(demoUuid));
}

INSTANTIATE_TEST_SUITE_P(Wires, SyncTest, ::testing::Values(Wire::H2c, Wire::Tls, Wire::WebBinary, Wire::WebText),
                         [](const auto& info) { return std::string(wireName(info.param)); });

// Cases that do not depend on the wire run over h2c.
class SyncH2cTest : public ::testing::Test {
 protected:
  void start(Server::Settings settings = {}) {
    server_ = std::make_unique<Server>(std::move(settings));
    if (!server_->ok()) GTEST_SKIP() << "the samples, their cache or the import plugin are missing";
    client_ = makeClient(Wire::H2c, server_->port());
  }
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

// An answer given early must not skip what happened since the client's time stamp: here a model
// attached between the client's last time stamp and its next call.
TEST_F(SyncH2cTest, UpdatesInTheGapBeforeAnEarlyAnswerAreDelivered) {
  VYR_START(start());
  Viewer v{*client_, ""};
  v.init();
  auto init = v.initWorkspace("");
  WorkspacePtr ws = server_->service()->FindWorkspace(init.workspace());
  const std::string model = server_->load(ws, kCubeCylinder);
  ASSERT_FALSE(model.empty());

  // A second Sync of the connection while one waits: empty, with the time stamp it brought...
  const std::string old = init.timestamp();
  auto holder = std::async(std::launch::async, [&] { return v.sync(FormatTimeStamp(std::chrono::system_clock::now())); });
  ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 1; }));
  auto early = syncAnswer(v.sync(old));
  EXPECT_EQ(early.data_size(), 0);
  EXPECT_EQ(early.timestamp(), old);
  EXPECT_TRUE(v.close(init.workspace()).ok());
  holder.get();

  // ...so the next call from there still receives the model, and so does one without a deadline.
  auto later = syncAnswer(v.sync(early.timestamp()));
  ASSERT_EQ(later.data_size(), 1);
  EXPECT_THAT(later.data(0).update(0).appendmodels().uuids(), ::testing::ElementsAre(model));
  auto noDeadline = syncAnswer(v.sync(old, std::nullopt));
  ASSERT_EQ(noDeadline.data_size(), 1);
  EXPECT_THAT(noDeadline.data(0).update(0).appendmodels().uuids(), ::testing::ElementsAre(model));
  EXPECT_EQ(noDeadline.timestamp(), later.timestamp());
}

TEST_F(SyncH2cTest, CancelledSyncFreesTheConnection) {
  VYR_START(start());
  Viewer v{*client_, ""};
  v.init();
  auto init = v.initWorkspace("");
  for (int round = 0; round < 2; ++round) {
    CallResult r = v.sync(init.timestamp(), 300ms);
    EXPECT_TRUE(r.code == kDeadlineExceeded || r.ok()) << r.code;
    ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 0; }));
  }
  ConnectionPtr conn = server_->service()->FindConnection(v.token);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->SyncNum.load(), 0);
  // No subscription is left behind on the connection's event.
  EXPECT_EQ(conn->EvPushUpdate().SubscriberCount(), 0u);
}

TEST_F(SyncH2cTest, TokenFromTheConfiguredHeader) {
  Server::Settings settings;
  settings.rpc.AuthHeader = "X-Token";
  VYR_START(start(settings));
  Viewer v{*client_, ""};
  auto first = v.init();
  EXPECT_EQ(first.header(), "X-Token");
  CallOptions viaHeader;
  viaHeader.token = first.token();
  viaHeader.header = "x-token";
  sync_::ConnectResponse again;
  ASSERT_TRUE(parseOnly(client_->call("/sync.SyncService/Init", "", viaHeader), again));
  EXPECT_EQ(again.token(), first.token());
  // In Authorization the token is not read: Init makes another connection.
  sync_::ConnectResponse other;
  ASSERT_TRUE(parseOnly(client_->call("/sync.SyncService/Init", "", v.opts()), other));
  EXPECT_NE(other.token(), first.token());
}

TEST_F(SyncH2cTest, SharedWorkspaceReachesEveryViewer) {
  for (bool share : {false, true}) {
    SCOPED_TRACE(share ? "shared" : "not shared");
    Server::Settings settings;
    settings.rpc.ShareWorkspaces = share;
    VYR_START(start(settings));
    LogCapture log;
    Viewer a{*client_, ""}, b{*client_, ""};
    a.init();
    b.init();
    auto owner = a.initWorkspace("");
    auto joined = b.initWorkspace(owner.workspace());
    if (!share) {
      EXPECT_NE(joined.workspace(), owner.workspace());
      continue;
    }
    ASSERT_EQ(joined.workspace(), owner.workspace());
    auto aWaits = std::async(std::launch::async, [&] { return a.sync(owner.timestamp()); });
    auto bWaits = std::async(std::launch::async, [&] { return b.sync(joined.timestamp()); });
    ASSERT_TRUE(WaitFor([&] { return server_->rpc().waitingSyncs() == 2; }));
    const std::string model = server_->load(server_->service()->FindWorkspace(owner.workspace()), kCubeCylinder);
    ASSERT_FALSE(model.empty());
    for (auto* f : {&aWaits, &bWaits}) {
      auto got = syncAnswer(f->get());
      ASSERT_EQ(got.data_size(), 1);
      EXPECT_THAT(got.data(0).update(0).appendmodels().uuids(), ::testing::ElementsAre(model));
    }
    // The workspace uuid admits anyone who holds it: the RPC side's lines show only its first characters.
    std::istringstream lines(log.Text());
    int rpcLines = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("workspace.\"") == std::string::npos) continue;  // "Open new workspace.", "Open shared workspace."
      ++rpcLines;
      EXPECT_THAT(line, Not(HasSubstr(owner.workspace())));
      EXPECT_THAT(line, HasSubstr("Workspace=" + owner.workspace().substr(0, 8) + "..."));
    }
    EXPECT_EQ(rpcLines, 2);
    EXPECT_THAT(log.Text(), HasSubstr("msg=\"Open shared workspace.\""));
  }
}

// Time stamps carry no date. One written just before midnight and sent back just after it is
// yesterday's, not a time nearly a day ahead from which every update would be skipped.
TEST_F(SyncH2cTest, TimeStampsFromBeforeMidnight) {
  // A zone in which it is now between 03:00 and 21:00, so that the service's clock, put 22 hours
  // ahead, reads an earlier time of day on the next date.
  const char* oldTz = std::getenv("TZ");
  const std::string savedTz = oldTz ? oldTz : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  if (tm.tm_hour < 3 || tm.tm_hour >= 21) ::setenv("TZ", "UTC-12", 1);
  ::tzset();

  Server::Settings settings;
  settings.options.now = [] { return std::chrono::system_clock::now() + std::chrono::hours(22); };
  VYR_START(start(settings));
  Viewer v{*client_, ""};
  v.init();
  auto init = v.initWorkspace("");
  const std::string lastSeen = FormatTimeStamp(std::chrono::system_clock::now());
  const std::string model = server_->load(server_->service()->FindWorkspace(init.workspace()), kCubeCylinder);
  ASSERT_FALSE(model.empty());
  auto got = syncAnswer(v.sync(lastSeen, std::nullopt));
  ASSERT_EQ(got.data_size(), 1);
  EXPECT_THAT(got.data(0).update(0).appendmodels().uuids(), ::testing::ElementsAre(model));

  if (oldTz) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace vyr::rpctest
