/*
 * Exercises workspace sessions, the connections that watch them and the registries that expire
 * both. A workspace records a timestamped update for each attach, detach or clear that changes its
 * models, and fires its push event. A connection subscribes to the events of the workspaces added
 * to it, fires them again to its own subscribers and answers GetUpdates with the updates newer
 * than a given time. The registries create, replace by name and find sessions, and their expiry
 * passes drop dead ones. Several tests check that events fire with no session lock held, so
 * subscribers may call back in.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "common/uuid.h"
#include "service/connection.h"
#include "service/model_uuid_map.h"
#include "service/registries.h"
#include "service/workspace.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using testing_util::TempDir;

// Builds a model whose only node is a root with a fresh uuid, registers it under modelUuid and
// moves it into a shared instance with a new instance uuid. An empty storeUuid draws a fresh one,
// so instances share a store uuid only when a test passes the same value, as the detach-by-URL
// tests do.
std::shared_ptr<ModelInstance> makeInstance(const std::string& modelUuid, const std::string& storeUuid = "") {
  auto root = std::make_unique<Node>();
  root->Uuid = NewUuid();
  auto model = CreateModel(std::move(root), nullptr, modelUuid);
  auto inst = std::make_shared<ModelInstance>(std::move(*model));
  inst->InstanceUuid = NewUuid();
  inst->StoreUuid = storeUuid.empty() ? NewUuid() : storeUuid;
  return inst;
}

// Members are built in declaration order, and map needs cache's path, so cache must stay above it.
// The destructor cancels the root context before shutting the two-thread executor down.
struct SessionFixture {
  Executor executor{2};
  ContextPtr root = Context::background();
  TempDir cache;
  // Only the map of the returned pair is kept. Its link files live in the cache directory's links
  // folder, where the named-pipe test puts a FIFO in place of one.
  std::shared_ptr<ModelUuidMapFileLink> map = InitModelUuidMapFileLink(cache.path()).first;
  ~SessionFixture() {
    root->cancel();
    executor.Shutdown();
  }
  // Each call makes a non-demo workspace with a new uuid and a lifetime of 360 s, unless a test
  // asks for a shorter one to watch it expire.
  WorkspacePtr workspace(std::chrono::nanoseconds timeout = 360s, bool demo = false) {
    return WorkspaceSession::Create(NewUuid(), timeout, map.get(), executor, root, demo);
  }
};

TEST(ServiceSessions, AttachingTheSameModelTwiceRecordsOneUpdate) {
  SessionFixture f;
  auto ws = f.workspace();
  int pushes = 0;
  auto sub = ws->EvPushUpdate().SubscribeFunc([&] { ++pushes; });
  // A fresh workspace's timestamp stays at the epoch until its first recorded change.
  EXPECT_EQ(ws->Timestamp(), TimePoint{});
  EXPECT_TRUE(ws->AttachModel(makeInstance("m1")).ok());
  const TimePoint first = ws->Timestamp();
  // The same model uuid again and a null instance change nothing: the timestamp, the single
  // AppendModels entry and the one push all stay as the first attach left them.
  EXPECT_TRUE(ws->AttachModel(makeInstance("m1")).ok());
  EXPECT_TRUE(ws->AttachModel(nullptr).ok());
  EXPECT_EQ(ws->Timestamp(), first);
  ASSERT_EQ(ws->Updates().size(), 1u);
  EXPECT_EQ(ws->Updates()[0].Kind, UpdateKind::AppendModels);
  EXPECT_EQ(ws->Updates()[0].UUIDs, std::vector<std::string>{"m1"});
  EXPECT_EQ(ws->Updates()[0].TimeStamp, first);
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(ws->GetModelsUuid(), std::vector<std::string>{"m1"});
  EXPECT_NE(ws->GetModel("m1"), nullptr);
}

TEST(ServiceSessions, DetachByUrlAdvancesTimestampEvenWhenNothingIsAttached) {
  SessionFixture f;
  auto ws = f.workspace();
  const std::string storeUuid = *f.map->GetUuid("local://a.step", false);
  EXPECT_TRUE(ws->AttachModel(makeInstance("m1", storeUuid)).ok());
  TimePoint t0 = ws->Timestamp();

  EXPECT_TRUE(ws->DetachModelByURL({"local", "other.step"}).ok());  // not attached
  TimePoint t1 = ws->Timestamp();
  // An unattached URL adds no update yet still moves the timestamp on.
  EXPECT_GT(t1, t0);
  EXPECT_EQ(ws->Updates().size(), 1u);

  int pushes = 0;
  auto sub = ws->EvPushUpdate().SubscribeFunc([&] { ++pushes; });
  EXPECT_TRUE(ws->DetachModelByURL({"local", "a.step"}).ok());
  EXPECT_GT(ws->Timestamp(), t1);
  ASSERT_EQ(ws->Updates().size(), 2u);
  EXPECT_EQ(ws->Updates()[1].Kind, UpdateKind::DeleteModels);
  EXPECT_EQ(ws->Updates()[1].UUIDs, std::vector<std::string>{"m1"});
  // One push for the one detach that removed a model.
  EXPECT_EQ(pushes, 1);
  EXPECT_EQ(ws->GetModel("m1"), nullptr);
}

TEST(ServiceSessions, DetachAndClear) {
  SessionFixture f;
  auto ws = f.workspace();
  auto m = makeInstance("m1");
  // Detaching a model that was never attached records no update, but the timestamp still leaves
  // the epoch.
  EXPECT_TRUE(ws->DetachModel(*m).ok());
  EXPECT_TRUE(ws->Updates().empty());
  EXPECT_NE(ws->Timestamp(), TimePoint{});
  EXPECT_TRUE(ws->AttachModel(m).ok());
  EXPECT_TRUE(ws->AttachModel(makeInstance("m2")).ok());
  EXPECT_TRUE(ws->DetachModel(*m).ok());
  // Entries so far: append m1, append m2, delete m1.
  ASSERT_EQ(ws->Updates().size(), 3u);
  EXPECT_EQ(ws->Updates()[2].UUIDs, std::vector<std::string>{"m1"});
  EXPECT_TRUE(ws->AttachModel(makeInstance("m3")).ok());
  ws->Clear();
  // Attaching m3 is the fourth entry, and Clear is the fifth, a single entry naming both remaining
  // models.
  ASSERT_EQ(ws->Updates().size(), 5u);
  auto cleared = ws->Updates()[4].UUIDs;
  // The test does not rely on the order in which Clear lists the models, so it sorts before
  // comparing.
  std::sort(cleared.begin(), cleared.end());
  EXPECT_EQ(cleared, (std::vector<std::string>{"m2", "m3"}));
  EXPECT_TRUE(ws->GetModelsList().empty());
}

TEST(ServiceSessions, ClearOfEmptyWorkspaceGivesNoEntryButANewerTime) {
  SessionFixture f;
  auto ws = f.workspace();
  Connection conn("c1", 1500s);
  conn.AddWorkspace(ws);
  // Going one second back keeps before below the clear's timestamp, so the check below shows the
  // time moved on though no entry was added.
  const TimePoint before = std::chrono::system_clock::now() - 1s;
  ws->Clear();
  // GetUpdates returns the updates newer than its argument, grouped by workspace, and the newest
  // timestamp it saw, here the workspace's own.
  auto [updates, newest] = conn.GetUpdates(before);
  EXPECT_TRUE(updates.empty());
  EXPECT_EQ(newest, ws->Timestamp());
  EXPECT_GT(newest, before);
}

TEST(ServiceSessions, GetUpdatesAtTheTimestampAndBefore) {
  SessionFixture f;
  auto ws = f.workspace();
  Connection conn("c1", 1500s);
  conn.AddWorkspace(ws);
  EXPECT_TRUE(ws->AttachModel(makeInstance("a")).ok());
  const TimePoint afterA = ws->Timestamp();
  EXPECT_TRUE(ws->AttachModel(makeInstance("b")).ok());
  EXPECT_TRUE(ws->AttachModel(makeInstance("c")).ok());

  // The bound is exclusive: asking at the current timestamp yields nothing, and asking at the time
  // of a's attach yields b and c but not a.
  auto [none, same] = conn.GetUpdates(ws->Timestamp());
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(same, ws->Timestamp());

  auto [some, newest] = conn.GetUpdates(afterA);
  ASSERT_EQ(some.size(), 1u);
  // Updates come in one group per workspace that has any, tagged with that workspace.
  EXPECT_EQ(some[0].Workspace, ws);
  ASSERT_EQ(some[0].Updates.size(), 2u);
  EXPECT_EQ(some[0].Updates[0].UUIDs[0], "b");
  EXPECT_EQ(some[0].Updates[1].UUIDs[0], "c");
  EXPECT_EQ(newest, ws->Timestamp());
}

// Writers attach while a reader keeps passing back the time it got: every update arrives once.
TEST(ServiceSessions, GetUpdatesGivesEachUpdateOnceAcrossCalls) {
  SessionFixture f;
  auto ws1 = f.workspace();
  auto ws2 = f.workspace();
  Connection conn("c1", 1500s);
  conn.AddWorkspace(ws1);
  conn.AddWorkspace(ws2);
  // 400 attaches per writer, 800 in all, each with a distinct model uuid, so a uuid seen twice
  // means an update was delivered twice.
  constexpr int kPerWriter = 400;
  std::thread w1([&] {
    for (int i = 0; i < kPerWriter; ++i) EXPECT_TRUE(ws1->AttachModel(makeInstance("a" + std::to_string(i))).ok());
  });
  std::thread w2([&] {
    for (int i = 0; i < kPerWriter; ++i) EXPECT_TRUE(ws2->AttachModel(makeInstance("b" + std::to_string(i))).ok());
  });
  std::multiset<std::string> seen;
  TimePoint since{};
  // Each call feeds back the newest time from the previous answer as the next lower bound.
  auto drain = [&] {
    auto [updates, newest] = conn.GetUpdates(since);
    for (const auto& cu : updates) {
      for (const auto& u : cu.Updates) seen.insert(u.UUIDs.begin(), u.UUIDs.end());
    }
    // The returned time must never go back, or the next call would deliver old updates again.
    EXPECT_GE(newest, since);
    since = newest;
  };
  while (seen.size() < 2 * kPerWriter && (ws1->Updates().size() + ws2->Updates().size()) < 2u * kPerWriter) drain();
  w1.join();
  w2.join();
  // After the joins every update is recorded. The first drain collects what the loop missed, and
  // the second must add nothing, which the counts below would catch.
  drain();
  drain();
  EXPECT_EQ(seen.size(), 2u * kPerWriter);
  for (const auto& uuid : seen) EXPECT_EQ(seen.count(uuid), 1u) << uuid;
}

TEST(ServiceSessions, PushEventsReachConnectionSubscribers) {
  SessionFixture f;
  auto ws = f.workspace();
  auto conn = std::make_shared<Connection>("c1", 1500s);
  conn->AddWorkspace(ws);
  std::atomic<int> calls{0};
  std::vector<int> order;
  // The comma operator runs both steps. order shows that subscribers fire in subscription order.
  auto s1 = conn->EvPushUpdate().SubscribeFunc([&] { ++calls, order.push_back(1); });
  auto s2 = conn->EvPushUpdate().SubscribeFunc([&] { order.push_back(2); });
  EXPECT_TRUE(ws->AttachModel(makeInstance("m1")).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // DescribeFunc takes s1 off, so the Clear below reaches only the second subscriber and calls
  // stays at one.
  conn->EvPushUpdate().DescribeFunc(s1);
  ws->Clear();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2}));

  // RemoveWorkspace keeps the subscription; a gone connection leaves none behind.
  conn->RemoveWorkspace(ws);
  EXPECT_TRUE(conn->GetWorkspaces().empty());
  // The workspace's event still reaches the connection's remaining subscriber, so order grows to
  // four.
  EXPECT_TRUE(ws->AttachModel(makeInstance("m2")).ok());
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(ws->EvPushUpdate().SubscriberCount(), 1u);
  // Destroying the connection removes its subscription from the workspace's event.
  conn.reset();
  EXPECT_EQ(ws->EvPushUpdate().SubscriberCount(), 0u);
}

TEST(ServiceSessions, ConnectionLookupsFollowWorkspaceOrder) {
  SessionFixture f;
  auto ws1 = f.workspace();
  auto ws2 = f.workspace();
  Connection conn("c1", 1500s);
  conn.AddWorkspace(ws1);
  conn.AddWorkspace(ws2);
  // GetWorkspaces lists uuids in the order the workspaces were added.
  EXPECT_EQ(conn.GetWorkspaces(), (std::vector<std::string>{ws1->UUID(), ws2->UUID()}));
  // With no model attached anywhere CheckMaterial finds nothing. Once ws2 holds a model, it
  // returns that instance.
  EXPECT_EQ(conn.CheckMaterial("any"), nullptr);
  auto inst = makeInstance("m2");
  EXPECT_TRUE(ws2->AttachModel(inst).ok());
  EXPECT_EQ(conn.FindModel("m2"), inst);
  EXPECT_EQ(conn.FindModel("nope"), nullptr);
  EXPECT_EQ(conn.CheckMaterial("any"), inst);
  EXPECT_EQ(conn.FindWorkspace(ws2->UUID()), ws2);
  // Workspace lookup needs the exact uuid; a suffixed one finds nothing.
  EXPECT_EQ(conn.FindWorkspace(ws2->UUID() + "x"), nullptr);
}

TEST(ServiceSessions, ConnectionExtensionExtendsItsWorkspaces) {
  SessionFixture f;
  // With 1 ms lifetimes both sessions are dead as soon as the clock passes their expiry times.
  auto ws = f.workspace(1ms);
  Connection conn("c1", 1ms);
  conn.AddWorkspace(ws);
  testing_util::WaitClockPast(std::max(ws->ExpiredAt(), conn.ExpiredAt()));
  EXPECT_TRUE(ws->IsDead());
  EXPECT_TRUE(conn.IsDead());
  // Lifetimes are 1 ms: extend with a long-lived connection instead.
  Connection keeper("c2", 3600s);
  auto ws2 = f.workspace(3600s);
  keeper.AddWorkspace(ws2);
  const TimePoint before = ws2->ExpiredAt();
  testing_util::WaitClockPast(before - 3600s);  // the moment the lifetime was last set has passed
  // Extending the connection also moves the expiry of the workspaces it holds, here to a point
  // past the old one.
  keeper.UpdateDeadLine();
  EXPECT_GT(ws2->ExpiredAt(), before);
  EXPECT_FALSE(ws2->IsDead());
}

TEST(ServiceSessions, RegistryReplacesDemoWorkspaceAndConnectionKeepsTheOld) {
  SessionFixture f;
  // Empty timings leave the registry's default lifetimes in place.
  workspacesImpl reg(f.map.get(), f.executor, f.root, {});
  auto first = reg.OpenDemoWorkspace("demo");
  Connection conn("c1", 1500s);
  conn.AddWorkspace(first);
  // A demo workspace is keyed by its name. Opening it again builds a new workspace under the same
  // key, while the connection keeps the first one it was given.
  auto second = reg.OpenDemoWorkspace("demo");
  EXPECT_NE(first, second);
  EXPECT_EQ(reg.FindWorkspace("demo"), second);
  EXPECT_EQ(conn.FindWorkspace("demo"), first);
  EXPECT_TRUE(second->IsDemo());
  // The replaced demo is no longer listed. The plain workspace below gets a uuid key instead of a
  // name.
  EXPECT_EQ(reg.GetWorkspacesList().size(), 1u);
  auto plain = reg.OpenWorkspace();
  EXPECT_TRUE(LooksLikeUuid(plain->UUID()));
  EXPECT_FALSE(plain->IsDemo());
  EXPECT_EQ(reg.FindWorkspace(plain->UUID()), plain);
  EXPECT_EQ(reg.FindWorkspace("unknown"), nullptr);
  EXPECT_EQ(reg.GetAllSessions().size(), 2u);
}

TEST(ServiceSessions, RegistryExpiryPasses) {
  SessionFixture f;
  SessionTimings shortLives;
  shortLives.workspaceLifetime = 1ms;
  shortLives.demoWorkspaceLifetime = 1ms;
  workspacesImpl workspaces(f.map.get(), f.executor, f.root, shortLives);
  connectImp connections;
  auto dead = workspaces.OpenWorkspace();
  auto demo = workspaces.OpenDemoWorkspace("demo");
  auto liveConn = connections.CreateConnection("live", 3600s);
  auto deadConn = connections.CreateConnection("dead", 1ms);
  liveConn->AddWorkspace(dead);
  liveConn->AddWorkspace(demo);
  // Waits until the plain and demo workspaces and the short connection have all passed their
  // expiry.
  testing_util::WaitClockPast(std::max({dead->ExpiredAt(), demo->ExpiredAt(), deadConn->ExpiredAt()}));
  // Dead but not yet collected: still found.
  EXPECT_EQ(workspaces.FindWorkspace(dead->UUID()), dead);

  // The expiry passes report through stderr, which the last checks read.
  testing::internal::CaptureStderr();
  workspaces.removeDeadWorkspaces();
  connections.removeDeadConnections();
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(workspaces.FindWorkspace(dead->UUID()), nullptr);
  EXPECT_EQ(workspaces.FindWorkspace("demo"), demo);  // demonstrations stay registered
  EXPECT_EQ(connections.FindConnection("dead"), nullptr);
  EXPECT_EQ(connections.FindConnection("live"), liveConn);
  EXPECT_TRUE(liveConn->GetWorkspaces().empty());  // both dead workspaces dropped from it
  EXPECT_NE(logged.find("Connection has expired"), std::string::npos);
  // The report names the expired connection as a connection=<name> field.
  EXPECT_NE(logged.find("connection=dead"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Workspace has expired"), std::string::npos);
}

// Subscribers may call back into the workspace and the connection: no lock is held while events fire.
TEST(ServiceSessions, SubscribersMayUseTheWorkspaceAndConnection) {
  SessionFixture f;
  auto ws = f.workspace();
  auto conn = std::make_shared<Connection>("c1", 1500s);
  conn->AddWorkspace(ws);
  std::vector<size_t> seenModels;
  size_t seenUpdates = 0;
  // The callback reads the workspace's models, asks the connection for all updates and extends its
  // deadline. Any of these would block if the firing code still held the lock it needs.
  auto sub = conn->EvPushUpdate().SubscribeFunc([&] {
    seenModels.push_back(ws->GetModelsUuid().size());
    seenUpdates = conn->GetUpdates(TimePoint{}).first.at(0).Updates.size();
    conn->UpdateDeadLine();
  });
  // The changes run on their own thread so that wait_for bounds the wait and can fail with the
  // message below.
  auto done = std::async(std::launch::async, [&] {
    EXPECT_TRUE(ws->AttachModel(makeInstance("m1")).ok());
    EXPECT_TRUE(ws->AttachModel(makeInstance("m2")).ok());
    EXPECT_TRUE(ws->DetachModelByURL({"local", "unknown"}).ok());
    ws->Clear();
  });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "an event fired under a lock";
  // One entry per event: attach, attach, clear. The detach of an unknown URL fires no event.
  EXPECT_EQ(seenModels, (std::vector<size_t>{1, 2, 0}));
  // Two appends and the clear; the unknown detach recorded nothing.
  EXPECT_EQ(seenUpdates, 3u);
}

// A subscriber of a connection's event runs under the firing workspace's event lock and looks its
// connection up, as the sync service does. An expiry pass that drops that very workspace meanwhile
// must not wait for the event's lock while it holds the registry's mutex.
TEST(ServiceSessions, SubscriberFindsItsConnectionWhileAnExpiryPassDropsTheFiringWorkspace) {
  SessionFixture f;
  connectImp connections;
  auto conn = connections.CreateConnection("c1", 3600s);
  auto live = f.workspace();
  // A 1 ns lifetime makes the workspace dead before the test goes on.
  auto dying = f.workspace(1ns);
  conn->AddWorkspace(live);
  conn->AddWorkspace(dying);
  ASSERT_TRUE(dying->IsDead());
  ConnectionPtr found;
  std::thread expiry;
  auto sub = conn->EvPushUpdate().SubscribeFunc([&] {
    // The expiry pass starts while the dying workspace's event is firing this very callback, so
    // the pass meets that event busy.
    expiry = std::thread([&] { connections.removeDeadConnections(); });
    // The pass has taken the registry's mutex once it has dropped the workspace from the list.
    ASSERT_TRUE(testing_util::WaitFor([&] { return conn->GetWorkspaces().size() == 1; }));
    // This lookup needs the registry's mutex. It would never return if the pass kept that mutex
    // while waiting for the event this callback runs under.
    found = connections.FindConnection("c1");
  });
  EXPECT_TRUE(dying->AttachModel(makeInstance("m1")).ok());
  // The join comes only after the attach returned, so the event is free and the pass can finish
  // unsubscribing.
  expiry.join();
  EXPECT_EQ(found, conn);
  EXPECT_EQ(conn->GetWorkspaces(), std::vector<std::string>{live->UUID()});
  EXPECT_EQ(dying->EvPushUpdate().SubscriberCount(), 0u);  // unsubscribed once the event was free
  EXPECT_EQ(live->EvPushUpdate().SubscriberCount(), 1u);
}

// A subscriber that looked its connection up may hold the last reference to it when the expiry
// pass has removed it: releasing it unsubscribes from the workspace whose event is firing.
TEST(ServiceSessions, SubscriberMayReleaseTheLastReferenceToItsConnection) {
  SessionFixture f;
  auto ws = f.workspace();
  auto other = f.workspace();
  auto conn = std::make_shared<Connection>("c1", 1500s);
  auto stays = std::make_shared<Connection>("c2", 1500s);
  conn->AddWorkspace(ws);
  stays->AddWorkspace(ws);
  conn->AddWorkspace(other);
  int calls = 0;
  int staysCalls = 0;
  auto sub = conn->EvPushUpdate().SubscribeFunc([&] {
    ++calls;
    // Dropping the last reference destroys the connection in the middle of its callback, which
    // unsubscribes it from ws, the firing workspace, and from other.
    conn.reset();
  });
  auto staysSub = stays->EvPushUpdate().SubscribeFunc([&] { ++staysCalls; });
  // One subscription per connection that holds ws.
  ASSERT_EQ(ws->EvPushUpdate().SubscriberCount(), 2u);
  EXPECT_TRUE(ws->AttachModel(makeInstance("m1")).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(staysCalls, 1);  // the subscriptions after the released one still ran
  EXPECT_EQ(conn, nullptr);
  EXPECT_EQ(ws->EvPushUpdate().SubscriberCount(), 1u);
  EXPECT_EQ(other->EvPushUpdate().SubscriberCount(), 0u);
  // Only the remaining connection hears the second attach.
  EXPECT_TRUE(ws->AttachModel(makeInstance("m2")).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(staysCalls, 2);
}

// Subscribing and unsubscribing from inside a callback: a removed subscription is not called
// again in the same Invoke, an added one is first called by the next.
TEST(ServiceSessions, CallbacksMayChangeTheSubscriptionsOfTheirEvent) {
  Event ev;
  std::vector<std::string> calls;
  Event::Subscriber second;
  Event::Subscriber added;
  auto first = ev.SubscribeFunc([&] {
    calls.push_back("first");
    // Removing second during Invoke keeps it from running in this pass, even though it was
    // subscribed after first.
    if (second) ev.DescribeFunc(second);
    // Subscribed once; the Invoke that adds it does not call it.
    if (!added) added = ev.SubscribeFunc([&] { calls.push_back("added"); });
  });
  second = ev.SubscribeFunc([&] { calls.push_back("second"); });
  ev.Invoke();
  EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
  // Cleared so that the next call of first does not try to take off a subscription that is already
  // gone.
  second = nullptr;
  ev.Invoke();
  // The second Invoke runs first, then added, which was subscribed during the previous Invoke.
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "first", "added"}));
  // first and added remain.
  EXPECT_EQ(ev.SubscriberCount(), 2u);
}

// Detaching by URL looks the URL's uuid up before it takes the workspace's lock: while that
// lookup waits for its link file, readers of the workspace (the sync service reads every
// workspace of a connection) go on. The link file here is a named pipe, so the lookup waits
// until the test writes it.
TEST(ServiceSessions, DetachByUrlResolvesTheUrlOutsideTheWorkspaceLock) {
  SessionFixture f;
  auto ws = f.workspace();
  auto conn = std::make_shared<Connection>("c1", 1500s);
  conn->AddWorkspace(ws);
  // A fresh store uuid; the link text written below ties the URL to it.
  const std::string storeUuid = NewUuid();
  EXPECT_TRUE(ws->AttachModel(makeInstance("m1", storeUuid)).ok());
  const std::string pipe = f.cache / ("links/" + ModelUuidMapFileLink::LinkFileName("local", "slow.step"));
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
  auto detach = std::async(std::launch::async, [&] { EXPECT_TRUE(ws->DetachModelByURL({"local", "slow.step"}).ok()); });
  // Opening the pipe for writing without blocking succeeds once the lookup has it open for reading.
  int writer = -1;
  // writer keeps the descriptor from the attempt that succeeds, for the write below.
  ASSERT_TRUE(testing_util::WaitFor([&] { return (writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
  // While the lookup waits, the workspace still answers reads: m1 is attached, and the connection
  // reports its one group.
  EXPECT_EQ(ws->GetModelsUuid(), std::vector<std::string>{"m1"});
  EXPECT_EQ(conn->GetUpdates(TimePoint{}).first.size(), 1u);
  // The link text is the store uuid, a space and the URL, so the lookup resolves to m1's store
  // uuid.
  const std::string link = storeUuid + " local://slow.step";
  ASSERT_EQ(::write(writer, link.data(), link.size()), ssize_t(link.size()));
  ::close(writer);
  // get waits for the detach to finish.
  detach.get();
  EXPECT_TRUE(ws->GetModelsUuid().empty());
  ASSERT_EQ(ws->Updates().size(), 2u);
  // The second entry deletes m1.
  EXPECT_EQ(ws->Updates()[1].UUIDs, std::vector<std::string>{"m1"});
}

TEST(ServiceSessions, ExpiredConnectionLeavesItsLiveWorkspaceRegistered) {
  SessionFixture f;
  workspacesImpl workspaces(f.map.get(), f.executor, f.root, {});
  connectImp connections;
  auto ws = workspaces.OpenWorkspace();
  // The first connection is created, given ws and dropped at once when a second one of the same
  // name replaces it.
  connections.CreateConnection("short", 1ms)->AddWorkspace(ws);
  auto replaced = connections.CreateConnection("short", 1ms);
  EXPECT_EQ(connections.GetConnectionsList().size(), 1u);
  EXPECT_EQ(connections.FindConnection("short"), replaced);
  // The replacement was created last, so once its 1 ms is past, both connections are dead.
  testing_util::WaitClockPast(replaced->ExpiredAt());
  connections.removeDeadConnections();
  workspaces.removeDeadWorkspaces();
  EXPECT_TRUE(connections.GetConnectionsList().empty());
  // The workspace has the registry's default lifetime, so expiring its connections leaves it
  // registered.
  EXPECT_EQ(workspaces.FindWorkspace(ws->UUID()), ws);
  EXPECT_EQ(ws->EvPushUpdate().SubscriberCount(), 0u);  // the gone connections unsubscribed
}

// Sessions used from many threads while expiry passes run: the sanitizers watch for races.
TEST(ServiceSessions, ConcurrentUseWithExpiryPasses) {
  SessionFixture f;
  SessionTimings lives;
  // Workspaces live 2 ms and connections 3 ms, so the concurrent expiry passes remove sessions the
  // users may still be touching.
  lives.workspaceLifetime = 2ms;
  workspacesImpl workspaces(f.map.get(), f.executor, f.root, lives);
  connectImp connections;
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        auto ws = workspaces.OpenWorkspace();
        // Each thread reuses a name every seventh iteration, and CreateConnection then replaces
        // the connection registered under it, if it is still there.
        auto conn = connections.CreateConnection("c" + std::to_string(t) + "-" + std::to_string(i % 7), 3ms);
        conn->AddWorkspace(ws);
        EXPECT_TRUE(ws->AttachModel(makeInstance("m" + std::to_string(i))).ok());
        conn->GetUpdates(TimePoint{});
        conn->FindModel("m" + std::to_string(i));
        if (i % 3 == 0) ws->Clear();
        if (i % 5 == 0) ws->InterruptAllLoading();
        conn->UpdateDeadLine();
      }
    });
  }
  std::thread expiry([&] {
    // Runs both passes back to back until every user thread has finished.
    while (!stop) {
      connections.removeDeadConnections();
      workspaces.removeDeadWorkspaces();
    }
  });
  for (auto& u : users) u.join();
  stop = true;
  expiry.join();
  // Every session left ends within its lifetime of at most 3 ms from its last use.
  TimePoint last{};
  for (const auto& c : connections.GetConnectionsList()) last = std::max(last, c->ExpiredAt());
  for (const auto& w : workspaces.GetWorkspacesList()) last = std::max(last, w->ExpiredAt());
  // Once the last expiry is past, every session is dead, so one more pass of each must empty both
  // registries.
  testing_util::WaitClockPast(last);
  connections.removeDeadConnections();
  workspaces.removeDeadWorkspaces();
  EXPECT_TRUE(connections.GetConnectionsList().empty());
  EXPECT_TRUE(workspaces.GetWorkspacesList().empty());
}

}  // namespace
}  // namespace vyr
