/*
 * Pre-checks a file in one pass, reading 64 KiB blocks through ForEachByte and passing each byte
 * to a small state machine. One check decides whether the file is UTF-8, one whether every STEP
 * entity number stays below 2^31, and one whether JSON nesting stays within a limit. Each check
 * answers true for a file it cannot open. JsonNestingScan keeps its string and escape state
 * between Feed calls, so the glTF header bytes read on their own can be fed before the rest of the
 * stream.
 */
#include "input_guards.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace vyr::detail {
namespace {

// 2^31. The scan stops as soon as the running number reaches it, so number*10+9 stays far below
// the uint64_t range.
constexpr uint64_t kFirstTooLarge = uint64_t{1} << 31;

// Reads the file in blocks and hands each byte to `step`; stops when `step` returns false.
template <class Step>
bool ForEachByte(std::istream& in, Step step) {
  std::vector<char> block(1 << 16);
  // A short last read still reports its bytes through gcount, so the final partial block is
  // handled before the loop ends.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<size_t>(in.gcount());
    for (size_t i = 0; i < got; ++i)
      if (!step(block[i])) return false;
  }
  return true;
}

}  // namespace

bool FileIsUtf8(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  int need = 0;  // continuation bytes still due
  unsigned char low = 0x80, high = 0xBF;  // the range of the next continuation byte
  const bool valid = ForEachByte(in, [&](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (need == 0) {
      if (c < 0x80) return true;
      // Lead bytes C0, C1 and F5 to FF, and a stray continuation byte, leave need at 0 and so
      // refuse the file. For example, E2 needs 2 more bytes, each in 80 to BF, while E0 raises low
      // to A0, which refuses the overlong E0 80 80.
      need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
      // Overlong forms, surrogates and values past U+10FFFF are excluded by the second byte.
      low = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
      high = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
      return need > 0;
    }
    // Only the first continuation byte has a narrowed range; the reset below gives later ones the
    // full 80 to BF.
    if (c < low || c > high) return false;
    low = 0x80;
    high = 0xBF;
    --need;
    return true;
  });
  // need above zero at the end means the file stopped in the middle of a sequence.
  return valid && need == 0;
}

bool StepEntityNumbersFit(const std::string& path) {
  enum class State { Text, String, CommentStart, Comment, CommentEnd, Hash, Number };
  State state = State::Text;
  uint64_t number = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;  // the reader reports files it cannot open
  return ForEachByte(in, [&](char c) {
    switch (state) {
      case State::Number:
        if (c >= '0' && c <= '9') {
          number = number * 10 + static_cast<uint64_t>(c - '0');
          // For example, "#2147483648" reaches 2^31 on its last digit, so false stops the scan.
          return number < kFirstTooLarge;
        }
        // Falls through to the Text handling, so the byte that ended the number can still open a
        // string, a comment or another #.
        state = State::Text;
        break;
      case State::Hash:
        if (c >= '0' && c <= '9') {
          number = static_cast<uint64_t>(c - '0');
          state = State::Number;
          return true;
        }
        state = State::Text;
        break;
      case State::String:  // '' inside a string is a quote: leaving and re-entering is the same
        if (c == '\'') state = State::Text;
        return true;
      case State::CommentStart:
        // A '/' not followed by '*' falls through, so in "/#5" the '#' still starts a number.
        state = c == '*' ? State::Comment : State::Text;
        if (state == State::Comment) return true;
        break;
      case State::Comment:
        if (c == '*') state = State::CommentEnd;
        return true;
      case State::CommentEnd:
        state = c == '/' ? State::Text : c == '*' ? State::CommentEnd : State::Comment;
        return true;
      case State::Text:
        break;
    }
    if (c == '\'') state = State::String;
    else if (c == '/') state = State::CommentStart;
    else if (c == '#') state = State::Hash;
    return true;
  });
}

size_t JsonNesting(const char* data, size_t size, size_t limit) {
  JsonNestingScan scan(limit);
  // i advances only while Feed accepts, so the scan stops at the first byte past the limit. With
  // limit 2, "[[[" gives 3.
  for (size_t i = 0; i < size && scan.Feed(data[i]);) ++i;
  return scan.Deepest();
}

bool JsonNestingScan::Feed(char c) {
  if (inString_) {
    if (escaped_) escaped_ = false;
    else if (c == '\\') escaped_ = true;
    else if (c == '"') inString_ = false;
    return true;
  }
  if (c == '"') {
    inString_ = true;
  } else if (c == '{' || c == '[') {
    deepest_ = std::max(deepest_, ++depth_);
  } else if ((c == '}' || c == ']') && depth_ > 0) {
    --depth_;
  }
  // deepest_ never falls, so once Feed returns false it keeps returning false.
  return deepest_ <= limit_;
}

bool GltfNestingWithin(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return true;
  // 20 bytes: the 12-byte binary header, then the chunk length and chunk type.
  char head[20] = {};
  in.read(head, sizeof head);
  const auto got = static_cast<size_t>(in.gcount());
  JsonNestingScan scan(limit);
  // A binary file: 12-byte header, then the JSON chunk (length, type "JSON", content).
  if (got == sizeof head && std::memcmp(head, "glTF", 4) == 0) {
    // A binary file whose first chunk is not JSON is passed without scanning.
    if (std::memcmp(head + 16, "JSON", 4) != 0) return true;
    uint32_t chunk = 0;
    // The chunk length is copied in host byte order.
    std::memcpy(&chunk, head + 12, 4);
    bool deep = false;
    ForEachByte(in, [&](char c) {
      // Stops after the chunk's own bytes, so any binary chunk that follows is never scanned.
      if (chunk == 0) return false;
      --chunk;
      deep = !scan.Feed(c);
      return !deep;
    });
    // ForEachByte also returns false at the normal end of the chunk, so deep alone tells a nesting
    // refusal apart from that end.
    return !deep;
  }
  // A text file, or one shorter than 20 bytes: the bytes already read into head are fed first.
  for (size_t i = 0; i < got; ++i)
    if (!scan.Feed(head[i])) return false;
  return ForEachByte(in, [&](char c) { return scan.Feed(c); });
}

}  // namespace vyr::detail
