#include "api/rest/viewer_page.h"

#include <nlohmann/json.hpp>

namespace vyr::rest {
namespace {

VYR_EMBED_FILE(vyr_viewer_index, VYR_VIEWER_DIR "/index.html")
VYR_EMBED_FILE(vyr_viewer_styles, VYR_VIEWER_DIR "/viewer.css")
VYR_EMBED_FILE(vyr_viewer_script, VYR_VIEWER_DIR "/viewer.js")
VYR_EMBED_FILE(vyr_viewer_worker, VYR_VIEWER_DIR "/worker.js")

const StaticEntry* entries() {
  static const StaticEntry table[] = {
      {"/viewer", {"text/html; charset=utf-8", embeddedBytes(vyr_viewer_index_begin, vyr_viewer_index_end)}},
      {"/viewer/index.html", {"text/html; charset=utf-8", embeddedBytes(vyr_viewer_index_begin, vyr_viewer_index_end)}},
      {"/viewer/viewer.css", {"text/css; charset=utf-8", embeddedBytes(vyr_viewer_styles_begin, vyr_viewer_styles_end)}},
      {"/viewer/viewer.js", {"text/javascript; charset=utf-8", embeddedBytes(vyr_viewer_script_begin, vyr_viewer_script_end)}},
      {"/viewer/worker.js", {"text/javascript; charset=utf-8", embeddedBytes(vyr_viewer_worker_begin, vyr_viewer_worker_end)}},
      {{}, {}},
  };
  return table;
}

}  // namespace

const StaticFile* findViewerFile(std::string_view path) {
  return findStaticFile(entries(), path);
}

std::string viewerConfigText(const ViewerSettings& settings) {
  nlohmann::json doc = {
      {"rpc", {{"host", settings.rpcHost}, {"port", settings.rpcPort}, {"tls", settings.rpcTls}}},
      {"demoWorkspaces", settings.demoWorkspaces},
  };
  return doc.dump() + "\n";
}

}  // namespace vyr::rest
