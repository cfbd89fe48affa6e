// Cheap checks of file content that OCCT's readers cannot survive: each one reads the file once,
// without building anything, so a hostile file is refused before a reader sees it.
#pragma once

#include <cstddef>
#include <string>

namespace vyr::detail {

// Deepest nesting of JSON arrays and objects accepted; real documents stay far below it.
constexpr size_t kMaxJsonNesting = 512;

// True when every entity number (#n) of a STEP file is below 2^31: OCCT's STEP reader keeps them
// in int and crashes on larger ones. Text in strings and comments does not count.
bool StepEntityNumbersFit(const std::string& path);

// True when every byte sequence of the file is valid UTF-8 (plain ASCII included); also for a
// file that cannot be opened (the reader reports that).
bool FileIsUtf8(const std::string& path);

// True when the JSON text (a .gltf file, or the JSON chunk of a .glb file) nests no deeper than
// `limit`: the glTF reader recurses once per level.
bool GltfNestingWithin(const std::string& path, size_t limit = kMaxJsonNesting);

// Follows the nesting of arrays and objects in JSON text byte by byte (strings skipped, escapes
// honoured); Feed answers false once the nesting has passed the limit.
class JsonNestingScan {
 public:
  explicit JsonNestingScan(size_t limit) : limit_(limit) {}
  bool Feed(char c);
  size_t Deepest() const { return deepest_; }

 private:
  size_t limit_, depth_ = 0, deepest_ = 0;
  bool inString_ = false, escaped_ = false;
};

// The deepest nesting of the text, or the first depth past `limit`.
size_t JsonNesting(const char* data, size_t size, size_t limit);

}  // namespace vyr::detail
