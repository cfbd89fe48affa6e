// The service role: the service core and the network fronts, up until the process is asked to
// stop, then taken down in order.
#pragma once

#include <chrono>

#include "common/config.h"
#include "common/context.h"
#include "common/waitgroup.h"

namespace vyr {

void serviceMain(const ContextPtr& ctx, WaitGroup& wg, const Config& cfg);

// The longest the stop of serviceMain takes once the context is cancelled: the REST front's
// drain, then the RPC front's, then the import processes' grace, one after the other.
std::chrono::milliseconds serviceStopTime();

// The plugin entries' extensions in configuration order, duplicates included.
std::vector<std::string> collectExtensions(const std::vector<PluginConfig>& plugins);

}  // namespace vyr
