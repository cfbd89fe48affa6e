// The service as a service manager sees it: the real `vyrservice run` started with
// NOTIFY_SOCKET pointing at a datagram socket the test holds says READY=1 once /readyz passes,
// sends STATUS= lines, pings the watchdog when asked to, and says STOPPING=1 when told to stop;
// a service that cannot become ready says why and never READY=1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <random>

#include "support/notify_socket.h"
#include "support/service_process.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::HttpClient;
using testing_util::NotifySocket;
using testing_util::RunOptions;
using testing_util::ScratchDir;
using testing_util::ServiceProcess;

bool startsWith(const std::string& line, const std::string& prefix) { return line.rfind(prefix, 0) == 0; }

class NotifyEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(ServiceProcess::binary())) GTEST_SKIP() << "missing: " << ServiceProcess::binary();
  }
  // A service that becomes ready needs a plugin that loads (the ThreadSanitizer build has none).
  static bool pluginBuilt() { return fs::exists(ServiceProcess::importPlugin()); }
  ScratchDir dir{"vyr-notify"};
};

TEST_F(NotifyEndToEnd, ReadyOnceReadyThenStatusWatchdogPingsAndStopping) {
  if (!pluginBuilt()) GTEST_SKIP() << "missing: " << ServiceProcess::importPlugin();
  const std::string address = dir.path() + "/notify";
  NotifySocket manager(address);
  ASSERT_TRUE(manager.bound()) << address;
  RunOptions o;
  o.env = {"NOTIFY_SOCKET=" + address, "WATCHDOG_USEC=400000"};
  ServiceProcess service(o);
  ASSERT_TRUE(service.ready()) << service.log();
  HttpClient http(service.restPort());

  ASSERT_TRUE(manager.waitForLine("READY=1")) << manager.text() << service.log();
  auto ready = http.get("/readyz");
  EXPECT_EQ(ready.status, 200) << ready.body;
  // READY=1 comes with the status line saying so, and nothing that was not ready came first.
  const auto lines = manager.lines();
  const auto at = std::find(lines.begin(), lines.end(), "READY=1");
  ASSERT_NE(at + 1, lines.end());
  EXPECT_TRUE(startsWith(*(at + 1), "STATUS=Ready; builds 0 running, 0 queued; connections ")) << manager.text();
  EXPECT_EQ(std::count_if(lines.begin(), at, [](const std::string& l) { return startsWith(l, "STATUS=Not ready"); }), 0)
      << manager.text();

  // Pings at half the period asked for, and further status lines, the open connection counted.
  auto isPing = [](const std::string& l) { return l == "WATCHDOG=1"; };
  const size_t pings = manager.count(isPing);
  EXPECT_TRUE(manager.waitFor(isPing, pings + 5)) << manager.text();
  EXPECT_TRUE(manager.waitFor([](const std::string& l) { return startsWith(l, "STATUS=Ready; ") && l.find(" 1 REST") != std::string::npos; }))
      << manager.text();

  service.signal(SIGTERM);
  EXPECT_TRUE(manager.waitForLine("STOPPING=1")) << manager.text();
  EXPECT_EQ(service.wait(), 0) << service.log();
  EXPECT_EQ(manager.count([](const std::string& l) { return l == "READY=1"; }), 1u) << manager.text();
  // Nothing after the stop began: no ping claims a service that is going away is well.
  const auto all = manager.lines();
  EXPECT_EQ(all.back(), "STOPPING=1") << manager.text();
}

TEST_F(NotifyEndToEnd, NoLoadablePluginSaysWhyAndNeverReady) {
  // An abstract socket name this time. A service that is not ready still pings: it is not hung.
  std::random_device random;
  const std::string address = "@vyr-notify-" + std::to_string(::getpid()) + "-" + std::to_string(random());
  NotifySocket manager(address);
  ASSERT_TRUE(manager.bound()) << address;
  const std::string missing = "/nonexistent/libnoplugin.so";
  RunOptions o;
  o.config = {{"Plugins", {{{"LibPath", missing}, {"Extensions", {"stl", "step"}}}}}};
  o.env = {"NOTIFY_SOCKET=" + address, "WATCHDOG_USEC=400000"};
  ServiceProcess service(o);
  ASSERT_TRUE(service.ready()) << service.log();

  auto notReady = [&](const std::string& l) {
    return startsWith(l, "STATUS=Not ready: plugins: ") && l.find("no import plugin could be loaded") != std::string::npos &&
           l.find(missing) != std::string::npos && l.find("; builds 0 running, 0 queued; connections ") != std::string::npos;
  };
  // Said again and again while it stays so.
  ASSERT_TRUE(manager.waitFor(notReady, 2)) << manager.text() << service.log();
  EXPECT_TRUE(manager.waitForLine("WATCHDOG=1", 3)) << manager.text();
  EXPECT_EQ(HttpClient(service.restPort()).get("/readyz").status, 503);
  service.signal(SIGTERM);
  EXPECT_TRUE(manager.waitForLine("STOPPING=1")) << manager.text();
  EXPECT_EQ(service.wait(), 0) << service.log();
  EXPECT_EQ(manager.count([](const std::string& l) { return l == "READY=1"; }), 0u) << manager.text();
}

TEST_F(NotifyEndToEnd, AWatchdogMeantForAnotherProcessIsNotPinged) {
  const std::string address = dir.path() + "/notify";
  NotifySocket manager(address);
  ASSERT_TRUE(manager.bound()) << address;
  RunOptions o;
  o.config = {{"Plugins", json::array()}};  // not ready, and no plugin needed
  o.env = {"NOTIFY_SOCKET=" + address, "WATCHDOG_USEC=400000", "WATCHDOG_PID=1"};
  ServiceProcess service(o);
  ASSERT_TRUE(service.ready()) << service.log();
  // Four status lines take six seconds: fifteen pings' time.
  ASSERT_TRUE(manager.waitFor([](const std::string& l) { return startsWith(l, "STATUS=Not ready: "); }, 4))
      << manager.text() << service.log();
  EXPECT_EQ(service.stop(), 0) << service.log();
  EXPECT_EQ(manager.count([](const std::string& l) { return l == "WATCHDOG=1"; }), 0u) << manager.text();
}

TEST_F(NotifyEndToEnd, WithoutANotifySocketNothingIsSaidAboutIt) {
  ServiceProcess service;
  ASSERT_TRUE(service.ready()) << service.log();
  EXPECT_EQ(HttpClient(service.restPort()).get("/healthz").status, 200);
  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(service.log().find("service manager"), std::string::npos) << service.log();
}

}  // namespace
}  // namespace vyr
