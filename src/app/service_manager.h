// Hand-over to the platform's service manager (systemd): install and remove the unit, start,
// stop and restart it. The unit directory and the systemctl command can be redirected through
// VYRSERVICE_UNIT_DIR and VYRSERVICE_SYSTEMCTL (tests use a temporary directory and a fake).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace vyr {

struct ServiceDefinition {
  std::string Name = "vyrservice";
  std::string DisplayName = "Vyr Web Service";
  std::string Description = "Vyr Web Service";
  std::string UserName;                // install only
  std::vector<std::string> Arguments;  // install only
  std::string Executable;              // the file the unit runs
  // How long the manager lets a stop take before it kills what is left (TimeoutStopSec); zero
  // leaves the manager's default.
  std::chrono::seconds StopTimeout{0};
  // How long the manager waits for the service to say it is ready (TimeoutStartSec), and the
  // longest it lets pass between two of its watchdog pings before it restarts it (WatchdogSec);
  // zero: the manager's default, and no watchdog.
  std::chrono::seconds StartTimeout{0};
  std::chrono::seconds WatchdogTimeout{0};
};

class SystemdManager {
 public:
  explicit SystemdManager(ServiceDefinition def);

  // Writes the unit file, reloads the manager and enables the unit.
  Error Install();
  // Disables the unit, removes the file and reloads the manager.
  Error Uninstall();
  // "start", "stop" or "restart".
  Error Control(const std::string& action);

  std::string UnitPath() const;
  std::string UnitText() const;

 private:
  Error systemctl(const std::vector<std::string>& args) const;

  ServiceDefinition def_;
};

// False when the process was started by the service manager (its parent is the init process).
bool isInteractive();

// Quotes one argument for a unit file's ExecStart: double quotes, C escapes, and "%" and "$"
// doubled so the manager neither expands specifiers nor environment variables in it.
std::string quoteUnitArgument(const std::string& arg);

}  // namespace vyr
