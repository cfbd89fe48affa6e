#include "app/import_role.h"

#include <cstdlib>

#include "cache/builder/cache_editor.h"
#include "common/exit_watcher.h"
#include "common/log.h"
#include "plugins/import_loop.h"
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

}  // namespace

// An import process never returns to its caller: it ends when its input ends.
void importMain(const ContextPtr&, WaitGroup& wg, const Config& cfg) {
  WaitGroupMember member(wg);
  logInit(cfg);
  auto watcher = InitExitWatcher();
  auto editor = createCacheEditor(cfg.Cache.Directory, cfg.Cache.GeometryDirectoryLevels, watcher, false);
  Error err = editor.error();
  if (editor.ok()) {
    ImportPluginLoop loop(*editor);
    err = Exec(loop, cfg.Plugins, watcher);
  }
  if (err) log::error("Sub process finished with error.", {{"Error", err}});
  std::_Exit(3);
}

void importMainBuildCacheMode(const ContextPtr&, WaitGroup&, const Config&, const std::string&) {
  log::error("The cache build is not part of this build yet");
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
