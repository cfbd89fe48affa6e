/*
 * Serves the documentation page and its assets from bytes embedded at build time, looked up by
 * exact path in one fixed table.
 */
#include "api/rest/docs_page.h"

namespace vyr::rest {
namespace {

// Each embedded file supplies the begin and end symbols that the table below turns into byte
// ranges.
VYR_EMBED_FILE(vyr_docs_index, VYR_DOCS_DIR "/index.html")
VYR_EMBED_FILE(vyr_docs_script, VYR_DOCS_DIR "/docs.js")
VYR_EMBED_FILE(vyr_docs_ui_script, VYR_DOCS_DIR "/swagger-ui-bundle.js")
VYR_EMBED_FILE(vyr_docs_ui_styles, VYR_DOCS_DIR "/swagger-ui.css")

const StaticEntry* entries() {
  // The static table is built once on first use. Its empty last entry ends it, since
  // findStaticFile receives only a pointer to the start.
  static const StaticEntry table[] = {
      {"/v1/docs", {"text/html; charset=utf-8", embeddedBytes(vyr_docs_index_begin, vyr_docs_index_end)}},
      {"/v1/docs/docs.js", {"text/javascript; charset=utf-8", embeddedBytes(vyr_docs_script_begin, vyr_docs_script_end)}},
      {"/v1/docs/swagger-ui-bundle.js",
       {"text/javascript; charset=utf-8", embeddedBytes(vyr_docs_ui_script_begin, vyr_docs_ui_script_end)}},
      {"/v1/docs/swagger-ui.css", {"text/css; charset=utf-8", embeddedBytes(vyr_docs_ui_styles_begin, vyr_docs_ui_styles_end)}},
      {{}, {}},
  };
  return table;
}

}  // namespace

const StaticFile* findDocsFile(std::string_view path) {
  return findStaticFile(entries(), path);
}

}  // namespace vyr::rest
