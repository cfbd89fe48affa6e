// Test helper: standard base64 with padding, written independently of the service's decoder.
#pragma once

#include <cstdint>
#include <string>

namespace vyr::testing_util {

// Encodes bytes as standard padded base64 by packing each group of up to three bytes into a 24-bit
// value and emitting four 6-bit alphabet indexes, with absent bytes read as zero and their
// characters replaced by '='. For example, the single byte "M" gives "TQ==".
inline std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t bits = uint32_t(uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) bits |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) bits |= uint8_t(bytes[i + 2]);
    text += kAlphabet[bits >> 18];
    text += kAlphabet[(bits >> 12) & 63];
    text += i + 1 < bytes.size() ? kAlphabet[(bits >> 6) & 63] : '=';
    text += i + 2 < bytes.size() ? kAlphabet[bits & 63] : '=';
  }
  return text;
}

}  // namespace vyr::testing_util
