// Opens, builds (reps and merged) and closes one sample 20 times in one process through the
// plugin's C interface and prints the resident set size after each round.
// Usage: importplugin_memory [sample path] [rounds]
// Each figure is taken after malloc_trim, so freed heap returned to the system does not count.
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vyrimport/plugin_api.h"

using namespace vyrplugin;

namespace {

long residentKiB() {
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string defaultSample() {
  for (auto dir : {std::filesystem::path(VYR_SOURCE_DIR) / ".." / "shared" / "samples",
                   std::filesystem::path("/work/shared/samples")}) {
    auto p = dir / "step" / "trj4_pm2-ec-214.stp";
    if (std::filesystem::exists(p)) return p.string();
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string path = argc > 1 ? argv[1] : defaultSample();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
  void* h = dlopen(VYRIMPORT_PATH, RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr || path.empty()) {
    std::fprintf(stderr, "cannot load plugin or find sample\n");
    return 1;
  }
  auto init = reinterpret_cast<InitPluginFn>(dlsym(h, "InitPlugin"));
  ServicePlugin table{};
  PluginAttr attrs[] = {{"progress_pause_ms", "0"}};
  init(attrs, 1, &table);
  OpenFileParams params{path.c_str(), ""};
  std::printf("round rss_kib\n");
  std::printf("0 %ld\n", residentKiB());
  for (int round = 1; round <= rounds; ++round) {
    char* error = nullptr;
    Model* m = table.load(&params, &error, ProgressStruct{});
    if (m == nullptr) {
      std::fprintf(stderr, "LoadModel failed\n");
      return 1;
    }
    table.build_reps(m, ProgressStruct{});
    table.build_merged_rep(m, ProgressStruct{});
    table.close(m);
    std::printf("%d %ld\n", round, residentKiB());
  }
  return 0;
}
