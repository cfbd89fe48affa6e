#include "api/rest/docs_page.h"

namespace vyr::rest {
namespace {

// Each file's bytes, placed in the read-only data by the assembler at build time.
#define VYR_EMBED(symbol, file)                                      \
  __asm__(".section .rodata\n"                                       \
          ".balign 16\n" #symbol "_begin:\n"                         \
          ".incbin \"" VYR_DOCS_DIR "/" file "\"\n" #symbol "_end:\n" \
          ".byte 0\n"                                                \
          ".previous\n");                                            \
  extern "C" const char symbol##_begin[] __asm__(#symbol "_begin");  \
  extern "C" const char symbol##_end[] __asm__(#symbol "_end");

VYR_EMBED(vyr_docs_index, "index.html")
VYR_EMBED(vyr_docs_script, "docs.js")
VYR_EMBED(vyr_docs_ui_script, "swagger-ui-bundle.js")
VYR_EMBED(vyr_docs_ui_styles, "swagger-ui.css")

std::string_view bytes(const char* begin, const char* end) { return {begin, static_cast<size_t>(end - begin)}; }

struct Entry {
  std::string_view path;
  StaticFile file;
};

const Entry* entries() {
  static const Entry table[] = {
      {"/v1/docs", {"text/html; charset=utf-8", bytes(vyr_docs_index_begin, vyr_docs_index_end)}},
      {"/v1/docs/docs.js", {"text/javascript; charset=utf-8", bytes(vyr_docs_script_begin, vyr_docs_script_end)}},
      {"/v1/docs/swagger-ui-bundle.js",
       {"text/javascript; charset=utf-8", bytes(vyr_docs_ui_script_begin, vyr_docs_ui_script_end)}},
      {"/v1/docs/swagger-ui.css", {"text/css; charset=utf-8", bytes(vyr_docs_ui_styles_begin, vyr_docs_ui_styles_end)}},
      {{}, {}},
  };
  return table;
}

}  // namespace

const StaticFile* findDocsFile(std::string_view path) {
  for (const Entry* e = entries(); !e->path.empty(); ++e) {
    if (e->path == path) return &e->file;
  }
  return nullptr;
}

}  // namespace vyr::rest
