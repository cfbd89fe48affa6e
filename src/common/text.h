// Text encodings every subsystem shares: padded base64 in the standard and URL-safe alphabets,
// double-quoted strings with backslash escapes (log values, JSON strings), the UTF-8 check,
// ASCII letter case, hexadecimal digits and percent-escapes. Pure functions, thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

enum class Base64Alphabet { Standard, UrlSafe };

// Padded base64.
std::string EncodeBase64(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Decodes padded standard base64. With `pieces`, padding may close any group of four, so
// several encoded pieces may stand in a row (gRPC-web text bodies); without, padding ends the
// text. On failure: nothing, and *badAt (when given) is the offset of the first wrong byte.
std::optional<std::string> DecodeBase64(std::string_view text, bool pieces = false, std::size_t* badAt = nullptr);

// The decoder under DecodeBase64, for texts too large to hold decoded: hands the bytes to `sink`
// in order, in pieces of at most 64 KiB (an empty sink only checks the text). False at the first
// wrong byte (*badAt as above) or as soon as the sink returns false.
bool DecodeBase64To(std::string_view text, bool pieces, const std::function<bool(std::string_view)>& sink,
                    std::size_t* badAt = nullptr);

enum class QuoteStyle {
  Log,   // ", \, newline, carriage return and tab escaped; every other byte as it is
  Json,  // as Log, plus other control characters as \u00XX and <, >, & as \u003c, \u003e, \u0026
};

// Appends `text` in double quotes, escaped in the given style.
void AppendQuoted(std::string& out, std::string_view text, QuoteStyle style);

// Well-formed UTF-8: no stray or missing continuation bytes, no overlong forms, no surrogates,
// nothing above U+10FFFF. What a JSON text may hold; NUL counts as a character.
bool IsValidUtf8(std::string_view text);

// The value of one standard base64 digit, or -1.
int Base64StdDigit(char c);

// The text with A-Z (LowerAscii) or a-z (UpperAscii) changed; every other byte, UTF-8
// sequences included, stays as it is. No locale is consulted.
std::string LowerAscii(std::string_view text);
std::string UpperAscii(std::string_view text);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1.
int HexDigitValue(char c);

// Percent-encoding: every byte for which `keep` is false becomes "%" and two upper-case
// hexadecimal digits; the others stay as they are.
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));

// What a "+" stands for in a percent-encoded text: itself (paths, headers) or a blank (query
// strings and form bodies).
enum class PlusSign { Literal, Blank };

// Percent-decoding: "%XY" (hexadecimal digits in either case) becomes the byte XY, "%00" a NUL.
// Strict: nothing for a text with a malformed escape (a "%" not followed by two hexadecimal
// digits, a truncated one at the end included); *badAt (when given) is the offset of its "%".
std::optional<std::string> PercentDecode(std::string_view text, PlusSign plus, std::size_t* badAt = nullptr);
// The same, lenient: a malformed escape stays as it is written.
std::string PercentDecodeLenient(std::string_view text, PlusSign plus);

// Inside a catch block: what the exception in flight says ("unknown exception" when it is none
// of std::exception's).
std::string CurrentExceptionText();

}  // namespace vyr
