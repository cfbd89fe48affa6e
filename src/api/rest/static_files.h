// Files built into the executable at build time: the macro places a file's bytes in the
// read-only data with the assembler (.incbin) and declares <symbol>_begin and <symbol>_end.
#pragma once

#include <string_view>

namespace vyr::rest {

struct StaticFile {
  std::string_view contentType;
  std::string_view data;
};

// One served path of a table that ends with an entry of empty path.
struct StaticEntry {
  std::string_view path;
  StaticFile file;
};

inline std::string_view embeddedBytes(const char* begin, const char* end) {
  return {begin, static_cast<size_t>(end - begin)};
}

// The file of `path` in the table, or null.
inline const StaticFile* findStaticFile(const StaticEntry* table, std::string_view path) {
  for (const StaticEntry* e = table; !e->path.empty(); ++e) {
    if (e->path == path) return &e->file;
  }
  return nullptr;
}

}  // namespace vyr::rest

// `path` is a string literal (an absolute path, known at build time).
#define VYR_EMBED_FILE(symbol, path)                                 \
  __asm__(".section .rodata\n"                                       \
          ".balign 16\n" #symbol "_begin:\n"                         \
          ".incbin \"" path "\"\n" #symbol "_end:\n"                 \
          ".byte 0\n"                                                \
          ".previous\n");                                            \
  extern "C" const char symbol##_begin[] __asm__(#symbol "_begin");  \
  extern "C" const char symbol##_end[] __asm__(#symbol "_end");
