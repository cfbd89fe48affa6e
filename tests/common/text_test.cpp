#include <gtest/gtest.h>

#include <random>

#include "common/text.h"

namespace vyr {
namespace {

TEST(Base64, EncodesBothAlphabetsWithPadding) {
  struct Case {
    std::string data, standard, urlSafe;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"f", "Zg==", "Zg=="}, Case{"fo", "Zm8=", "Zm8="},
                        Case{"foo", "Zm9v", "Zm9v"}, Case{"\xfb\xff\xbf", "+/+/", "-_-_"},
                        Case{std::string("\0\x01", 2), "AAE=", "AAE="}}) {
    EXPECT_EQ(EncodeBase64(c.data), c.standard);
    EXPECT_EQ(EncodeBase64(c.data, Base64Alphabet::UrlSafe), c.urlSafe);
  }
}

// A bad text names the offset of its first wrong byte (the service puts it in its error).
TEST(Base64, DecodingNamesTheFirstWrongByte) {
  struct Case {
    const char* text;
    bool pieces;
    std::optional<std::string> want;
    std::size_t badAt;
  };
  for (const Case& c : {Case{"Zm9v", false, "foo", 0}, Case{"Zg==", false, "f", 0}, Case{"", false, "", 0},
                        Case{"Zg==Zm8=", true, "ffo", 0}, Case{"Zg==Zm8=", false, std::nullopt, 4},
                        Case{"Zm9", false, std::nullopt, 0}, Case{"Zm9vY", false, std::nullopt, 4},
                        Case{"Zm*v", false, std::nullopt, 2}, Case{"=Zm9", false, std::nullopt, 0},
                        Case{"Zg=a", true, std::nullopt, 3}, Case{"Z===", true, std::nullopt, 1},
                        Case{"-_-_", false, std::nullopt, 0}}) {
    std::size_t at = 99;
    auto got = DecodeBase64(c.text, c.pieces, &at);
    EXPECT_EQ(got, c.want) << c.text;
    if (!c.want) EXPECT_EQ(at, c.badAt) << c.text;
  }
}

TEST(Base64, RoundTripsAnyBytes) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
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
    AppendQuoted(log, c.text, QuoteStyle::Log);
    AppendQuoted(json, c.text, QuoteStyle::Json);
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(json, c.json);
  }
}

}  // namespace
}  // namespace vyr
