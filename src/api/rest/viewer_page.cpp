/*
 * Serves the viewer's page, scripts and type declarations from bytes built into the executable,
 * found by request path in one fixed table, and renders the page's settings as compact JSON.
 */
#include "api/rest/viewer_page.h"

#include <nlohmann/json.hpp>

namespace vyr::rest {
namespace {

// The table below reads each file through the `_begin` and `_end` symbols named after the macro's
// first argument.
VYR_EMBED_FILE(vyr_viewer_index, VYR_VIEWER_DIR "/index.html")
VYR_EMBED_FILE(vyr_viewer_element, VYR_VIEWER_DIR "/vyr-viewer.js")
VYR_EMBED_FILE(vyr_viewer_worker, VYR_VIEWER_DIR "/worker.js")
VYR_EMBED_FILE(vyr_viewer_client, VYR_VIEWER_DIR "/client.js")
VYR_EMBED_FILE(vyr_viewer_element_types, VYR_VIEWER_DIR "/vyr-viewer.d.ts")
VYR_EMBED_FILE(vyr_viewer_client_types, VYR_VIEWER_DIR "/client.d.ts")

const StaticEntry* entries() {
  constexpr std::string_view html = "text/html; charset=utf-8";
  constexpr std::string_view script = "text/javascript; charset=utf-8";
  constexpr std::string_view types = "application/typescript; charset=utf-8";
  // Built once, on the first call. "/viewer" and "/viewer/index.html" both give the same page
  // bytes. The last entry, with an empty path, closes the table, since `entries()` hands out only
  // a pointer and no length.
  static const StaticEntry table[] = {
      {"/viewer", {html, embeddedBytes(vyr_viewer_index_begin, vyr_viewer_index_end)}},
      {"/viewer/index.html", {html, embeddedBytes(vyr_viewer_index_begin, vyr_viewer_index_end)}},
      {"/viewer/vyr-viewer.js", {script, embeddedBytes(vyr_viewer_element_begin, vyr_viewer_element_end)}},
      {"/viewer/worker.js", {script, embeddedBytes(vyr_viewer_worker_begin, vyr_viewer_worker_end)}},
      {"/viewer/client.js", {script, embeddedBytes(vyr_viewer_client_begin, vyr_viewer_client_end)}},
      {"/viewer/vyr-viewer.d.ts", {types, embeddedBytes(vyr_viewer_element_types_begin, vyr_viewer_element_types_end)}},
      {"/viewer/client.d.ts", {types, embeddedBytes(vyr_viewer_client_types_begin, vyr_viewer_client_types_end)}},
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
  // `dump()` without an indent gives the whole document on one line. The newline ends the text.
  return doc.dump() + "\n";
}

}  // namespace vyr::rest
