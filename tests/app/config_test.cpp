/*
 * Checks loadConfig and decodeConfigJson. It covers the defaults used without a file and how
 * relative paths resolve: against the working directory with no file, against the file's directory
 * otherwise, and TLS paths against the executable's. Keys match regardless of letter case, and a
 * value of the wrong type or out of range is skipped with a warning while the other keys still
 * apply. captureLoad collects what loadConfig writes to stderr, so tests can assert on its log
 * lines. decodeConfigJson instead returns the warning text, which is "" when everything decoded.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "app/config_file.h"
#include "common/paths.h"
#include "test_util.h"

namespace vyr {
namespace {

using namespace testing_util;
using ::testing::HasSubstr;

// The gtest internal capture redirects stderr around the single loadConfig call. The config is
// returned through cfg and the captured text as the result.
std::string captureLoad(const std::string& path, Config& cfg) {
  ::testing::internal::CaptureStderr();
  cfg = loadConfig(path);
  return ::testing::internal::GetCapturedStderr();
}

TEST(Config, NoFileGivesDefaultsAgainstWorkingDirectory) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  // An empty path means no file. The cache then lands under the working directory, but
  // LocalStoreDir comes from HomeDir.
  Config cfg = loadConfig("");
  EXPECT_EQ(cfg.Cache.Directory, dir.path() + "/cache");
  EXPECT_EQ(cfg.Cache.GeometryDirectoryLevels, 2);
  EXPECT_EQ(cfg.Connection.Host, "0.0.0.0");
  EXPECT_EQ(cfg.Connection.Port, "12345");
  EXPECT_EQ(cfg.Api.Host, "127.0.0.1");
  EXPECT_EQ(cfg.Api.Port, "12344");
  // 256u << 20 is 268435456 bytes, that is, 256 MiB.
  EXPECT_EQ(cfg.Api.MaxBodyBytes, 256u << 20);
  EXPECT_EQ(cfg.Api.Token, "");
  EXPECT_FALSE(cfg.Connection.ShareWorkspaces);
  EXPECT_EQ(cfg.CachingMode, "auto");
  EXPECT_EQ(cfg.LocalStoreDir, HomeDir() + "/models");
  EXPECT_TRUE(cfg.Plugins.empty());
}

TEST(Config, MissingFileWarnsAndResolvesAgainstItsDirectory) {
  TempDir dir;
  Config cfg;
  // A missing file only warns, naming the file. Relative defaults still resolve against the file's
  // directory, here sub/cache, even though sub does not exist.
  std::string log = captureLoad(dir.path() + "/sub/none.json", cfg);
  EXPECT_THAT(log, HasSubstr("level=warning msg=\"Could not read config\""));
  EXPECT_THAT(log, HasSubstr("File=" + dir.path() + "/sub/none.json"));
  EXPECT_EQ(cfg.Cache.Directory, dir.path() + "/sub/cache");
}

TEST(Config, WrongTypeSkipsOnlyThatKey) {
  TempDir dir;
  // Api.Port is a number where a string is expected, and GeometryDirectoryLevels is a string where
  // an int is expected. Both are skipped and keep their defaults, while the valid keys beside them
  // still apply.
  writeFile(dir.path() + "/c.json", R"({"Api": {"Host": "10.0.0.1", "Port": 8080},
      "Connection": {"Port": "9000"}, "Cache": {"GeometryDirectoryLevels": "three", "Directory": "/var/c"}})");
  Config cfg;
  std::string log = captureLoad(dir.path() + "/c.json", cfg);
  EXPECT_THAT(log, HasSubstr("msg=\"Could not Unmarshal config\""));
  // The search restarts one character after the first hit, so npos proves the warning text appears
  // only once, despite two bad keys.
  EXPECT_EQ(log.find("Could not Unmarshal config", log.find("Could not Unmarshal config") + 1), std::string::npos)
      << "logged once";
  EXPECT_EQ(cfg.Api.Port, "12344");
  EXPECT_EQ(cfg.Api.Host, "10.0.0.1");
  EXPECT_EQ(cfg.Connection.Port, "9000");
  EXPECT_EQ(cfg.Cache.GeometryDirectoryLevels, 2);
  EXPECT_EQ(cfg.Cache.Directory, "/var/c");
}

TEST(Config, RestBodyLimitAndToken) {
  TempDir dir;
  struct Case {
    const char* api;
    uint64_t maxBody;
    const char* token;
    bool warns;
  } cases[] = {
      {R"({"MaxBodyBytes": 1048576, "Token": "s3cret"})", 1048576, "s3cret", false},
      {R"({"maxbodybytes": 5e9})", 5000000000ull, "", false},
      {R"({"MaxBodyBytes": -1})", 256u << 20, "", true},
      {R"({"MaxBodyBytes": "1 MiB", "Token": 7})", 256u << 20, "", true},
  };
  // The cases: a plain limit and token are accepted. 5e9 is an integral number, read as 5000000000
  // under a lowercase key. -1 cannot be unsigned, and "1 MiB" is a string, so both keep the 256
  // MiB default; the number 7 is refused as a token. Each refusal warns.
  for (const Case& c : cases) {
    writeFile(dir.path() + "/c.json", std::string(R"({"Api": )") + c.api + "}");
    Config cfg;
    std::string log = captureLoad(dir.path() + "/c.json", cfg);
    EXPECT_EQ(cfg.Api.MaxBodyBytes, c.maxBody) << c.api;
    EXPECT_EQ(cfg.Api.Token, c.token) << c.api;
    EXPECT_EQ(log.find("Could not Unmarshal config") != std::string::npos, c.warns) << c.api << log;
    // Even in the case where the token is accepted, its value never shows up in the log.
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the token is never logged";
  }
}

// Numbers outside int's range are refused, not wrapped (4294967298 would read back as 2).
TEST(Config, ImportBounds) {
  TempDir dir;
  Config defaults;
  EXPECT_EQ(defaults.Import.MaxNodes, 1000000u);
  EXPECT_EQ(defaults.Import.MaxTriangles, 50000000u);
  EXPECT_EQ(defaults.Import.TimeLimitSeconds, 3600u);
  EXPECT_EQ(defaults.Import.MaxMemoryMB, 8192u);
  // The keys match in any case, and 0 is kept as given rather than replaced by the default.
  writeFile(dir.path() + "/c.json",
            R"({"import": {"maxnodes": 10, "MaxTriangles": 0, "TimeLimitSeconds": 2, "MaxMemoryMB": "lots"}})");
  Config cfg;
  std::string log = captureLoad(dir.path() + "/c.json", cfg);
  EXPECT_EQ(cfg.Import.MaxNodes, 10u);
  EXPECT_EQ(cfg.Import.MaxTriangles, 0u);
  EXPECT_EQ(cfg.Import.TimeLimitSeconds, 2u);
  EXPECT_EQ(cfg.Import.MaxMemoryMB, 8192u);  // a wrongly typed value is skipped with a warning
  EXPECT_NE(log.find("Import.MaxMemoryMB"), std::string::npos) << log;
}

TEST(Config, MetricsSwitch) {
  TempDir dir;
  // Metrics are on unless the file sets a boolean false.
  EXPECT_TRUE(Config().Metrics.Enabled);
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {{R"({"Metrics": {"Enabled": false}})", false},
               {R"({"metrics": {"enabled": true}})", true},
               {R"({"Metrics": {"Enabled": "no"}})", true}};  // wrongly typed: skipped, the default stays
  for (const Case& c : cases) {
    writeFile(dir.path() + "/c.json", c.text);
    Config cfg;
    captureLoad(dir.path() + "/c.json", cfg);
    EXPECT_EQ(cfg.Metrics.Enabled, c.enabled) << c.text;
  }
}

TEST(Config, OutOfRangeLevelsAreRefused) {
  TempDir dir;
  struct Case {
    const char* text;
    int levels;
    bool warns;
  };
  // Values beyond int, 1e300, 18446744073709551615 and the non-integral 2.5 are refused, keep 2
  // and warn. 3.0 is integral and reads as 3. -1 and 2147483647 (INT_MAX) fit the signed int and
  // are taken without a warning.
  for (const Case& c : {Case{"4294967298", 2, true}, Case{"-4294967290", 2, true}, Case{"1e300", 2, true},
                        Case{"18446744073709551615", 2, true}, Case{"2.5", 2, true}, Case{"3.0", 3, false},
                        Case{"-1", -1, false}, Case{"2147483647", 2147483647, false}}) {
    writeFile(dir.path() + "/c.json", std::string(R"({"Cache": {"GeometryDirectoryLevels": )") + c.text + "}}");
    Config cfg;
    std::string log = captureLoad(dir.path() + "/c.json", cfg);
    EXPECT_EQ(cfg.Cache.GeometryDirectoryLevels, c.levels) << c.text;
    EXPECT_EQ(log.find("Could not Unmarshal config") != std::string::npos, c.warns) << c.text << log;
  }
}

TEST(Config, InvalidJsonChangesNothing) {
  TempDir dir;
  // The trailing comma leaves the JSON incomplete, so the whole document is rejected and even the
  // valid "Port": "1" is not applied.
  writeFile(dir.path() + "/c.json", R"({"Api": {"Port": "1"}, )");
  Config cfg;
  std::string log = captureLoad(dir.path() + "/c.json", cfg);
  EXPECT_THAT(log, HasSubstr("Could not Unmarshal config"));
  EXPECT_EQ(cfg.Api.Port, "12344");
}

TEST(Config, KeysMatchIgnoringCase) {
  TempDir dir;
  // Keys match case-insensitively at every depth, including inside array elements such as
  // demomodels. An unknown key is ignored without failing the load.
  writeFile(dir.path() + "/c.json", R"({"cache": {"directory": "store/cache", "GEOMETRYDIRECTORYLEVELS": 3},
      "connection": {"cors": ["https://A.example"], "authheader": "X-Token", "tls": {"keypath": "/k"},
                     "shareworkspaces": true},
      "API": {"Cors": ["https://b.example", "http://localhost:8080"]},
      "demomodels": [{"uuid": "w1", "url": {"store": "local", "path": "a.vyr"}}],
      "unknownKey": 5})");
  Config cfg = loadConfig(dir.path() + "/c.json");
  EXPECT_EQ(cfg.Cache.Directory, dir.path() + "/store/cache");
  EXPECT_EQ(cfg.Cache.GeometryDirectoryLevels, 3);
  EXPECT_EQ(cfg.Connection.CORS, std::vector<std::string>{"https://A.example"});
  EXPECT_EQ(cfg.Api.CORS, (std::vector<std::string>{"https://b.example", "http://localhost:8080"}));
  EXPECT_EQ(cfg.Connection.AuthHeader, "X-Token");
  EXPECT_EQ(cfg.Connection.TLS.KeyPath, "/k");
  EXPECT_TRUE(cfg.Connection.ShareWorkspaces);
  ASSERT_EQ(cfg.DemoModels.size(), 1u);
  EXPECT_EQ(cfg.DemoModels[0].UUID, "w1");
  EXPECT_EQ(cfg.DemoModels[0].URL.String(), "local://a.vyr");
}

TEST(Config, ShareWorkspacesTakesOnlyABoolean) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Connection": {"ShareWorkspaces": "yes", "Port": "9001"}})");
  Config cfg;
  std::string log = captureLoad(dir.path() + "/c.json", cfg);
  // The warning names the dotted field path and its C++-side type; the Port beside the bad key
  // still applies.
  EXPECT_THAT(log, HasSubstr("into field Connection.ShareWorkspaces of type bool"));
  EXPECT_FALSE(cfg.Connection.ShareWorkspaces);
  EXPECT_EQ(cfg.Connection.Port, "9001");
}

TEST(Config, CapsOnWhatClientsHoldHaveDefaultsAndKeys) {
  Config none;
  // "" from decodeConfigJson means nothing was refused; these are the defaults of the caps.
  EXPECT_EQ(decodeConfigJson("{}", none), "");
  EXPECT_EQ(none.MaxWorkspaces, 20000u);
  EXPECT_EQ(none.Connection.MaxConnectionsPerAddress, 512u);
  EXPECT_EQ(none.Connection.MaxSessions, 20000u);
  EXPECT_EQ(none.Connection.MaxSessionsPerAddress, 10000u);
  EXPECT_EQ(none.Connection.MaxBufferBytes, 256u << 20);
  EXPECT_EQ(none.Api.MaxConnectionsPerAddress, 512u);
  Config set;
  EXPECT_EQ(decodeConfigJson(R"({"maxworkspaces": 7, "Api": {"MaxConnectionsPerAddress": 0},
      "Connection": {"MaxConnectionsPerAddress": 64, "MaxSessions": 9, "MaxSessionsPerAddress": 3,
                     "MaxBufferBytes": 33554432}})",
                             set),
            "");
  EXPECT_EQ(set.MaxWorkspaces, 7u);
  // 0 is accepted for Api.MaxConnectionsPerAddress, and 33554432 equals 32u << 20.
  EXPECT_EQ(set.Api.MaxConnectionsPerAddress, 0u);
  EXPECT_EQ(set.Connection.MaxConnectionsPerAddress, 64u);
  EXPECT_EQ(set.Connection.MaxSessions, 9u);
  EXPECT_EQ(set.Connection.MaxSessionsPerAddress, 3u);
  EXPECT_EQ(set.Connection.MaxBufferBytes, 32u << 20);
}

TEST(Config, WorkspacesAreKeptOnlyWhenAsked) {
  Config none;
  EXPECT_EQ(decodeConfigJson("{}", none), "");
  EXPECT_FALSE(none.Workspaces.Keep);
  EXPECT_EQ(none.Workspaces.KeepDays, 30u);
  Config set;
  EXPECT_EQ(decodeConfigJson(R"({"workspaces": {"KEEP": true, "keepdays": 7}})", set), "");
  EXPECT_TRUE(set.Workspaces.Keep);
  EXPECT_EQ(set.Workspaces.KeepDays, 7u);
  // A wrongly typed value leaves the default.
  Config wrong;
  // A string for Keep and -1 for the unsigned KeepDays are both refused, so the returned text is
  // non-empty and both defaults stay.
  EXPECT_NE(decodeConfigJson(R"({"Workspaces": {"Keep": "yes", "KeepDays": -1}})", wrong), "");
  EXPECT_FALSE(wrong.Workspaces.Keep);
  EXPECT_EQ(wrong.Workspaces.KeepDays, 30u);
}

TEST(Config, ClusterSectionDefaultsToASingleNode) {
  Config none;
  EXPECT_EQ(decodeConfigJson("{}", none), "");
  EXPECT_EQ(none.Cluster.Redis, "");  // no Redis: a single node
  EXPECT_EQ(none.Cluster.Node, "");
  EXPECT_EQ(none.Cluster.LeaseMs, 10000);
  EXPECT_EQ(none.Cluster.ImportProcesses, 0);

  Config cfg;
  EXPECT_EQ(decodeConfigJson(R"({"cluster": {"redis": "redis://10.0.0.5:6380/2", "NODE": "r1", "LeaseMs": 3000,
                                 "ImportProcesses": 8}})",
                             cfg),
            "");
  EXPECT_EQ(cfg.Cluster.Redis, "redis://10.0.0.5:6380/2");
  EXPECT_EQ(cfg.Cluster.Node, "r1");
  EXPECT_EQ(cfg.Cluster.LeaseMs, 3000);
  EXPECT_EQ(cfg.Cluster.ImportProcesses, 8);

  Config wrong;
  // The refused Redis value is reported with its field and type, yet Node from the same section is
  // still applied.
  EXPECT_THAT(decodeConfigJson(R"({"Cluster": {"Redis": 6379, "Node": "n"}})", wrong),
              HasSubstr("into field Cluster.Redis of type string"));
  EXPECT_EQ(wrong.Cluster.Redis, "");
  EXPECT_EQ(wrong.Cluster.Node, "n");
}

TEST(Config, BundledConfigSharesAndKeepsWorkspaces) {
  const char* source = std::getenv("VYR_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  // Loads the config.json shipped at the root of the source tree.
  Config cfg = loadConfig(std::string(source) + "/config.json");
  EXPECT_TRUE(cfg.Connection.ShareWorkspaces);
  EXPECT_TRUE(cfg.Workspaces.Keep);
  EXPECT_EQ(cfg.Workspaces.KeepDays, 30u);
}

TEST(Config, DirectoriesExpandHomeAndPercentReferences) {
  TempDir dir;
  // HOME is pinned to a known value and DATA is unset for the duration of this test.
  EnvGuard home("HOME", "/home/tester");
  EnvGuard data("DATA", nullptr);
  struct Case {
    const char* value;
    std::string expected;
  } cases[] = {
      {"~/models", "/home/tester/models"},
      {"/srv/~a/~b", "/srv/~a/~b"},
      {"%DATA%/models", "/models"},
      {"rel/../models", dir.path() + "/models"},
  };
  // ~ expands only at the start of the value, so inner tildes stay as they are. An unset %DATA%
  // expands to empty, which gives "/models". A relative value resolves against the config's
  // directory and is normalised, so rel/.. disappears.
  for (const Case& c : cases) {
    writeFile(dir.path() + "/c.json", std::string(R"({"LocalStoreDir": ")") + c.value + "\"}");
    EXPECT_EQ(loadConfig(dir.path() + "/c.json").LocalStoreDir, c.expected) << c.value;
  }
}

TEST(Config, PluginsExpandAttributesAndCompleteLibPath) {
  TempDir dir;
  EnvGuard home("HOME", "/home/tester");
  EnvGuard unset("VYR_TEST_UNSET", nullptr);
  // Both ${NAME} and $NAME are expanded in attribute values, and an unset variable gives "". A
  // relative LibPath is completed against the config's directory, an absolute one is kept, and
  // Extensions may be left out.
  writeFile(dir.path() + "/c.json", R"({"Plugins": [
      {"LibPath": "lib/libvyrimport.so", "Extensions": ["vyr", "step"],
       "Attrs": [{"Key": "lic", "Value": "${HOME}/lic"}, {"Key": "empty", "Value": "$VYR_TEST_UNSET"}]},
      {"LibPath": "/opt/p.so"}]})");
  Config cfg = loadConfig(dir.path() + "/c.json");
  ASSERT_EQ(cfg.Plugins.size(), 2u);
  EXPECT_EQ(cfg.Plugins[0].LibPath, dir.path() + "/lib/libvyrimport.so");
  EXPECT_EQ(cfg.Plugins[0].Extensions, (std::vector<std::string>{"vyr", "step"}));
  ASSERT_EQ(cfg.Plugins[0].Attrs.size(), 2u);
  EXPECT_EQ(cfg.Plugins[0].Attrs[0].Key, "lic");
  EXPECT_EQ(cfg.Plugins[0].Attrs[0].Value, "/home/tester/lic");
  EXPECT_EQ(cfg.Plugins[0].Attrs[1].Value, "");
  EXPECT_EQ(cfg.Plugins[1].LibPath, "/opt/p.so");
}

TEST(Config, TlsPathsResolveAgainstExecutable) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"Connection": {"TLS": {"KeyPath": "certs/key.pem", "CertPath": "/abs/cert.pem"}}})");
  Config cfg = loadConfig(dir.path() + "/c.json");
  // Unlike other relative paths, a relative TLS path resolves against ExecutableDir rather than
  // the config's directory; an absolute one is kept.
  EXPECT_EQ(cfg.Connection.TLS.KeyPath, ExecutableDir() + "/certs/key.pem");
  EXPECT_EQ(cfg.Connection.TLS.CertPath, "/abs/cert.pem");
}

TEST(Config, CachingModeInFileIsReadButNotEffective) {
  TempDir dir;
  writeFile(dir.path() + "/c.json", R"({"CachingMode": "manual"})");
  EXPECT_EQ(loadConfig(dir.path() + "/c.json").CachingMode, "manual");
  // The role decides: see CommandLine.EffectiveCachingMode.
}

TEST(Config, DefaultPathPrefersWorkingDirectory) {
  TempDir dir;
  CwdGuard cwd(dir.path());
  // A config.json in the working directory wins and comes back as the relative "./config.json".
  // Without one, the /etc path is used if it is available, otherwise "".
  bool etc = isConfigAvailable("/etc/vyrservice/config.json");
  EXPECT_EQ(getDefaultConfigPath(), etc ? "/etc/vyrservice/config.json" : "");
  writeFile(dir.path() + "/config.json", "{}");
  EXPECT_EQ(getDefaultConfigPath(), "./config.json");
  EXPECT_FALSE(isConfigAvailable(dir.path() + "/missing.json"));
}

}  // namespace
}  // namespace vyr
