// The model viewer page at /viewer/ and its assets, built from web/viewer at build time and
// built into the executable, and the small JSON beside it (/viewer/config.json) that tells
// the page where the RPC listener is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/rest/static_files.h"

namespace vyr::rest {

struct ViewerSettings {
  std::string rpcHost;   // as configured; a wildcard or empty host means the page's own host
  uint16_t rpcPort = 0;  // the bound port
  bool rpcTls = false;
  std::vector<std::string> demoWorkspaces;  // opened when the page names no workspace
};

// The page for "/viewer" (cleaned path of "/viewer/"), its assets for "/viewer/<name>"; null
// for others.
const StaticFile* findViewerFile(std::string_view path);

// {"rpc":{"host":..,"port":..,"tls":..},"demoWorkspaces":[..]}
std::string viewerConfigText(const ViewerSettings& settings);

}  // namespace vyr::rest
