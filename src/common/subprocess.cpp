#include "common/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

SubProcess::~SubProcess() {
  Stop();
  closeServiceEnds();
}

pid_t SubProcess::pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

Error SubProcess::Run() {
  if (indexType_ == 0) return Error::other("Invalid process type");
  doWork_ = false;
  reap();  // a crashed predecessor
  if (processIn_ < 0 || processOut_ < 0) return Error::other("pipes of the subprocess are closed");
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

void SubProcess::Stop() {
  doWork_ = false;
  {
    std::lock_guard lock(mu_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
  }
  reap();
  closeFd(processIn_);
  closeFd(processOut_);
}

void SubProcess::closeServiceEnds() {
  closeFd(in_);
  closeFd(out_);
}

}  // namespace vyr
