/*
 * Generates random uuids and checks or normalises uuid text. The form checks and CanonicalUuid
 * share the hyphen positions 8, 13, 18 and 23 of the 36-character layout and use HexDigitValue for
 * digits, so either letter case passes. NewUuid draws from one generator per thread, seeded once
 * from std::random_device.
 */
#include "common/uuid.h"

#include <cstdint>
#include <random>

#include "common/text.h"

namespace vyr {

namespace {

bool isHyphenAt(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

bool allHex(std::string_view text) {
  for (char c : text) {
    if (HexDigitValue(c) < 0) return false;
  }
  return true;
}

bool canonical(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (isHyphenAt(i) ? t[i] != '-' : HexDigitValue(t[i]) < 0) return false;
  }
  return true;
}

bool hyphensOptional(std::string_view t) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::size_t i = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0 && i < t.size() && t[i] == '-') ++i;
    // Each group must be complete and all hex; the size check before substr keeps i within the
    // text, so a text of 31 digits fails on its last group.
    if (t.size() - i < std::size_t(kGroups[g]) || !allHex(t.substr(i, kGroups[g]))) return false;
    i += kGroups[g];
  }
  return i == t.size();
}

bool hyphensAnywhere(std::string_view t) {
  int digits = 0;
  for (char c : t) {
    if (HexDigitValue(c) >= 0) {
      ++digits;
    } else if (c != '-') {
      return false;
    }
  }
  return digits == 32;
}

}  // namespace

std::string NewUuid() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint8_t b[16];
  // Two 64-bit draws fill the 16 bytes, each spread low byte first.
  for (int i = 0; i < 16; i += 8) {
    uint64_t r = rng();
    for (int k = 0; k < 8; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // RFC 4122 variant
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

bool LooksLikeUuid(std::string_view text, UuidForm form) {
  switch (form) {
    case UuidForm::Canonical: return canonical(text);
    case UuidForm::HyphensOptional: return hyphensOptional(text);
    case UuidForm::HyphensAnywhere: return hyphensAnywhere(text);
  }
  return false;
}

std::optional<std::string> CanonicalUuid(std::string_view text) {
  // 45 is the 9-character prefix plus 36, 38 is 36 plus the braces; after the prefix is stripped
  // the text is 36 long, so braces inside it are not removed.
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") text.remove_prefix(9);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  std::string digits;
  if (canonical(text)) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!isHyphenAt(i)) digits += text[i];
    }
  } else if (text.size() == 32 && allHex(text)) {
    digits = text;
  } else {
    return std::nullopt;
  }
  // Digits are gathered without hyphens, lowered, then regrouped 8-4-4-4-12, so a 32-digit or
  // upper-case text comes out canonical.
  digits = LowerAscii(digits);
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20);
}

}  // namespace vyr
