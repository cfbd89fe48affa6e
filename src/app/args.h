// The command line of vyrservice: one subcommand with its options, --help and --version.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace vyr {

inline constexpr const char* kVersion = "1.9.1";

struct LogLevelArgs {
  std::string LogLevel = "info";
};
struct CachingModeArgs {
  std::string CachingMode = "auto";
};
struct ConfigArgs {
  std::string Config;
};

struct InteractiveArgs : LogLevelArgs, CachingModeArgs, ConfigArgs {};
struct InstallArgs : LogLevelArgs, CachingModeArgs, ConfigArgs {
  std::string DaemonUser = "root";
};
struct EmptyArgs {};
struct BuildCacheAgrs : LogLevelArgs, ConfigArgs {
  std::string Path;
};
struct ShowPluginsArgs : LogLevelArgs, ConfigArgs {};

// Exactly the record of the subcommand given is present after parsing.
struct RunnerArgs {
  std::optional<InteractiveArgs> Interactive;
  std::optional<InstallArgs> Install;
  std::optional<EmptyArgs> Uninstall;
  std::optional<EmptyArgs> Start;
  std::optional<EmptyArgs> Stop;
  std::optional<EmptyArgs> Restart;
  std::optional<BuildCacheAgrs> BuildCache;
  std::optional<ShowPluginsArgs> ShowPlugins;

  std::string Version() const { return kVersion; }
  // The subcommand's name ("run", "install", ...), or empty when none was given.
  std::string Subcommand() const;
  // The --config value of the subcommand, if it has one.
  std::string ConfigPath() const;
  void SetConfigPath(const std::string& path);
  std::string LogLevel() const;
};

// Outcome of parsing: either go on with the arguments, or end with a status (help, version,
// usage error) after the texts have been written.
struct ParseOutcome {
  bool proceed = false;
  int status = 0;
};

// args[0] is the program name. Help and version go to out; usage errors to err.
ParseOutcome parseCommandLine(const std::vector<std::string>& args, RunnerArgs& result, std::ostream& out,
                              std::ostream& err);

// The argument list the installed service runs with: "run", then the arguments after the
// subcommand with --user= dropped and --config= made absolute (a default config path appended
// when none was given).
std::vector<std::string> fillArgsListForInstall(const std::vector<std::string>& argsAfterSubcommand);

// The caching mode a role runs with: the lower-cased --caching-mode for run, "auto" otherwise.
std::string effectiveCachingMode(const RunnerArgs& args);

}  // namespace vyr
