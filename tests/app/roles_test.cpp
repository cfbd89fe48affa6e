#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/process_runner.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace testing_util;
using ::testing::HasSubstr;

TEST(LockFile, PathFollowsTmpdir) {
  {
    EnvGuard tmp("TMPDIR", "/var/tmp/");
    EXPECT_EQ(lockFilePath(), "/var/tmp/.vyrservice.lock");
  }
  {
    EnvGuard tmp("TMPDIR", "");
    EXPECT_EQ(lockFilePath(), "/tmp/.vyrservice.lock");
  }
}

TEST(LockFile, SecondHolderIsRefused) {
  TempDir dir;
  const std::string path = dir.path() + "/.vyrservice.lock";
  ASSERT_TRUE(takeLockFile(path).ok());
  Error second = takeLockFile(path);
  EXPECT_EQ(second.message(), "The process already running or lockfile owns another user");
  Error unopenable = takeLockFile(dir.path() + "/missing-dir/.vyrservice.lock");
  EXPECT_EQ(unopenable.message().rfind("Attempt to lock lockfile failed: ", 0), 0u) << unopenable.message();
}

TEST(Roles, MalformedIndexFails) {
  TempDir dir;
  RunResult r = run("cd " + dir.path() + " && RUNNER_MAIN_INDEX=abc " + binary() + " run");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("The process running is failed"));
  EXPECT_THAT(r.output, HasSubstr("invalid syntax"));
}

// With an index that names no role nothing starts; the process waits for a stop signal.
TEST(Roles, UnknownIndexWaitsForStop) {
  TempDir dir;
  for (const char* index : {"2", "-1"}) {
    std::string out = dir.path() + "/out" + index + ".txt";
    std::string cmd = "cd " + dir.path() + " && RUNNER_MAIN_INDEX=" + index + " TMPDIR=" + dir.path() + " exec " +
                      binary() + " run --log-level=trace > " + out + " 2>&1";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
    // Stop signals are blocked, and so held for the main thread, before the role's task starts.
    for (int i = 0; i < 3000 && readFile(out).find("enter main run") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_THAT(readFile(out), HasSubstr("enter main run"));
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << index;
    EXPECT_EQ(WEXITSTATUS(status), 0) << index;
    // "Stop service" follows only the signal, and only once the role's task has ended: so the
    // process waited for the signal, and the task ran no role.
    EXPECT_THAT(readFile(out), HasSubstr("Stop service"));
    EXPECT_THAT(readFile(out), ::testing::Not(HasSubstr("Process is finish")));
  }
}

TEST(ServiceRole, RefusesGeometryLevelsThatCannotPlaceFiles) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache", "GeometryDirectoryLevels": 19},
      "Connection": {"Host": "127.0.0.1", "Port": "0"}})");
  RunResult r = run("TMPDIR=" + dir.path() + " " + binary() + " run --config=" + dir.path() + "/c.json");
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.output, HasSubstr("The service could not be created"));
}

TEST(ShowPlugins, ReportsLoadedPluginsAndSkipsBrokenOnes) {
  TempDir dir;
  std::string lib = std::string(std::getenv("VYR_BUILD_DIR")) + "/lib";
  writeFile(dir.path() + "/c.json", R"({"Plugins": [
      {"LibPath": ")" + lib + R"(/libvyrnoinit.so", "Extensions": ["x"]},
      {"LibPath": ")" + lib + R"(/vyrtestplugin", "Extensions": ["tst"]}]})");
  RunResult r = run(binary() + " show-plugins --config=" + dir.path() + "/c.json");
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.output, HasSubstr("test-plugin [ 0.1 ]\nScripted import plugin for tests\n\n"));
  size_t first = r.output.find("Initialize plugin has been failed.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(r.output.find("Initialize plugin has been failed.", first + 1), std::string::npos);
}

}  // namespace
}  // namespace vyr

namespace vyr {
namespace {

// The port the RPC front bound, from the address in its "Service has started" record; 0 until
// it is there.
int startedPort(const std::string& log) {
  size_t at = log.find("msg=\"Service has started\"");
  if (at == std::string::npos) return 0;
  size_t eol = log.find('\n', at);
  size_t field = log.find(" Address=", at);
  if (field == std::string::npos || field > eol) return 0;
  size_t colon = log.rfind(':', std::min(log.find(' ', field + 1), eol));
  return colon > field ? std::atoi(log.c_str() + colon + 1) : 0;
}

TEST(ServiceRole, ServesHoldsTheLockAndStopsOnSigterm) {
  TempDir dir;
  // Port 0: the service binds free ports itself and logs the RPC front's.
  writeFile(dir.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": ")" + dir.path() +
                                        R"(", "Connection": {"Host": "127.0.0.1", "Port": "0"}, "Api": {"Host": "127.0.0.1", "Port": "0"}})");
  const std::string log = dir.path() + "/service.log";
  const std::string env = "TMPDIR=" + dir.path() + " ";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string cmd = env + "exec " + binary() + " run --config=" + dir.path() + "/c.json > " + log + " 2>&1";
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
    ::_exit(127);
  }
  int port = 0;
  for (int i = 0; i < 3000 && (port = startedPort(readFile(log))) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(port, 0) << readFile(log);
  const std::string probe = "curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/other";
  EXPECT_EQ(run(probe).output, "404");
  // The RPC front answers on the same port: gRPC-web over HTTP/1.1, native gRPC over h2c; Init
  // of an empty request succeeds (it hands out a connection).
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_THAT(run("printf '\\000\\000\\000\\000\\000' | curl -s -X POST -H 'content-type: application/grpc-web+proto' "
                  "--data-binary @- " + base + "/wrpc/sync.SyncService/Init").output,
              HasSubstr("grpc-status:0\r\n"));
  EXPECT_THAT(run("printf '\\000\\000\\000\\000\\000' | curl -s -v --http2-prior-knowledge -X POST -H 'te: trailers' "
                  "-H 'content-type: application/grpc' --data-binary @- " + base + "/rpc/sync.SyncService/Init").output,
              HasSubstr("grpc-status: 0\r\n"));

  RunResult second = run(env + binary() + " run --config=" + dir.path() + "/c.json");
  EXPECT_EQ(second.status, 1);
  EXPECT_THAT(second.output, HasSubstr("The process already running or lockfile owns another user"));

  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string text = readFile(log);
  size_t stopped = text.find("Service has stopped"), stop = text.find("Stop service");
  ASSERT_NE(stopped, std::string::npos) << text;
  ASSERT_NE(stop, std::string::npos);
  EXPECT_LT(stopped, stop);
}


// A service whose demonstration workspaces import files of the scripted test plugin; each
// import says when it has started. By default three imports that take ten minutes each.
class ServiceWithImports : public ::testing::Test {
 protected:
  void SetUp() override { prepare(3, "delay_ms 600000\n"); }

  // `count` demonstration models, each importing with `script`.
  void prepare(int count, const std::string& script) {
    const std::string lib = std::string(std::getenv("VYR_BUILD_DIR")) + "/lib/libvyrtestplugin.so";
    count_ = count;
    std::string demos;
    for (int i = 0; i < count; ++i) {
      const std::string name = "m" + std::to_string(i) + ".tst";
      writeFile(dir_.path() + "/models/" + name, "started " + started(i) + "\n" + script);
      demos += std::string(i ? "," : "") + R"({"UUID": "w)" + std::to_string(i) +
               R"(", "URL": {"Store": "local", "Path": ")" + name + R"("}})";
    }
    writeFile(dir_.path() + "/c.json", R"({"Cache": {"Directory": "cache"}, "LocalStoreDir": "models",
        "Connection": {"Host": "127.0.0.1", "Port": "0"}, "Api": {"Host": "127.0.0.1", "Port": "0"},
        "DemoModels": [)" + demos + R"(],
        "Plugins": [{"LibPath": ")" + lib + R"(", "Extensions": ["tst"]}]})");
  }
  // Leftovers of a failed test, recognised by their command line naming this test's configuration.
  void TearDown() override {
    for (pid_t pid : imports_) {
      std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
      if (!ended(pid) && cmdline.find(dir_.path() + "/c.json") != std::string::npos) ::kill(pid, SIGKILL);
    }
  }

  std::string started(int i) const { return dir_.path() + "/started-" + std::to_string(i); }

  // Starts the service (with `env` in front) and waits until its imports run.
  pid_t start(const std::string& env = "") {
    const std::string cmd = "TMPDIR=" + dir_.path() + " " + env + " exec " + binary() + " run --config=" +
                            dir_.path() + "/c.json > " + dir_.path() + "/service.log 2>&1";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < count_; ++i) {
      for (int k = 0; k < 3000 && !std::filesystem::exists(started(i)); ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      pid_t import = std::atoi(readFile(started(i)).c_str());
      EXPECT_GT(import, 0) << readFile(dir_.path() + "/service.log");
      if (import > 0) imports_.push_back(import);
    }
    return pid;
  }

  // Gone, or a zombie that nobody reaps: either way it does no more work.
  static bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    return !(stat >> id >> comm >> state) || state == "Z";
  }

  std::string log() const { return readFile(dir_.path() + "/service.log"); }

  // Waits until the log holds `text`.
  bool waitForLog(const std::string& text) const {
    for (int k = 0; k < 6000; ++k) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // The model files the imports wrote.
  size_t modelFiles() const {
    size_t n = 0;
    std::error_code none;
    for (auto& e : std::filesystem::directory_iterator(dir_.path() + "/cache/models", none)) n += e.path().extension() == ".model";
    return n;
  }

  TempDir dir_;
  int count_ = 0;
  std::vector<pid_t> imports_;
};

// A stop lets the running imports go on for their grace (shortened here), then stops them; the
// service exits only after its import processes.
TEST_F(ServiceWithImports, SigtermStopsTheImportProcesses) {
  pid_t service = start("VYR_TEST_IMPORT_GRACE_MS=300");
  ASSERT_EQ(imports_.size(), 3u);
  for (pid_t import : imports_) EXPECT_FALSE(ended(import));
  ::kill(service, SIGTERM);
  int status = 0;
  ::waitpid(service, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The service has waited for them: they are gone when it is.
  for (pid_t import : imports_) EXPECT_TRUE((::kill(import, 0) != 0 && errno == ESRCH)) << import;
}

// A service killed outright: its import processes end with it, long before their parent watch
// would look (here: once an hour).
TEST_F(ServiceWithImports, ImportProcessesEndWhenTheServiceIsKilled) {
  pid_t service = start("VYR_TEST_PARENT_POLL_MS=3600000 VYR_TEST_IMPORT_GRACE_MS=300");
  ASSERT_EQ(imports_.size(), 3u);
  ::kill(service, SIGKILL);
  int status = 0;
  ::waitpid(service, &status, 0);
  for (pid_t import : imports_) {
    for (int k = 0; k < 3000 && !ended(import); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(ended(import)) << import;
  }
  EXPECT_EQ(modelFiles(), 0u);  // nothing half-done was left as a model
}

// The service stopped with SIGTERM while an import runs: the import process takes no new
// request but finishes the running import and writes it; the service waits for it and exits.
TEST_F(ServiceWithImports, SigtermLetsTheRunningImportFinish) {
  const std::string gate = dir_.path() + "/gate";
  prepare(1, "progress 0.5\nwait_for " + gate + "\n");
  pid_t service = start();
  ASSERT_EQ(imports_.size(), 1u);
  ::kill(service, SIGTERM);
  ASSERT_TRUE(waitForLog("Import process takes no more requests")) << log();
  writeFile(gate, "");
  int status = 0;
  ::waitpid(service, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(::kill(imports_[0], 0) != 0 && errno == ESRCH) << imports_[0];  // ended and reaped
  EXPECT_EQ(modelFiles(), 1u) << log();
}

// The service killed outright while an import runs: the import process notices at once, finishes
// the running import, writes it and ends.
TEST_F(ServiceWithImports, KilledServiceLetsTheRunningImportFinish) {
  const std::string gate = dir_.path() + "/gate";
  prepare(1, "progress 0.5\nwait_for " + gate + "\n");
  pid_t service = start("VYR_TEST_PARENT_POLL_MS=3600000");
  ASSERT_EQ(imports_.size(), 1u);
  ::kill(service, SIGKILL);
  int status = 0;
  ::waitpid(service, &status, 0);
  ASSERT_TRUE(waitForLog("Import process takes no more requests")) << log();
  writeFile(gate, "");
  for (int k = 0; k < 3000 && !ended(imports_[0]); ++k) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(ended(imports_[0]));
  EXPECT_EQ(modelFiles(), 1u) << log();
}

}  // namespace
}  // namespace vyr
