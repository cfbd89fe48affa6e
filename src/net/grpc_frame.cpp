/*
 * gRPC wire helpers over raw bytes: splitting a body into length-prefixed messages, writing frame
 * headers, turning grpc-timeout text into a saturating duration and deadline, escaping status
 * text, inflating gzip under a size cap, and building the gRPC-web trailer frame. The functions
 * are independent; grpcFrame and grpcWebTrailerFrame both write their header through
 * putGrpcFrameHeader.
 */
#include "net/grpc_frame.h"

#include <zlib.h>

#include <cstring>

#include "common/text.h"

namespace vyr::net {

FrameError parseGrpcMessages(std::string_view body, std::size_t maxMessage,
                             std::vector<GrpcMessage>& out) {
  while (!body.empty()) {
    if (body.size() < 5) return FrameError::Truncated;
    auto b = reinterpret_cast<const unsigned char*>(body.data());
    // Bytes 1 to 4 are a big-endian length and byte 0 holds flags, bit 0 meaning compressed; for
    // example 00 00 00 01 00 gives 256.
    std::size_t len = (std::size_t(b[1]) << 24) | (std::size_t(b[2]) << 16) | (std::size_t(b[3]) << 8) | b[4];
    if (len > maxMessage) return FrameError::TooLarge;
    // Comparing size minus 5 avoids computing 5 + len; size is at least 5 here.
    if (body.size() - 5 < len) return FrameError::Truncated;
    // On any error return, messages already pushed stay in `out`.
    out.push_back({(b[0] & 1) != 0, std::string(body.substr(5, len))});
    body.remove_prefix(5 + len);
  }
  return FrameError::None;
}

void putGrpcFrameHeader(char* at, std::size_t length, uint8_t flags) {
  auto n = static_cast<uint32_t>(length);
  at[0] = static_cast<char>(flags);
  at[1] = static_cast<char>(n >> 24);
  at[2] = static_cast<char>(n >> 16);
  at[3] = static_cast<char>(n >> 8);
  at[4] = static_cast<char>(n);
}

std::string grpcFrame(std::string_view message, uint8_t flags) {
  std::string f;
  f.reserve(5 + message.size());
  f.append(5, '\0');
  putGrpcFrameHeader(f.data(), message.size(), flags);
  f.append(message);
  return f;
}

std::optional<std::chrono::nanoseconds> parseGrpcTimeout(std::string_view text) {
  // One to eight digits plus a unit, so the value is at most 99,999,999 and cannot overflow int64.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  int64_t value = 0;
  for (char c : text.substr(0, text.size() - 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  int64_t unit;  // nanoseconds per unit
  switch (text.back()) {
    case 'H': unit = 3600'000'000'000; break;
    case 'M': unit = 60'000'000'000; break;
    case 'S': unit = 1'000'000'000; break;
    case 'm': unit = 1'000'000; break;
    case 'u': unit = 1'000; break;
    case 'n': unit = 1; break;
    default: return std::nullopt;
  }
  // Eight digits of hours pass what nanoseconds can count: such a timeout means "never".
  using std::chrono::nanoseconds;
  if (value > nanoseconds::max().count() / unit) return nanoseconds::max();
  return nanoseconds(value * unit);
}

std::chrono::steady_clock::time_point grpcDeadline(std::chrono::steady_clock::time_point now,
                                                   std::chrono::nanoseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The room left is measured before adding, so now + timeout cannot overflow; a
  // nanoseconds::max() timeout saturates here.
  auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(timeout);
}

std::string percentEncode(std::string_view text) {
  return PercentEncode(text, [](unsigned char c) { return c >= 0x20 && c <= 0x7e && c != '%'; });
}

std::string percentDecode(std::string_view text) { return PercentDecodeLenient(text, PlusSign::Literal); }

std::optional<std::string> gunzip(std::string_view data, std::size_t limit, bool* tooLarge) {
  *tooLarge = false;
  z_stream zs{};
  // 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    std::size_t n = sizeof chunk - zs.avail_out;
    // Checked before appending, so `out` never grows past `limit`.
    if (out.size() + n > limit) {
      *tooLarge = true;
      break;
    }
    out.append(chunk, n);
    // No output and no input left means the data stopped mid-stream; rc stays Z_OK and the result
    // is none.
    if (rc == Z_OK && n == 0 && zs.avail_in == 0) break;  // input ended inside the stream
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || *tooLarge) return std::nullopt;
  return out;
}

std::string grpcWebTrailerFrame(const Headers& trailers) {
  std::string block;
  for (auto& t : trailers) block += t.name + ":" + t.value + "\r\n";
  // Flag bit 0x80 marks the frame as trailers rather than a message.
  return grpcFrame(block, 0x80);
}

}  // namespace vyr::net
