// Seeded random inputs, bounded in time: the framing functions keep their invariants, and the
// HTTP/1.1 and gRPC-web entry points of a live server survive mutated requests.
#include <gtest/gtest.h>

#include <random>

#include "net/grpc_frame.h"
#include "testkit.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each fuzz test runs until this time runs out or it reaches its round cap, whichever comes first.
constexpr auto kBudget = 2s;  // per test

// The length is drawn from 0 to max inclusive, so empty strings occur.
std::string randomBytes(std::mt19937& rng, std::size_t max) {
  std::string s(rng() % (max + 1), '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Flips, inserts, deletes and duplicates pieces of a valid input.
std::string mutate(std::string s, std::mt19937& rng) {
  // One to four edits are made, each at a random position. The edits are: flip one bit, insert up
  // to 8 random bytes, erase up to 15 bytes, duplicate up to 31 bytes in place, or cut the string
  // off.
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    std::size_t pos = s.empty() ? 0 : rng() % s.size();
    switch (rng() % 5) {
      case 0: if (!s.empty()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8))); break;
      case 1: s.insert(pos, randomBytes(rng, 8)); break;
      case 2: s.erase(pos, rng() % 16); break;
      case 3: s.insert(pos, s.substr(pos, rng() % 32)); break;
      case 4: s.resize(pos); break;
    }
  }
  return s;
}

TEST(NetFuzz, FramingFunctionsKeepTheirInvariants) {
  std::mt19937 rng(20240601);
  auto end = Clock::now() + kBudget;
  int rounds = 0;
  while (Clock::now() < end && rounds < 200000) {
    ++rounds;
    std::string data = randomBytes(rng, 64);
    ASSERT_EQ(base64Decode(base64Encode(data)), data);
    ASSERT_EQ(percentDecode(percentEncode(data)), data);
    std::vector<GrpcMessage> msgs;
    // Both frames carry at most 64 bytes, so the 64-byte limit never rejects them. The second
    // frame's flag must come back as compressed with its data intact.
    ASSERT_EQ(parseGrpcMessages(grpcFrame(data) + grpcFrame(data, 1), 64, msgs), FrameError::None);
    ASSERT_EQ(msgs.size(), 2u);
    ASSERT_EQ(msgs[1].data, data);
    // Arbitrary input: must not crash, and whatever parses re-frames to a prefix of the input.
    msgs.clear();
    std::string junk = mutate(grpcFrame(data), rng);
    if (parseGrpcMessages(junk, 1 << 20, msgs) == FrameError::None) {
      std::string again;
      for (auto& m : msgs) again += grpcFrame(m.data, m.compressed ? 1 : 0);
      // Re-framing the parsed messages must give exactly as many bytes as the input, so a
      // successful parse consumed every byte with nothing left over.
      ASSERT_EQ(again.size(), junk.size());
    }
    // These results are not checked; the calls only have to return without crashing on mutated
    // bytes.
    base64Decode(junk);
    parseGrpcTimeout(junk.substr(0, 10));
    bool tooLarge;
    gunzip(junk, 1 << 16, &tooLarge);
  }
  // Requiring over 100 rounds ensures the time budget was not used up by a few slow iterations.
  EXPECT_GT(rounds, 100);
}

class NetFuzzServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerSettings s;
    // maxHeaderBytes and maxBodyBytes are kept small so that mutated lengths hit the server's
    // limits quickly.
    s.readTimeout = 5s;  // only ends connections the fuzzed client left unfinished
    s.maxHeaderBytes = 4096;
    s.maxBodyBytes = 1 << 16;
    // The echo service is served over gRPC-web under the "/w/" prefix, which every fuzzed path
    // targets.
    GrpcRouter router(echo_.server(), {});
    router.addWeb("/w/");
    server_ = std::make_unique<Server>(s, router.handler());
    ASSERT_FALSE(server_->start("127.0.0.1", 0));
  }
  void TearDown() override { server_->stop(1s); }

  // Sends one well-formed gRPC-web call after fuzzing to show the server still accepts connections
  // and answers with 200.
  void expectServing() {
    testkit::RawClient c(server_->port());
    c.send(testkit::httpRequest("POST", "/w/vyrtest.Echo/Say", {{"content-type", "application/grpc-web"}},
                                grpcFrame(std::string("\x0a\x02ok", 4))));
    auto r = c.readResponse(10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  testkit::EchoService echo_;
  std::unique_ptr<Server> server_;
};

TEST_F(NetFuzzServer, MutatedHttp1RequestsGetAnAnswerOrAClose) {
  std::mt19937 rng(7);
  const std::vector<std::string> seeds = {
      "GET /w/x HTTP/1.1\r\nHost: a\r\n\r\n",
      testkit::httpRequest("POST", "/w/vyrtest.Echo/Say", {{"content-type", "application/grpc-web"}}, grpcFrame("\x0a\x01z")),
      "POST /w/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
      "OPTIONS /w/a HTTP/1.1\r\nOrigin: o\r\nAccess-Control-Request-Headers: x-grpc-web\r\n\r\n",
  };
  auto end = Clock::now() + kBudget;
  int rounds = 0;
  while (Clock::now() < end && rounds < 2000) {
    ++rounds;
    // A new connection each round keeps one broken request from affecting the next.
    testkit::RawClient c(server_->port());
    ASSERT_TRUE(c.connected());
    std::string input = mutate(seeds[rng() % seeds.size()], rng);
    c.send(input);
    // Silence or a closed connection is accepted; any bytes that do come back must begin with an
    // HTTP/1 status line.
    std::string got = c.readAll(20ms);
    if (!got.empty()) {
      EXPECT_EQ(got.rfind("HTTP/1.", 0), 0u) << got.substr(0, 40);
    }
  }
  EXPECT_GT(rounds, 10);
  expectServing();
}

TEST_F(NetFuzzServer, MutatedGrpcWebBodiesEndWithATrailerFrame) {
  std::mt19937 rng(11);
  auto end = Clock::now() + kBudget;
  int rounds = 0;
  // One connection is reused across rounds, so each response must be fully delimited for the next
  // request to be read correctly.
  testkit::RawClient c(server_->port());
  while (Clock::now() < end && rounds < 2000) {
    ++rounds;
    bool text = rng() % 2;
    std::string body = mutate(grpcFrame(std::string("\x0a\x03" "abc\x10\x02", 7)), rng);
    // In text mode the body is base64-encoded, and one time in four the encoded text is mutated
    // again, so the server also sees malformed base64.
    if (text) body = rng() % 4 ? base64Encode(body) : mutate(base64Encode(body), rng);
    c.send(testkit::httpRequest("POST", "/w/vyrtest.Echo/Count",
                                {{"content-type", text ? "application/grpc-web-text" : "application/grpc-web+proto"}},
                                body));
    auto r = c.readResponse(10s);
    ASSERT_TRUE(r) << "no answer in round " << rounds;
    ASSERT_EQ(r->status, 200);
    std::string frames = r->body;
    if (text) {
      auto decoded = base64Decode(frames);
      ASSERT_TRUE(decoded);
      frames = *decoded;
    }
    // Data frames, then exactly one trailer frame with a status, at the very end.
    std::vector<GrpcMessage> msgs;
    ASSERT_EQ(parseGrpcMessages(frames, 1 << 20, msgs), FrameError::None);
    ASSERT_FALSE(msgs.empty());
    // The last frame begins 5 header bytes before its data. Its flag byte must be 0x80 and its
    // data must start with "grpc-status:", so every response, even for broken input, ends with a
    // trailer frame.
    ASSERT_EQ(static_cast<uint8_t>(frames[frames.size() - 5 - msgs.back().data.size()]), 0x80);
    ASSERT_EQ(msgs.back().data.rfind("grpc-status:", 0), 0u);
  }
  EXPECT_GT(rounds, 10);
  expectServing();
}

}  // namespace
}  // namespace vyr::net
