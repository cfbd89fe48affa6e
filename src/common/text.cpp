/*
 * Implements the shared text encodings as free functions over string_view, each returning a new
 * string or appending to one. Both percent-decoders run through one private loop that differs only
 * in what it does at a malformed escape. Base64 decoding runs only in DecodeBase64To, and
 * DecodeBase64 collects its pieces into one string. HexDigitValue and Base64StdDigit are the digit
 * lookups the decoders, and the uuid checks, rely on. No function keeps state between calls.
 */
#include "common/text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace vyr {

namespace {

// The digit for value v is the character at index v; the two alphabets differ only in their last
// two digits, and only the standard one is accepted by the decoder here.
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// The index of c in kStandard, so 'A' gives 0 and '/' gives 63; the URL-safe '-' and '_' give -1,
// which the decoder reports as a wrong byte.
int Base64StdDigit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

namespace {

// Maps each byte of a copy, so the length never changes; multi-byte UTF-8 passes through because
// both case maps leave bytes outside the ASCII letters alone.
std::string mapBytes(std::string_view text, char (*map)(char)) {
  std::string out(text);
  for (char& c : out) c = map(c);
  return out;
}

// Decodes `text` into `out`. A malformed escape is kept as written when `lenient`; else the
// decoding stops there and its offset is returned.
std::optional<std::size_t> decodePercent(std::string_view text, PlusSign plus, bool lenient, std::string& out) {
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // The bounds check before hi also keeps text[i + 2] in range, and lo is read only once hi is
      // valid; with fewer than two bytes left the escape counts as malformed, so a trailing "%4"
      // fails.
      const int hi = i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
      const int lo = hi >= 0 ? HexDigitValue(text[i + 2]) : -1;
      if (lo >= 0) {
        // Example: "%2B" gives hi 2, lo 11 and the byte 2 * 16 + 11 = 43, a '+'; a '+' decoded
        // here never becomes a blank.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
      // In lenient mode the '%' falls through and is copied as it is; the two bytes after it are
      // then read again as ordinary text.
      if (!lenient) return i;
    }
    out += plus == PlusSign::Blank && c == '+' ? ' ' : c;
  }
  return std::nullopt;
}

}  // namespace

std::string LowerAscii(std::string_view text) {
  return mapBytes(text, [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

std::string UpperAscii(std::string_view text) {
  return mapBytes(text, [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A rejected byte costs three characters, so the reserve is only a lower bound; a blank (0x20)
// becomes "%20" from its high and low halves.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view text, PlusSign plus, std::size_t* badAt) {
  std::string out;
  // Decoding stops at the first malformed escape; the partial output is dropped and only the
  // offset is reported.
  if (auto bad = decodePercent(text, plus, false, out)) {
    if (badAt) *badAt = *bad;
    return std::nullopt;
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view text, PlusSign plus) {
  std::string out;
  decodePercent(text, plus, true, out);
  return out;
}

// Rethrows the exception being handled to classify it; outside a catch block the bare throw has
// nothing to rethrow and std::terminate is called.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet) {
  const char* digits = alphabet == Base64Alphabet::UrlSafe ? kUrlSafe : kStandard;
  std::string out;
  // Every started group of three bytes yields four characters, padding included: 4 bytes give (4 +
  // 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  auto u = [&](std::size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form a 24-bit value, cut into four 6-bit digit indexes from the top bits down.
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += digits[(v >> 6) & 63];
    out += digits[v & 63];
  }
  // The missing bytes of the last group count as zero: "Ma" becomes "TWE=" and a lone "M" becomes
  // "TQ==".
  std::size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = u(i) << 16;
    if (rest == 2) v |= u(i + 1) << 8;
    out += digits[v >> 18];
    out += digits[(v >> 12) & 63];
    out += rest == 2 ? digits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool DecodeBase64To(std::string_view text, bool pieces, const std::function<bool(std::string_view)>& sink,
                    std::size_t* badAt) {
  auto bad = [badAt](std::size_t at) {
    if (badAt) *badAt = at;
    return false;
  };
  // Bytes reach the sink once the buffer holds 64 KiB; the extra 3 in the reserve leaves room for
  // the group that crosses that size.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string out;
  if (sink) out.reserve(std::min(kPiece + 3, text.size() / 4 * 3));
  for (std::size_t i = 0; i < text.size(); i += 4) {
    if (text.size() - i < 4) return bad(i);  // an incomplete group
    int v[4];
    int pad = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding in the first two places would leave less than one byte, so it fails at once.
        if (k < 2) return bad(i + k);
        ++pad;
        v[k] = 0;
        continue;
      }
      // A digit after a '=' in the same group fails too: "ab=c" is rejected at the 'c'.
      if (pad > 0 || (v[k] = Base64StdDigit(c)) < 0) return bad(i + k);
    }
    // Without pieces a padded group must be the last; the offset reported is the start of the
    // group after it.
    if (pad > 0 && !pieces && i + 4 != text.size()) return bad(i + 4);
    if (!sink) continue;
    // Padding counts as zero digits; one '=' drops the third byte of the group, two drop the last
    // two.
    uint32_t w = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(w >> 16);
    if (pad < 2) out += static_cast<char>((w >> 8) & 255);
    if (pad < 1) out += static_cast<char>(w & 255);
    if (out.size() >= kPiece) {
      if (!sink(out)) return false;
      out.clear();
    }
  }
  // The remainder under 64 KiB goes out last; an empty text gives true without calling the sink.
  return out.empty() || sink(out);
}

std::optional<std::string> DecodeBase64(std::string_view text, bool pieces, std::size_t* badAt) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  auto append = [&out](std::string_view piece) {
    out += piece;
    return true;
  };
  if (!DecodeBase64To(text, pieces, append, badAt)) return std::nullopt;
  return out;
}

void AppendQuoted(std::string& out, std::string_view text, QuoteStyle style) {
  const bool json = style == QuoteStyle::Json;
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (json && (c < 0x20 || c == '<' || c == '>' || c == '&')) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII (an upload's base64) eight bytes at a time.
    uint64_t word;
    // The mask keeps the top bit of each of the eight bytes, so zero means all eight are ASCII;
    // memcpy reads the word without an alignment requirement.
    if (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ull) == 0)) {
      p += 8;
      continue;
    }
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The length of the sequence and the range its second byte must lie in (RFC 3629).
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf;
    // 0x80-0xC1 and 0xF5-0xFF are never lead bytes: stray continuation bytes, two-byte overlongs
    // and values past the range all reach the final else.
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) lo = 0xa0;  // overlong
      if (c == 0xed) hi = 0x9f;  // surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) lo = 0x90;  // overlong
      if (c == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return false;
    }
    // The length check keeps every read inside the text; only the second byte gets the tighter
    // range, so E0 80 80, an overlong form, fails since 0x80 is below 0xA0.
    if (static_cast<size_t>(end - p) < n || p[1] < lo || p[1] > hi) return false;
    for (size_t k = 2; k < n; ++k) {
      if ((p[k] & 0xc0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

}  // namespace vyr
