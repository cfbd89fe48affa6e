// The monitor against a real executor and a real notification socket: readiness said once, a
// status line that follows the checks, and watchdog pings that stop while a watched pool is stuck.
#include "app/service_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "service/executor.h"
#include "support/notify_socket.h"
#include "test_util.h"

namespace vyr {
namespace {

using testing_util::NotifySocket;
using testing_util::TempDir;

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }
bool isPing(const std::string& line) { return line == "WATCHDOG=1"; }
bool isReady(const std::string& line) { return line == "READY=1"; }

class ServiceMonitorTest : public ::testing::Test {
 protected:
  ServiceMonitorTest() : manager(dir.path() + "/notify") {}

  // A monitor over `pool` that pings every 100 ms and says its status every 100 ms.
  std::unique_ptr<ServiceMonitor> start(Executor& pool) {
    auto address = systemd::parseSocketAddress(dir.path() + "/notify");
    auto notifier = std::make_unique<systemd::Notifier>(*address, std::chrono::microseconds(200000));
    MonitorHooks hooks;
    hooks.pools.push_back([&pool](std::function<void()> task) { return pool.Post(std::move(task)); });
    hooks.notReady = [this]() -> std::string { return ready ? "" : "cache: not writable"; };
    hooks.figures = [] { return std::string("builds 0 running, 0 queued"); };
    return std::make_unique<ServiceMonitor>(std::move(notifier), std::move(hooks), std::chrono::milliseconds(100));
  }

  TempDir dir;
  NotifySocket manager;
  std::atomic<bool> ready{false};
};

TEST_F(ServiceMonitorTest, ReadyIsSaidOnceAndTheStatusFollowsTheChecks) {
  ASSERT_TRUE(manager.bound());
  Executor pool(2);
  auto monitor = start(pool);
  ASSERT_TRUE(manager.waitForLine("STATUS=Not ready: cache: not writable; builds 0 running, 0 queued"));
  EXPECT_TRUE(manager.waitFor(isPing, 2)) << manager.text();
  EXPECT_EQ(manager.count(isReady), 0u);

  ready = true;
  ASSERT_TRUE(manager.waitFor(isReady)) << manager.text();
  ASSERT_TRUE(manager.waitForLine("STATUS=Ready; builds 0 running, 0 queued"));
  // Not ready again and back: the manager was told once, and only the status says so.
  ready = false;
  const size_t notReady = manager.count([](const std::string& l) { return startsWith(l, "STATUS=Not ready"); });
  ASSERT_TRUE(manager.waitFor([](const std::string& l) { return startsWith(l, "STATUS=Not ready"); }, notReady + 1));
  ready = true;
  const size_t readyLines = manager.count([](const std::string& l) { return startsWith(l, "STATUS=Ready"); });
  ASSERT_TRUE(manager.waitFor([](const std::string& l) { return startsWith(l, "STATUS=Ready"); }, readyLines + 1));
  EXPECT_EQ(manager.count(isReady), 1u) << manager.text();

  monitor->Stop();
  EXPECT_TRUE(manager.waitForLine("STOPPING=1"));
  monitor->Stop();  // once is enough
  monitor.reset();
  EXPECT_EQ(manager.count([](const std::string& l) { return l == "STOPPING=1"; }), 1u) << manager.text();
}

TEST_F(ServiceMonitorTest, AStuckPoolStopsThePingsAndDoesNotHoldUpTheStop) {
  ASSERT_TRUE(manager.bound());
  ready = true;
  Executor pool(1);
  auto monitor = start(pool);
  ASSERT_TRUE(manager.waitFor(isPing, 3)) << manager.text();

  // Its only thread held: the monitor's next task never runs.
  std::promise<void> held, release;
  pool.Post([&held, go = release.get_future().share()] {
    held.set_value();
    go.wait();
  });
  held.get_future().wait();
  const size_t pings = manager.count(isPing);
  // Twenty ping periods. A busy machine only sends fewer pings, never more: at most the one whose
  // task ran before the pool got stuck may still come.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_LE(manager.count(isPing), pings + 1) << manager.text();

  release.set_value();
  EXPECT_TRUE(manager.waitFor(isPing, pings + 3)) << manager.text();

  // Stuck again, and the service stops: the monitor does not wait for the pool.
  std::promise<void> heldAgain, releaseAgain;
  pool.Post([&heldAgain, go = releaseAgain.get_future().share()] {
    heldAgain.set_value();
    go.wait();
  });
  heldAgain.get_future().wait();
  monitor->Stop();
  EXPECT_TRUE(manager.waitForLine("STOPPING=1")) << manager.text();
  releaseAgain.set_value();
}

}  // namespace
}  // namespace vyr
