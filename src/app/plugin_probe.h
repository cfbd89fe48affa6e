// Which configured import plugins load, learnt from a probe import process at start (plugins
// never load in the service process): the service offers only their formats, logs each one that
// fails with its cause, and is not ready while none loads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/config.h"

namespace vyr {

struct PluginProbe {
  std::vector<PluginConfig> loaded;
  struct Failure {
    std::string libPath;
    std::string cause;
  };
  std::vector<Failure> failed;
  std::string error;  // the probe itself failed: nothing is known about the plugins

  // Empty when at least one plugin loaded; else why none did, for the readiness check.
  std::string readinessFailure() const;
};

// Starts an import process that only loads the plugins and reports, and waits for its report
// for at most `limit`. Logs an error for each plugin that does not load.
PluginProbe probePlugins(const std::vector<PluginConfig>& plugins, std::chrono::milliseconds limit);

// The import process's side: true when it was started as a probe.
bool isPluginProbe();
// Loads each plugin and writes one JSON line per plugin to `fd`, then an end line.
void answerPluginProbe(const std::vector<PluginConfig>& plugins, int fd);

}  // namespace vyr
