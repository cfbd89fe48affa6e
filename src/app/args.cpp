/*
 * Builds the command line of vyrservice with CLI11. parseCommandLine registers each subcommand
 * with options bound to a local args record, parses, and copies only the parsed subcommand's
 * record into RunnerArgs; the RunnerArgs accessors then read whichever record is present. Help,
 * version and usage errors end the parse with a status instead of proceeding.
 * fillArgsListForInstall rewrites the install arguments into the "run" command line that the
 * installed service starts with, and effectiveCachingMode picks the caching mode from the parsed
 * result.
 */
#include "app/args.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <ostream>

#include "app/config_file.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"

namespace vyr {
namespace {

constexpr const char* kConfigHelp =
    "Webservice config file, default ./config.json, after for linux: /etc/vyrservice/config.json', for "
    "windows: %ProgramData%\\ORVANE\\vyrservice\\config.json";

// The record is bound through its LogLevelArgs base, so each subcommand's own record receives the
// value. capture_default_str shows the current default ("info") in the help.
void addLogLevel(CLI::App* sub, LogLevelArgs& a) {
  sub->add_option("--log-level", a.LogLevel, "Level of logging the service")->capture_default_str();
}
void addCachingMode(CLI::App* sub, CachingModeArgs& a) {
  sub->add_option("--caching-mode", a.CachingMode,
                  "Cache building mode: auto - make cache by request, manual make cache by calling api")
      ->capture_default_str();
}
void addConfig(CLI::App* sub, ConfigArgs& a) { sub->add_option("--config", a.Config, kConfigHelp); }

}  // namespace

// Tests the records in a fixed order and returns the first one present. parseCommandLine lets at
// most one subcommand be parsed, so with a single record present the order does not matter.
std::string RunnerArgs::Subcommand() const {
  if (Interactive) return "run";
  if (Install) return "install";
  if (Uninstall) return "uninstall";
  if (Start) return "start";
  if (Stop) return "stop";
  if (Restart) return "restart";
  if (BuildCache) return "build-cache";
  if (ShowPlugins) return "show-plugins";
  return "";
}

// uninstall, start, stop and restart have no --config, so they give an empty text here, and
// SetConfigPath leaves them unchanged.
std::string RunnerArgs::ConfigPath() const {
  if (Interactive) return Interactive->Config;
  if (Install) return Install->Config;
  if (BuildCache) return BuildCache->Config;
  if (ShowPlugins) return ShowPlugins->Config;
  return "";
}

void RunnerArgs::SetConfigPath(const std::string& path) {
  if (Interactive) Interactive->Config = path;
  if (Install) Install->Config = path;
  if (BuildCache) BuildCache->Config = path;
  if (ShowPlugins) ShowPlugins->Config = path;
}

// Subcommands without --log-level report "info", the same default the option records start with.
std::string RunnerArgs::LogLevel() const {
  if (Interactive) return Interactive->LogLevel;
  if (Install) return Install->LogLevel;
  if (BuildCache) return BuildCache->LogLevel;
  if (ShowPlugins) return ShowPlugins->LogLevel;
  return "info";
}

ParseOutcome parseCommandLine(const std::vector<std::string>& args, RunnerArgs& result, std::ostream& out,
                              std::ostream& err) {
  CLI::App app{"Vyr Web Service: converts CAD models into a web geometry cache and serves it to viewers",
               "vyrservice"};
  app.set_version_flag("--version", std::string(kVersion));
  // Zero or one subcommand is allowed. Having none is not a parse error here; it is answered with
  // the help text after parsing.
  app.require_subcommand(0, 1);

  // Options write into these locals while parsing. A record is copied into result only if its
  // subcommand was parsed, so options of an unused subcommand never appear.
  InteractiveArgs run;
  InstallArgs install;
  BuildCacheAgrs buildCache;
  ShowPluginsArgs showPlugins;
  auto* runCmd = app.add_subcommand("run", "run in command line");
  addLogLevel(runCmd, run);
  addCachingMode(runCmd, run);
  addConfig(runCmd, run);
  auto* installCmd = app.add_subcommand("install", "install service as daemon (create config for service manager)");
  addLogLevel(installCmd, install);
  addCachingMode(installCmd, install);
  addConfig(installCmd, install);
  installCmd->add_option("--user", install.DaemonUser, "Username under which the service will run (ignored on Windows)")
      ->capture_default_str();
  auto* uninstallCmd = app.add_subcommand("uninstall", "uninstall daemon (remove config for service manager)");
  auto* startCmd = app.add_subcommand("start", "start daemon (analog 'service vyrservice start')");
  auto* stopCmd = app.add_subcommand("stop", "stop daemon (analog 'service vyrservice stop')");
  auto* restartCmd = app.add_subcommand("restart", "restart daemon (analog 'service vyrservice restart')");
  auto* buildCmd = app.add_subcommand("build-cache", "build cache for file and exit");
  addLogLevel(buildCmd, buildCache);
  addConfig(buildCmd, buildCache);
  buildCmd->add_option("--file", buildCache.Path, "relative path to file from model store");
  auto* pluginsCmd = app.add_subcommand("show-plugins", "show info about available plugins");
  addLogLevel(pluginsCmd, showPlugins);
  addConfig(pluginsCmd, showPlugins);

  // CLI11 takes this vector in reverse order and consumes it from the back. The range stops at
  // rend()-1, which drops args[0], the program name. Example: {"vyrservice", "run", "--log-level",
  // "debug"} becomes {"debug", "--log-level", "run"}. An empty args gives an empty list.
  std::vector<std::string> reversed(args.rbegin(), args.rend() - (args.empty() ? 0 : 1));
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // With "run --help" the run subcommand is already recorded, so its own help is printed. A bare
    // "--help" prints the application's help.
    out << (app.get_subcommands().empty() ? app.help() : app.get_subcommands().front()->help());
    return {false, 0};
  } catch (const CLI::CallForVersion&) {
    out << kVersion << "\n";
    return {false, 0};
  } catch (const CLI::ParseError& e) {
    std::string command = "vyrservice";
    // The usage line names the subcommand when the error came after one was recognized, for
    // example "vyrservice install". Status 2 marks a usage error.
    if (!app.get_subcommands().empty()) command += " " + app.get_subcommands().front()->get_name();
    err << "Usage: " << command << " [options]\n"
        << "Run with --help for more information.\n"
        << "error: " << e.what() << "\n";
    return {false, 2};
  }

  if (runCmd->parsed()) result.Interactive = run;
  if (installCmd->parsed()) result.Install = install;
  if (uninstallCmd->parsed()) result.Uninstall = EmptyArgs{};
  if (startCmd->parsed()) result.Start = EmptyArgs{};
  if (stopCmd->parsed()) result.Stop = EmptyArgs{};
  if (restartCmd->parsed()) result.Restart = EmptyArgs{};
  if (buildCmd->parsed()) result.BuildCache = buildCache;
  if (pluginsCmd->parsed()) result.ShowPlugins = showPlugins;
  // With no subcommand, the help text is printed and the program ends with status 0 rather than
  // running.
  if (result.Subcommand().empty()) {
    out << app.help();
    return {false, 0};
  }
  return {true, 0};
}

// The separated forms ("--user svc", "--config c.json") are handled like the joined ones: copied
// as they stand they would give the installed service a command line it refuses at start.
std::vector<std::string> fillArgsListForInstall(const std::vector<std::string>& argsAfterSubcommand) {
  std::vector<std::string> list{"run"};
  bool configAdded = false;
  const auto& in = argsAfterSubcommand;
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& arg = in[i];
    // Both forms of the service user are dropped. The separated "--user" also skips the following
    // argument; when it is the last argument, the loop simply ends.
    if (arg.rfind("--user=", 0) == 0) continue;
    if (arg == "--user") {
      ++i;
      continue;
    }
    std::string configPath;
    if (arg.rfind("--config=", 0) == 0) {
      configPath = arg.substr(9);
    } else if (arg == "--config" && i + 1 < in.size()) {
      configPath = in[++i];
    } else {
      list.push_back(arg);
      continue;
    }
    std::string path = MakeAbsolute(configPath);
    // A path that MakeAbsolute cannot resolve is dropped after logging. If no other --config
    // survives, the default is appended below.
    if (path.empty()) {
      log::error("Path to config is incorrect, will use default path to config file");
      continue;
    }
    // Every kept config path is written in the joined form, so "--config c.json" becomes
    // "--config=" followed by the absolute path.
    list.push_back("--config=" + path);
    configAdded = true;
  }
  // When getDefaultConfigPath finds no readable file, or its path cannot be made absolute, the
  // list carries no --config at all.
  if (!configAdded) {
    std::string def = getDefaultConfigPath();
    if (std::string path = def.empty() ? "" : MakeAbsolute(def); !path.empty()) {
      list.push_back("--config=" + path);
    }
  }
  return list;
}

// install also accepts --caching-mode, yet only run's value is used here. Lower-casing makes
// "Manual" and "manual" equal.
std::string effectiveCachingMode(const RunnerArgs& args) {
  return args.Interactive ? LowerAscii(args.Interactive->CachingMode) : "auto";
}

}  // namespace vyr
