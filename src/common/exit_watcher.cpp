#include "common/exit_watcher.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"

namespace vyr {

bool ExitWatcher::processGone(pid_t pid) {
  // kill(pid, 0) asks the process table; only "no such process" counts as gone, any other
  // failure (such as a permission error) as still there.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::shared_ptr<ExitWatcher> InitExitWatcher(std::chrono::milliseconds period) {
  auto watcher = std::shared_ptr<ExitWatcher>(new ExitWatcher());
  pid_t parent = ::getppid();
  watcher->task_ = std::thread(&ExitWatcher::poll, watcher.get(), parent, period);
  return watcher;
}

ExitWatcher::~ExitWatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cond_.notify_all();
  if (task_.joinable()) task_.join();
}

void ExitWatcher::poll(pid_t parent, std::chrono::milliseconds period) {
  std::unique_lock lock(mu_);
  // The parent of an orphan becomes another process, so the first id read is the one watched.
  while (!stopping_) {
    if (cond_.wait_for(lock, period, [this] { return stopping_; })) return;
    if (::getppid() != parent || processGone(parent)) break;
    ++checks_;
    cond_.notify_all();
  }
  if (stopping_) return;
  IsRequestExit = true;
  log::info("Process will be finish because parent process in finished",
            {{"Pid", static_cast<long>(::getpid())}, {"Parent pid", static_cast<long>(parent)}});
  cond_.notify_all();
}

void ExitWatcher::wait() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [this] { return IsRequestExit || stopping_; });
}

void ExitWatcher::waitChecks(unsigned n) {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return checks_ >= n || IsRequestExit || stopping_; });
}

bool ExitWatcher::isRequestExit() {
  std::lock_guard lock(mu_);
  return IsRequestExit;
}

}  // namespace vyr
