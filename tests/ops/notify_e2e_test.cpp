// The service as a service manager sees it: the real `vyrservice run` started with
// NOTIFY_SOCKET pointing at a datagram socket the test holds says READY=1 once /readyz passes,
// sends STATUS= lines, pings the watchdog when asked to, and says STOPPING=1 when told to stop;
// a service that cannot become ready says why and never READY=1.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "support/service_process.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::HttpClient;
using testing_util::RunOptions;
using testing_util::ScratchDir;
using testing_util::ServiceProcess;

// The manager's side: a datagram socket bound to `address` (a path, or "@name" for an abstract
// name) whose messages a thread of its own reads at once, line by line, as the manager does.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string bytes = address;
    if (bytes.front() == '@') bytes.front() = '\0';
    std::memcpy(a.sun_path, bytes.data(), bytes.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), length) == 0;
    reader_ = std::thread([this] { read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }

  // Waits until `count` lines satisfy `match`, for at most `limit`.
  bool waitFor(const std::function<bool(const std::string&)>& match, size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return countLocked(match) >= count; });
  }
  bool waitForLine(const std::string& line, size_t count = 1) {
    return waitFor([&](const std::string& l) { return l == line; }, count);
  }
  size_t count(const std::function<bool(const std::string&)>& match) {
    std::lock_guard lock(mu_);
    return countLocked(match);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string text() {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  size_t countLocked(const std::function<bool(const std::string&)>& match) const {
    return std::count_if(lines_.begin(), lines_.end(), match);
  }
  void read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      std::string message(buf, static_cast<size_t>(n));
      for (size_t start = 0; start <= message.size();) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos) end = message.size();
        if (end > start) lines_.push_back(message.substr(start, end - start));
        start = end + 1;
      }
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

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
  EXPECT_EQ(HttpClient(service.restPort()).get("/readyz").status, 200);
  EXPECT_EQ(service.stop(), 0);
  EXPECT_EQ(service.log().find("service manager"), std::string::npos) << service.log();
}

}  // namespace
}  // namespace vyr
