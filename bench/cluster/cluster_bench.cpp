// Cluster benchmarks against a real redis-server and real replicas of `vyrservice run` (Release):
//   cluster_bench imports [models] [sample] [rounds]  `models` copies of a STEP sample built
//       through REST: one replica pinned to cores 0-1 against two replicas pinned to 0-1 and 2-3
//       (each with two import processes, one shared queue; Redis and this client on the cores
//       after those), both in every round; reports the build throughput of both, the ratio, the
//       queue's own figures (import processes' idle time between builds, Redis commands per
//       build), the load average, and the medians over the rounds.
//   cluster_bench sync [calls] [replicas] [redis connections]  `calls` viewers spread over the replicas: each opens
//       its connection on one replica, waits in Sync on the next, and gets one REST appendModels
//       on the one after. Reports answered calls, the wake-up latency (answer received minus the
//       update's time stamp, both the cluster's clock) and Redis commands per Sync answer.
// Needs VYR_BUILD_DIR (the Release build with bin/vyrservice and lib/libvyrimport.so), the shared
// samples (VYR_SAMPLES or /work/shared/samples) and redis-server.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <cstdio>
#include <dirent.h>
#include <thread>

#include "cluster/cluster_kit.h"
#include "common/timestamp.h"
#include "kit/grpc_client.h"
#include "sync.pb.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace vyr::bench;
using vyr::testing_util::HttpClient;
using vyr::testing_util::RedisServer;
using vyr::testing_util::RunOptions;
using vyr::testing_util::ScratchDir;
using vyr::testing_util::ServiceProcess;
using json = nlohmann::json;

// Every thread of the process (and so every thread and child it starts later) on these cores.
void pin(pid_t pid, int firstCore, int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = firstCore; c < firstCore + cores; ++c) CPU_SET(c, &set);
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ::sched_setaffinity(std::atoi(e->d_name), sizeof set, &set);
    }
    ::closedir(d);
  }
}

struct Cluster {
  std::unique_ptr<RedisServer> redis = std::make_unique<RedisServer>(false);
  ScratchDir shared{"vyr-bench-cluster"};
  std::vector<std::unique_ptr<ServiceProcess>> replicas;

  bool start(int count, int importProcesses, int redisConnections = 4) {
    std::filesystem::create_directories(shared.path() + "/cache");
    for (int i = 0; i < count; ++i) {
      RunOptions o;
      o.config = {{"Cache", {{"Directory", shared.path() + "/cache"}}},
                  {"LocalStoreDir", shared.path() + "/models"},
                  {"Cluster", {{"Redis", redis->address()}, {"Node", "r" + std::to_string(i)},
                               {"ImportProcesses", importProcesses}, {"RedisConnections", redisConnections}}}};
      replicas.push_back(std::make_unique<ServiceProcess>(o));
      if (!replicas.back()->ready()) {
        std::fprintf(stderr, "replica %d did not start:\n%s\n", i, replicas.back()->log().c_str());
        return false;
      }
    }
    return true;
  }
  // Redis's count of the commands it ran (those of scripts included).
  uint64_t redisCommands() {
    auto r = redis->client()->Command({"INFO", "stats"});
    if (!r.ok()) return 0;
    size_t at = r->str.find("total_commands_processed:");
    return at == std::string::npos ? 0 : std::strtoull(r->str.c_str() + at + 25, nullptr, 10);
  }
  // Calls of one command ("eval", "hmget", ...), scripts' own calls included.
  uint64_t calls(const std::string& command) {
    auto r = redis->client()->Command({"INFO", "commandstats"});
    if (!r.ok()) return 0;
    const std::string key = "cmdstat_" + command + ":calls=";
    size_t at = r->str.find(key);
    return at == std::string::npos ? 0 : std::strtoull(r->str.c_str() + at + key.size(), nullptr, 10);
  }
};

// ---- imports

std::string loadAverage() {
  std::string text = vyr::testing_util::ReadText("/proc/loadavg");
  return text.substr(0, text.find(' '));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The times (seconds after `start`) of a replica's "Cluster build taken" lines.
std::vector<double> takenTimes(const std::string& log, system_clock::time_point start) {
  std::vector<double> out;
  for (size_t at = 0; (at = log.find("msg=\"Cluster build taken\"", at)) != std::string::npos; ++at) {
    const size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const size_t t = log.find("time=\"", line);
    if (t == std::string::npos || t > at) continue;
    // time="YYYY-MM-DDTHH:MM:SS.mmm+00:00" (UTC): the time of day against the start's.
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(log.c_str() + t + 17, "%d:%d:%lf", &h, &m, &sec) != 3) continue;
    const double day = 86400;
    const double startOfDay = std::fmod(duration<double>(start.time_since_epoch()).count(), day);
    out.push_back(std::fmod(h * 3600 + m * 60 + sec - startOfDay + day, day));
  }
  return out;
}

// The figures of one "Cluster build taken" field over a replica's log.
std::vector<double> takenField(const std::string& log, const std::string& field) {
  std::vector<double> out;
  for (size_t at = 0; (at = log.find("msg=\"Cluster build taken\"", at)) != std::string::npos; ++at) {
    const size_t eol = log.find('\n', at);
    const size_t f = log.find(" " + field + "=", at);
    if (f == std::string::npos || f > eol) continue;
    out.push_back(std::strtod(log.c_str() + f + field.size() + 2, nullptr));
  }
  return out;
}

// On-CPU and waiting-for-a-core time (ns, from the scheduler's statistics) of every thread of a
// process and of its child processes (the import processes).
struct CpuTimes {
  double onCpu = 0, waiting = 0;
};

void addTasks(pid_t pid, CpuTimes& t) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      double run = 0, wait = 0;
      std::string text = vyr::testing_util::ReadText(dir + "/" + e->d_name + "/schedstat");
      if (std::sscanf(text.c_str(), "%lf %lf", &run, &wait) == 2) {
        t.onCpu += run;
        t.waiting += wait;
      }
    }
    ::closedir(d);
  }
}

CpuTimes processTree(pid_t root) {
  CpuTimes t;
  addTasks(root, t);
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = vyr::testing_util::ReadText("/proc/" + std::to_string(pid) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state;
      int ppid = 0;
      if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == root) addTasks(pid, t);
    }
    ::closedir(d);
  }
  return t;
}

struct ImportRun {
  double buildsPerSec = 0;
  double secs = 0;
  std::string taken, loadBefore, loadAfter;
  double idleShare = 0;       // import processes' idle time between builds / their time in the run
  double waitedMedianMs = 0;  // time in the shared queue (all builds wait there: most of it is the backlog)
  double idleMedianMs = 0;    // an import process's idle time between two builds
  double commandsPerBuild = 0;
  double cpuMsPerBuild = 0;   // on-CPU time of the replicas and their import processes per build
  double waitingShare = 0;    // their time runnable but waiting for a core, against their on-CPU time
};

ImportRun buildAll(int replicas, int models, const std::string& sample, int processes) {
  ImportRun run;
  Cluster c;
  std::filesystem::create_directories(c.shared.path() + "/models");
  for (int i = 0; i < models; ++i) {
    std::filesystem::copy_file(samplesDir() + "/" + sample, c.shared.path() + "/models/m" + std::to_string(i) + ".step");
  }
  if (!c.start(replicas, processes)) return run;
  // VYR_BENCH_FIRST_CORE moves the pinned cores away from those other work runs on. Redis and
  // this client run on the cores after the two replicas', the same in both configurations.
  const int firstCore = std::getenv("VYR_BENCH_FIRST_CORE") ? std::atoi(std::getenv("VYR_BENCH_FIRST_CORE")) : 0;
  for (int i = 0; i < replicas; ++i) pin(c.replicas[i]->pid(), firstCore + processes * i, processes);
  const int rest = static_cast<int>(std::thread::hardware_concurrency()) - (firstCore + 2 * processes);
  if (rest > 0) {
    pin(c.redis->pid(), firstCore + 2 * processes, rest);
    pin(::getpid(), firstCore + 2 * processes, rest);
  }
  run.loadBefore = loadAverage();
  const uint64_t commandsBefore = c.redisCommands();
  HttpClient http(c.replicas[0]->restPort());
  const auto wallStart = system_clock::now();
  const auto start = steady_clock::now();
  for (int i = 0; i < models; ++i) {
    auto r = http.postJson("/v1/cache/models/", {{"url", "local://m" + std::to_string(i) + ".step"}});
    if (r.status != 202) std::fprintf(stderr, "cacheModel answered %d\n", r.status);
  }
  // Done when every model file is in the cache.
  for (;;) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(c.shared.path() + "/cache/models", ec), end; !ec && it != end;
         it.increment(ec)) {
      n += it->path().extension() == ".model";
    }
    if (n >= static_cast<size_t>(models)) break;
    std::this_thread::sleep_for(5ms);
  }
  run.secs = duration<double>(steady_clock::now() - start).count();
  run.buildsPerSec = models / run.secs;
  CpuTimes cpu;
  for (auto& r : c.replicas) {
    CpuTimes t = processTree(r->pid());
    cpu.onCpu += t.onCpu;
    cpu.waiting += t.waiting;
  }
  run.cpuMsPerBuild = cpu.onCpu / 1e6 / models;
  run.waitingShare = cpu.onCpu > 0 ? cpu.waiting / cpu.onCpu : 0;
  run.loadAfter = loadAverage();
  run.commandsPerBuild = double(c.redisCommands() - commandsBefore) / models;
  std::vector<double> waited, idle;
  double idleSum = 0;
  for (auto& r : c.replicas) {
    const std::string log = r->log();
    auto w = takenField(log, "Waited");
    auto i = takenField(log, "Idle");
    auto times = takenTimes(log, wallStart);
    char span[64] = "";
    if (!times.empty()) std::snprintf(span, sizeof span, " (%.2f..%.2f s)", times.front(), times.back());
    run.taken += (run.taken.empty() ? "" : " + ") + std::to_string(times.size()) + span;
    waited.insert(waited.end(), w.begin(), w.end());
    for (double v : i) {
      if (v >= 0) {
        idle.push_back(v);
        idleSum += v;
      }
    }
  }
  run.idleShare = idleSum / 1000.0 / (run.secs * replicas * processes);
  run.waitedMedianMs = median(waited);
  run.idleMedianMs = median(idle);
  std::printf("  %d replica(s): %d builds in %.2f s = %.2f builds/s; taken %s; import processes idle between "
              "builds %.1f %% of their time (median gap %.1f ms); median time queued %.0f ms (the backlog); %.1f Redis "
              "commands per build; CPU %.1f ms per build, runnable but waiting for a core %.0f %% of that; load %s -> %s\n",
              replicas, models, run.secs, run.buildsPerSec, run.taken.c_str(), 100 * run.idleShare, run.idleMedianMs,
              run.waitedMedianMs,
              run.commandsPerBuild, run.cpuMsPerBuild, 100 * run.waitingShare, run.loadBefore.c_str(),
              run.loadAfter.c_str());
  std::fflush(stdout);
  return run;
}

// Both configurations in every round, their order alternating; medians over the rounds.
int benchImports(int models, const std::string& sample, int rounds) {
  const int processes = 2;
  std::printf("imports: %d copies of %s, %d import processes per replica pinned to %d cores each, %d rounds\n", models,
              sample.c_str(), processes, processes, rounds);
  std::vector<double> one, two, ratios;
  for (int r = 0; r < rounds; ++r) {
    std::printf("round %d\n", r + 1);
    ImportRun a, b;
    if (r % 2 == 0) {
      a = buildAll(1, models, sample, processes);
      b = buildAll(2, models, sample, processes);
    } else {
      b = buildAll(2, models, sample, processes);
      a = buildAll(1, models, sample, processes);
    }
    if (a.buildsPerSec <= 0 || b.buildsPerSec <= 0) return 1;
    one.push_back(a.buildsPerSec);
    two.push_back(b.buildsPerSec);
    ratios.push_back(b.buildsPerSec / a.buildsPerSec);
    std::printf("  ratio %.2f\n", ratios.back());
  }
  std::printf("medians: one replica %.2f builds/s, two replicas %.2f builds/s, ratio of medians %.2f, median of "
              "ratios %.2f\n",
              median(one), median(two), median(two) / median(one), median(ratios));
  return 0;
}

// ---- waiting Syncs

int benchSync(int calls, int count, int redisConnections) {
  Cluster c;
  std::filesystem::create_directories(c.shared.path() + "/models");
  const std::string sample = "red_cube_blue_cylinder.step";
  std::filesystem::copy_file(samplesDir() + "/step/" + sample, c.shared.path() + "/models/" + sample);
  if (!c.start(count, 2, redisConnections)) return 1;
  const int perReplica = 100;  // HTTP/2 connections per replica
  std::vector<std::vector<std::shared_ptr<grpc::Channel>>> channels(count);
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < perReplica; ++i) channels[r].push_back(channel(c.replicas[r]->rpcPort(), r * perReplica + i));
  }
  auto chan = [&](int replica, int i) -> grpc::Channel& { return *channels[replica % count][i % perReplica]; };

  // The model's cache is built once, before the viewers come.
  {
    HttpClient http(c.replicas[0]->restPort());
    http.postJson("/v1/cache/models/", {{"url", "local://" + sample}});
    while (http.get("/v1/cache/models/?store=local&path=" + sample).json().value("status", "") != "successed") {
      std::this_thread::sleep_for(50ms);
    }
  }
  struct Viewer {
    std::string token, workspace, stamp;
  };
  std::vector<Viewer> viewers(calls);
  {
    std::vector<std::thread> threads;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < calls;) {
          sync_::ConnectResponse conn;
          sync_::InitResponse init;
          if (!unary(chan(i, i), "/sync.SyncService/Init", sync_::ConnectRequest(), conn, "")) continue;
          if (!unary(chan(i, i), "/sync.SyncService/InitWorkspace", sync_::InitRequest(), init, conn.token())) continue;
          viewers[i] = {conn.token(), init.workspace(), init.timestamp()};
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer response;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Call>> pending(calls);
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  std::vector<grpc::GenericStub*> stubOf(calls);
  for (int i = 0; i < calls; ++i) {
    auto c2 = std::make_unique<Call>();
    c2->ctx.set_deadline(system_clock::now() + 300s);
    c2->ctx.AddMetadata("authorization", "Bearer " + viewers[i].token);
    sync_::SyncRequest req;
    req.set_timestamp(viewers[i].stamp);
    // Waits on the replica after the one its connection was opened on.
    stubs.push_back(std::make_unique<grpc::GenericStub>(chan(i + 1, i).shared_from_this()));
    c2->reader = stubs.back()->PrepareUnaryCall(&c2->ctx, "/rpc/sync.SyncService/Sync", toBuffer(req.SerializeAsString()), &cq);
    c2->reader->StartCall();
    c2->reader->Finish(&c2->response, &c2->status, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    pending[i] = std::move(c2);
  }
  std::this_thread::sleep_for(5s);  // every call reaches its replica and waits

  std::vector<double> latencyMs;
  std::atomic<int> answered{0}, withUpdate{0};
  std::thread reaper([&] {
    void* tag;
    bool ok;
    for (int n = 0; n < calls && cq.Next(&tag, &ok); ++n) {
      const auto now = system_clock::now();
      Call& call = *pending[reinterpret_cast<intptr_t>(tag)];
      if (!call.status.ok()) continue;
      ++answered;
      sync_::SyncResponse resp;
      if (!resp.ParseFromString(fromBuffer(call.response)) || resp.data_size() == 0) continue;
      ++withUpdate;
      // The update's stamp: Redis's clock, on this machine.
      auto stamp = vyr::ParseTimeStamp(resp.timestamp());
      if (stamp.ok()) latencyMs.push_back(duration<double, std::milli>(now - *stamp).count());
    }
  });
  const std::string loadBefore = loadAverage();
  const uint64_t commandsBefore = c.redisCommands();
  const uint64_t evalsBefore = c.calls("eval"), publishBefore = c.calls("publish");
  const auto appendStart = steady_clock::now();
  {
    std::vector<std::thread> threads;
    std::atomic<int> next{0}, failed{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        std::vector<std::unique_ptr<HttpClient>> http;
        for (auto& r : c.replicas) http.push_back(std::make_unique<HttpClient>(r->restPort()));
        for (int i; (i = next++) < calls;) {
          auto r = http[(i + 2) % count]->postJson("/v1/sessions/workspaces/" + viewers[i].workspace + "/models",
                                                   {{"models", {"local://" + sample}}, {"withCleaning", false}});
          if (r.status != 200) ++failed;
        }
        (void)t;
      });
    }
    for (auto& t : threads) t.join();
    if (failed) std::fprintf(stderr, "%d appends failed\n", failed.load());
  }
  const double appendSecs = duration<double>(steady_clock::now() - appendStart).count();
  reaper.join();
  const uint64_t commands = c.redisCommands() - commandsBefore;
  const uint64_t evals = c.calls("eval") - evalsBefore, publishes = c.calls("publish") - publishBefore;
  const std::string loadAfter = loadAverage();
  cq.Shutdown();
  std::printf("sync: %d waiting calls over %d replicas (%d HTTP/2 connections each, %d Redis connections each); "
              "load %s -> %s\n",
              calls, count, perReplica, redisConnections, loadBefore.c_str(), loadAfter.c_str());
  std::printf("  answered %d, with the append %d; %d appends took %.1f s\n", answered.load(), withUpdate.load(), calls,
              appendSecs);
  std::printf("  wake-up latency (answer received - update stamp): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              percentile(latencyMs, 0.5), percentile(latencyMs, 0.99), percentile(latencyMs, 1.0));
  std::printf("  Redis commands from the first append to the last answer: %llu, %.1f per answered Sync "
              "(append, load and attach included; scripts' own commands counted); of them %llu scripts "
              "(%.2f per answer, each one round trip or part of one) and %llu publishes\n",
              static_cast<unsigned long long>(commands), answered ? double(commands) / answered : 0.0,
              static_cast<unsigned long long>(evals), answered ? double(evals) / answered : 0.0,
              static_cast<unsigned long long>(publishes));
  return answered == calls ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "imports") {
    return benchImports(argc > 2 ? std::atoi(argv[2]) : 200, argc > 3 ? argv[3] : "step/screw.step",
                        argc > 4 ? std::atoi(argv[4]) : 5);
  }
  if (mode == "sync") {
    return benchSync(argc > 2 ? std::atoi(argv[2]) : 20000, argc > 3 ? std::atoi(argv[3]) : 3,
                     argc > 4 ? std::atoi(argv[4]) : 4);
  }
  std::fprintf(stderr, "usage: cluster_bench imports [models] [sample] [rounds] | sync [calls] [replicas] [redis connections]\n");
  return 2;
}
