#include "common/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "common/fd_io.h"
#include "common/log.h"
#include "common/paths.h"

extern char** environ;

namespace vyr {
namespace {

std::vector<std::string> gProcessArgs;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads and discards whatever waits in the pipe, without blocking.
void drain(int fd) {
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(p.revents & POLLIN)) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// A line no import process writes: it starts with a control character, so it is no JSON.
constexpr std::string_view kRestartMark = "\x1evyr-restart ";
// A child whose standard error is captured logs to this descriptor (see captureStderr).
constexpr int kLogFd = 3;

}  // namespace

void setProcessArgs(int argc, char** argv) { gProcessArgs.assign(argv, argv + argc); }
const std::vector<std::string>& processArgs() { return gProcessArgs; }

Result<std::string> findExecutable(const std::string& argv0) {
  if (argv0.empty()) return Error::other("exec: no command");
  if (argv0.find('/') != std::string::npos) {
    if (!isExecutableFile(argv0)) return Error::other("exec: \"" + argv0 + "\": not an executable file");
    return MakeAbsolute(argv0);
  }
  const char* pathEnv = std::getenv("PATH");
  std::string path = pathEnv ? pathEnv : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + argv0;
    if (isExecutableFile(candidate)) return MakeAbsolute(candidate);
    start = end + 1;
  }
  return Error::other("exec: \"" + argv0 + "\": executable file not found in $PATH");
}

SubProcess::SubProcess(int indexType, std::vector<std::string> argv)
    : indexType_(indexType), argv_(std::move(argv)) {
  int inPipe[2], outPipe[2];
  // Close-on-exec everywhere: a child gets only its own two ends, through dup2, so no other
  // child can hold a pipe open.
  if (::pipe2(inPipe, O_CLOEXEC) == 0) {
    processIn_ = inPipe[0];
    in_ = inPipe[1];
  }
  if (::pipe2(outPipe, O_CLOEXEC) == 0) {
    out_ = outPipe[0];
    processOut_ = outPipe[1];
  }
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "RUNNER_MAIN_INDEX=", 18) != 0) env_.emplace_back(*e);
  }
  env_.push_back("RUNNER_MAIN_INDEX=" + std::to_string(indexType));
}

void SubProcess::captureStderr() {
  if (err_ >= 0) return;
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) == 0) {
    err_ = errPipe[0];
    processErr_ = errPipe[1];
    // The child's own log lines go to this process's standard error, given to it as this
    // descriptor: they stay readable when this process is gone and nobody reads the pipe.
    setEnvironment("VYR_LOG_FD", std::to_string(kLogFd));
  }
}

void SubProcess::setEnvironment(const std::string& name, const std::string& value) {
  std::erase_if(env_, [&](const std::string& e) { return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '='; });
  env_.push_back(name + "=" + value);
}

SubProcess::~SubProcess() {
  Stop();
  closeServiceEnds();
}

pid_t SubProcess::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

std::string SubProcess::restartMark(uint64_t generation) {
  return std::string(kRestartMark) + std::to_string(generation);
}

uint64_t SubProcess::parseRestartMark(const std::string& line) {
  if (line.size() <= kRestartMark.size() || line.compare(0, kRestartMark.size(), kRestartMark) != 0) return 0;
  uint64_t generation = 0;
  const char* end = line.data() + line.size();
  auto [ptr, ec] = std::from_chars(line.data() + kRestartMark.size(), end, generation);
  return ec == std::errc() && ptr == end ? generation : 0;
}

Error SubProcess::Run() {
  if (indexType_ == 0) return Error::other("Invalid process type");
  doWork_ = false;
  reap();  // a crashed predecessor
  if (processIn_ < 0 || processOut_ < 0) return Error::other("pipes of the subprocess are closed");
  if (generation_.load() > 0) {
    // The dead child may have left a request unread: the next child must not serve it, since
    // its build has already been failed. Its last lines may still wait for the reader: the mark
    // tells the reader where they end.
    drain(processIn_);
    WriteAll(processOut_, restartMark(generation_.load() + 1) + "\n");
  }
  auto binary = findExecutable(argv_.empty() ? "" : argv_[0]);
  if (!binary.ok()) {
    closeFd(processIn_);
    closeFd(processOut_);
    log::error("Get subprocess binary path.", {{"binary", argv_.empty() ? "" : argv_[0]}, {"error", binary.error()}});
    return binary.error();
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, processIn_, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, processOut_, STDOUT_FILENO);
  if (processErr_ >= 0) {
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, kLogFd);
    posix_spawn_file_actions_adddup2(&actions, processErr_, STDERR_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);  // the service blocks SIGINT/SIGTERM in its threads
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> cargv, cenv;
  for (auto& a : argv_) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env_) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary->c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    Error err = Error::other(std::string("fork/exec ") + *binary + ": " + std::strerror(rc));
    log::error("Start subprocess.", {{"binary", *binary}, {"error", err}});
    return err;
  }
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
  }
  ++generation_;
  doWork_ = true;
  watcher_ = std::thread(&SubProcess::watch, this, pid);
  return {};
}

void SubProcess::watch(pid_t pid) {
  // Wait without reaping first, so Stop() can never signal a recycled process id.
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mu_);
    pid_ = -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (doWork_.exchange(false) && onCrash_) onCrash_();
}

void SubProcess::reap() {
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void SubProcess::Stop(std::chrono::milliseconds grace) {
  doWork_ = false;
  if (grace.count() > 0) {
    {
      std::lock_guard lock(mu_);
      if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (pid() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  {
    std::lock_guard lock(mu_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  reap();
  closeFd(processIn_);
  closeFd(processOut_);
  closeFd(processErr_);
}

void SubProcess::closeServiceEnds() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
}

}  // namespace vyr
