// gRPC wire pieces as pure functions over bytes: the 5-byte message frame, grpc-timeout,
// status message escaping, gzip'd messages and the gRPC-web trailer frame and base64 text form.
// Every parser here takes untrusted input.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "net/http.h"

namespace vyr::net {

// gRPC's default limit for messages a server receives.
constexpr std::size_t kGrpcMaxReceiveBytes = 4 << 20;

struct GrpcMessage {
  bool compressed = false;
  std::string data;
};

enum class FrameError { None, Truncated, TooLarge };

// Splits a request body into messages; a message longer than `maxMessage` is TooLarge,
// a body that ends inside a frame is Truncated.
FrameError parseGrpcMessages(std::string_view body, std::size_t maxMessage,
                             std::vector<GrpcMessage>& out);

// One frame: flags byte, 4-byte big-endian length, the bytes.
std::string grpcFrame(std::string_view message, uint8_t flags = 0);
// Writes the 5 bytes of a frame header for a message of `length` bytes at `at`.
void putGrpcFrameHeader(char* at, std::size_t length, uint8_t flags = 0);

// "1*8DIGIT unit" with unit H, M, S, m, u or n; none for anything else. A value too large for
// nanoseconds gives nanoseconds::max().
std::optional<std::chrono::nanoseconds> parseGrpcTimeout(std::string_view text);
// now + timeout, saturating at the clock's last time point.
std::chrono::steady_clock::time_point grpcDeadline(std::chrono::steady_clock::time_point now,
                                                   std::chrono::nanoseconds timeout);

// grpc-message escaping: percent-encodes bytes outside printable ASCII and '%'.
std::string percentEncode(std::string_view text);
std::string percentDecode(std::string_view text);

// Inflates a gzip member; none when it is corrupt. Sets *tooLarge and returns none when the
// result would pass `limit` bytes.
std::optional<std::string> gunzip(std::string_view data, std::size_t limit, bool* tooLarge);

// gRPC-web's text form: standard padded base64, where a body may be several pieces in a row.
inline std::string base64Encode(std::string_view data) { return EncodeBase64(data); }
inline std::optional<std::string> base64Decode(std::string_view text) { return DecodeBase64(text, true); }

// The gRPC-web trailer frame: flags 0x80, length, "name:value\r\n" lines.
std::string grpcWebTrailerFrame(const Headers& trailers);

}  // namespace vyr::net
