/*
 * Checks the service's command-line parser. Each subcommand fills exactly one per-subcommand
 * record of RunnerArgs, and options accept both the --opt=value and the --opt value forms. Help,
 * version and no subcommand stop with status 0 and text on out; malformed input stops with a
 * nonzero status and usage plus an error on err. The parse helper puts the program name in front
 * and captures both streams, so each test reads the ParseOutcome, the filled arguments and the
 * printed text from one Parsed value. effectiveCachingMode and fillArgsListForInstall are checked
 * on top of parsing, the latter inside a temporary working directory.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "app/args.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace testing_util;

// Everything one call to parseCommandLine produced: whether the program goes on, its status, the
// filled records, and the text written to each stream.
struct Parsed {
  ParseOutcome outcome;
  RunnerArgs args;
  std::string out, err;
};

// argv is taken by value, so putting "vyrservice" in front leaves the caller's vector untouched;
// the usage text checked later starts with this program name.
Parsed parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "vyrservice");
  Parsed p;
  std::ostringstream out, err;
  p.outcome = parseCommandLine(argv, p.args, out, err);
  p.out = out.str();
  p.err = err.str();
  return p;
}

TEST(CommandLine, SubcommandsSelectExactlyOneRecord) {
  struct Case {
    std::vector<std::string> argv;
    const char* subcommand;
  } cases[] = {{{"run"}, "run"},         {{"install"}, "install"},         {{"uninstall"}, "uninstall"},
               {{"start"}, "start"},     {{"stop"}, "stop"},               {{"restart"}, "restart"},
               {{"build-cache"}, "build-cache"}, {{"show-plugins"}, "show-plugins"}};
  for (const Case& c : cases) {
    Parsed p = parse(c.argv);
    ASSERT_TRUE(p.outcome.proceed) << c.subcommand << p.err;
    EXPECT_EQ(p.args.Subcommand(), c.subcommand);
    // Adding the has_value() results as bools counts the engaged records. For "run", only
    // Interactive is set, which gives 1; a second engaged record would make it 2.
    int present = p.args.Interactive.has_value() + p.args.Install.has_value() + p.args.Uninstall.has_value() +
                  p.args.Start.has_value() + p.args.Stop.has_value() + p.args.Restart.has_value() +
                  p.args.BuildCache.has_value() + p.args.ShowPlugins.has_value();
    EXPECT_EQ(present, 1);
  }
}

TEST(CommandLine, DefaultsAndBothOptionForms) {
  // The run record defaults to log level "info", caching mode "auto" and an empty config path. The
  // install record's daemon user defaults to "root".
  Parsed def = parse({"run"});
  EXPECT_EQ(def.args.Interactive->LogLevel, "info");
  EXPECT_EQ(def.args.Interactive->CachingMode, "auto");
  EXPECT_EQ(def.args.Interactive->Config, "");
  EXPECT_EQ(parse({"install"}).args.Install->DaemonUser, "root");

  Parsed joined = parse({"install", "--user=svc", "--config=c.json", "--log-level=debug", "--caching-mode=manual"});
  Parsed separated = parse({"install", "--user", "svc", "--config", "c.json", "--log-level", "debug",
                            "--caching-mode", "manual"});
  // The joined and the separated spellings must yield identical records, so the same checks run
  // over both.
  for (const Parsed* p : {&joined, &separated}) {
    ASSERT_TRUE(p->outcome.proceed) << p->err;
    EXPECT_EQ(p->args.Install->DaemonUser, "svc");
    EXPECT_EQ(p->args.Install->Config, "c.json");
    EXPECT_EQ(p->args.Install->LogLevel, "debug");
    EXPECT_EQ(p->args.Install->CachingMode, "manual");
  }
  Parsed build = parse({"build-cache", "--file=dir/a.step"});
  EXPECT_EQ(build.args.BuildCache->Path, "dir/a.step");
}

TEST(CommandLine, HelpVersionAndNoSubcommand) {
  // --version and a bare command line both end without running (proceed is false) yet report
  // success with status 0, and they print to out rather than err.
  Parsed version = parse({"--version"});
  EXPECT_FALSE(version.outcome.proceed);
  EXPECT_EQ(version.outcome.status, 0);
  EXPECT_EQ(version.out, "1.9.1\n");

  Parsed none = parse({});
  EXPECT_FALSE(none.outcome.proceed);
  EXPECT_EQ(none.outcome.status, 0);
  EXPECT_NE(none.out.find("show info about available plugins"), std::string::npos);
  EXPECT_NE(none.out.find("build cache for file and exit"), std::string::npos);

  // Help for a subcommand is checked by substring per option, so the surrounding help wording may
  // change freely.
  Parsed runHelp = parse({"run", "--help"});
  EXPECT_EQ(runHelp.outcome.status, 0);
  EXPECT_NE(runHelp.out.find("Level of logging the service"), std::string::npos);
  EXPECT_NE(runHelp.out.find("Cache building mode: auto - make cache by request, manual make cache by calling api"),
            std::string::npos);
  EXPECT_NE(runHelp.out.find("Webservice config file, default ./config.json"), std::string::npos);
  Parsed installHelp = parse({"install", "--help"});
  EXPECT_NE(installHelp.out.find("Username under which the service will run (ignored on Windows)"),
            std::string::npos);
}

TEST(CommandLine, MalformedGivesUsageErrorAndFailure) {
  // Each argv fails in its own way: an unknown option, an unknown subcommand, an option missing
  // its value, an option the subcommand does not take (stop has no --config), and a stray
  // positional word. argv[0] here is still the subcommand, because parse works on a copy.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"run", "--bogus"}, {"nosuch"}, {"run", "--log-level"}, {"stop", "--config=x"}, {"run", "extra"}}) {
    Parsed p = parse(argv);
    EXPECT_FALSE(p.outcome.proceed) << argv[0];
    EXPECT_NE(p.outcome.status, 0);
    EXPECT_NE(p.err.find("Usage: vyrservice"), std::string::npos) << p.err;
    EXPECT_NE(p.err.find("error: "), std::string::npos) << p.err;
  }
}

TEST(CommandLine, EffectiveCachingMode) {
  // Only run's mode counts, and it is lowered, so "MANUAL" gives "manual". Install and build-cache
  // give "auto" whatever mode they were given.
  EXPECT_EQ(effectiveCachingMode(parse({"run", "--caching-mode=MANUAL"}).args), "manual");
  EXPECT_EQ(effectiveCachingMode(parse({"run"}).args), "auto");
  EXPECT_EQ(effectiveCachingMode(parse({"install", "--caching-mode=manual"}).args), "auto");
  EXPECT_EQ(effectiveCachingMode(parse({"build-cache"}).args), "auto");
}

TEST(InstallArguments, UserDroppedConfigMadeAbsolute) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  // The install options become the argument list of the run the installed service starts. --user
  // is dropped, a relative --config becomes absolute against the working directory (conf/c.json
  // becomes <dir>/conf/c.json), and other options pass through in their given form.
  std::vector<std::string> list =
      fillArgsListForInstall({"--user=svc", "--config=conf/c.json", "--log-level=debug"});
  EXPECT_EQ(list, (std::vector<std::string>{"run", "--config=" + dir.path() + "/conf/c.json", "--log-level=debug"}));

  // Separated forms are understood too, so the unit never carries an option run refuses.
  list = fillArgsListForInstall({"--user", "svc", "--config", "/etc/x.json", "--caching-mode", "manual"});
  EXPECT_EQ(list, (std::vector<std::string>{"run", "--config=/etc/x.json", "--caching-mode", "manual"}));
}

TEST(InstallArguments, DefaultConfigAppendedWhenPresent) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  // The expected size depends on the host: a readable /etc/vyrservice/config.json adds a --config
  // entry for it, giving 2 entries instead of just "run".
  bool etcConfig = ::access("/etc/vyrservice/config.json", R_OK) == 0;
  EXPECT_EQ(fillArgsListForInstall({}).size(), etcConfig ? 2u : 1u);
  // A config.json in the working directory wins over the /etc one. It is appended last as an
  // absolute path, after the given options, so the count is 3 on any host.
  writeFile(dir.path() + "/config.json", "{}");
  EXPECT_EQ(fillArgsListForInstall({"--log-level=trace"}),
            (std::vector<std::string>{"run", "--log-level=trace", "--config=" + dir.path() + "/config.json"}));
}

}  // namespace
}  // namespace vyr
