// The operator's view of a running service: /metrics passes promtool and moves with builds and
// requests, behind the API token when one is set; /healthz and /readyz name what fails; a failed
// build explains itself to its client (getCache) and in the log (its URL and uuid).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cluster/cluster_kit.h"
#include "common/text.h"
#include "service/test_util.h"
#include "support/base64.h"
#include "support/env_guard.h"
#include "support/metrics_text.h"
#include "support/service_process.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::Base64;
using testing_util::HasSeries;
using testing_util::HttpClient;
using testing_util::HttpResponse;
using testing_util::MetricValue;
using testing_util::RunOptions;
using testing_util::ServiceProcess;
using testing_util::WaitFor;

// The STEP model that the build tests copy in or upload; SetUp skips every test when it is absent.
const std::string kScrew = "/usr/share/opencascade/data/step/screw.step";

// The whole line of the log that holds `marker`; empty when none does.
std::string logLine(const std::string& log, const std::string& marker) {
  // Example: in "a\nb X c\nd" with marker "X", at = 4, start = 1, from = 2, and the next newline
  // is at 7, giving "b X c".
  const size_t at = log.find(marker);
  if (at == std::string::npos) return {};
  const size_t start = log.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  // With no newline after the marker, find returns npos, and substr clamps the length to the end
  // of the log.
  return log.substr(from, log.find('\n', at) - from);
}

// promtool's verdict on an exposition: its output, empty when it found nothing wrong.
std::string promtoolProblems(const std::string& exposition, const std::string& dir) {
  const std::string file = dir + "/metrics.txt";
  // Each call overwrites the same file in the service's directory, so only the latest exposition
  // is checked.
  std::ofstream(file) << exposition;
  // stderr is merged into the pipe so promtool's complaints end up in `out`.
  FILE* p = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  if (!p) return "promtool did not start";
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  // Ensures a failing status is never reported as "" even when promtool printed nothing.
  if (status != 0 && out.empty()) out = "promtool exit status " + std::to_string(status);
  // On exit status 0, any output is discarded and the exposition counts as clean.
  return status == 0 ? "" : out;
}

// A loopback port nobody listens on right now.
uint16_t freePort() {
  // Binding to port 0 makes the kernel choose a free port, which getsockname reads back.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Debian's Prometheus scraping one target every second, in a directory of its own.
class PrometheusProcess {
 public:
  PrometheusProcess(const std::string& dir, uint16_t target) : dir_(dir), port_(freePort()) {
    // Scrapes every second, so tests can wait for changes within WaitFor's polling.
    std::ofstream(dir + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                           << "scrape_configs:\n  - job_name: vyrservice\n    static_configs:\n"
                                           << "      - targets: ['127.0.0.1:" << target << "']\n";
    // Built before fork so the child needs only c_str() pointers into its own copy of these
    // strings.
    const std::vector<std::string> args = {"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                           "--storage.tsdb.path=" + dir + "/data",
                                           "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child's stdout and stderr go to prometheus.log, which log() reads back for failure
      // messages.
      const int log = ::open((dir + "/prometheus.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv needs a null-terminated argv.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~PrometheusProcess() {
    // pid_ stays -1 when fork failed. The child never reaches here because it execs or calls
    // _exit.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  // The value of an instant query's first sample, or nothing.
  std::optional<double> query(const std::string& promql) {
    HttpClient client(port_);
    auto r = client.get("/api/v1/query?query=" + escape(promql));
    const json body = r.json();
    // Before the first scrape, or on an error, the query gives no sample, and the test's
    // comparisons with 1.0 then fail and WaitFor retries.
    if (r.status != 200 || !body.is_object() || body.value("status", "") != "success") return std::nullopt;
    const json& result = body["data"]["result"];
    if (!result.is_array() || result.empty()) return std::nullopt;
    // Prometheus returns a sample as [timestamp, "value"], with the value as a string.
    return std::stod(result[0]["value"][1].get<std::string>());
  }
  std::string log() const {
    std::ifstream in(dir_ + "/prometheus.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  static std::string escape(const std::string& text) {
    // Everything except letters, digits, '_' and '.' is percent-encoded, including the braces,
    // quotes and '=' of a selector.
    return PercentEncode(text, [](unsigned char c) -> bool { return std::isalnum(c) || c == '_' || c == '.'; });
  }

  std::string dir_;
  uint16_t port_;
  pid_t pid_ = -1;
};

class OpsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails when the service binary, its import plugin or the sample model is
    // not installed.
    for (const std::string& need : {ServiceProcess::binary(), ServiceProcess::importPlugin(), kScrew}) {
      if (!fs::exists(need)) GTEST_SKIP() << "missing: " << need;
    }
  }
  void start(json config = json::object()) {
    RunOptions o;
    o.config = std::move(config);
    service = std::make_unique<ServiceProcess>(o);
    // Aborts only start() itself; the log is printed so a failed startup shows its cause.
    ASSERT_TRUE(service->ready()) << service->log();
    http = std::make_unique<HttpClient>(service->restPort());
  }
  HttpResponse cacheState(const std::string& store, const std::string& path) {
    // Sends `auth`, which stays empty unless a test sets the token header.
    return http->get("/v1/cache/models/?store=" + store + "&path=" + path, auth);
  }
  bool waitStatus(const std::string& store, const std::string& path, const std::string& status) {
    return WaitFor([&] {
      auto r = cacheState(store, path);
      // True only once the build's state reports `status`; WaitFor's result tells whether that
      // happened in time.
      return r.status == 200 && r.json().value("status", "") == status;
    });
  }
  std::string metrics() {
    auto r = http->get("/metrics", auth);
    // EXPECT rather than ASSERT, so the body is returned even on a wrong status.
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }

  std::unique_ptr<ServiceProcess> service;
  std::unique_ptr<HttpClient> http;
  // Empty by default; MetricsNeedTheApiTokenWhenOneIsSet fills it so metrics() authenticates.
  testing_util::HeaderList auth;
};

TEST_F(OpsEndToEnd, MetricsPassPromtoolAndMoveWithABuildAndRequests) {
  // Set before start() so the service process inherits the 100 ms cache scan setting; the guard
  // restores the variable when the test ends.
  testing_util::EnvGuard scanOften("VYR_TEST_CACHE_SCAN_MS", "100");
  start();
  fs::copy_file(kScrew, service->modelsDir() + "/screw.step");
  const std::string before = metrics();
  EXPECT_EQ(promtoolProblems(before, service->dir()), "");
  EXPECT_TRUE(HasSeries(before, R"(vyr_cache_objects{kind="model"})")) << before;
  // The copied file is not yet a cached model, so the count starts at 0.
  EXPECT_EQ(MetricValue(before, R"(vyr_cache_objects{kind="model"})"), 0);

  auto r = http->postJson("/v1/cache/models/", {{"url", "local://screw.step"}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(waitStatus("local", "screw.step", "successed"));
  // The cache can be read a moment before the scheduler counts the build's end.
  const std::string success = R"(vyr_builds_finished_total{outcome="success"})";
  // Compares with `before` so only this build counts.
  ASSERT_TRUE(WaitFor([&] { return MetricValue(metrics(), success) == MetricValue(before, success) + 1; }));
  // A gRPC-web call of a known method and one of a method nobody serves.
  const std::string empty("\0\0\0\0\0", 5);
  HttpClient rpc(service->rpcPort());
  for (const char* method : {"/wrpc/sync.SyncService/Init", "/wrpc/no.Such/Method"}) {
    auto call = rpc.request("POST", method, {{"Content-Type", "application/grpc-web+proto"}}, empty);
    // gRPC-web carries the call's status in trailers, so even the unserved method answers HTTP
    // 200.
    EXPECT_EQ(call.status, 200) << method;
  }

  // Fetched without `auth` so the raw response's headers can be checked.
  auto response = http->get("/metrics");
  ASSERT_EQ(response.status, 200);
  ASSERT_NE(response.header("content-type"), nullptr);
  // rfind at position 0 tests for the prefix, allowing parameters after the version.
  EXPECT_EQ(response.header("content-type")->rfind("text/plain; version=0.0.4", 0), 0u);
  const std::string after = response.body;
  EXPECT_EQ(promtoolProblems(after, service->dir()), "") << after;

  EXPECT_EQ(MetricValue(after, success) - MetricValue(before, success), 1) << after;
  EXPECT_EQ(MetricValue(after, R"(vyr_build_duration_seconds_count{format="step",outcome="success"})"), 1);
  EXPECT_EQ(MetricValue(after, R"(vyr_build_duration_seconds_bucket{format="step",outcome="success",le="+Inf"})"), 1);
  EXPECT_EQ(MetricValue(after, R"(vyr_http_requests_total{listener="rest",route="/v1/cache/models/",method="POST",status="202"})"), 1);
  const std::string polls = R"(vyr_http_request_duration_seconds_count{listener="rest",route="/v1/cache/models/",method="GET"})";
  EXPECT_GE(MetricValue(after, polls), 1);
  EXPECT_GE(MetricValue(after, R"(vyr_http_requests_total{listener="rest",route="/metrics",method="GET",status="200"})"), 2);
  EXPECT_EQ(MetricValue(after, R"(vyr_grpc_calls_total{method="/sync.SyncService/Init",wire="web",code="OK"})"), 1);
  // A method nobody serves is labelled "unknown" instead of by its path.
  EXPECT_EQ(MetricValue(after, R"(vyr_grpc_calls_total{method="unknown",wire="web",code="UNIMPLEMENTED"})"), 1);
  EXPECT_GE(MetricValue(after, R"(vyr_connections_open{listener="rest"})"), 1);
  EXPECT_GE(MetricValue(after, R"(vyr_connections_open{listener="rpc"})"), 1);
  EXPECT_GE(MetricValue(after, R"(vyr_sessions{kind="connection"})"), 1);  // the one Init made
  EXPECT_TRUE(HasSeries(after, R"(vyr_sessions{kind="workspace"})"));
  EXPECT_TRUE(HasSeries(after, R"(vyr_builds{state="queued"})"));
  EXPECT_TRUE(HasSeries(after, R"(vyr_builds{state="running"})"));
  EXPECT_TRUE(HasSeries(after, "vyr_import_processes"));
  EXPECT_TRUE(HasSeries(after, "vyr_sync_waiting_calls"));
  EXPECT_TRUE(HasSeries(after, "vyr_encoded_rep_cache_bytes"));
  // More than 1 MiB resident.
  EXPECT_GT(MetricValue(after, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(MetricValue(after, "process_threads"), 1);
  EXPECT_GT(MetricValue(after, "process_open_fds"), 2);
  EXPECT_GT(MetricValue(after, "process_start_time_seconds"), 1.6e9);
  EXPECT_TRUE(HasSeries(after, R"(vyr_http2_streams_open{listener="rpc"})"));
  EXPECT_TRUE(HasSeries(after, R"(vyr_http2_streams_open{listener="rest"})"));
  // Labels name routes and kinds, never the model's path or a uuid.
  EXPECT_EQ(after.find("screw"), std::string::npos);
  EXPECT_EQ(after.find(r.body), std::string::npos);

  // The cache directory's walk finds what the build wrote.
  ASSERT_TRUE(WaitFor([&] { return MetricValue(metrics(), R"(vyr_cache_objects{kind="model"})") == 1; }))
      << metrics();
  const std::string walked = metrics();
  EXPECT_GE(MetricValue(walked, R"(vyr_cache_objects{kind="representation"})"), 1);
  // At least three files and over 1000 bytes for one built model and its representation.
  EXPECT_GE(MetricValue(walked, "vyr_cache_files"), 3);
  EXPECT_GT(MetricValue(walked, "vyr_cache_bytes"), 1000);

  // Loading the built model into a workspace passes every stage once (the build above, asked
  // through cacheModel, passed the first two).
  auto stageCount = [](const std::string& text, const char* stage) {
    return MetricValue(text, std::string(R"(vyr_load_stage_duration_seconds_count{stage=")") + stage + "\"}");
  };
  // The build counted its "cache" stage; waited for because the count can lag the cache state.
  ASSERT_TRUE(WaitFor([&] { return stageCount(metrics(), "cache") == 1; })) << metrics();
  const std::string built = metrics();
  EXPECT_EQ(stageCount(built, "walk"), 1) << built;
  // "read" has not run yet because no workspace has loaded the model.
  EXPECT_EQ(stageCount(built, "read"), 0) << built;
  auto ws = http->request("POST", "/v1/sessions/workspaces", auth);
  ASSERT_EQ(ws.status, 200) << ws.body;
  const std::string workspace = ws.json().value("uuid", "");
  // Adding the built model to a new workspace runs the load stages again, this time including
  // "read".
  auto appended = http->postJson("/v1/sessions/workspaces/" + workspace + "/models", {{"models", {"local://screw.step"}}});
  ASSERT_EQ(appended.status, 200) << appended.body;
  ASSERT_TRUE(WaitFor([&] { return stageCount(metrics(), "read") == 1; })) << metrics();
  const std::string loaded = metrics();
  EXPECT_EQ(promtoolProblems(loaded, service->dir()), "") << loaded;
  // Each of the earlier stages now counts twice: once for the build and once for this load.
  EXPECT_EQ(stageCount(loaded, "walk"), 2) << loaded;
  EXPECT_EQ(stageCount(loaded, "cache"), 2) << loaded;
}

// Switched off, the service keeps no metrics and /metrics is not there; the API is unchanged.
TEST_F(OpsEndToEnd, MetricsSwitchedOffAnswer404) {
  start({{"Metrics", {{"Enabled", false}}}});
  EXPECT_EQ(http->get("/metrics").status, 404);
  // Other routes, and the probes, still answer while metrics are off.
  EXPECT_EQ(http->get("/v1/service/info").status, 200);
  EXPECT_EQ(http->get("/readyz").status, 200);
}

TEST_F(OpsEndToEnd, PrometheusScrapesTheServiceAndSeesABuild) {
  // An external Prometheus is optional, so its absence skips the test.
  if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "no /usr/bin/prometheus";
  start();
  fs::copy_file(kScrew, service->modelsDir() + "/screw.step");
  fs::create_directories(service->dir() + "/prometheus");
  // Scrapes the REST port, where /metrics is served.
  PrometheusProcess prometheus(service->dir() + "/prometheus", service->restPort());
  // Scraped and up before the build: the build then shows as a change Prometheus saw.
  ASSERT_TRUE(WaitFor([&] { return prometheus.query("up{job=\"vyrservice\"}") == 1.0; })) << prometheus.log();
  auto r = http->postJson("/v1/cache/models/", {{"url", "local://screw.step"}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(waitStatus("local", "screw.step", "successed"));
  // The service starts fresh, so its success counter reaches exactly 1.
  EXPECT_TRUE(WaitFor([&] {
    return prometheus.query("vyr_builds_finished_total{job=\"vyrservice\",outcome=\"success\"}") == 1.0;
  })) << prometheus.log();
  EXPECT_TRUE(WaitFor([&] {
    // Summed over every outcome label; v is checked first because the query may return nothing.
    auto v = prometheus.query("sum(vyr_build_duration_seconds_count{format=\"step\"})");
    return v && *v == 1.0;
  }));
}

TEST_F(OpsEndToEnd, MetricsNeedTheApiTokenWhenOneIsSet) {
  start({{"Api", {{"Token", "s3cret"}}}});
  EXPECT_EQ(http->get("/metrics").status, 401);
  // A wrong token is refused just like a missing one.
  EXPECT_EQ(http->get("/metrics", {{"Authorization", "Bearer wrong"}}).status, 401);
  auth = {{"Authorization", "Bearer s3cret"}};
  // A TYPE line proves a real exposition came back, not an error body.
  EXPECT_NE(metrics().find("# TYPE vyr_http_requests_total counter"), std::string::npos);
}

TEST_F(OpsEndToEnd, AFailedBuildIsCountedByItsKind) {
  start();
  // Content that no importer can read, under an .stl name.
  auto r = http->postJson("/v1/cache/models/", {{"url", "incoming://broken.stl"}, {"fileContent", Base64("not a model")}});
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(WaitFor([&] { return MetricValue(metrics(), R"(vyr_builds_finished_total{outcome="failed"})") == 1; }));
  const std::string text = metrics();
  // Either failure kind is accepted, but together they must count exactly one failure.
  EXPECT_EQ(MetricValue(text, R"(vyr_build_failures_total{kind="import"})") +
                MetricValue(text, R"(vyr_build_failures_total{kind="unknown_format"})"),
            1)
      << text;
  // The format label comes from the .stl name even though the build failed.
  EXPECT_EQ(MetricValue(text, R"(vyr_build_duration_seconds_count{format="stl",outcome="failed"})"), 1);
}

TEST_F(OpsEndToEnd, HealthyAndReadyThenNotReadyOnceTheCacheDirectoryCannotBeWritten) {
  start({{"Api", {{"Token", "s3cret"}}}});  // probes need no token
  auto health = http->get("/healthz");
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.json().value("status", ""), "ok");
  auto ready = http->get("/readyz");
  ASSERT_EQ(ready.status, 200) << ready.body;
  // Exactly these three checks: without a cluster there is no redis check.
  EXPECT_EQ(ready.json()["checks"], json({{"listeners", "ok"}, {"plugins", "ok"}, {"cache", "ok"}})) << ready.body;

  // A file where the directory was: nothing can be made in it, whoever the test runs as.
  const std::string cache = service->cacheDir();
  fs::rename(cache, cache + ".away");
  std::ofstream(cache) << "in the way";
  ready = http->get("/readyz");
  // No WaitFor here, so readiness is checked afresh on each request.
  EXPECT_EQ(ready.status, 503) << ready.body;
  EXPECT_EQ(ready.json().value("status", ""), "fail");
  EXPECT_NE(ready.json()["checks"].value("cache", "").find("is not writable"), std::string::npos) << ready.body;
  EXPECT_EQ(ready.json()["checks"].value("plugins", ""), "ok");
  // Liveness does not depend on the cache, so /healthz stays 200.
  EXPECT_EQ(http->get("/healthz").status, 200);
  fs::remove(cache);
  fs::rename(cache + ".away", cache);
  EXPECT_EQ(http->get("/readyz").status, 200);
}

TEST_F(OpsEndToEnd, InAClusterNotReadyWhileRedisIsDown) {
  if (!testing_util::RedisServer::available()) GTEST_SKIP() << "no redis-server";
  testing_util::RedisServer redis(false);
  // The cluster config makes Redis one of the readiness checks.
  start({{"Cluster", {{"Redis", redis.address()}, {"Node", "replica-1"}}}});
  auto ready = http->get("/readyz");
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(ready.json()["checks"].value("redis", ""), "ok");
  redis.kill(SIGKILL);
  // Polled because the service only notices the lost connection after some delay.
  ASSERT_TRUE(WaitFor([&] { return http->get("/readyz").status == 503; }));
  ready = http->get("/readyz");
  EXPECT_NE(ready.json()["checks"].value("redis", "").find("Redis is not reachable"), std::string::npos) << ready.body;
  // The per-check gauge reads 0 while that check fails and 1 once it passes again.
  EXPECT_EQ(MetricValue(metrics(), R"(vyr_ready_check{check="redis"})"), 0);
  EXPECT_EQ(http->get("/healthz").status, 200);
  ASSERT_TRUE(redis.start());
  EXPECT_TRUE(WaitFor([&] { return http->get("/readyz").status == 200; }));
  EXPECT_EQ(MetricValue(metrics(), R"(vyr_ready_check{check="redis"})"), 1);
}

TEST_F(OpsEndToEnd, NoLoadablePluginIsLoggedNotReadyAndOffersNoFormat) {
  const std::string missing = "/nonexistent/libnoplugin.so";
  // The only configured plugin points at a library that does not exist.
  start({{"Plugins", {{{"LibPath", missing}, {"Extensions", {"stl", "step"}}}}}});
  auto ready = http->get("/readyz");
  EXPECT_EQ(ready.status, 503) << ready.body;
  const std::string why = ready.json()["checks"].value("plugins", "");
  EXPECT_NE(why.find("no import plugin could be loaded"), std::string::npos) << ready.body;
  EXPECT_NE(why.find(missing), std::string::npos) << ready.body;
  EXPECT_EQ(http->get("/healthz").status, 200);
  auto info = http->get("/v1/service/info");
  ASSERT_EQ(info.status, 200) << info.body;
  // With no plugin loaded, no file types are offered.
  EXPECT_TRUE(info.json()["supported_files"].is_null()) << info.body;
  const std::string text = logLine(service->log(), "Import plugin cannot be loaded");
  ASSERT_FALSE(text.empty()) << service->log();
  // The log line is at error level and names the missing library's path.
  EXPECT_NE(text.find("level=error"), std::string::npos) << text;
  EXPECT_NE(text.find(missing), std::string::npos) << text;
}

TEST_F(OpsEndToEnd, AFailedUploadExplainsItselfUntilItIsBuiltAgain) {
  start();
  // A path never built has no state at all.
  EXPECT_EQ(cacheState("incoming", "never.stl").status, 404);
  auto r = http->postJson("/v1/cache/models/", {{"url", "incoming://broken.stl"}, {"fileContent", Base64("not a model")}});
  ASSERT_EQ(r.status, 202) << r.body;
  // The 202 body is the build's uuid, matched later in the state and the log.
  const std::string uuid = r.body;
  ASSERT_TRUE(waitStatus("incoming", "broken.stl", "failed")) << cacheState("incoming", "broken.stl").body;
  const json state = cacheState("incoming", "broken.stl").json();
  EXPECT_EQ(state.value("url", ""), "incoming://broken.stl");
  EXPECT_EQ(state.value("uuid", ""), uuid);
  EXPECT_FALSE(state.value("message", "").empty()) << state;
  // A failed build reports no progress field.
  EXPECT_FALSE(state.contains("progress")) << state;

  // One line names the model's URL and uuid with the import's error; no unexplained line follows.
  ASSERT_TRUE(service->waitForLog("msg=\"Cache build finished\" Outcome=failed")) << service->log();
  const std::string log = service->log();
  const std::string text = logLine(log, "msg=\"Cache build finished\" Outcome=failed");
  EXPECT_NE(text.find("URL=incoming://broken.stl"), std::string::npos) << text;
  EXPECT_NE(text.find(uuid), std::string::npos) << text;
  // The message shown to the client also appears in the log line.
  EXPECT_NE(text.find(state.value("message", "?")), std::string::npos) << text;
  EXPECT_EQ(log.find("unknown internal error occured"), std::string::npos) << log;

  // The next build of the same model replaces the failure.
  std::ifstream in(kScrew, std::ios::binary);
  const std::string step((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The same URL uploaded again, now with real model bytes.
  r = http->postJson("/v1/cache/models/", {{"url", "incoming://broken.stl"}, {"fileContent", Base64(step)}});
  ASSERT_EQ(r.status, 202) << r.body;
  // A success replaces the recorded failure for that URL.
  EXPECT_TRUE(waitStatus("incoming", "broken.stl", "successed")) << cacheState("incoming", "broken.stl").body;
}

}  // namespace
}  // namespace vyr
