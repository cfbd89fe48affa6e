// Seeded mutational fuzzing of the REST frame in this process: requests for every route of the
// document, with their path, query, headers and body mutated towards what breaks parsers
// (invalid UTF-8, escapes, NUL, JSON punctuation, overlong names), go through the whole frame and
// the real operations over a real service core. Every request must be answered, never with 500,
// and every JSON answer must be valid JSON (so valid UTF-8); the sanitizers watch every access.
// The run is bounded by a time budget (VYR_FUZZ_SECONDS, default 20) and an iteration cap;
// iteration i always builds the same request, so a failure names what to replay.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>

#include "api/rest/frame.h"
#include "common/log.h"
#include "net/transport.h"
#include "service/service.h"
#include "service/test_util.h"
#include "support/env_guard.h"

namespace vyr::rest {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Each Mutator starts from this seed, so an iteration number replays the same request only while
// the seed stays the same.
constexpr uint64_t kSeed = 0x5eed24;
// Ends the loop even when the time budget is not used up.
constexpr uint64_t kMaxIterations = 2'000'000;

// A missing variable gives 20 seconds; text that is no number or a value below 1 becomes 1 second,
// e.g. "abc" gives atoi 0, raised to 1.
std::chrono::seconds budget() {
  const char* s = std::getenv("VYR_FUZZ_SECONDS");
  return std::chrono::seconds(s ? std::max(1, std::atoi(s)) : 20);
}

// Collects one response as a connection would, without a socket.
class CapturedResponse : public net::detail::Transport {
 public:
  // Takes the pending output and reports all of it as sent, as a socket that drained it would;
  // status and headers are kept only from the part that sends them, body pieces are appended, and
  // the part marked finish wakes wait().
  void wake(const net::ResponsePtr& response) override {
    net::detail::Output out = net::detail::ResponseAccess::take(*response);
    net::detail::ResponseAccess::sent(*response, out.data.size());
    std::lock_guard lock(mu_);
    if (out.sendHeaders) {
      status_ = out.status;
      headers_ = std::move(out.headers);
    }
    body_ += out.data;
    if (out.finish) {
      finished_ = true;
      cv_.notify_all();
    }
  }
  // The callback is dropped and the returned cancel does nothing, so no timer the frame starts on
  // this transport ever fires.
  std::function<void()> startTimer(net::Response::Clock::time_point, std::function<void()>) override {
    return [] {};
  }
  // Runs the callback at once on the caller's thread instead of queueing it.
  void post(std::function<void()> callback) override { callback(); }

  // False when no answer came within the limit (a hang guard, not a speed check).
  bool wait() {
    std::unique_lock lock(mu_);
    // finished_ is set under the same mutex in wake(), so an answer completed before wait() is
    // called is still seen.
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return finished_; });
  }
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  const std::string* header(std::string_view name) const { return net::findHeader(headers_, name); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  int status_ = 0;
  net::Headers headers_;
  std::string body_;
};

// A request template; Mutator edits a copy, so the list that seeds() built stays unchanged across
// iterations.
struct Seed {
  std::string method, path, query;
  net::Headers headers;
  std::string body;
};

// Tokens that matter to the frame's parsers, inserted whole.
const std::vector<std::string>& dictionary() {
  // Built once on first use and shared by every Mutator; std::string("\0", 1) keeps the NUL byte,
  // which a plain literal would drop.
  static const std::vector<std::string> words = {
      "%ff", "%c0%ae", "%e0%80", "%ed%a0%80", "%f4%90%80%80", "%00", "%2e%2e/", "%2F", "%25", "%", "%2", "%zz",
      "+", "&", "=", "?", "/", "//", "/..", "/./", ";", ",", "\xff", "\xc3", "\xe2\x82", "\xc0\xae", "\xed\xa0\x80",
      std::string("\0", 1), "\\u0000", "\\ud800", "\\uDFFF", "\\", "\"", "{", "}", "[", "]", ":", "null", "true",
      "-1", "0", "1e999", "-0.0", "9223372036854775808", "18446744073709551616", std::string(300, 'a'),
      "aacfd53d-9789-48f9-b5a8-b87099b4a450", "AACFD53D978948F9B5A8B87099B4A450", "local://", "uuid://",
      "incoming://", "local://a.step", "local://dir", "step", ".step", "QUJD", "====", "\r\n", "\t", " ",
      "application/json", "text/plain", "*/*", "Bearer ", "fuzz-token",
  };
  return words;
}

// Draws every choice from its own generator, so the request depends only on the iteration number
// and kSeed, never on earlier iterations.
class Mutator {
 public:
  // The iteration is multiplied by a constant and xored with kSeed, so each iteration gets a
  // different starting state.
  explicit Mutator(uint64_t iteration) : rng_(kSeed ^ (iteration * 0x9e3779b97f4a7c15ull)) {}

  // A value in [0, n); n == 0 yields 0 instead of a division by zero, so callers may pass the size
  // of an empty string or list.
  uint64_t below(uint64_t n) { return n ? rng_() % n : 0; }

  void mutate(std::string& s) {
    // One to four edits per call; at lies in [0, size], so an insertion may land after the last
    // byte.
    const uint64_t rounds = 1 + below(4);
    for (uint64_t r = 0; r < rounds; ++r) {
      const size_t at = below(s.size() + 1);
      // Cases 0 and 1 both insert a dictionary token, giving that edit two chances in seven.
      switch (below(7)) {
        case 0:
        case 1: s.insert(at, dictionary()[below(dictionary().size())]); break;
        case 2:  // a byte, most often one that is no ASCII
          // below(3) is nonzero two times in three, and the byte then lies in 0x80..0xff;
          // otherwise any of the 256 byte values.
          if (!s.empty()) s[below(s.size())] = static_cast<char>(below(3) ? 0x80 + below(128) : below(256));
          break;
        // Erasing at the end removes nothing; a count running past the end is cut there by
        // std::string.
        case 3: s.erase(at, below(16)); break;
        // The copied start may equal the size, which copies nothing; a length past the end is cut.
        case 4: s.insert(at, s.substr(below(s.size() + 1), below(32))); break;
        // The new size lies in [0, size], so this only truncates, possibly to empty.
        case 5: s.resize(below(s.size() + 1)); break;
        // The literal has 14 characters before its terminator, so below(14) picks a punctuation
        // character and never the terminating NUL.
        default: s.insert(at, 1, "{}[],:\"\\/%?&=#"[below(14)]); break;
      }
    }
  }

  net::RequestPtr request(const std::vector<Seed>& seeds) {
    Seed s = seeds[below(seeds.size())];
    // One to three parts are mutated, and the same part may be chosen more than once.
    const uint64_t parts = 1 + below(3);
    for (uint64_t p = 0; p < parts; ++p) {
      switch (below(6)) {
        case 0: mutate(s.path); break;
        case 1: mutate(s.query); break;
        case 2:
          if (!s.headers.empty()) mutate(s.headers[below(s.headers.size())].value);
          break;
        case 3:
          if (below(2)) {
            // A new header with a dictionary name and value, e.g. name "%ff" and value "null".
            s.headers.push_back({dictionary()[below(dictionary().size())], dictionary()[below(dictionary().size())]});
          } else if (!s.headers.empty()) {
            mutate(s.headers[below(s.headers.size())].name);
          }
          break;
        case 4: mutate(s.body); break;
        // The last choice carries a byte that is no UTF-8 in the method itself.
        default: s.method = std::vector<std::string>{"GET", "POST", "DELETE", "PUT", "HEAD", "OPTIONS", "G\xff"}[below(7)];
      }
    }
    auto req = std::make_shared<net::Request>();
    req->method = s.method;
    req->path = s.path;
    // The '?' is added only for a non-empty query, so a query mutated down to nothing leaves the
    // bare path.
    req->target = s.query.empty() ? s.path : s.path + "?" + s.query;
    for (auto& h : s.headers) {
      // Names are lowercased after mutation so lookups by lowercase name still match; the cast to
      // unsigned char keeps bytes above 0x7f valid input for tolower.
      for (char& c : h.name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    req->headers = std::move(s.headers);
    req->body = std::move(s.body);
    req->remote = "127.0.0.1:5000";
    return req;
  }

 private:
  std::mt19937_64 rng_;
};

// A request as text for a failure message: bytes outside printable ASCII as \xNN.
std::string shown(const net::Request& r) {
  // Shows at most 400 bytes of each part, e.g. byte 0xff as the four characters \xff.
  auto esc = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s.substr(0, 400)) {
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        char buf[8];
        // Four characters and the terminator fit in buf.
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
    return out;
  };
  // Method and target line, one line per header, a blank line, then the body, as in an HTTP
  // request.
  std::string out = esc(r.method) + " " + esc(r.target) + "\n";
  for (const auto& h : r.headers) out += esc(h.name) + ": " + esc(h.value) + "\n";
  return out + "\n" + esc(r.body);
}

class RestFrameFuzz : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VYR_BUILD_DIR");
    // Without VYR_BUILD_DIR the binary is looked for under the working directory; a missing binary
    // skips the test instead of failing it.
    importBinary_ = std::string(build ? build : ".") + "/bin/vyrservice";
    if (!std::filesystem::exists(importBinary_)) GTEST_SKIP() << "not built: " << importBinary_;
    testing_util::WriteFile(root_ / "models/a.step", "not a model\n");
    testing_util::WriteFile(root_ / "models/dir/b.step", "not a model either\n");
    // The directory TMPDIR points to through tmpdir_ must exist before the service uses it.
    std::filesystem::create_directories(root_ / "tmp");
    // Import processes without plugins: every build ends quickly in a failure.
    testing_util::WriteFile(root_ / "config.json", R"({"Cache": {"Directory": ")" + (root_ / "cache") + R"("}})");
    // The service and the import processes are given the same cache directory, the one config.json
    // names.
    ServiceConfig cfg;
    cfg.Cache.Directory = root_ / "cache";
    cfg.LocalStoreDir = root_ / "models";
    ServiceOptions options;
    options.builder.processArgs = {importBinary_, "run", "--config=" + (root_ / "config.json")};
    auto s = CreateService(ctx_, cfg, {"step", "stp", "vyr"}, options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    service_ = *s;
    auto doc = loadOpenApiDocument(embeddedOpenApiText());
    ASSERT_TRUE(doc.ok());
    OperationTable table;
    addCacheOperations(table, service_, RestOptions{});
    addSessionOperations(table, service_, RestOptions{});
    FrameSettings settings;
    // Matches the Bearer value in the seeds, so unmutated seeds pass authorization and mutated
    // authorization headers reach the 401 path.
    settings.token = "fuzz-token";
    settings.viewerConfig = "{}\n";
    settings.workers = 4;
    frame_ = std::make_unique<RestFrame>(*doc, std::move(table), settings);
    // A real workspace, so session seeds and the workspace routes name one that exists.
    WorkspacePtr ws = service_->OpenWorkspace();
    ASSERT_TRUE(ws);
    workspace_ = ws->UUID();
  }
  void TearDown() override {
    // Released in the reverse of the order SetUp made them: frame, then the context's
    // cancellation, then the service.
    frame_.reset();
    ctx_->cancel();
    service_.reset();
  }

  std::vector<Seed> seeds() const {
    const std::string uuid = "aacfd53d-9789-48f9-b5a8-b87099b4a450";
    const net::Headers json = {{"authorization", "Bearer fuzz-token"}, {"content-type", "application/json"}};
    const net::Headers plain = {{"authorization", "Bearer fuzz-token"}, {"accept", "application/json"}};
    net::Headers session = plain;
    session.push_back({"x-session-id", workspace_});
    // Sixteen numbers, the count the matrix fields of the seeds' routes take.
    const std::string matrix = "[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]";
    const std::string ws = "/v1/sessions/workspaces/" + workspace_;
    return {
        {"GET", "/v1/cache/models/", "store=local&path=a.step", plain, ""},
        {"GET", "/v1/cache/models/embodiments", "store=uuid&path=" + uuid, plain, ""},
        {"POST", "/v1/cache/models/", "", json, R"({"url": "local://a.step"})"},
        {"POST", "/v1/cache/models/", "", json, R"({"url": "local://dir", "extensions": ["step", ".stp"]})"},
        {"POST", "/v1/cache/models/", "", json, R"({"url": "incoming://up/a.step", "fileContent": "bm90IGEgbW9kZWwK"})"},
        {"DELETE", "/v1/cache/models/", "", json, R"({"url": "local://a.step", "status": "pending"})"},
        {"POST", "/v1/cache/geometry", "", json, R"({"uuid": ")" + uuid + R"(", "url": "local://a.step"})"},
        {"POST", "/v1/cache/geometry", "", json, R"({"fileContent": "QUJD"})"},
        {"GET", "/v1/cache/geometry/" + uuid, "", plain, ""},
        {"DELETE", "/v1/cache/geometry/" + uuid, "", plain, ""},
        {"POST", "/v1/cache/compose-model", "", json,
         R"({"uuid": ")" + uuid + R"(", "root": {"attrs": {"name": "r"}, "matrix": )" + matrix +
             R"(, "children": [{"representation": ")" + uuid + R"("}, {"location": [0, 0, 0]}]}})"},
        {"GET", "/v1/models/" + uuid + "/nodes", "limit=2&attrs=name;mass", session, ""},
        {"GET", "/v1/models/" + uuid + "/nodes/" + uuid, "limit=-1", session, ""},
        {"GET", "/v1/models/" + uuid + "/parents/" + uuid, "attrs=name", session, ""},
        {"GET", "/v1/monitor/status", "", plain, ""},
        {"GET", "/v1/service/info", "", plain, ""},
        {"GET", "/v1/sessions", "", plain, ""},
        {"GET", "/v1/sessions/users", "", plain, ""},
        {"GET", "/v1/sessions/workspaces", "", plain, ""},
        {"POST", "/v1/sessions/workspaces", "", plain, ""},
        {"GET", ws, "", plain, ""},
        {"POST", ws + "/models", "", json,
         R"({"models": ["local://a.step", "uuid://)" + uuid + R"("], "models_ext": [{"url": "local://dir/b.step", "embodiment_uuid": ")" +
             uuid + R"(", "matrix": )" + matrix + R"(}], "withCleaning": false})"},
        {"DELETE", ws + "/models", "", json, R"({"models": ["local://a.step"]})"},
        {"OPTIONS", "/v1/sessions", "",
         {{"origin", "https://a.example"}, {"access-control-request-method", "POST"},
          {"access-control-request-headers", "content-type"}},
         ""},
        {"GET", "/swagger.json", "", {}, ""},
        {"GET", "/v1/docs/docs.js", "", {}, ""},
        {"GET", "/viewer", "x=1", {}, ""},
        {"GET", "/viewer/config.json", "", plain, ""},
    };
  }

  // Declared first, so it is built before tmpdir_ uses its path and destroyed after every other
  // member.
  testing_util::TempDir root_;
  testing_util::EnvGuard tmpdir_{"TMPDIR", (root_ / "tmp").c_str()};
  ContextPtr ctx_ = Context::background();
  std::string importBinary_;
  std::shared_ptr<Service> service_;
  std::unique_ptr<RestFrame> frame_;
  std::string workspace_;
};

TEST_F(RestFrameFuzz, EveryMutatedRequestIsAnsweredWithoutInternalErrors) {
  const auto all = seeds();
  const log::Level level = log::level();
  // The previous level is restored after the loop.
  log::setLevel(log::Level::Fatal);  // builds of the fuzzed files fail by the thousand
  const auto end = Clock::now() + budget();
  uint64_t i = 0, refused = 0;
  // Stops at whichever comes first, the iteration cap or the time budget.
  for (; i < kMaxIterations && Clock::now() < end; ++i) {
    // A fresh Mutator per iteration, so iteration i builds the same request whatever ran before
    // it.
    Mutator m(i);
    net::RequestPtr req = m.request(all);
    // The text is taken before handle() gets the request, for the failure messages.
    const std::string text = shown(*req);
    auto transport = std::make_shared<CapturedResponse>();
    auto res = std::make_shared<net::Response>(transport, 1);
    // Now and then the header alone first, as for a client that expects 100 Continue.
    if (m.below(8) == 0) {
      auto head = std::make_shared<net::Request>(*req);
      head->body.clear();
      if (!frame_->admitBody(head, res)) {
        ASSERT_TRUE(transport->wait()) << "iteration " << i << ": no answer to\n" << text;
        ASSERT_NE(transport->status(), 500) << "iteration " << i << "\n" << text;
        continue;
      }
    }
    frame_->handle(req, res);
    ASSERT_TRUE(transport->wait()) << "iteration " << i << ": no answer to\n" << text;
    const int status = transport->status();
    // A status below 200 also catches an answer finished without a header part, which leaves
    // status at 0.
    ASSERT_GE(status, 200) << "iteration " << i << "\n" << text;
    ASSERT_NE(status, 500) << "iteration " << i << "\n" << text << "\n-> " << transport->body();
    ASSERT_LT(status, 600) << "iteration " << i << "\n" << text;
    // Counted so the end of the test can show that mutations reached the parsers.
    if (status == 400) ++refused;
    const std::string* type = transport->header("content-type");
    // rfind at position 0 is a prefix test, so "application/json; charset=utf-8" counts; empty
    // bodies, such as HEAD answers, are skipped.
    if (type && type->rfind("application/json", 0) == 0 && !transport->body().empty()) {
      // With no callback and exceptions off, parse returns a discarded value for any invalid JSON,
      // invalid UTF-8 in strings included.
      ASSERT_FALSE(json::parse(transport->body(), nullptr, false).is_discarded())
          << "iteration " << i << ": the answer is no valid JSON\n" << text << "\n-> " << transport->body();
    }
  }
  log::setLevel(level);
  std::printf("%llu requests, %llu refused with 400\n", static_cast<unsigned long long>(i),
              static_cast<unsigned long long>(refused));
  // Guards against a budget so short, or requests so slow, that the run proved little.
  EXPECT_GT(i, 100u) << "the budget allowed hardly any requests";
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace vyr::rest
