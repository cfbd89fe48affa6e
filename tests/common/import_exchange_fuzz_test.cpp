// Truncated and mutated exchange lines, seeded from requests for the sample models and from the
// responses an import sends: decoding ends in a value or an error, never in a crash, and whatever
// decodes encodes again to a line that decodes to the same value. The request splitter is fed
// the same streams in random pieces. Each loop stops at a wall-time budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>

#include "common/import_exchange.h"

namespace vyr {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBudget = std::chrono::milliseconds(2500);

std::vector<std::string> seeds() {
  std::vector<std::string> lines;
  std::vector<std::string> files = {"/models/a<b>&c.step", "/m/ünï\"cödé\\.iges"};
  // The shared samples beside the source tree, as the kernel tests find them.
  const char* source = std::getenv("VYR_SOURCE_DIR");
  std::filesystem::path samples = std::filesystem::path(source ? source : ".") / ".." / "shared" / "samples";
  std::error_code ec;
  if (!std::filesystem::is_directory(samples, ec)) samples = "/work/shared/samples";
  if (std::filesystem::is_directory(samples, ec)) {
    for (auto& e : std::filesystem::recursive_directory_iterator(samples, ec))
      if (e.is_regular_file()) files.push_back(e.path().string());
  }
  uint32_t type = 0;
  for (const std::string& f : files) lines.push_back(EncodeRequest({f, {"0f0e0d0c-0b0a-4908-8706-050403020100", type++ % 3}, false}));
  for (float p : {0.0f, 0.5f, 0.99999f, 1e-7f, 3.4028235e38f})
    lines.push_back(EncodeResponse({false, "", p, 0, ""}));
  lines.push_back(EncodeResponse({true, "Loading file is failed: <bad> & \"worse\"\n", 0.25f, 123456789, ""}));
  lines.push_back(EncodeResponse({true, "", 1, 987654321, "note"}));
  return lines;
}

std::string mutate(std::string text, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\",:\\0123456789.eE-+ntfu\x01\xc3\xff";
  for (int k = 1 + static_cast<int>(rng() % 4); k > 0 && !text.empty(); --k) {
    const size_t at = rng() % text.size();
    switch (rng() % 3) {
      case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
      case 1: text.erase(at, 1 + rng() % 6); break;
      default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
    }
  }
  return text;
}

// Whatever decodes must survive its own encoding.
void checkLine(const std::string& line) {
  if (auto r = DecodeRequest(line); r.ok()) {
    auto again = DecodeRequest(EncodeRequest(*r));
    ASSERT_TRUE(again.ok()) << line;
    EXPECT_EQ(again->SourceFile, r->SourceFile);
    EXPECT_EQ(again->ObjectStoreUuid, r->ObjectStoreUuid);
  }
  if (auto r = DecodeResponse(line); r.ok()) {
    const std::string encoded = EncodeResponse(*r);
    auto again = DecodeResponse(encoded);
    ASSERT_TRUE(again.ok()) << line << " -> " << encoded;
    EXPECT_EQ(again->Error, r->Error);
    EXPECT_EQ(again->Duration, r->Duration);
    if (std::isfinite(r->Progress)) {
      EXPECT_EQ(again->Progress, r->Progress) << encoded;
    }
  }
}

TEST(ImportExchangeFuzz, TruncatedAndMutatedLines) {
  const auto lines = seeds();
  const auto start = Clock::now();
  size_t checked = 0;
  for (const std::string& line : lines) {
    for (size_t len = 0; len <= line.size() && Clock::now() - start < kBudget; ++len, ++checked) {
      const std::string cut = line.substr(0, len);
      checkLine(cut);
      if (len + 1 < line.size()) {  // the object is not closed yet
        EXPECT_FALSE(DecodeResponse(cut).ok()) << cut;
        EXPECT_FALSE(DecodeRequest(cut).ok()) << cut;
      }
    }
  }
  std::mt19937 rng(5);
  while (Clock::now() - start < 2 * kBudget) {
    checkLine(mutate(lines[rng() % lines.size()], rng));
    ++checked;
  }
  EXPECT_GT(checked, lines.size());
}

// The request reader of an import process takes values from a stream without separators; cut
// into random pieces and truncated anywhere, it hands over exactly the complete values before
// the cut, in order.
TEST(ImportExchangeFuzz, SplitterOnPiecesAndTruncatedStreams) {
  const auto lines = seeds();
  std::string stream;
  std::vector<size_t> ends;  // where each value ends in the stream
  for (const std::string& line : lines) {
    stream += line.substr(0, line.size() - 1);  // no line feeds: values back to back
    ends.push_back(stream.size());
  }
  std::mt19937 rng(9);
  const auto start = Clock::now();
  size_t rounds = 0;
  while (Clock::now() - start < kBudget || rounds == 0) {
    const size_t cut = rng() % (stream.size() + 1);
    JsonValueSplitter splitter;
    std::vector<std::string> got;
    for (size_t at = 0; at < cut;) {
      const size_t piece = std::min(cut - at, static_cast<size_t>(1 + rng() % 700));
      splitter.feed(std::string_view(stream).substr(at, piece));
      at += piece;
      for (std::string value; splitter.next(value);) got.push_back(value);
    }
    const size_t complete = std::upper_bound(ends.begin(), ends.end(), cut) - ends.begin();
    ASSERT_EQ(got.size(), complete) << cut;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i] + "\n", lines[i]);
    EXPECT_EQ(splitter.hasPartial(), complete == 0 ? cut > 0 : cut > ends[complete - 1]);
    ++rounds;
  }
}

}  // namespace
}  // namespace vyr
