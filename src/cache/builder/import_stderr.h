// The standard error of an import process, relayed into the service's log: the plugin's own
// records ({ "vyrimport":"…" }) become lines of the service's format naming the model being
// built; anything else (the import process's own log lines, library chatter) passes unchanged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"

namespace vyr {

struct PluginRecord {
  std::string message;
  log::Level level = log::Level::Info;
};

// The record a line holds, or nothing when the line is not a plugin record.
std::optional<PluginRecord> ParsePluginRecord(std::string_view line);

// Reads `fd` to its end. `currentUrl` names the build the process runs (empty between builds).
void RelayImportStderr(int fd, const std::function<std::string()>& currentUrl);

}  // namespace vyr
