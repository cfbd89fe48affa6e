#include "app/import_role.h"

#include <cstdlib>

#include "common/log.h"
#include "plugins/cwraps/import_wrapper.h"

namespace vyr {

void importMain(const ContextPtr&, WaitGroup&, const Config&) {
  log::error("The import role is not part of this build yet");
  std::exit(1);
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
