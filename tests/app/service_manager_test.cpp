/*
 * Runs the built binary's install, uninstall, start, stop and restart commands against a shell
 * script posing as systemctl and a temporary unit directory, both handed over through
 * VYRSERVICE_SYSTEMCTL and VYRSERVICE_UNIT_DIR. The tests then check the written unit file and the
 * calls the script recorded. FakeSystemd creates the script and the unit directory in its
 * constructor, and each test makes its own, so every calls file starts empty. The script appends
 * its arguments as one line per call, so a test compares the whole file to check both the order
 * and the number of calls. One test calls the quoting and install code in-process to show that an
 * argument cannot add a unit directive; another checks version, help and a usage error.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "app/service_manager.h"
#include "app/service_role.h"
#include "plugins/import_loop.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace testing_util;
using ::testing::HasSubstr;

// A stand-in for systemctl that records its arguments, one call per line, and fails when
// asked to through FAKE_SYSTEMCTL_FAIL.
class FakeSystemd {
 public:
  // The calls path is written into the script's text here, so each run appends to this object's
  // file whatever the working directory of the command. The path sits in single quotes, so it must
  // not contain one.
  FakeSystemd() {
    script_ = dir_.path() + "/systemctl";
    writeFile(script_,
              "#!/bin/sh\n"
              "echo \"$*\" >> '" + calls() + "'\n"
              "if [ -n \"$FAKE_SYSTEMCTL_FAIL\" ]; then echo \"Failed to $1: unit broken\" >&2; exit 3; fi\n");
    ::chmod(script_.c_str(), 0755);
    ::mkdir(unitDir().c_str(), 0755);
  }
  // One line per systemctl invocation, with its arguments joined by spaces.
  std::string calls() const { return dir_.path() + "/calls"; }
  std::string unitDir() const { return dir_.path() + "/units"; }
  // The file name the tests expect the install to write into unitDir().
  std::string unitFile() const { return unitDir() + "/vyrservice.service"; }
  // A prefix of shell variable assignments ending in a space, so a test can put the binary's path
  // straight after it on one command line.
  std::string env() const {
    return "VYRSERVICE_SYSTEMCTL='" + script_ + "' VYRSERVICE_UNIT_DIR='" + unitDir() + "' ";
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  // Owns the whole tree, so its destructor removes the script, the calls file and the units
  // together.
  TempDir dir_;
  std::string script_;
};

TEST(ServiceManager, InstallWritesUnitAndEnables) {
  FakeSystemd fake;
  // The cd makes the relative --config=conf/c.json resolve against the temporary directory, which
  // is why ExecStart below expects fake.dir() + "/conf/c.json": the install writes the config path
  // as an absolute one.
  RunResult r = run("cd '" + fake.dir() + "' && " + fake.env() + binary() +
                    " install --user=svc --config=conf/c.json --log-level=debug");
  ASSERT_EQ(r.status, 0) << r.output;
  std::string unit = readFile(fake.unitFile());
  EXPECT_THAT(unit, HasSubstr("Description=Vyr Web Service\n"));
  EXPECT_THAT(unit, HasSubstr("User=svc\n"));
  // Each ExecStart argument sits in its own double quotes, with the binary first and then the run
  // command.
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"" + binary() + "\" \"run\" \"--config=" + fake.dir() +
                              "/conf/c.json\" \"--log-level=debug\"\n"));
  EXPECT_THAT(unit, HasSubstr("WantedBy=multi-user.target"));
  // The manager waits for a whole stop, a running import's grace included, before it kills.
  const size_t timeout = unit.find("\nTimeoutStopSec=");
  ASSERT_NE(timeout, std::string::npos) << unit;
  // 16 is the length of "\nTimeoutStopSec=", so atol starts at the number and stops at the newline
  // after it.
  const long seconds = std::atol(unit.c_str() + timeout + 16);
  EXPECT_GT(std::chrono::seconds(seconds), serviceStopTime()) << unit;
  // Together with the check above this orders the three times: the unit's stop timeout, then
  // serviceStopTime, then kImportFinishGrace.
  EXPECT_GT(serviceStopTime(), kImportFinishGrace);
  // The service tells the manager when it is ready and pings its watchdog; only its own
  // process may (import processes inherit the socket's address).
  EXPECT_THAT(unit, HasSubstr("\nType=notify\n"));
  EXPECT_THAT(unit, HasSubstr("\nNotifyAccess=main\n"));
  // The unit carries kWatchdogTime's count as it is, with no unit suffix.
  EXPECT_THAT(unit, HasSubstr("\nWatchdogSec=" + std::to_string(kWatchdogTime.count()) + "\n"));
  // The start may take the plugin probe's whole time before the service can be ready.
  const size_t start = unit.find("\nTimeoutStartSec=");
  ASSERT_NE(start, std::string::npos) << unit;
  // 17 is the length of "\nTimeoutStartSec="; here equality is allowed, unlike the stop timeout.
  EXPECT_GE(std::chrono::seconds(std::atol(unit.c_str() + start + 17)), serviceStartTime()) << unit;
  // systemd's own parser takes every line (it names each one it ignores).
  if (::access("/usr/bin/systemd-analyze", X_OK) == 0) {
    RunResult verify = run("/usr/bin/systemd-analyze verify --man=no '" + fake.unitFile() + "'");
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Empty output means the parser printed no warning for any line of the unit.
    EXPECT_EQ(verify.output, "") << unit;
  }
  // The install reloads the manager before it enables the unit, and it never starts the service.
  EXPECT_EQ(readFile(fake.calls()), "daemon-reload\nenable vyrservice.service\n");

  // A second install refuses to overwrite.
  RunResult again = run(fake.env() + binary() + " install");
  EXPECT_EQ(again.status, 1);
  EXPECT_THAT(again.output, HasSubstr("already exists"));
}

TEST(ServiceManager, UninstallRemovesUnit) {
  FakeSystemd fake;
  ASSERT_EQ(run(fake.env() + binary() + " install").status, 0);
  RunResult r = run(fake.env() + binary() + " uninstall");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(std::filesystem::exists(fake.unitFile()));
  // The calls file still holds the install's two lines. Uninstall disables the unit before it
  // reloads the manager.
  EXPECT_EQ(readFile(fake.calls()), "daemon-reload\nenable vyrservice.service\ndisable vyrservice.service\ndaemon-reload\n");
  // With the unit file gone, a second uninstall fails with exit status 1 instead of calling
  // systemctl again.
  RunResult missing = run(fake.env() + binary() + " uninstall");
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.output, HasSubstr("not installed"));
}

TEST(ServiceManager, ControlActionsAndFailures) {
  FakeSystemd fake;
  // Each action becomes "systemctl <action> vyrservice.service", recorded in the order of this
  // list.
  for (const char* action : {"start", "stop", "restart"}) {
    RunResult r = run(fake.env() + binary() + " " + action);
    EXPECT_EQ(r.status, 0) << action << r.output;
  }
  EXPECT_EQ(readFile(fake.calls()), "start vyrservice.service\nstop vyrservice.service\nrestart vyrservice.service\n");

  // A non-empty FAKE_SYSTEMCTL_FAIL makes the script exit with 3 and print to stderr. The binary
  // reports 1, not 3, and its output carries systemctl's message, because run() merges stderr into
  // the output.
  RunResult failed = run("FAKE_SYSTEMCTL_FAIL=1 " + fake.env() + binary() + " start");
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.output, HasSubstr("unit broken"));
}

TEST(ServiceManager, UnitArgumentsCannotAddDirectives) {
  EXPECT_EQ(quoteUnitArgument("a b"), "\"a b\"");
  // Worked example: 100%$HOME"\n becomes "100%%$$HOME\"\n". Percent and dollar are doubled, the
  // quote and the newline are backslash-escaped, and the whole argument is wrapped in quotes.
  EXPECT_EQ(quoteUnitArgument("100%$HOME\"\n"), "\"100%%$$HOME\\\"\\n\"");
  ServiceDefinition def;
  // A newline in the user name would start a new directive line in the unit, so Install must
  // return an error and write no file.
  def.UserName = "svc\nExecStartPre=/bin/evil";
  TempDir dir;
  // Points the in-process Install at this temporary directory, which the check below then
  // inspects.
  EnvGuard unitDir("VYRSERVICE_UNIT_DIR", dir.path().c_str());
  Error err = SystemdManager(def).Install();
  EXPECT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/vyrservice.service"));
}

TEST(Binary, VersionHelpAndUsage) {
  RunResult v = run(binary() + " --version");
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.output, "1.9.1\n");
  RunResult help = run(binary() + " --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.output, HasSubstr("install service as daemon (create config for service manager)"));
  // run is given an option that the argument parser rejects, so the status is non-zero and the
  // output starts an error line.
  RunResult bad = run(binary() + " run --caching-mode");
  EXPECT_NE(bad.status, 0);
  EXPECT_THAT(bad.output, HasSubstr("error: "));
}

}  // namespace
}  // namespace vyr
