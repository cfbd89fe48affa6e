// The gRPC wire pieces: frames, grpc-timeout, message escaping, gzip, base64, trailer frame.
#include <gtest/gtest.h>
#include <zlib.h>

#include "net/cors.h"
#include "net/grpc_frame.h"

namespace vyr::net {
namespace {

using namespace std::chrono;

// The 16 + MAX_WBITS window setting asks zlib for a gzip wrapper rather than a raw zlib stream.
// The output buffer is sized from deflateBound plus slack so that one Z_FINISH call compresses
// everything, and total_out trims the unused tail.
std::string gzipOf(const std::string& data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(NetFrame, FrameLayoutIsFlagsThenBigEndianLength) {
  // A frame is a one-byte flag, a four-byte big-endian length and the data, so "abc" becomes 5
  // header bytes plus 3 data bytes, 8 in all. A length of 0x010203 appears as 00 01 02 03 after
  // flag 1.
  EXPECT_EQ(grpcFrame("abc"), std::string("\x00\x00\x00\x00\x03" "abc", 8));
  EXPECT_EQ(grpcFrame(std::string(0x010203, 'x'), 1).substr(0, 5), std::string("\x01\x00\x01\x02\x03", 5));
  EXPECT_EQ(grpcFrame(""), std::string(5, '\0'));
}

TEST(NetFrame, ParseSplitsMessagesAndChecksLimits) {
  std::vector<GrpcMessage> out;
  std::string body = grpcFrame("one") + grpcFrame("", 1) + grpcFrame("three");
  ASSERT_EQ(parseGrpcMessages(body, 100, out), FrameError::None);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].data, "one");
  EXPECT_FALSE(out[0].compressed);
  EXPECT_TRUE(out[1].compressed);
  EXPECT_EQ(out[2].data, "three");

  struct Case {
    std::string body;
    FrameError want;
  };
  // The cases are: three bytes, too short for a header; a header announcing 5 bytes with only 2
  // following; a 101-byte message against the 100-byte limit; and a header whose length field far
  // exceeds the limit. A message of exactly 100 bytes is accepted.
  for (const Case& c : {Case{std::string("\x00\x00\x00", 3), FrameError::Truncated},
                        Case{std::string("\x00\x00\x00\x00\x05" "ab", 7), FrameError::Truncated},
                        Case{grpcFrame(std::string(101, 'x')), FrameError::TooLarge},
                        Case{std::string("\x00\xff\xff\xff\xff", 5), FrameError::TooLarge},
                        Case{grpcFrame(std::string(100, 'x')), FrameError::None}}) {
    out.clear();
    EXPECT_EQ(parseGrpcMessages(c.body, 100, out), c.want);
  }
}

TEST(NetFrame, GrpcTimeoutUnits) {
  struct Case {
    const char* text;
    std::optional<nanoseconds> want;
  };
  // A timeout is digits followed by one unit letter. "123456789S" is rejected for having nine
  // digits, and signs, decimals and unknown units are rejected as well. 2562047 hours is about
  // 9.2233e18 ns and fits in nanoseconds, while 2562048 hours does not and saturates to the
  // maximum.
  for (const Case& c : {Case{"1H", hours(1)}, Case{"2M", minutes(2)}, Case{"3S", seconds(3)},
                        Case{"250m", milliseconds(250)}, Case{"7u", microseconds(7)}, Case{"99999999n", nanoseconds(99999999)},
                        Case{"", std::nullopt}, Case{"S", std::nullopt}, Case{"10", std::nullopt},
                        Case{"123456789S", std::nullopt}, Case{"-1S", std::nullopt}, Case{"1x", std::nullopt},
                        Case{"1.5S", std::nullopt},
                        // Legal texts past what nanoseconds hold saturate instead of wrapping.
                        Case{"2562047H", hours(2562047)}, Case{"2562048H", nanoseconds::max()},
                        Case{"99999999H", nanoseconds::max()}, Case{"99999999M", minutes(99999999)},
                        Case{"99999999S", seconds(99999999)}}) {
    EXPECT_EQ(parseGrpcTimeout(c.text), c.want) << c.text;
  }
}

TEST(NetFrame, DeadlineArithmeticSaturates) {
  using Clock = std::chrono::steady_clock;
  auto now = Clock::now();
  // When now plus the timeout fits, the exact sum is returned. Otherwise the deadline clamps to
  // the clock's largest time point.
  EXPECT_EQ(grpcDeadline(now, seconds(5)), now + seconds(5));
  EXPECT_EQ(grpcDeadline(now, nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(grpcDeadline(now, *parseGrpcTimeout("99999999H")), Clock::time_point::max());
  EXPECT_EQ(grpcDeadline(now, *parseGrpcTimeout("99999999M")), now + minutes(99999999));
}

TEST(NetFrame, StatusMessageEscaping) {
  // Spaces stay as they are. '%' becomes %25, each UTF-8 byte of ü is escaped as %C3%BC, and a
  // newline becomes %0A. Malformed escapes are left as literal text when decoding.
  EXPECT_EQ(percentEncode("plain text"), "plain text");
  EXPECT_EQ(percentEncode("50% über\n"), "50%25 %C3%BCber%0A");
  EXPECT_EQ(percentDecode("50%25 %C3%BCber%0A"), "50% über\n");
  EXPECT_EQ(percentDecode("bad %zz and %4"), "bad %zz and %4");
}

TEST(NetFrame, GunzipLimitsAndCorruption) {
  std::string text(100000, 'q');
  bool tooLarge = false;
  // The output limit applies to the decompressed size: 100000 bytes pass a 1 MiB limit but fail
  // 99999 and set tooLarge. A truncated stream fails with tooLarge false.
  auto plain = gunzip(gzipOf(text), 1 << 20, &tooLarge);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, text);
  EXPECT_FALSE(gunzip(gzipOf(text), 99999, &tooLarge));
  EXPECT_TRUE(tooLarge);
  std::string broken = gzipOf(text);
  broken.resize(broken.size() / 2);
  EXPECT_FALSE(gunzip(broken, 1 << 20, &tooLarge));
  EXPECT_FALSE(tooLarge);
  EXPECT_FALSE(gunzip("not gzip at all", 1 << 20, &tooLarge));
}

TEST(NetFrame, Base64BothWaysAndConcatenatedPieces) {
  EXPECT_EQ(base64Encode(""), "");
  EXPECT_EQ(base64Encode("f"), "Zg==");
  EXPECT_EQ(base64Encode("fo"), "Zm8=");
  EXPECT_EQ(base64Encode("foo"), "Zm9v");
  // Decoding accepts several padded pieces joined end to end. It rejects inputs whose length is
  // not a multiple of four, misplaced or excess padding, characters outside the alphabet, and a
  // leading '='.
  EXPECT_EQ(base64Decode("Zg==Zm8=Zm9v"), std::optional<std::string>("ffofoo"));
  for (const char* bad : {"Zg=", "Z===", "Zg=a", "Zm9*", "=Zm9"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(NetFrame, WebTrailerFrameBytes) {
  // A trailer frame has flag 0x80 and carries "name:value\r\n" lines. "grpc-status:0\r\n" is 15
  // bytes (0x0f), so the frame is 20 bytes long. In the second case 15 + 17 = 32 (0x20) data bytes
  // make 37.
  EXPECT_EQ(grpcWebTrailerFrame({{"grpc-status", "0"}}), std::string("\x80\x00\x00\x00\x0f" "grpc-status:0\r\n", 20));
  EXPECT_EQ(grpcWebTrailerFrame({{"grpc-status", "2"}, {"grpc-message", "no"}}),
            std::string("\x80\x00\x00\x00\x20" "grpc-status:2\r\ngrpc-message:no\r\n", 37));
}

TEST(NetCors, OriginsCompareIgnoringCase) {
  std::vector<std::string> list{"https://Viewer.example", "http://localhost:3000"};
  // Origins are compared whole and without regard to case. An explicit default port or a shorter
  // host does not match, and an empty allow list admits any origin.
  EXPECT_TRUE(isCorsOriginAllowed(list, "https://viewer.EXAMPLE"));
  EXPECT_TRUE(isCorsOriginAllowed(list, "http://localhost:3000"));
  EXPECT_FALSE(isCorsOriginAllowed(list, "https://viewer.example:443"));
  EXPECT_FALSE(isCorsOriginAllowed(list, "https://viewer.exampl"));
  EXPECT_FALSE(isCorsOriginAllowed(list, ""));
  EXPECT_TRUE(isCorsOriginAllowed({}, "https://anything"));
}

}  // namespace
}  // namespace vyr::net
