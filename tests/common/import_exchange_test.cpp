/*
 * Checks the exchange format used with an import process. Requests and responses encode to one
 * JSON line, and decoding is lenient about key case and extra keys but strict about types. The
 * float writer produces short texts. A line reader steps over a line longer than its limit, and a
 * splitter cuts a stream of JSON values that have no separators between them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/import_exchange.h"

namespace vyr {
namespace {

TEST(ImportExchange, EncodesKeysInOrderWithEscapes) {
  ImportRequest req{"/m/a<b>&c.step", {"u-1", 1}, false};
  EXPECT_EQ(EncodeRequest(req),
            "{\"SourceFile\":\"/m/a\\u003cb\\u003e\\u0026c.step\",\"ObjectStoreUuid\":{\"Uuid\":\"u-1\","
            "\"ObjectType\":1},\"Cancel\":false}\n");
  ImportResponse resp{true, "bad \"x\"", 0.5f, 1234, ""};
  EXPECT_EQ(EncodeResponse(resp),
            "{\"Completed\":true,\"Error\":\"bad \\\"x\\\"\",\"Progress\":0.5,\"Duration\":1234,\"Message\":\"\"}\n");
}

TEST(ImportExchange, RoundTripAndCaseInsensitiveDecode) {
  ImportRequest req{"/m/part.step", {"abc", 0}, false};
  auto back = DecodeRequest(EncodeRequest(req));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->SourceFile, req.SourceFile);
  EXPECT_EQ(back->ObjectStoreUuid, req.ObjectStoreUuid);

  // Keys match whatever their case, the unknown "extra" array is skipped, and the absent Message
  // key leaves the field empty.
  auto r = DecodeResponse(R"({"completed":true,"ERROR":"e","progress":0.25,"duration":7,"extra":[1,2]})");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Completed);
  EXPECT_EQ(r->Error, "e");
  EXPECT_FLOAT_EQ(r->Progress, 0.25f);
  EXPECT_EQ(r->Duration, 7);
  EXPECT_EQ(r->Message, "");

  // An empty object is not an error; every field keeps its default.
  auto empty = DecodeResponse("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Completed);
}

TEST(ImportExchange, BadLinesAreErrors) {
  // Each line fails for its own reason: not JSON, empty, an array instead of an object, a string
  // for a bool, a fraction for the integer Duration, and an unclosed object.
  for (const char* bad : {"plain text from a library", "", "[1,2]", "{\"Completed\":\"yes\"}",
                          "{\"Duration\":1.5}", "{\"Completed\":true"}) {
    EXPECT_FALSE(DecodeResponse(bad).ok()) << bad;
  }
  // A negative ObjectType makes the whole request fail to decode.
  EXPECT_FALSE(DecodeRequest(R"({"ObjectStoreUuid":{"ObjectType":-1}})").ok());
}

TEST(ImportExchange, Float32Texts) {
  struct Case {
    float v;
    const char* text;
  } cases[] = {{0, "0"}, {1, "1"}, {0.5f, "0.5"}, {0.3333333f, "0.3333333"}, {0.99999f, "0.99999"},
               {1e-7f, "1e-7"}, {0.1f, "0.1"}};
  // The texts are short float32 forms: 0.1f gives "0.1" rather than the digits of its double
  // widening, and 1e-7f gives an exponent with no padding.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat32(c.v), c.text);
}

TEST(LineReader, SkipsOversizedLineAndKeepsReading) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string big(200000, 'x');
  std::thread writer([&] {
    std::string data = "first\n" + big + "\nsecond\nlast-without-newline";
    // Writing from another thread lets the 200000-byte line pass through the pipe while the reader
    // drains it; closing the write end gives the reader end of file.
    for (size_t off = 0; off < data.size();) off += ::write(fds[1], data.data() + off, data.size() - off);
    ::close(fds[1]);
  });
  // 65536 is the line limit, which the 200000-byte line exceeds.
  LineReader reader(fds[0], 65536);
  std::string line;
  bool tooLong = false;
  ASSERT_TRUE(reader.next(line, tooLong));
  EXPECT_EQ(line, "first");
  ASSERT_TRUE(reader.next(line, tooLong));
  // An oversized line comes back as a result with tooLong set, not as a failure, and the next call
  // continues after it.
  EXPECT_TRUE(tooLong);
  ASSERT_TRUE(reader.next(line, tooLong));
  EXPECT_FALSE(tooLong);
  EXPECT_EQ(line, "second");
  ASSERT_TRUE(reader.next(line, tooLong));
  // Text after the last line feed is still returned as a final line.
  EXPECT_EQ(line, "last-without-newline");
  EXPECT_FALSE(reader.next(line, tooLong));
  writer.join();
  ::close(fds[0]);
}

TEST(JsonValueSplitter, BackToBackAndPartialValues) {
  JsonValueSplitter s;
  // The first value has "}{" inside a string, so the splitter must track quotes. The trailing {"d"
  // stays pending.
  s.feed(R"({"a":"}{"}{"b":[1,{"c":2}]}  {"d")");
  std::string v;
  ASSERT_TRUE(s.next(v));
  EXPECT_EQ(v, R"({"a":"}{"})");
  ASSERT_TRUE(s.next(v));
  EXPECT_EQ(v, R"({"b":[1,{"c":2}]})");
  EXPECT_FALSE(s.next(v));
  EXPECT_TRUE(s.hasPartial());
  // The completion holds an escaped quote followed by }, which must not end the string; the
  // trailing line feed counts as space between values.
  s.feed(":\"\\\"}\"}\n");
  ASSERT_TRUE(s.next(v));
  EXPECT_EQ(v, "{\"d\":\"\\\"}\"}");
  EXPECT_FALSE(s.hasPartial());
}

}  // namespace
}  // namespace vyr
