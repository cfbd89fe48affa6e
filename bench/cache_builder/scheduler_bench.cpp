// Cache builds through the scheduler (import processes started on demand) against the same
// imports run one after another in this process with the plugin loaded once.
//
//   scheduler_bench <vyrservice> <libvyrimport.so> <model file> [builds [budget]]
//
// With "budget", only 24 imports at once are timed, with and without the thread budget.
// Prints wall times, builds per second, their ratio, and the start-up cost of one import
// process (start, configuration, plugin initialisation, first answer).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cache/builder/cache_editor.h"
#include "common/import_exchange.h"
#include "common/log.h"
#include "common/subprocess.h"
#include "plugins/import_loop.h"

using namespace vyr;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string extensionOf(const std::string& path) { return fileExtension(path); }

double sequentialInProcess(const std::string& plugin, const std::string& file, const std::string& cacheDir, int n) {
  auto cache = FSCacheObject::Create(cacheDir, 2);
  ImportPluginLoop loop(*cache);
  if (Error e = loop.configure({{plugin, {}, {extensionOf(file)}}})) {
    std::fprintf(stderr, "configure: %s\n", e.message().c_str());
    std::exit(1);
  }
  std::string input;
  for (int i = 0; i < n; ++i) input += EncodeRequest({file, {"seq-" + std::to_string(i), 0}, false});
  size_t offset = 0;
  int failures = 0;
  loop.SetInOutHook(
      [&](char* buf, size_t len) {
        size_t k = std::min(len, input.size() - offset);
        std::copy(input.data() + offset, input.data() + offset + k, buf);
        offset += k;
        return k;
      },
      [&](const std::string& line) {
        auto r = DecodeResponse(line);
        if (r.ok() && !r->Error.empty()) ++failures;
      });
  auto start = Clock::now();
  loop.main(nullptr, nullptr, nullptr);
  double t = seconds(Clock::now() - start);
  if (failures) std::fprintf(stderr, "sequential: %d imports failed\n", failures);
  return t;
}

double throughScheduler(const std::string& exe, const std::string& config, const std::string& file,
                        const std::string& cacheDir, int n, uint32_t processes, bool threadBudget = true) {
  BuilderOptions options;
  options.maxProcesses = processes;
  options.threadBudget = threadBudget;
  options.processArgs = {exe, "run", "--config=" + config, "--log-level=error"};
  auto editor = createCacheEditor(cacheDir, 2, nullptr, true, options);
  std::vector<std::shared_ptr<CachedModelBuild>> builds;
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) builds.push_back(*(*editor)->InitBuild(file, {"sched-" + std::to_string(i), 0}, ""));
  int failures = 0;
  for (auto& b : builds) {
    Channel<CachedObjectBuildResult> out(1);
    b->PullResult(out);
    failures += out.recv()->Err ? 1 : 0;
  }
  double t = seconds(Clock::now() - start);
  if (failures) std::fprintf(stderr, "scheduler: %d builds failed\n", failures);
  return t;
}

// Start of one import process until its first answer (a refused request: no import work).
double processStartUp(const std::string& exe, const std::string& config) {
  SubProcess p(1, {exe, "run", "--config=" + config, "--log-level=error"});
  auto start = Clock::now();
  p.Run();
  std::string req = EncodeRequest({"/nothing.none", {"x", 0}, false});
  [[maybe_unused]] ssize_t w = ::write(p.In(), req.data(), req.size());
  LineReader reader(p.Out());
  std::string line;
  bool tooLong;
  reader.next(line, tooLong);
  double t = seconds(Clock::now() - start);
  p.Stop();
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <vyrservice> <libvyrimport.so> <model file> [builds]\n", argv[0]);
    return 2;
  }
  const std::string exe = std::filesystem::absolute(argv[1]), plugin = std::filesystem::absolute(argv[2]),
                    file = std::filesystem::absolute(argv[3]);
  const int n = argc > 4 ? std::atoi(argv[4]) : 200;
  log::setLevel(log::Level::Error);
  auto dir = std::filesystem::temp_directory_path() / ("vyr-sched-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string config = dir / "c.json";
  std::ofstream(config) << R"({"Cache": {"Directory": ")" << (dir / "cache-proc").string()
                        << R"("}, "Plugins": [{"LibPath": ")" << plugin << R"(", "Extensions": [")"
                        << extensionOf(file) << R"("]}]})";

  if (argc > 5 && std::string(argv[5]) == "budget") {
    // Only the parallel figure: the same 24 imports at once, every process meshing with all
    // cores against each with its share, alternated so load changes hit both alike.
    double wide = 0, shared = 0;
    for (int round = 0; round < 2; ++round) {
      const std::string r = std::to_string(round);
      wide += throughScheduler(exe, config, file, dir / ("cache-wide" + r), 24, 24, false);
      shared += throughScheduler(exe, config, file, dir / ("cache-shared" + r), 24, 24, true);
    }
    std::printf("file                      %s\n", file.c_str());
    std::printf("24 at once, all cores     %.3f s (mean of 2)\n", wide / 2);
    std::printf("24 at once, shared cores  %.3f s (mean of 2)\n", shared / 2);
    std::printf("thread budget ratio       %.2f (all cores / shared cores)\n", wide / shared);
    std::filesystem::remove_all(dir);
    return 0;
  }
  double startUp = 0;
  for (int i = 0; i < 5; ++i) startUp += processStartUp(exe, config) / 5;
  double seq = sequentialInProcess(plugin, file, dir / "cache-seq", n);
  double sched = throughScheduler(exe, config, file, dir / "cache-proc", n, 24);
  double single = throughScheduler(exe, config, file, dir / "cache-one", n, 1);
  // 24 imports at once, each meshing with every core against each with its share of them.
  double wide = throughScheduler(exe, config, file, dir / "cache-wide", 24, 24, false);
  double shared = throughScheduler(exe, config, file, dir / "cache-shared", 24, 24, true);
  std::printf("file                      %s\n", file.c_str());
  std::printf("builds                    %d\n", n);
  std::printf("sequential, one process   %.3f s  (%.1f builds/s)\n", seq, n / seq);
  std::printf("scheduler, import procs   %.3f s  (%.1f builds/s)\n", sched, n / sched);
  std::printf("scheduler, one process    %.3f s  (%.1f builds/s)\n", single, n / single);
  std::printf("throughput ratio          %.2f (scheduler / sequential)\n", seq / sched);
  std::printf("process boundary cost     %.2f (one import process / in-process, same work)\n", single / seq);
  std::printf("process start-up          %.1f ms (start, config, plugin init, first answer)\n", startUp * 1000);
  std::printf("24 at once, all cores     %.3f s\n", wide);
  std::printf("24 at once, shared cores  %.3f s\n", shared);
  std::printf("thread budget ratio       %.2f (all cores / shared cores)\n", wide / shared);
  std::filesystem::remove_all(dir);
  return 0;
}
