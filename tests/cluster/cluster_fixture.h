// The fixture of the end-to-end cluster tests: a real redis-server and replicas of the real
// `vyrservice run` on one shared cache and models directory, each with its own TMPDIR.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "cluster_kit.h"
#include "support/metrics_text.h"

namespace vyr {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing_util::HttpClient;
using testing_util::HttpResponse;
using testing_util::ReadText;
using testing_util::RedisServer;
using testing_util::RunOptions;
using testing_util::ScratchDir;
using testing_util::ServiceProcess;
using testing_util::WaitFor;
using testing_util::WriteFile;

// SetUp skips the suite when this library is not built; start registers it for the "tst"
// extension.
inline std::string testPlugin() { return ServiceProcess::buildDir() + "/lib/libvyrtestplugin.so"; }

// The parent process of a process.
inline pid_t parentOf(pid_t pid) {
  // A missing /proc entry reads as empty text, so no ')' is found and -1 is returned.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may itself hold spaces or ')', so the search takes the last
  // one.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // From "123 (imp) S 100 ..." the text after ") " is "S 100 ...", which gives state 'S' and ppid
  // 100.
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Counts newline characters, so a missing file counts 0; the tests use it to count the imports
// that ran.
inline size_t lineCount(const std::string& path) {
  std::string text = ReadText(path);
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ClusterEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    for (const std::string& need : {ServiceProcess::binary(), ServiceProcess::importPlugin(), testPlugin()}) {
      if (!fs::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
    // Made here so that start can read its address, which means start only works after SetUp.
    redis = std::make_unique<RedisServer>();
    fs::create_directories(shared.path() + "/cache");
    fs::create_directories(shared.path() + "/models");
  }

  // `more`: configuration merged over the replicas' own.
  void start(int count, int leaseMs = 10000, int importProcesses = 0, const json& more = json::object()) {
    // Every replica shares the cache and models directories and the Redis address; only its node
    // name replica-i differs.
    for (int i = 0; i < count; ++i) {
      RunOptions o;
      o.config = {{"Cache", {{"Directory", shared.path() + "/cache"}}},
                  {"LocalStoreDir", shared.path() + "/models"},
                  {"Cluster", {{"Redis", redis->address()}, {"Node", "replica-" + std::to_string(i)}, {"LeaseMs", leaseMs},
                                {"ImportProcesses", importProcesses}}},
                  {"Plugins",
                   {{{"LibPath", ServiceProcess::importPlugin()}, {"Extensions", {"vyr", "step"}}},
                    {{"LibPath", testPlugin()}, {"Extensions", {"tst"}}}}}};
      // A JSON merge patch: keys in `more` replace the built configuration's, and null values
      // remove them.
      o.config.merge_patch(more);
      replicas.push_back(std::make_unique<ServiceProcess>(o));
      // A failed ASSERT returns from start, leaving fewer replicas than asked for.
      ASSERT_TRUE(replicas.back()->ready()) << replicas.back()->log();
      // Pushed in step with replicas, so http[i] always speaks to replicas[i].
      http.push_back(std::make_unique<HttpClient>(replicas.back()->restPort()));
    }
  }

  std::string path(const std::string& rel) const { return shared.path() + "/" + rel; }
  std::string gate() const { return path("gate"); }
  // A model whose import counts itself, says which process runs it, reports 0.3 and waits for
  // the gate.
  void writeGated(const std::string& name) {
    // Every gated model waits on the same gate file, so one write of "open" releases all of them
    // at once.
    WriteFile(path("models/" + name), "count " + path("imports") + "\nstarted " + path("started") +
                                          "\nprogress 0.3\nwait_for " + gate() + "\n");
  }

  HttpResponse cacheModel(size_t replica, const std::string& url) {
    return http[replica]->postJson("/v1/cache/models/", {{"url", url}});
  }
  std::string metrics(size_t replica) { return http[replica]->get("/metrics").body; }
  // One series summed over the replicas still running.
  double clusterSum(const std::string& series) {
    double sum = 0;
    for (size_t i = 0; i < replicas.size(); ++i) {
      if (replicas[i]->running()) sum += testing_util::MetricValue(metrics(i), series);
    }
    return sum;
  }
  HttpResponse state(size_t replica, const std::string& rel) {
    return http[replica]->get("/v1/cache/models/?store=local&path=" + rel);
  }
  // Replicas that are not running are skipped; the result is WaitFor's, which is false if some
  // running replica never reports "successed".
  bool builtEverywhere(const std::string& rel) {
    return WaitFor([&] {
      for (size_t i = 0; i < http.size(); ++i) {
        if (!replicas[i]->running()) continue;
        auto r = state(i, rel);
        if (r.status != 200 || r.json().value("status", "") != "successed") return false;
      }
      return true;
    });
  }

  ScratchDir shared{"vyr-cluster"};
  std::unique_ptr<RedisServer> redis;
  std::vector<std::unique_ptr<ServiceProcess>> replicas;
  std::vector<std::unique_ptr<HttpClient>> http;
};

}  // namespace vyr
