#include "app/import_role.h"

#include "app/plugin_probe.h"

#include <sys/prctl.h>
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

// The share of the machine the service gave this process (VYR_IMPORT_THREADS), handed to every
// plugin as the attribute "mesh_threads" unless its configuration sets one.
std::vector<PluginConfig> withThreadBudget(std::vector<PluginConfig> plugins) {
  const char* budget = std::getenv("VYR_IMPORT_THREADS");
  if (budget == nullptr || *budget == '\0') return plugins;
  for (PluginConfig& p : plugins) {
    const bool set = std::any_of(p.Attrs.begin(), p.Attrs.end(), [](const Attribute& a) { return a.Key == "mesh_threads"; });
    if (!set) p.Attrs.push_back({"mesh_threads", budget});
  }
  return plugins;
}

}  // namespace

// An import process never returns to its caller: it ends when its input ends.
void importMain(const ContextPtr& ctx, WaitGroup& wg, const Config& cfg) {
  WaitGroupMember member(wg);
  // Ends with the service even when the service is killed: the kernel sends SIGTERM when the
  // thread that started this process ends. The parent watch below stays as a second line.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // SIGTERM, from the service that stops or for its death: nothing here is worth finishing.
  std::thread([ctx, parent] {
    ctx->wait();
    if (::getppid() != parent) {
      log::info("Process will be finish because parent process in finished",
                {{"Pid", static_cast<long>(::getpid())}, {"Parent pid", static_cast<long>(parent)}});
    }
    std::_Exit(3);
  }).detach();
  logInit(cfg);
  if (isPluginProbe()) {
    answerPluginProbe(cfg.Plugins, STDOUT_FILENO);
    std::_Exit(0);
  }
  auto watcher = InitExitWatcher(parentPollPeriod());
  auto editor = createCacheEditor(cfg.Cache.Directory, cfg.Cache.GeometryDirectoryLevels, watcher, false);
  Error err = editor.error();
  if (editor.ok()) {
    ImportPluginLoop loop(*editor);
    err = Exec(loop, withThreadBudget(cfg.Plugins), watcher, /*serveFailure=*/true);
  }
  if (err) log::error("Sub process finished with error.", {{"Error", err}});
  std::_Exit(3);
}

void importMainBuildCacheMode(const ContextPtr&, WaitGroup& wg, const Config& cfg, const std::string& file) {
  WaitGroupMember member(wg);
  logInit(cfg);
  auto editor = createCacheEditor(cfg.Cache.Directory, cfg.Cache.GeometryDirectoryLevels, nullptr, false);
  if (!editor.ok()) {
    log::error("Process finished with error", {{"Error", editor.error()}});
    return;
  }
  ImportPluginLoop loop(*editor);
  auto store = CreateLocalStorageByConfig(cfg);
  if (!store.ok()) {
    log::error("GetModelInfo error", {{"Error", store.error()}});
    return;
  }
  auto info = (*store)->GetModelInfo(file, kCacheModel, false);
  if (!info.ok() && !info.error().is(ErrorKind::NotFound)) {
    log::error("GetModelInfo error", {{"Error", info.error()}});
    return;
  }
  if (!info.ok() || !info->has_value()) {
    log::error("File do not exists", {{"Path", file}});
    return;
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
  if (Error err = Exec(loop, cfg.Plugins, nullptr)) {
    log::error("Process finished with error", {{"Error", err}});
  } else if (!failure.empty()) {
    log::error("Import failed", {{"Path", file}, {"Error", failure}});
  }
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
