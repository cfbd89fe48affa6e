#include "app/runner.h"

#include <condition_variable>
#include <cstdio>
#include <csignal>
#include <mutex>
#include <iostream>
#include <thread>

#include "app/args.h"
#include "app/config_file.h"
#include "app/import_role.h"
#include "app/process_runner.h"
#include "app/service_manager.h"
#include "app/service_role.h"
#include "common/log.h"
#include "common/signals.h"

namespace vyr {
namespace {

// How long a stop waits for the running role to wind down before the process exits anyway: the
// service role's own bounded stop (its import processes' grace included), and a margin for what
// comes between its steps.
std::chrono::milliseconds stopGrace() { return serviceStopTime() + std::chrono::seconds(3); }

struct RoleState {
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
};

// `run`: the service, or an import process when RUNNER_MAIN_INDEX says so.
void runRole(const RunnerArgs& args, RoleState& state) {
  log::trace("trace: enter main run");
  ProcessRunner runner(serviceMain, {importMain});
  runner.Init(args);
  runner.Run(runner.PrepareRunner());
  std::lock_guard lock(state.mu);
  state.finished = true;
  state.cv.notify_all();
}

// `build-cache`: one import in this process, then exit: 0 when the file was built, 1 when not.
void runBuildCache(const RunnerArgs& args) {
  log::trace("trace: enter runBuildCache");
  const std::string file = args.BuildCache->Path;
  bool built = false;
  RoleFunction role = [file, &built](const ContextPtr& ctx, WaitGroup& wg, const Config& cfg) {
    built = importMainBuildCacheMode(ctx, wg, cfg, file);
  };
  ProcessRunner runner(role, {});
  runner.Init(args);
  runner.Run(role);  // directly: no RUNNER_MAIN_INDEX, no lock file
  // Leave without running the destructors of the plugin's libraries: the process ends here anyway.
  log::exitNow(built ? 0 : 1);
}

int procShowPlugins(const RunnerArgs& args) {
  log::initLogLevel(args.ShowPlugins->LogLevel);
  Config cfg = loadConfig(args.ShowPlugins->Config);
  for (const PluginInfo& info : GetPluginsInfo(cfg.Plugins)) {
    std::cerr << info.Name << " [ " << info.Version << " ]\n" << info.Description << "\n\n";
  }
  return 0;
}

// The manager's Start callback: control actions end the process; roles start as tasks.
int programStart(SystemdManager& manager, const RunnerArgs& args, RoleState& state) {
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
  if (args.BuildCache) {
    std::thread(runBuildCache, args).detach();
  } else {
    std::thread(runRole, args, std::ref(state)).detach();
  }
  return -1;  // keep running until the manager stops the program
}

// Runs the program in the foreground until SIGINT or SIGTERM. The stop lets the role shut its
// servers down (bounded by stopGrace) before the process exits with status 0.
int runProgram(SystemdManager& manager, const RunnerArgs& args) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every task started below
  static RoleState state;
  int status = programStart(manager, args, state);
  if (status >= 0) return status;
  int sig = 0;
  sigwait(&set, &sig);
  notifySignal(sig);
  interruptProcess();
  // Later signals reach the observers too (the REST server logs that it is already stopping).
  std::thread([set] {
    for (int more = 0;;) {
      if (sigwait(&set, &more) == 0) notifySignal(more);
    }
  }).detach();
  {
    std::unique_lock lock(state.mu);
    state.cv.wait_for(lock, stopGrace(), [] { return state.finished; });
  }
  log::info("Stop service");
  log::exitNow(0);  // detached workers may still run: no static destructors under them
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
  // The manager waits for the whole stop (running imports included) and a margin before it kills.
  def.StopTimeout = std::chrono::ceil<std::chrono::seconds>(stopGrace()) + std::chrono::seconds(10);
  def.StartTimeout = std::chrono::ceil<std::chrono::seconds>(serviceStartTime());
  def.WatchdogTimeout = kWatchdogTime;
  SystemdManager manager(def);
  return runProgram(manager, args);
}

}  // namespace vyr
