// Test kit for the cluster tests: a real redis-server listening on a Unix socket in a scratch
// directory (no TCP port at all), which can be stopped and started again on the same socket,
// a proxy in front of it that can hold Redis's replies back, and a real nginx balancing
// round-robin over replicas on loopback ports it binds itself.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/un.h>
#include <string>
#include <thread>
#include <vector>

#include "cluster/redis_client.h"
#include "service/test_util.h"
#include "support/service_process.h"

namespace vyr::testing_util {

// Forks and execs argv with standard output and error going to `log`, in a process group of
// its own; returns the pid (-1 when fork failed).
inline pid_t Spawn(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// redis-server on <dir>/redis.sock. With `persist`, writes go to an append-only file, so a
// stop and start keeps the data.
class RedisServer {
 public:
  explicit RedisServer(bool persist = true) : persist_(persist) { start(); }
  ~RedisServer() { kill(SIGKILL); }

  static bool available() { return ::access("/usr/bin/redis-server", X_OK) == 0; }

  const std::string& dir() const { return dir_.path(); }
  std::string socket() const { return dir() + "/redis.sock"; }
  std::string address() const { return "unix://" + socket(); }
  std::string log() const { return ReadText(dir() + "/redis.log"); }
  pid_t pid() const { return pid_; }

  // Starts the server and waits until it answers PING.
  bool start() {
    std::vector<std::string> argv = {"redis-server", "--port", "0", "--unixsocket", socket(), "--unixsocketperm", "700",
                                     "--dir", dir(), "--save", "", "--daemonize", "no", "--loglevel", "warning"};
    if (persist_) {
      argv.insert(argv.end(), {"--appendonly", "yes", "--appendfsync", "always"});
    } else {
      argv.insert(argv.end(), {"--appendonly", "no"});
    }
    pid_ = Spawn(argv, dir() + "/redis.log");
    cluster::RedisAddress a;
    a.socketPath = socket();
    cluster::RedisClientOptions o;
    o.backoffMin = o.backoffMax = std::chrono::milliseconds(20);
    cluster::RedisClient client(a, o);
    return WaitFor([&] { return client.Command({"PING"}).ok(); }, std::chrono::seconds(30));
  }
  // SIGTERM (a clean shutdown) and wait.
  void stop() { kill(SIGTERM); }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::unique_ptr<cluster::RedisClient> client() const {
    cluster::RedisAddress a;
    a.socketPath = socket();
    return std::make_unique<cluster::RedisClient>(a);
  }

 private:
  bool persist_;
  ScratchDir dir_{"vyr-redis"};
  pid_t pid_ = -1;
};

// A proxy on a loopback port in front of a redis-server's Unix socket. While slow, Redis's
// replies trickle through one byte a second: a command waits about as many seconds as its reply
// has bytes, yet no read of the client waits long enough to time out. What the clients sent
// meanwhile is kept, so a test can tell which commands are waiting. One thread of its own
// forwards every connection.
class RedisProxy {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kByteEvery{1000};

  explicit RedisProxy(std::string socketPath) : socketPath_(std::move(socketPath)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~RedisProxy() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        stopping_ = true;
      }
      poke();
      thread_.join();
    }
    for (auto& p : pairs_) {
      ::close(p.client);
      ::close(p.upstream);
    }
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool ready() const { return port_ != 0; }
  std::string address() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Slow from now on, or quick again (what trickles goes on at once).
  void setSlow(bool slow) {
    {
      std::lock_guard lock(mu_);
      slow_ = slow;
      if (slow) sentWhileSlow_.clear();
    }
    poke();
  }
  // Whether a client sent `text` (within one piece of what it wrote) since setSlow(true).
  bool sentWhileSlow(const std::string& text) {
    std::lock_guard lock(mu_);
    return sentWhileSlow_.find(text) != std::string::npos;
  }

 private:
  struct Pair {
    int client, upstream;
    std::string replies;  // from Redis, not yet passed on
    Clock::time_point nextByte;
  };

  void poke() { (void)!::write(wake_[1], "x", 1); }

  static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int connectUpstream() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath_.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Passes on what is due; the time until the next byte is (or -1: nothing waits).
  int passOn(bool slow) {
    const auto now = Clock::now();
    int wait = -1;
    for (auto& p : pairs_) {
      if (p.replies.empty()) continue;
      if (!slow) {
        writeAll(p.client, p.replies);
        p.replies.clear();
        continue;
      }
      if (now >= p.nextByte) {
        writeAll(p.client, std::string_view(p.replies).substr(0, 1));
        p.replies.erase(0, 1);
        p.nextByte = now + kByteEvery;
        if (p.replies.empty()) continue;
      }
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.nextByte - now).count();
      wait = wait < 0 ? static_cast<int>(ms) : std::min(wait, static_cast<int>(ms));
    }
    return wait;
  }

  void run() {
    for (;;) {
      bool slow;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        slow = slow_;
      }
      const int wait = passOn(slow);
      std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (auto& p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.upstream, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), wait) <= 0) continue;
      if (fds[0].revents) {
        char buf[64];
        (void)!::read(wake_[0], buf, sizeof buf);
      }
      const size_t polled = pairs_.size();  // a pair accepted below is polled next time
      if (fds[1].revents & POLLIN) {
        int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int upstream = client >= 0 ? connectUpstream() : -1;
        if (upstream >= 0) {
          pairs_.push_back({client, upstream, {}, {}});
        } else if (client >= 0) {
          ::close(client);
        }
      }
      std::vector<size_t> closed;
      for (size_t i = 0; i < polled; ++i) {
        Pair& p = pairs_[i];
        bool ok = true;
        char buf[16384];
        if (fds[2 + 2 * i].revents) {  // the client sent
          ssize_t n = ::recv(p.client, buf, sizeof buf, 0);
          ok = n > 0 && writeAll(p.upstream, std::string_view(buf, static_cast<size_t>(n)));
          if (n > 0) {
            std::lock_guard lock(mu_);
            if (slow_) sentWhileSlow_.append(buf, static_cast<size_t>(n));
          }
        }
        if (ok && fds[3 + 2 * i].revents) {  // Redis answered: passed on by passOn
          ssize_t n = ::recv(p.upstream, buf, sizeof buf, 0);
          ok = n > 0;
          if (ok && p.replies.empty()) p.nextByte = Clock::now() + kByteEvery;
          if (ok) p.replies.append(buf, static_cast<size_t>(n));
        }
        if (!ok) closed.push_back(i);
      }
      for (auto it = closed.rbegin(); it != closed.rend(); ++it) {
        ::close(pairs_[*it].client);
        ::close(pairs_[*it].upstream);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
    }
  }

  std::string socketPath_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::vector<Pair> pairs_;  // only the proxy's thread touches them
  std::mutex mu_;
  bool slow_ = false;
  bool stopping_ = false;
  std::string sentWhileSlow_;
};

// nginx in front of replicas: REST (HTTP/1.1) and RPC (HTTP/2 cleartext for gRPC, HTTP/1.1 for
// gRPC-web) round-robin without stickiness. Its ports are chosen by binding port 0 and reading
// the number back, and it is started again with other ports if nginx finds one taken meanwhile.
class Nginx {
 public:
  struct Upstream {
    uint16_t rest, rpc;
  };
  explicit Nginx(std::vector<Upstream> upstreams) : upstreams_(std::move(upstreams)) {
    for (int attempt = 0; attempt < 5 && !ready_; ++attempt) ready_ = start();
  }
  ~Nginx() { stop(); }

  static bool available() { return ::access("/usr/sbin/nginx", X_OK) == 0; }
  bool ready() const { return ready_; }
  uint16_t restPort() const { return restPort_; }
  uint16_t rpcPort() const { return rpcPort_; }   // h2c (native gRPC)
  uint16_t webPort() const { return webPort_; }   // HTTP/1.1 (gRPC-web)
  std::string log() const { return ReadText(dir_.path() + "/error.log"); }

 private:
  static uint16_t freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  bool start() {
    restPort_ = freePort();
    rpcPort_ = freePort();
    webPort_ = freePort();
    const std::string d = dir_.path();
    std::string rest, rpc;
    for (const auto& u : upstreams_) {
      rest += "    server 127.0.0.1:" + std::to_string(u.rest) + ";\n";
      rpc += "    server 127.0.0.1:" + std::to_string(u.rpc) + ";\n";
    }
    std::ofstream(d + "/nginx.conf") << "daemon off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log warn;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  client_max_body_size 0;\n"
        << "  upstream rest {\n" << rest << "    keepalive 16;\n  }\n"
        // gRPC (HTTP/2) and gRPC-web (HTTP/1.1) need upstream blocks of their own: nginx keeps
        // idle upstream connections per block, and must not send HTTP/1.1 on an HTTP/2 one.
        << "  upstream rpc {\n" << rpc << "    keepalive 16;\n  }\n"
        << "  upstream rpcweb {\n" << rpc << "    keepalive 16;\n  }\n"
        << "  server {\n    listen 127.0.0.1:" << restPort_ << ";\n"
        << "    location / {\n      proxy_pass http://rest;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n      proxy_read_timeout 300s;\n    }\n  }\n"
        << "  server {\n    listen 127.0.0.1:" << rpcPort_ << " http2;\n"
        << "    location / {\n      grpc_pass grpc://rpc;\n      grpc_read_timeout 300s;\n    }\n  }\n"
        << "  server {\n    listen 127.0.0.1:" << webPort_ << ";\n"
        << "    location / {\n      proxy_pass http://rpcweb;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n      proxy_read_timeout 300s;\n    }\n  }\n"
        << "}\n";
    pid_ = Spawn({"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf"}, d + "/nginx.out");
    // Ready once every port accepts; a port taken meanwhile ends nginx with a bind error.
    return WaitFor(
        [&] {
          if (!alive()) return true;
          for (uint16_t port : {restPort_, rpcPort_, webPort_}) {
            HttpClient probe(port);
            if (!probe.connect()) return false;
          }
          return true;
        },
        std::chrono::seconds(30)) &&
           alive();
  }
  bool alive() {
    if (pid_ <= 0) return false;
    int st;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGQUIT);
    int st;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

  std::vector<Upstream> upstreams_;
  ScratchDir dir_{"vyr-nginx"};
  pid_t pid_ = -1;
  bool ready_ = false;
  uint16_t restPort_ = 0, rpcPort_ = 0, webPort_ = 0;
};

}  // namespace vyr::testing_util
