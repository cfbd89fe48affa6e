// Test kit: the service manager's side of the notification protocol. A datagram socket bound to
// a path or an abstract name ("@name") whose messages a thread of its own reads as they come, as
// the manager does (the kernel queues only a few datagrams for a socket nobody reads), and keeps
// line by line. Header-only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vyr::testing_util {

// A datagram socket bound to `address` (a path, or "@name" for an abstract name), as a service
// manager holds it; `bound` tells whether the bind worked.
inline int BindDatagramSocket(const std::string& address, bool& bound) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string bytes = address;
  if (bytes.front() == '@') bytes.front() = '\0';
  std::memcpy(a.sun_path, bytes.data(), bytes.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + bytes.size());
  bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), length) == 0;
  return fd;
}

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& address) : fd_(BindDatagramSocket(address, bound_)) {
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

  bool bound_ = false;  // set while fd_ is made: declared first
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

}  // namespace vyr::testing_util
