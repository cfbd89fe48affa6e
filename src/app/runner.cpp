#include "app/runner.h"

#include <csignal>
#include <iostream>
#include <thread>

#include "app/args.h"
#include "app/config_file.h"
#include "app/service_manager.h"
#include "common/log.h"

namespace vyr {
namespace {

// What `run` and `build-cache` start once the manager runs the program. The roles join the
// executable as their subsystems land; until then they say so and fail.
void startRole(const RunnerArgs& args) {
  const std::string what = args.Interactive ? "The service role" : "The cache build";
  log::error(what + " is not part of this build yet", {{"Command", args.Subcommand()}});
  std::exit(1);
}

int procShowPlugins(const RunnerArgs& args) {
  log::initLogLevel(args.ShowPlugins->LogLevel);
  Config cfg = loadConfig(args.ShowPlugins->Config);
  (void)cfg;
  log::error("Plugin loading is not part of this build yet");
  return 1;
}

// The manager's Start callback.
int programStart(SystemdManager& manager, const RunnerArgs& args) {
  if (!isInteractive()) log::info("Service is called from service manager");
  const std::string action = args.Subcommand();
  if (action == "install" || action == "uninstall" || action == "start" || action == "stop" ||
      action == "restart") {
    Error err = action == "install"     ? manager.Install()
                : action == "uninstall" ? manager.Uninstall()
                                        : manager.Control(action);
    if (err) {
      std::cerr << err.message() << std::endl;
      return 1;
    }
    return 0;
  }
  std::thread(startRole, args).detach();
  return -1;  // keep running until the manager stops the program
}

// Runs the program in the foreground until SIGINT or SIGTERM, then calls Stop.
int runProgram(SystemdManager& manager, const RunnerArgs& args) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every task started below
  int status = programStart(manager, args);
  if (status >= 0) return status;
  int sig = 0;
  sigwait(&set, &sig);
  log::info("Stop service");
  return 0;
}

}  // namespace

int runMain(int argc, char** argv) {
  std::vector<std::string> argList(argv, argv + argc);
  RunnerArgs args;
  ParseOutcome outcome = parseCommandLine(argList, args, std::cout, std::cerr);
  if (!outcome.proceed) return outcome.status;
  log::initLogLevel(args.LogLevel());

  if (args.ShowPlugins) {
    if (args.ShowPlugins->Config.empty()) args.ShowPlugins->Config = getDefaultConfigPath();
    return procShowPlugins(args);
  }

  ServiceDefinition def;
  if (args.Install) {
    def.UserName = args.Install->DaemonUser;
    std::vector<std::string> after(argList.begin() + std::min<size_t>(2, argList.size()), argList.end());
    def.Arguments = fillArgsListForInstall(after);
  }
  if ((args.Interactive || args.BuildCache) && args.ConfigPath().empty()) {
    args.SetConfigPath(getDefaultConfigPath());
  }
  SystemdManager manager(def);
  return runProgram(manager, args);
}

}  // namespace vyr
