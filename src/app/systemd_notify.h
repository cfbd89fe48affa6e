// Messages to the service manager over its notification socket ($NOTIFY_SOCKET): readiness,
// status lines, watchdog pings and the start of a stop. Written against the datagram protocol
// directly (one AF_UNIX datagram of "KEY=value" lines per message), so it needs no library.
// Thread-safe: send() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyr::systemd {

// The socket address of a $NOTIFY_SOCKET value: a path ("/run/systemd/notify") or an abstract
// name ("@name", sent with a leading NUL). Nothing when the value is empty, relative or too long.
struct SocketAddress {
  std::string bytes;  // sun_path's bytes: a path, or NUL and the abstract name
};
std::optional<SocketAddress> parseSocketAddress(std::string_view value);

// The watchdog period asked for: $WATCHDOG_USEC when it is a positive number of microseconds and
// $WATCHDOG_PID is absent or names `pid`; else nothing (the manager watches another process, or
// no one).
std::optional<std::chrono::microseconds> watchdogPeriod(const char* usec, const char* pid, long ownPid);

// A one-line value for STATUS=: line breaks and other control characters become blanks, and the
// text is cut (on a UTF-8 character boundary) to `limit` bytes.
std::string oneLine(std::string_view text, size_t limit = 400);

class Notifier {
 public:
  // The manager's socket from the environment (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID); null
  // when the process was not started by a manager that listens.
  static std::unique_ptr<Notifier> fromEnvironment();
  Notifier(SocketAddress address, std::optional<std::chrono::microseconds> watchdog);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Sends one message ("READY=1", "STATUS=...", several lines joined by '\n'). Never blocks: a
  // socket that cannot take the datagram at once loses it. False when it was not sent; the first
  // failure of a run of them is logged as a warning.
  bool send(std::string_view message);

  // How often the manager wants WATCHDOG=1 at the latest; nothing when it does not watch.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }

 private:
  SocketAddress address_;
  std::optional<std::chrono::microseconds> watchdog_;
  int fd_ = -1;
  std::atomic<bool> failing_{false};  // the last send failed: later failures are not logged
};

}  // namespace vyr::systemd
