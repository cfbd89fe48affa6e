// Folder benchmarks of the service core, each against a peer measured in the same run:
//
//   folder_bench walk N...    the first walk of a fresh folder of N small files through the local
//                             store (a link file is created for every file); peer: writing N
//                             files of a link file's size in one loop.
//   folder_bench attach N...  LoadModels of a folder of N models whose caches are current, in
//                             automatic caching mode, until all are attached; peer: reading the
//                             same N cache files in one loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/uuid.h"
#include "service/model_uuid_map.h"
#include "service/service_impl.h"
#include "sample_model.h"
#include "service/stores.h"

using namespace vyr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string scratch(const char* what) {
  const std::string dir = (fs::temp_directory_path() / ("vyr-folder-bench-" + std::string(what) + "-" + NewUuid())).string();
  fs::create_directories(dir);
  return dir;
}

bool writeFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == ssize_t(content.size());
  return ::close(fd) == 0 && ok;
}

std::string fileName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "part-%05d.step", i);
  return name;
}

int walk(int n) {
  const std::string dir = scratch("walk");
  fs::create_directories(dir + "/models");
  for (int i = 0; i < n; ++i) writeFile(dir + "/models/" + fileName(i), "ISO-10303-21;\n");
  auto [map, err] = InitModelUuidMapFileLink(dir + "/cache");
  if (err) {
    std::fprintf(stderr, "links: %s\n", err.message().c_str());
    return 1;
  }
  LocalModelsStore store(dir + "/models", map);
  int seen = 0;
  auto visit = [&](const ModelInfo&) {
    ++seen;
    return Error();
  };
  auto t0 = Clock::now();
  Error walkErr = store.Walk("", visit, nullptr);
  const auto first = Clock::now() - t0;
  const int firstSeen = seen;
  t0 = Clock::now();
  walkErr = walkErr ? walkErr : store.Walk("", visit, nullptr);
  const auto second = Clock::now() - t0;

  // Peer: the file work a walk cannot avoid, N new files of a link file's size.
  fs::create_directories(dir + "/peer");
  const std::string content = NewUuid() + " local://" + fileName(0);
  t0 = Clock::now();
  for (int i = 0; i < n; ++i) writeFile(dir + "/peer/" + ModelUuidMapFileLink::LinkFileName("local", fileName(i)), content);
  const auto peer = Clock::now() - t0;
  const size_t links = std::distance(fs::directory_iterator(dir + "/cache/links"), fs::directory_iterator());
  fs::remove_all(dir);
  if (walkErr || firstSeen != n || links != size_t(n)) {
    std::fprintf(stderr, "walk of %d: %s, %d files seen, %zu links\n", n, walkErr.message().c_str(), firstSeen, links);
    return 1;
  }
  std::printf("walk %6d files: first walk %9.1f ms (%6.1f us/file), second walk %7.1f ms, peer (write %d files) %7.1f ms, "
              "ratio first walk / peer %.2f\n",
              n, ms(first), 1000 * ms(first) / n, ms(second), n, ms(peer), ms(first) / ms(peer));
  return 0;
}

int attach(int n) {
  const std::string dir = scratch("attach");
  fs::create_directories(dir + "/models/folder");
  // The link files are written directly, as a service that met the files before left them, and
  // the service reads them once at start.
  fs::create_directories(dir + "/cache/links");
  std::vector<std::string> uuids;
  for (int i = 0; i < n; ++i) {
    const std::string rel = "folder/" + fileName(i);
    uuids.push_back(NewUuid());
    writeFile(dir + "/cache/links/" + ModelUuidMapFileLink::LinkFileName("local", rel), uuids.back() + " local://" + rel);
  }
  ServiceConfig cfg;
  cfg.Cache.Directory = dir + "/cache";
  cfg.LocalStoreDir = dir + "/models";
  cfg.CachingMode = "auto";
  auto created = CreateService(Context::background(), cfg, {"step"});
  if (!created.ok()) {
    std::fprintf(stderr, "service: %s\n", created.error().message().c_str());
    return 1;
  }
  auto service = std::move(*created);
  // Sources an hour older than their caches: every cache is current.
  const auto old = std::chrono::system_clock::now() - 1h;
  const auto oldNs = std::chrono::duration_cast<std::chrono::nanoseconds>(old.time_since_epoch()).count();
  const struct timespec times[2] = {{oldNs / 1000000000, oldNs % 1000000000}, {oldNs / 1000000000, oldNs % 1000000000}};
  for (int i = 0; i < n; ++i) {
    const std::string source = dir + "/models/folder/" + fileName(i);
    writeFile(source, "ISO-10303-21;\n");
    ::utimensat(AT_FDCWD, source.c_str(), times, 0);
    if (Error err = service->GetCacheEditor()->CreateWriter({uuids[i], kCacheModel})->PushModel(*bench::sampleModel())) {
      std::fprintf(stderr, "cache: %s\n", err.message().c_str());
      return 1;
    }
  }

  auto ws = service->OpenWorkspace();
  std::atomic<int> attached{0};
  auto sub = ws->EvPushUpdate().SubscribeFunc([&] { ++attached; });
  ModelLoadEntry entry;
  entry.Url = {"local", "folder"};
  auto t0 = Clock::now();
  if (Error err = service->LoadModels(ws->UUID(), entry)) {
    std::fprintf(stderr, "LoadModels: %s\n", err.message().c_str());
    return 1;
  }
  const auto limit = t0 + std::chrono::seconds(60 + n / 5);  // the old pace needs n / 10 s
  while (attached.load() < n && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  const auto loadTime = Clock::now() - t0;
  const int done = attached.load();

  // Peer: the same cache files read in one loop.
  t0 = Clock::now();
  size_t nodes = 0;
  for (const auto& uuid : uuids) {
    auto model = service->GetCacheEditor()->CreateReader({uuid, kCacheModel})->PullModel();
    if (model.ok()) nodes += (*model)->Root() ? 1 : 0;
  }
  const auto peer = Clock::now() - t0;
  ws->EvPushUpdate().DescribeFunc(sub);
  service.reset();
  fs::remove_all(dir);
  if (done != n || nodes != size_t(n)) {
    std::fprintf(stderr, "attach of %d: %d attached, %zu read\n", n, done, nodes);
    return 1;
  }
  std::printf("attach %6d cached models: LoadModels %9.1f ms (%6.1f us/model), peer (read %d cache files) %7.1f ms, "
              "ratio LoadModels / peer %.2f\n",
              n, ms(loadTime), 1000 * ms(loadTime) / n, n, ms(peer), ms(loadTime) / ms(peer));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "walk") != 0 && std::strcmp(argv[1], "attach") != 0)) {
    std::fprintf(stderr, "usage: folder_bench walk|attach N...\n");
    return 2;
  }
  log::setLevel(log::Level::Error);  // one info line per attach would dominate the run
  int rc = 0;
  for (int i = 2; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    rc |= std::strcmp(argv[1], "walk") == 0 ? walk(n) : attach(n);
    std::fflush(stdout);
  }
  return rc;
}
