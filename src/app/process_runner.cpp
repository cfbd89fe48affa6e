/*
 * Decides which role this executable runs and then runs it. Init stores the arguments and applies
 * the log level. PrepareRunner either picks an import sub-role from RUNNER_MAIN_INDEX or takes the
 * lock file and returns the main role. Run loads the configuration, calls the role with an
 * interruptible context, and waits on the wait group. Init must come first, because LoadConfig
 * reads the arguments it stores.
 */
#include "app/process_runner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "app/config_file.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/signals.h"

namespace vyr {

std::string lockFilePath() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  return CleanPath(dir + "/.vyrservice.lock");
}

Error takeLockFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this process executes
  // later.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::other(std::string("Attempt to lock lockfile failed: open ") + path + ": " + std::strerror(errno));
  // LOCK_NB makes a second instance fail at once instead of waiting for the first to end.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error::other("The process already running or lockfile owns another user");
    return Error::other(std::string("Attempt to lock lockfile failed: ") + std::strerror(err));
  }
  return {};  // fd stays open: the lock lives as long as the process
}

void ProcessRunner::Init(const RunnerArgs& args) {
  args_ = args;
  std::string level;
  if (args.Interactive) level = args.Interactive->LogLevel;
  // When both are set, the build-cache level wins over the interactive one.
  if (args.BuildCache) level = args.BuildCache->LogLevel;
  if (!level.empty()) log::initLogLevel(level);
}

std::optional<RoleFunction> ProcessRunner::PrepareRunner() {
  const char* raw = std::getenv("RUNNER_MAIN_INDEX");
  std::string text = raw ? raw : "";
  long index = 0;
  if (!text.empty()) {
    char* end = nullptr;
    errno = 0;
    index = std::strtol(text.c_str(), &end, 10);
    // Rejects non-numeric text ("abc": end stays at the start), trailing characters ("2x"), and
    // out-of-range values (errno set).
    if (errno != 0 || *end != '\0' || end == text.c_str()) {
      log::error("The process running is failed",
                 {{"Error", "strconv.Atoi: parsing \"" + text + "\": invalid syntax"}});
      log::exitNow(1);
    }
  }
  // The index is one-based: 1 selects subRoles_[0]. An unset value or 0 selects the main role, and
  // an out-of-range value returns none, so Run does nothing.
  if (index != 0) {
    if (index < 0 || index > static_cast<long>(subRoles_.size())) return std::nullopt;
    return subRoles_[index - 1];
  }
  // Only the main role takes the lock, so import processes can run beside the locked service.
  const std::string path = lockFilePath();
  if (Error err = takeLockFile(path)) {
    log::trace("Lock file path: " + path);
    log::error("The process running is failed", {{"Error", err}, {"Lock filepath", path}});
    log::exitNow(1);
  }
  return main_;
}

Config ProcessRunner::LoadConfig() const {
  // The build-cache configuration path takes precedence; with neither set, loadConfig receives an
  // empty path.
  std::string path = args_.BuildCache ? args_.BuildCache->Config : args_.Interactive ? args_.Interactive->Config : "";
  Config cfg = loadConfig(path);
  cfg.CachingMode = effectiveCachingMode(args_);
  return cfg;
}

void ProcessRunner::Run(const std::optional<RoleFunction>& role) {
  if (!role) return;
  Config cfg = LoadConfig();
  WaitGroup wg;
  ContextPtr ctx = makeInterruptedContext(Context::background());
  (*role)(ctx, wg, cfg);
  log::debug("Process is finishing");
  // Run returns only after the role and everything it added to wg have finished.
  wg.wait();
  log::debug("Process is finished");
}

}  // namespace vyr
