// Role selection of the executable: the service (main role, guarded by the lock file), an import
// process (sub-role chosen by RUNNER_MAIN_INDEX), or the one-shot cache build.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/args.h"
#include "common/config.h"
#include "common/context.h"
#include "common/error.h"
#include "common/waitgroup.h"

namespace vyr {

using RoleFunction = std::function<void(const ContextPtr&, WaitGroup&, const Config&)>;

// "$TMPDIR/.vyrservice.lock" ("/tmp" when TMPDIR is empty or unset), cleaned.
std::string lockFilePath();

// Takes the exclusive, non-blocking lock on the file (created 0600 when missing). The lock is
// held until the process ends.
Error takeLockFile(const std::string& path);

class ProcessRunner {
 public:
  ProcessRunner(RoleFunction main, std::vector<RoleFunction> subRoles)
      : main_(std::move(main)), subRoles_(std::move(subRoles)) {}

  void Init(const RunnerArgs& args);
  // The role to run, or none. Exits the process on a malformed RUNNER_MAIN_INDEX or a held lock.
  std::optional<RoleFunction> PrepareRunner();
  Config LoadConfig() const;
  void Run(const std::optional<RoleFunction>& role);

 private:
  RoleFunction main_;
  std::vector<RoleFunction> subRoles_;
  RunnerArgs args_;
};

}  // namespace vyr
