/*
 * Widens each byte to one UTF-16 unit, so byte 0xE9 becomes U+00E9.
 */
#include "utfconv.h"

namespace vyrimport {

std::u16string WidenBytes(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace vyrimport
