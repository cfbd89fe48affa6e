#include "app/import_role.h"

#include "app/plugin_probe.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "cache/builder/cache_editor.h"
#include "common/exit_watcher.h"
#include "common/import_exchange.h"
#include "common/log.h"
#include "plugins/import_loop.h"
#include "service/service.h"
#include "service/stores.h"
#include "plugins/cwraps/import_wrapper.h"

namespace vyr {

namespace {

// Leaves the wait group when the role function returns.
struct WaitGroupMember {
  explicit WaitGroupMember(WaitGroup& wg) : wg_(wg) { wg_.add(); }
  ~WaitGroupMember() { wg_.done(); }
  WaitGroup& wg_;
};

void logInit(const Config& cfg) {
  log::trace("Init import process", {{"localStoreDir", cfg.LocalStoreDir},
                                     {"CacheDirectory", cfg.Cache.Directory},
                                     {"CacheGeometryDirectoryLevels", cfg.Cache.GeometryDirectoryLevels}});
}

// How often an import process looks for its parent: 30 s. VYR_TEST_PARENT_POLL_MS shortens it;
// it exists for tests only.
std::chrono::milliseconds parentPollPeriod() {
  if (const char* v = std::getenv("VYR_TEST_PARENT_POLL_MS"); v && std::atoi(v) > 0) {
    return std::chrono::milliseconds(std::atoi(v));
  }
  return std::chrono::seconds(30);
}

// Gives every plugin the attribute unless its configuration sets it.
void addAttribute(std::vector<PluginConfig>& plugins, const std::string& key, const std::string& value) {
  for (PluginConfig& p : plugins) {
    const bool set = std::any_of(p.Attrs.begin(), p.Attrs.end(), [&](const Attribute& a) { return a.Key == key; });
    if (!set) p.Attrs.push_back({key, value});
  }
}

// The share of the machine the service gave this process (VYR_IMPORT_THREADS) as the attribute
// "mesh_threads", and Import.MaxNodes as "max_nodes", so a plugin refuses a model before it
// expands it.
std::vector<PluginConfig> pluginsWithLimits(std::vector<PluginConfig> plugins, const ImportConfig& limits) {
  const char* budget = std::getenv("VYR_IMPORT_THREADS");
  if (budget != nullptr && *budget != '\0') addAttribute(plugins, "mesh_threads", budget);
  if (limits.MaxNodes > 0) addAttribute(plugins, "max_nodes", std::to_string(limits.MaxNodes));
  return plugins;
}

ImportLoopOptions loopOptions(const ImportConfig& limits, std::string uploadDir) {
  return {limits.MaxNodes, limits.MaxTriangles, std::move(uploadDir)};
}

// The address space of an import process: twice its memory bound and 4 GiB more, for what
// threads and the allocator reserve without using. The service watches the resident memory
// itself; this catches an allocation too fast or too large for that watch. Sanitizer builds
// reserve terabytes of address space for their shadow memory and are left without.
void limitAddressSpace(uint64_t maxMemoryMB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  (void)maxMemoryMB;
#else
  if (maxMemoryMB == 0) return;
  const rlim_t bytes = static_cast<rlim_t>((2 * maxMemoryMB + 4096) << 20);
  struct rlimit limit {bytes, bytes};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) log::warning("Cannot limit the address space of the import process");
#endif
}

}  // namespace

// How long a running import may go on once this process is told to end: kImportFinishGrace.
// VYR_TEST_IMPORT_GRACE_MS shortens it; it exists for tests only.
std::chrono::milliseconds importFinishGrace() {
  if (const char* v = std::getenv("VYR_TEST_IMPORT_GRACE_MS"); v && std::atoi(v) > 0) {
    return std::chrono::milliseconds(std::atoi(v));
  }
  return kImportFinishGrace;
}

// A stopped import ends at its plugin's next progress report; a plugin that reports none is not
// waited for longer than this after the grace.
constexpr std::chrono::seconds kStopWindDown{5};

// An import process never returns to its caller: it ends when its input ends, or once told to
// end (SIGTERM from the service that stops, or from the kernel when the service is gone) and
// its running import, if any, has finished or been stopped.
void importMain(const ContextPtr& ctx, WaitGroup& wg, const Config& cfg) {
  WaitGroupMember member(wg);
  // The kernel sends SIGTERM when the thread that started this process ends, so the service's
  // end is noticed at once; the parent watch below stays as a second line.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Standard output and error are pipes the service reads: once it is gone, a write fails
  // rather than ending an import that is finishing.
  std::signal(SIGPIPE, SIG_IGN);
  // The service reads standard error for the plugin's records and gives its own as VYR_LOG_FD.
  if (const char* fd = std::getenv("VYR_LOG_FD")) log::setOutputFd(std::atoi(fd));
  logInit(cfg);
  if (isPluginProbe()) {
    answerPluginProbe(cfg.Plugins, STDOUT_FILENO);
    std::_Exit(0);
  }
  limitAddressSpace(cfg.Import.MaxMemoryMB);
  auto watcher = InitExitWatcher(parentPollPeriod());
  auto editor = createCacheEditor(cfg.Cache.Directory, cfg.Cache.GeometryDirectoryLevels, watcher, false);
  if (!editor.ok()) {
    log::error("Sub process finished with error.", {{"Error", editor.error()}});
    log::exitNow(3);
  }
  // Lives until the process ends: the thread below uses it.
  ImportPluginLoop loop(*editor, loopOptions(cfg.Import, IncomingModelsStore::UploadDir()));
  const auto grace = importFinishGrace();
  std::thread([ctx, parent, grace, &loop] {
    ctx->wait();
    if (::getppid() != parent) {
      log::info("Process will be finish because parent process in finished",
                {{"Pid", static_cast<long>(::getpid())}, {"Parent pid", static_cast<long>(parent)}});
    }
    log::info("Import process takes no more requests; a running import may finish",
              {{"Grace", std::to_string(grace.count()) + "ms"}});
    loop.Finish(grace);
    std::this_thread::sleep_for(grace + kStopWindDown);
    log::warning("The running import did not stop in time; the process ends without it");
    log::exitNow(3);
  }).detach();
  if (Error err = Exec(loop, pluginsWithLimits(cfg.Plugins, cfg.Import), watcher,
                       /*serveFailure=*/true)) {
    log::error("Sub process finished with error.", {{"Error", err}});
  }
  log::exitNow(3);
}

bool importMainBuildCacheMode(const ContextPtr&, WaitGroup& wg, const Config& cfg, const std::string& file) {
  WaitGroupMember member(wg);
  logInit(cfg);
  if (file.empty()) {
    log::error("No file to build: --file names a file of the local store");
    return false;
  }
  auto editor = createCacheEditor(cfg.Cache.Directory, cfg.Cache.GeometryDirectoryLevels, nullptr, false);
  if (!editor.ok()) {
    log::error("Process finished with error", {{"Error", editor.error()}});
    return false;
  }
  ImportPluginLoop loop(*editor, loopOptions(cfg.Import, ""));
  auto store = CreateLocalStorageByConfig(cfg);
  if (!store.ok()) {
    log::error("GetModelInfo error", {{"Error", store.error()}});
    return false;
  }
  auto info = (*store)->GetModelInfo(file, kCacheModel, false);
  if (!info.ok() && !info.error().is(ErrorKind::NotFound)) {
    log::error("GetModelInfo error", {{"Error", info.error()}});
    return false;
  }
  if (!info.ok() || !info->has_value()) {
    log::error("File do not exists", {{"Path", file}});
    return false;
  }
  ImportRequest request{(*info)->LocalPath, {(*info)->StoreUuid.Uuid, kCacheModel}, false};
  std::string input = EncodeRequest(request);
  size_t offset = 0;
  std::string failure;  // the import's error text, so a failed build does not pass in silence
  loop.SetInOutHook(
      [&](char* buf, size_t n) {
        size_t k = std::min(n, input.size() - offset);
        std::copy(input.data() + offset, input.data() + offset + k, buf);
        offset += k;
        return k;
      },
      [&failure](const std::string& line) {
        auto response = DecodeResponse(line);
        if (response.ok() && !response->Error.empty()) failure = response->Error;
      });
  if (Error err = Exec(loop, pluginsWithLimits(cfg.Plugins, cfg.Import), nullptr)) {
    log::error("Process finished with error", {{"Error", err}});
    return false;
  }
  if (!failure.empty()) {
    log::error("Import failed", {{"Path", file}, {"Error", failure}});
    return false;
  }
  return true;
}

std::vector<PluginInfo> GetPluginsInfo(const std::vector<PluginConfig>& plugins) {
  std::vector<PluginInfo> infos;
  for (const PluginConfig& p : plugins) {
    auto wrapper = ImportWrapper::InitImportPlugin(p.LibPath, p.Attrs);
    if (!wrapper.ok()) {
      log::warning("Initialize plugin has been failed.", {{"Error", wrapper.error()}, {"Plugin", p.LibPath}});
      continue;
    }
    infos.push_back((*wrapper)->GetPluginInfo());
  }
  return infos;
}

}  // namespace vyr
