// The notification protocol: each message is one datagram to an AF_UNIX socket whose address is
// $NOTIFY_SOCKET; "@" at its start stands for the NUL byte of an abstract name. The datagram is
// newline-separated KEY=value assignments (READY=1, STATUS=..., WATCHDOG=1, STOPPING=1).
#include "app/systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/log.h"

namespace vyr::systemd {

std::optional<SocketAddress> parseSocketAddress(std::string_view value) {
  if (value.size() < 2 || value.size() > sizeof(sockaddr_un::sun_path)) return std::nullopt;
  if (value.front() == '/') {
    // A path needs room for its terminating NUL.
    if (value.size() == sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return SocketAddress{std::string(value)};
  }
  if (value.front() == '@') return SocketAddress{std::string(1, '\0') + std::string(value.substr(1))};
  return std::nullopt;
}

std::optional<std::chrono::microseconds> watchdogPeriod(const char* usec, const char* pid, long ownPid) {
  if (!usec || !*usec) return std::nullopt;
  if (pid && *pid) {
    char* end = nullptr;
    errno = 0;
    const long long named = std::strtoll(pid, &end, 10);
    if (errno != 0 || *end != '\0' || named != ownPid) return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long micros = std::strtoull(usec, &end, 10);
  // The manager writes "infinity" as the largest number: no watchdog then either.
  if (errno != 0 || *end != '\0' || usec[0] == '-' || micros == 0 || micros >= (1ull << 62)) return std::nullopt;
  return std::chrono::microseconds(micros);
}

std::string oneLine(std::string_view text, size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit));
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  if (out.size() > limit) {
    size_t cut = limit;
    // Back up over continuation bytes so no character is cut in half.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

std::unique_ptr<Notifier> Notifier::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return nullptr;
  auto address = parseSocketAddress(socket);
  if (!address) {
    log::warning("NOTIFY_SOCKET is not a socket address this service can use; the service manager is not told "
                 "about readiness",
                 {{"NOTIFY_SOCKET", socket}});
    return nullptr;
  }
  return std::make_unique<Notifier>(
      std::move(*address), watchdogPeriod(std::getenv("WATCHDOG_USEC"), std::getenv("WATCHDOG_PID"), ::getpid()));
}

Notifier::Notifier(SocketAddress address, std::optional<std::chrono::microseconds> watchdog)
    : address_(std::move(address)), watchdog_(watchdog) {
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) log::warning("Cannot open a socket for the service manager", {{"error", std::strerror(errno)}});
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool Notifier::send(std::string_view message) {
  if (fd_ < 0) return false;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::memcpy(to.sun_path, address_.bytes.data(), address_.bytes.size());
  // An abstract name is exactly its bytes long; a path's length may include its NUL.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.bytes.size());
  ssize_t sent;
  do {
    sent = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), length);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(message.size())) {
    failing_ = false;
    return true;
  }
  if (!failing_.exchange(true)) {
    log::warning("Cannot notify the service manager",
                 {{"error", sent < 0 ? std::strerror(errno) : "short write"}, {"message", oneLine(message, 80)}});
  }
  return false;
}

}  // namespace vyr::systemd
