/*
 * Checks the text helpers against fixed tables and seeded random inputs: Base64 in two alphabets,
 * log and JSON quoting, UTF-8 validation, ASCII case folding, hex digit values, and percent
 * encoding with strict and lenient decoding. Each table test runs every row through the function
 * and streams the input into the failure message, so a failure names its row. Decoders that can
 * refuse report the offset of the first wrong byte through an out-parameter. The tests set that
 * parameter to 99 first, so a decoder that refuses without writing an offset fails the check.
 */
#include <gtest/gtest.h>

#include <random>

#include <nlohmann/json.hpp>

#include "common/text.h"

namespace vyr {
namespace {

TEST(Base64, EncodesBothAlphabetsWithPadding) {
  struct Case {
    std::string data, standard, urlSafe;
  };
  // Only the three-byte row gives different output in the two alphabets. The last row is built
  // with an explicit length so that its leading zero byte is kept.
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg=="}, Case{"fo", "Zm8=", "Zm8="},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff\xbf", "+/+/", "-_-_"},
                        Case{std::string("\0\x01", 2), "AAE=", "AAE="}}) {
    // The one-argument call must match the standard column, so the standard alphabet is the
    // default.
    EXPECT_EQ(EncodeBase64(c.data), c.standard);
    EXPECT_EQ(EncodeBase64(c.data, Base64Alphabet::UrlSafe), c.urlSafe);
  }
}

// A bad text names the offset of its first wrong byte (the service puts it in its error).
TEST(Base64, DecodingNamesTheFirstWrongByte) {
  struct Case {
    const char* text;
    // Whether a text made of several padded groups is accepted: "Zg==Zm8=" decodes to "ffo" with
    // this set and is refused at offset 4 without it.
    bool pieces;
    std::optional<std::string> want;
    std::size_t badAt;
  };
  // Offsets traced: "Zm9" is refused at 0 because its length is not a multiple of four; "Zm9vY" at
  // 4, where the incomplete last group starts; "Zm*v" at 2, the asterisk; "Zg=a" at 3, a data byte
  // after padding. The URL-safe "-_-_" is refused at 0, so decoding uses only the standard
  // alphabet.
  for (const Case& c : {Case{"Zm9v", false, "foo", 0}, Case{"Zg==", false, "f", 0}, Case{"", false, "", 0},
                        Case{"Zg==Zm8=", true, "ffo", 0}, Case{"Zg==Zm8=", false, std::nullopt, 4},
                        Case{"Zm9", false, std::nullopt, 0}, Case{"Zm9vY", false, std::nullopt, 4},
                        Case{"Zm*v", false, std::nullopt, 2}, Case{"=Zm9", false, std::nullopt, 0},
                        Case{"Zg=a", true, std::nullopt, 3}, Case{"Z===", true, std::nullopt, 1},
                        Case{"-_-_", false, std::nullopt, 0}}) {
    std::size_t at = 99;
    auto got = DecodeBase64(c.text, c.pieces, &at);
    EXPECT_EQ(got, c.want) << c.text;
    // The offset is checked only for refused texts; for accepted ones its value is not specified.
    if (!c.want) EXPECT_EQ(at, c.badAt) << c.text;
  }
}

TEST(Base64, RoundTripsAnyBytes) {
  // The fixed seed makes every run draw the same inputs.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    // Lengths run from 0 to 63, which covers every remainder modulo three and so every padding
    // case; the bytes are random, zero and high values included.
    std::string data(rng() % 64, '\0');
    for (auto& b : data) b = static_cast<char>(rng());
    EXPECT_EQ(DecodeBase64(EncodeBase64(data)), data);
  }
}

TEST(Quoting, LogAndJsonStyles) {
  struct Case {
    std::string text, log, json;
  };
  for (const Case& c : {Case{"plain", "\"plain\"", "\"plain\""},
                        Case{"a\"b\\c", "\"a\\\"b\\\\c\"", "\"a\\\"b\\\\c\""},
                        Case{"l1\nl2\r\t", "\"l1\\nl2\\r\\t\"", "\"l1\\nl2\\r\\t\""},
                        Case{"<a&b>", "\"<a&b>\"", "\"\\u003ca\\u0026b\\u003e\""},
                        Case{std::string("\x01\x1f", 2), "\"\x01\x1f\"", "\"\\u0001\\u001f\""},
                        Case{"caf\xc3\xa9", "\"caf\xc3\xa9\"", "\"caf\xc3\xa9\""}}) {
    std::string log, json;
    // AppendQuoted appends to its target, which is empty here, so the result is the quoted text
    // alone.
    AppendQuoted(log, c.text, QuoteStyle::Log);
    AppendQuoted(json, c.text, QuoteStyle::Json);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(json, c.json);
  }
}

TEST(Utf8, WellFormedOnly) {
  for (const char* good : {"", "plain", "caf\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                           "\xed\x9f\xbf", "\xef\xbf\xbf"}) {
    EXPECT_TRUE(IsValidUtf8(good)) << good;
  }
  // An embedded zero byte is valid; the text is built with an explicit length because a plain char
  // pointer would end at the zero.
  EXPECT_TRUE(IsValidUtf8(std::string("a\0b", 3)));
  struct Bad {
    const char* text;
    const char* why;
  } bad[] = {
      {"\xff", "never in UTF-8"},         {"a\x80" "z", "a stray continuation"},
      {"\xc3", "cut short"},              {"\xe0\x80", "cut short"},
      {"\xc0\xae", "overlong '.'"},      {"\xc1\xbf", "overlong"},
      {"\xe0\x80\xaf", "overlong '/'"}, {"\xf0\x80\x80\xaf", "overlong"},
      {"\xed\xa0\x80", "a surrogate"},  {"\xf4\x90\x80\x80", "above U+10FFFF"},
      {"\xf5\x80\x80\x80", "above U+10FFFF"}, {"\xc3\x28", "no continuation"},
      {"\xe2\x82\x28", "no continuation"},     {"\xf0\x9f\x98", "cut short"},
  };
  for (const Bad& b : bad) EXPECT_FALSE(IsValidUtf8(b.text)) << b.why;
}

// The same verdict as an independent decoder (the JSON library's strict dump) on random texts
// biased towards the bytes that matter.
TEST(Utf8, AgreesWithTheJsonLibrary) {
  std::mt19937_64 rng(24);
  // The pool is biased towards bytes at the edges of the lead and continuation ranges, where a
  // validator is most likely to go wrong.
  const unsigned char pool[] = {'a', 0x00, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf,
                                0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 20000; ++i) {
    // Lengths 0 to 5 are enough to form and cut short every sequence length.
    std::string text(rng() % 6, '\0');
    for (char& c : text) c = static_cast<char>(pool[rng() % sizeof pool]);
    bool library = true;
    // With its default strict handler, the library's dump throws type_error on invalid UTF-8; that
    // exception is taken as the independent "invalid" verdict.
    try {
      (void)nlohmann::json(text).dump();
    } catch (const nlohmann::json::type_error&) {
      library = false;
    }
    // The failure message uses the replacing error handler with ASCII escaping, so an invalid text
    // can be printed without throwing again.
    ASSERT_EQ(IsValidUtf8(text), library) << nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  }
}

TEST(AsciiCase, OnlyAsciiLettersChange) {
  struct Case {
    std::string text, lower, upper;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"MiXeD-Case_09", "mixed-case_09", "MIXED-CASE_09"},
                        Case{"@[`{", "@[`{", "@[`{"},  // the neighbours of A-Z and a-z
                        Case{"\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4", "\xc3\x84\xc3\xa4"},  // UTF-8 stays
                        Case{std::string("A\0b", 3), std::string("a\0b", 3), std::string("A\0B", 3)}}) {
    EXPECT_EQ(LowerAscii(c.text), c.lower) << c.text;
    EXPECT_EQ(UpperAscii(c.text), c.upper) << c.text;
  }
}

TEST(Hex, DigitValues) {
  const std::string digits = "0123456789abcdef", upper = "ABCDEF";
  // Lower-case digits map to 0 through 15 by position, and upper-case A-F to 10 through 15.
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(HexDigitValue(digits[i]), int(i)) << digits[i];
  for (size_t i = 0; i < upper.size(); ++i) EXPECT_EQ(HexDigitValue(upper[i]), int(i) + 10) << upper[i];
  // The neighbours of the digit and letter ranges, a zero byte and a high byte all give -1.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff', '-', 'x'}) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

TEST(Percent, EncodesWhatIsNotKeptInUpperCaseHex) {
  // The predicate names the bytes that are kept. Here only 'a'-'z' are kept, so upper-case 'Z' and
  // '%' itself are escaped too.
  auto letters = [](unsigned char c) { return c >= 'a' && c <= 'z'; };
  EXPECT_EQ(PercentEncode("", letters), "");
  EXPECT_EQ(PercentEncode("abc", letters), "abc");
  // Each escaped byte becomes '%' plus two upper-case hex digits: zero gives %00, newline %0A, '%'
  // gives %25, and 0xAB gives %AB.
  EXPECT_EQ(PercentEncode(std::string("a\0\n%\xab\xffZ", 7), letters), "a%00%0A%25%AB%FF%5A");
  EXPECT_EQ(PercentEncode("a b", [](unsigned char) { return false; }), "%61%20%62");
}

TEST(Percent, StrictAndLenientDecoding) {
  struct Case {
    std::string text;
    PlusSign plus;
    std::optional<std::string> strict;  // nothing: refused
    std::size_t badAt;                  // where, when refused
    std::string lenient;
  };
  // Literal keeps a raw '+', and Blank turns it into a space; an escaped %2B decodes to '+' under
  // either mode.
  const auto L = PlusSign::Literal, B = PlusSign::Blank;
  const std::string nul("a\0b", 3);
  // Strict decoding refuses at the '%' that starts a bad or cut-short escape. Lenient decoding
  // copies that '%' through and goes on. In "%%41", the first '%' is followed by "%4", which is
  // not hex, so it is copied, and then %41 decodes to "A". In "a+%+1" under Blank, the pluses
  // still become blanks around the bad escape.
  for (const Case& c : {
           Case{"", L, "", 0, ""},
           Case{"plain", L, "plain", 0, "plain"},
           Case{"a%20b%2Fc", L, "a b/c", 0, "a b/c"},
           Case{"%c3%A9%C3%a9", L, "\xc3\xa9\xc3\xa9", 0, "\xc3\xa9\xc3\xa9"},  // either case
           Case{"a%00b", L, nul, 0, nul},
           Case{"a+b%2B", L, "a+b+", 0, "a+b+"},
           Case{"a+b%2B", B, "a b+", 0, "a b+"},
           Case{"%41", L, "A", 0, "A"},                   // an escape that ends the text
           Case{"ab%", L, std::nullopt, 2, "ab%"},        // truncated
           Case{"ab%4", L, std::nullopt, 2, "ab%4"},      // truncated
           Case{"%zz%41", L, std::nullopt, 0, "%zzA"},    // not hexadecimal
           Case{"%4g", L, std::nullopt, 0, "%4g"},
           Case{"a+%+1", B, std::nullopt, 2, "a % 1"},
           Case{"%%41", L, std::nullopt, 0, "%A"},
       }) {
    std::size_t at = 99;
    EXPECT_EQ(PercentDecode(c.text, c.plus, &at), c.strict) << c.text;
    if (!c.strict) EXPECT_EQ(at, c.badAt) << c.text;
    EXPECT_EQ(PercentDecodeLenient(c.text, c.plus), c.lenient) << c.text;
  }
}

TEST(Percent, EscapesRoundTripEveryByte) {
  std::string all;
  // The text holds every byte value once, in order.
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string escaped = PercentEncode(all, [](unsigned char) { return false; });
  ASSERT_EQ(escaped.size(), 3u * 256);
  // No raw '+' is left after escaping, so both plus modes give back the original bytes. Lowering
  // the escaped text shows that lower-case hex digits are accepted.
  EXPECT_EQ(PercentDecode(escaped, PlusSign::Blank), all);
  EXPECT_EQ(PercentDecode(LowerAscii(escaped), PlusSign::Literal), all);
}

}  // namespace
}  // namespace vyr
