/*
 * Tests the systemd notification helpers on their own and through a real datagram socket.
 * parseSocketAddress turns a NOTIFY_SOCKET value into the bytes for sun_path. watchdogPeriod reads
 * WATCHDOG_USEC and WATCHDOG_PID and checks them against a pid. oneLine flattens and shortens a
 * status text. Notifier::fromEnvironment combines these into an object that sends datagrams.
 * Listener binds the manager's side of the socket and reads one datagram at a time, so each send
 * is checked as one whole message. Variables are set through EnvGuard inside a scope, so each case
 * sees only the ones it sets.
 */
#include "app/systemd_notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "support/notify_socket.h"
#include "test_util.h"

namespace vyr::systemd {
namespace {

using testing_util::EnvGuard;
using testing_util::TempDir;

TEST(SystemdNotify, SocketAddresses) {
  // The longest name that still leaves one byte of sun_path for a path's terminating NUL.
  const std::string longest(sizeof(sockaddr_un::sun_path) - 1, 'a');
  struct Case {
    std::string value;
    std::optional<std::string> bytes;
  } cases[] = {
      {"/run/systemd/notify", "/run/systemd/notify"},
      {"@abstract", std::string("\0abstract", 9)},
      {"/" + longest.substr(1), "/" + longest.substr(1)},  // with its NUL, sun_path is full
      {"/" + longest, std::nullopt},                       // no room for the NUL
      {"@" + longest, std::string(1, '\0') + longest},     // an abstract name has none
      {"", std::nullopt},
      {"/", std::nullopt},
      {"@", std::nullopt},
      {"relative/notify", std::nullopt},
      {"vsock:2:1234", std::nullopt},
  };
  for (const Case& c : cases) {
    auto parsed = parseSocketAddress(c.value);
    // Presence is compared first, so *c.bytes is only read when an address was expected.
    ASSERT_EQ(parsed.has_value(), c.bytes.has_value()) << c.value;
    if (parsed) {
      // For an abstract name the leading '@' becomes a NUL byte: "@abstract" gives 9 bytes
      // starting with '\0', and no terminator is needed, so "@" plus the longest name still fits.
      EXPECT_EQ(parsed->bytes, *c.bytes) << c.value;
    }
  }
}

TEST(SystemdNotify, WatchdogPeriods) {
  using std::chrono::microseconds;
  struct Case {
    const char* usec;
    const char* pid;
    std::optional<microseconds> period;
  } cases[] = {
      {"30000000", nullptr, microseconds(30000000)},
      {"400000", "4242", microseconds(400000)},  // for this process
      {"400000", "", microseconds(400000)},
      {"400000", "1", std::nullopt},  // for another process
      {"400000", "42x", std::nullopt},
      {nullptr, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {"0", nullptr, std::nullopt},
      {"-5", nullptr, std::nullopt},
      {"12s", nullptr, std::nullopt},
      {"99999999999999999999999", nullptr, std::nullopt},
      {"18446744073709551615", nullptr, std::nullopt},  // the manager's "infinity"
  };
  for (const Case& c : cases) {
    // The pid 4242 is passed in as this process's own. A period comes back only for a positive
    // decimal that fits and is not all ones, and only when WATCHDOG_PID is unset, empty or equal
    // to 4242.
    EXPECT_EQ(watchdogPeriod(c.usec, c.pid, 4242), c.period)
        << (c.usec ? c.usec : "(unset)") << " " << (c.pid ? c.pid : "(unset)");
  }
}

TEST(SystemdNotify, StatusTextIsOneBoundedLine) {
  // Each of \n, \r and \t becomes one space, so "\r\t" turns into two spaces.
  EXPECT_EQ(oneLine("Not ready: plugins: a\nb\r\tc"), "Not ready: plugins: a b  c");
  EXPECT_EQ(oneLine(std::string(500, 'x'), 400).size(), 400u);
  // "é" is two bytes: a cut through it drops the whole character.
  EXPECT_EQ(oneLine("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(oneLine("ab\xC3\xA9", 4), "ab\xC3\xA9");
}

// The manager's socket, read datagram by datagram (NotifySocket splits them into lines).
class Listener {
 public:
  // The socket helper sets bound_ through a reference while fd_ is made. bound_ is declared first
  // so that its default value is set before this, and not over it afterwards.
  explicit Listener(const std::string& address) : fd_(testing_util::BindDatagramSocket(address, bound_)) {}
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The next datagram, empty when none comes within ten seconds.
  std::string next() {
    pollfd p{fd_, POLLIN, 0};
    // Waits up to 10000 ms. A timeout or a poll error both give the empty string.
    if (::poll(&p, 1, 10000) <= 0) return {};
    char buf[1024];
    // A datagram longer than the 1024-byte buffer would arrive cut short. The messages in this
    // file are far shorter.
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }

 private:
  bool bound_ = false;  // set while fd_ is made: declared first
  int fd_ = -1;
};

TEST(SystemdNotify, MessagesReachThePathOrAbstractSocketOfTheEnvironment) {
  TempDir dir;
  // The abstract name carries the pid, so test processes running at the same time do not bind the
  // same name.
  const std::string addresses[] = {dir.path() + "/notify", "@vyr-notify-unit-" + std::to_string(::getpid())};
  for (const std::string& address : addresses) {
    Listener manager(address);
    ASSERT_TRUE(manager.bound()) << address;
    // The listener is bound before the environment is read, so the first send already has a
    // receiver.
    EnvGuard socket("NOTIFY_SOCKET", address.c_str());
    EnvGuard usec("WATCHDOG_USEC", "400000");
    EnvGuard pid("WATCHDOG_PID", std::to_string(::getpid()).c_str());
    auto notifier = Notifier::fromEnvironment();
    ASSERT_NE(notifier, nullptr) << address;
    EXPECT_EQ(notifier->watchdog(), std::chrono::microseconds(400000));
    // The multi-line text arrives as one datagram, not split into lines.
    EXPECT_TRUE(notifier->send("READY=1\nSTATUS=Ready"));
    EXPECT_EQ(manager.next(), "READY=1\nSTATUS=Ready") << address;
    EXPECT_TRUE(notifier->send("WATCHDOG=1"));
    EXPECT_EQ(manager.next(), "WATCHDOG=1") << address;
  }
}

TEST(SystemdNotify, NoManagerNoNotifierAndAGoneManagerIsNotAnError) {
  {
    EnvGuard socket("NOTIFY_SOCKET", nullptr);
    // Without NOTIFY_SOCKET, or with a relative path that parseSocketAddress refuses, there is no
    // notifier at all.
    EXPECT_EQ(Notifier::fromEnvironment(), nullptr);
  }
  {
    EnvGuard socket("NOTIFY_SOCKET", "relative/path");
    EXPECT_EQ(Notifier::fromEnvironment(), nullptr);
  }
  TempDir dir;
  // The path parses but nothing is bound there: the notifier is still made, and each send just
  // returns false.
  EnvGuard socket("NOTIFY_SOCKET", (dir.path() + "/nobody-listens").c_str());
  // With WATCHDOG_USEC unset, watchdog() is empty even though the notifier exists.
  EnvGuard usec("WATCHDOG_USEC", nullptr);
  auto notifier = Notifier::fromEnvironment();
  ASSERT_NE(notifier, nullptr);
  EXPECT_EQ(notifier->watchdog(), std::nullopt);
  EXPECT_FALSE(notifier->send("READY=1"));
  EXPECT_FALSE(notifier->send("STATUS=still nobody"));
}

}  // namespace
}  // namespace vyr::systemd
