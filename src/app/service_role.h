// The service role: the service core and the network fronts, up until the process is asked to
// stop, then taken down in order.
#pragma once

#include <chrono>

#include "common/config.h"
#include "common/context.h"
#include "common/waitgroup.h"

namespace vyr {

void serviceMain(const ContextPtr& ctx, WaitGroup& wg, const Config& cfg);

// The watchdog period the installed unit asks for (WatchdogSec): the service pings every half of
// it once its executor and network threads have run a task posted to them. Half a minute lets a
// machine busy with imports delay a ping for many seconds without a restart, and still restarts
// a hung service well before its clients' patience (and a load balancer's checks) run out.
inline constexpr std::chrono::seconds kWatchdogTime{30};

// The longest the start of serviceMain takes until it can be ready: the plugin probe, and a
// margin for the cache and the listeners.
std::chrono::milliseconds serviceStartTime();

// The longest the stop of serviceMain takes once the context is cancelled: the REST front's
// drain, then the RPC front's, then the import processes' grace, one after the other.
std::chrono::milliseconds serviceStopTime();

// The plugin entries' extensions in configuration order, duplicates included.
std::vector<std::string> collectExtensions(const std::vector<PluginConfig>& plugins);

}  // namespace vyr
