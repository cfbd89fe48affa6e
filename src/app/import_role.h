// The import roles: an import process serving requests from the service on its standard input,
// the one-shot cache build of the command line, and the plugin report.
#pragma once

#include <string>
#include <vector>

#include "common/config.h"
#include "common/context.h"
#include "common/waitgroup.h"

namespace vyr {

void importMain(const ContextPtr& ctx, WaitGroup& wg, const Config& cfg);
// Imports one file of the local store into the cache in this process. False when nothing was
// built: no file named, a file the store does not have, or a failed import (each is logged).
bool importMainBuildCacheMode(const ContextPtr& ctx, WaitGroup& wg, const Config& cfg, const std::string& file);

// One entry per plugin that initialised, in configuration order.
std::vector<PluginInfo> GetPluginsInfo(const std::vector<PluginConfig>& plugins);

}  // namespace vyr
