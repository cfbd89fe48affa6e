// Test kit for end-to-end tests: runs the real `vyrservice run` in a directory of its own
// (config, cache, models, TMPDIR), learns the ports it bound from its log, talks HTTP/1.1 to it,
// and stops it with a signal. Header-only; needs VYR_BUILD_DIR (set by vyr_add_test).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::testing_util {

// ---- HTTP/1.1 client

struct HttpResponse {
  int status = 0;  // 0: no answer (connection failed or closed)
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  std::string body;

  // The last value of a header, or nullptr.
  const std::string* header(std::string_view name) const {
    const std::string* found = nullptr;
    for (const auto& [k, v] : headers) {
      if (k == name) found = &v;
    }
    return found;
  }
  bool has(std::string_view name) const { return header(name) != nullptr; }
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One connection to 127.0.0.1:port (or ::1 with `ipv6`); reconnects when the server has
// closed it. Requests are sent with Content-Length; answers are read by Content-Length, chunks
// or until close.
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, bool ipv6 = false) : port_(port), ipv6_(ipv6) {}
  ~HttpClient() { disconnect(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse request(const std::string& method, const std::string& target, const HeaderList& headers = {},
                       const std::string& body = "", std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    std::string text = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    bool hasLength = false;
    for (const auto& [k, v] : headers) {
      text += k + ": " + v + "\r\n";
      if (lowerCase(k) == "content-length" || lowerCase(k) == "transfer-encoding") hasLength = true;
    }
    if (!hasLength && (!body.empty() || method == "POST" || method == "PUT" || method == "DELETE")) {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text += body;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !connect()) return {};
      if (!sendAll(text)) {
        disconnect();
        continue;
      }
      HttpResponse r = readResponse(method == "HEAD", limit);
      if (r.status == 0 && attempt == 0 && fresh_) {  // a kept-alive connection the server had closed
        disconnect();
        continue;
      }
      fresh_ = true;
      return r;
    }
    return {};
  }

  HttpResponse get(const std::string& target, const HeaderList& headers = {}) { return request("GET", target, headers); }
  HttpResponse postJson(const std::string& target, const nlohmann::json& body, HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return request("POST", target, headers, body.dump());
  }
  HttpResponse deleteJson(const std::string& target, const nlohmann::json& body, HeaderList headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return request("DELETE", target, headers, body.dump());
  }

  // Raw access for tests that send bytes themselves.
  bool connect() {
    disconnect();
    fd_ = ::socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int rc;
    if (ipv6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port_);
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      disconnect();
      return false;
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fresh_ = false;
    buf_.clear();
    return true;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }
  bool sendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  HttpResponse readResponse(bool head = false, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    HttpResponse r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return {};
    }
    std::istringstream head_(buf_.substr(0, end));
    buf_.erase(0, end + 4);
    std::string line;
    std::getline(head_, line);
    if (line.size() < 12) return {};
    r.status = std::atoi(line.c_str() + 9);
    while (std::getline(head_, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(lowerCase(line.substr(0, colon)), value);
    }
    bool close = r.header("connection") && lowerCase(*r.header("connection")) == "close";
    if (head || r.status == 204 || r.status == 304 || r.status < 200) {
      if (close) disconnect();
      return r;
    }
    if (const std::string* te = r.header("transfer-encoding"); te && lowerCase(*te) == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return {};
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        while (buf_.size() < eol + 2 + size + 2) {
          if (!fill(deadline)) return {};
        }
        r.body += buf_.substr(eol + 2, size);
        buf_.erase(0, eol + 2 + size + 2);
        if (size == 0) break;
      }
    } else if (const std::string* cl = r.header("content-length")) {
      size_t size = std::stoul(*cl);
      while (buf_.size() < size) {
        if (!fill(deadline)) return {};
      }
      r.body = buf_.substr(0, size);
      buf_.erase(0, size);
    } else {
      while (fill(deadline)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      close = true;
    }
    if (close) disconnect();
    return r;
  }
  // True when the server closes the connection before `limit`.
  bool waitClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (fd_ >= 0 && fill(deadline)) buf_.clear();
    return fd_ < 0 || closedSeen_;
  }
  int fd() const { return fd_; }

  // Waits until the server has read every byte sent so far on this connection: nothing is left
  // unacknowledged here, and the server's socket (found in /proc/net/tcp[6]) has nothing queued
  // unread. A readiness signal for tests that must know a request has begun to arrive.
  bool waitServerRead(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
    const unsigned clientPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);  // same place in v6
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int unacked = 0;
      bool sent = ::ioctl(fd_, TIOCOUTQ, &unacked) == 0 && unacked == 0;
      if (sent && serverQueue(clientPort) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  // Bytes queued unread on the server's end of the connection from clientPort; -1 if not found.
  long serverQueue(unsigned clientPort) const {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, localAddr, remoteAddr, state, queues;
        fields >> slot >> localAddr >> remoteAddr >> state >> queues;
        auto portOf = [](const std::string& a) { return std::stoul(a.substr(a.rfind(':') + 1), nullptr, 16); };
        if (portOf(localAddr) != port_ || portOf(remoteAddr) != clientPort) continue;
        return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
      }
    }
    return -1;
  }
  static std::string lowerCase(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  bool fill(std::chrono::steady_clock::time_point deadline) {
    closedSeen_ = false;
    if (fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      closedSeen_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  bool ipv6_;
  int fd_ = -1;
  bool fresh_ = false;
  bool closedSeen_ = false;
  std::string buf_;
};

// ---- the service process

struct RunOptions {
  // Merged over the default configuration (JSON merge patch: objects merge, the rest replaces).
  nlohmann::json config = nlohmann::json::object();
  std::vector<std::string> args;  // more arguments for `run`, e.g. "--log-level=trace"
  bool waitReady = true;          // wait for both ports before the constructor returns
  // The service's TMPDIR (lock file, uploads); empty: a directory of its own. Another, ended
  // service's directory lets a test start where that one was killed.
  std::string tmpDir;
  // More "NAME=value" entries for the service's environment. A service manager's variables
  // (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID) reach it only from here, never from the test's.
  std::vector<std::string> env;
};

// A fresh directory under TMPDIR (or /tmp), removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "vyr-e2e") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(RunOptions options = {}) : options_(std::move(options)) {
    std::filesystem::create_directories(modelsDir());
    std::filesystem::create_directories(tmpDir());
    writeConfig();
    launch();
    if (options_.waitReady) ready_ = waitReady();
  }
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    // Import processes the service started share its process group.
    if (group_ > 0) ::kill(-group_, SIGKILL);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Absolute: the service starts in a directory of its own.
  static std::string buildDir() {
    const char* b = std::getenv("VYR_BUILD_DIR");
    return std::filesystem::absolute(b ? b : ".").lexically_normal().string();
  }
  static std::string binary() { return buildDir() + "/bin/vyrservice"; }
  static std::string importPlugin() { return buildDir() + "/lib/libvyrimport.so"; }

  const std::string& dir() const { return dir_.path(); }
  std::string configPath() const { return dir() + "/config.json"; }
  std::string cacheDir() const { return dir() + "/cache"; }
  std::string modelsDir() const { return dir() + "/models"; }
  std::string tmpDir() const { return options_.tmpDir.empty() ? dir() + "/tmp" : options_.tmpDir; }  // its TMPDIR
  std::string uploadDir() const { return tmpDir() + "/orvane-webviewer"; }
  std::string logPath() const { return dir() + "/service.log"; }
  const nlohmann::json& config() const { return config_; }
  pid_t pid() const { return pid_; }

  // Both ports were read from the log (false: the process ended or never said).
  bool ready() const { return ready_; }
  uint16_t restPort() const { return restPort_; }
  uint16_t rpcPort() const { return rpcPort_; }
  std::string restBase() const { return "http://127.0.0.1:" + std::to_string(restPort_); }

  // Standard error and output so far.
  std::string log() const {
    std::ifstream in(logPath());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Waits until the log holds `text` (true), or the process has ended or `limit` passed.
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(120),
                  size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::string l = log();
      if (l.size() > from && l.find(text, from) != std::string::npos) return true;
      if (!running() || std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits for both bound ports. The REST line comes after the RPC one.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    if (!waitForLog("Serving open API vyr service at http://", limit)) return false;
    std::string l = log();
    restPort_ = portAfter(l, "Serving open API vyr service at http://");
    // The RPC line: msg="Service has started" ... Address=host:port
    size_t started = l.find("msg=\"Service has started\"");
    if (started != std::string::npos) rpcPort_ = portAfter(l.substr(started), " Address=");
    return restPort_ != 0 && rpcPort_ != 0;
  }

  // The port at the end of the address that follows `marker` (host:port or [v6]:port).
  static uint16_t portAfter(const std::string& text, const std::string& marker) {
    size_t at = text.find(marker);
    if (at == std::string::npos) return 0;
    size_t end = text.find_first_of(" \"\n", at + marker.size());
    std::string address = text.substr(at + marker.size(), end == std::string::npos ? std::string::npos : end - at - marker.size());
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(address.c_str() + colon + 1));
  }

  void signal(int sig) const {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      pid_ = -1;
      return false;
    }
    return true;
  }
  // Waits for the end (SIGKILL after `limit`): the exit status, or -signal when killed.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -WTERMSIG(status_);
  }
  // SIGTERM, then wait: the exit status.
  int stop(int sig = SIGTERM) {
    signal(sig);
    return wait();
  }

 private:
  void writeConfig() {
    config_ = {
        {"Cache", {{"Directory", cacheDir()}}},
        {"LocalStoreDir", modelsDir()},
        {"Connection", {{"Host", "127.0.0.1"}, {"Port", "0"}}},
        {"Api", {{"Host", "127.0.0.1"}, {"Port", "0"}}},
        {"Plugins",
         {{{"LibPath", importPlugin()},
           {"Extensions", {"vyr", "step", "stp", "STEP", "STP", "iges", "igs", "IGES", "IGS", "brep", "BREP", "stl",
                           "STL", "obj", "OBJ", "gltf", "glb"}}}}},
    };
    config_.merge_patch(options_.config);
    std::ofstream(configPath()) << config_.dump(2);
  }

  void launch() {
    std::vector<std::string> argv = {binary(), "run", "--config=" + configPath()};
    argv.insert(argv.end(), options_.args.begin(), options_.args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::string tmp = "TMPDIR=" + tmpDir();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      bool own = false;
      for (std::string_view name : {"TMPDIR=", "RUNNER_MAIN_INDEX=", "NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
        own = own || std::string_view(*e).rfind(name, 0) == 0;
      }
      if (!own) env.emplace_back(*e);
    }
    env.push_back(tmp);
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int out = ::open(logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string cwd = dir();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::setpgid(0, 0);
      if (::chdir(cwd.c_str()) != 0) ::_exit(127);
      // The test process may block signals in its threads; the service must see them.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    ::close(out);
    group_ = pid_;
  }

  RunOptions options_;
  ScratchDir dir_{"vyr-e2e"};
  nlohmann::json config_;
  pid_t pid_ = -1;
  pid_t group_ = -1;
  int status_ = 0;
  bool ready_ = false;
  uint16_t restPort_ = 0;
  uint16_t rpcPort_ = 0;
};

}  // namespace vyr::testing_util
