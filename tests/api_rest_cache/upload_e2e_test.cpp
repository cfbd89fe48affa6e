// Uploads through cacheModel end to end, against the real `vyrservice run` over HTTP/1.1: large
// uploads side by side within the REST listener's memory budget, the answers to large bodies
// that are wrong in one place, the busy answer, and uploads a killed service left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "service/test_util.h"
#include "support/base64.h"
#include "support/env_guard.h"
#include "support/service_process.h"

namespace vyr {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace testing_util;

constexpr size_t kMiB = 1 << 20;

std::string testPlugin() { return ServiceProcess::buildDir() + "/lib/libvyrtestplugin.so"; }

// A script for the test plugin: it waits for `gate`, then builds `parts` leaves. Filler lines of
// random bytes (every value but the line feed) bring it to about `size` bytes.
std::string Script(const std::string& gate, int parts, size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string text = "wait_for " + gate + "\n";
  while (text.size() + 120 < size) {
    text += "x ";
    for (int i = 0; i < 100; ++i) {
      char c = static_cast<char>(rng() & 255);
      text += c == '\n' ? 'n' : c;
    }
    text += '\n';
  }
  return text + "parts " + std::to_string(parts) + "\n";
}

std::string UploadBody(const std::string& url, const std::string& base64) {
  return R"({"url": ")" + url + R"(", "fileContent": ")" + base64 + R"("})";
}

// A value of /proc/<pid>/status in KiB.
size_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stoul(line.substr(key.size() + 1));
  }
  return 0;
}

bool LooksLikeUuid(const std::string& s) { return s.size() == 36 && s[8] == '-' && s[13] == '-'; }

class UploadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& need : {ServiceProcess::binary(), testPlugin()}) {
      if (!fs::exists(need)) GTEST_SKIP() << "not built: " << need;
    }
  }

  // The test plugin builds ".tst" files.
  static RunOptions Options(json api = json::object()) {
    RunOptions o;
    o.config = {{"Plugins", {{{"LibPath", testPlugin()}, {"Extensions", {"tst"}}}}}};
    if (!api.empty()) o.config["Api"] = std::move(api);
    return o;
  }

  static bool WaitBuilt(HttpClient& http, const std::string& path) {
    return WaitFor([&] {
      auto r = http.get("/v1/cache/models/?store=incoming&path=" + path);
      return r.status == 200 && r.json().value("status", "") == "successed";
    });
  }

  // The contents of the uploads' files (each lies in a folder of its own).
  static std::set<std::string> FileContents(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_regular_file(ec)) out.insert(ReadFile(it->path()));
    }
    return out;
  }
};

// Two 20 MB uploads at once under a request budget that cannot hold both bodies: both are
// taken, each decoded into its own file as it arrives (the files are the uploads, byte for
// byte), and the service's resident memory grows by less than one body.
TEST_F(UploadEndToEnd, TwoLargeUploadsAtOnceStreamToTheirFiles) {
  // The sanitizer's quarantines (global and per thread) would otherwise keep freed pieces resident.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  EnvGuard quarantine("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=4:thread_local_quarantine_size_kb=64").c_str());
  ServiceProcess service(Options({{"MaxBodyBytes", 32 * kMiB}, {"MaxBufferBytes", 40 * kMiB}}));
  ASSERT_TRUE(service.ready()) << service.log();
  const std::string gate = service.dir() + "/gate";
  const std::vector<std::string> scripts = {Script(gate, 2, 20 * kMiB, 1), Script(gate, 3, 20 * kMiB, 2)};
  std::vector<std::string> bodies;
  for (size_t i = 0; i < scripts.size(); ++i) {
    bodies.push_back(UploadBody("incoming://big-" + std::to_string(i) + ".tst", Base64(scripts[i])));
  }
  ASSERT_GT(bodies[0].size() + bodies[1].size(), 40 * kMiB);

  HttpClient warm(service.restPort());
  ASSERT_EQ(warm.get("/v1/service/info").status, 200);
  const size_t before = StatusKiB(service.pid(), "VmRSS");
  std::ofstream(std::string("/proc/") + std::to_string(service.pid()) + "/clear_refs") << "5";  // resets VmHWM

  std::vector<HttpResponse> answers(2);
  std::vector<std::thread> clients;
  for (size_t i = 0; i < 2; ++i) {
    clients.emplace_back([&, i] {
      HttpClient http(service.restPort());
      answers[i] = http.request("POST", "/v1/cache/models/", {{"Content-Type", "application/json"}}, bodies[i]);
    });
  }
  for (auto& t : clients) t.join();
  const size_t peak = StatusKiB(service.pid(), "VmHWM");
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 202) << a.body;
    EXPECT_TRUE(LooksLikeUuid(a.body)) << a.body;
  }
  EXPECT_EQ(FileContents(service.uploadDir()), std::set<std::string>(scripts.begin(), scripts.end()));
  // Held bodies would add both (53 MiB); a slow disk on a loaded machine lets the listener's
  // buffers fill for a while, so the bound is one body, not a figure of a quiet machine.
  const size_t grown = peak > before ? (peak - before) * 1024 : 0;
  EXPECT_LT(grown, std::min(bodies[0].size(), bodies[1].size()))
      << "resident " << before / 1024 << " MiB before, peak " << peak / 1024 << " MiB";

  WriteFile(gate, "open");
  EXPECT_TRUE(WaitBuilt(warm, "big-0.tst"));
  EXPECT_TRUE(WaitBuilt(warm, "big-1.tst"));
  EXPECT_TRUE(WaitFor([&] { return CountFiles(service.uploadDir()) == 0; }));
}

// Large bodies (their content arrives in pieces) that are wrong in one place get the answer a
// small body wrong in the same place gets, and leave no file behind.
TEST_F(UploadEndToEnd, LargeBodiesWrongInOnePlace) {
  ServiceProcess service(Options());
  ASSERT_TRUE(service.ready()) << service.log();
  HttpClient http(service.restPort());
  const std::string open = service.dir() + "/open";
  WriteFile(open, "open");
  const std::string content = Base64(Script(open, 1, 300 * 1024, 3));
  ASSERT_EQ(content.back() == '=', false);
  const size_t slash = content.find('/');
  ASSERT_NE(slash, std::string::npos);
  auto at = [&](size_t offset, const std::string& bad) {
    return content.substr(0, offset) + bad + content.substr(offset + 1);
  };
  std::string escapedSlashes;
  for (char c : content) escapedSlashes += c == '/' ? std::string("\\/") : std::string(1, c);
  std::string deep = "1";
  for (int i = 0; i < 1101; ++i) deep = "[" + deep + "]";
  const std::string base64Failure = "parsing data body failed, because data.fileContent is not standard base64: "
                                    "illegal base64 data at input byte ";
  struct Case {
    std::string what, body;
    int status;
    std::string answer;  // text/plain answers as they stand, frame errors by their message
  };
  const std::vector<Case> cases = {
      {"a bad byte", UploadBody("incoming://a.tst", at(1000, "@")), 400, base64Failure + "1000"},
      {"padding inside", UploadBody("incoming://a.tst", at(5000, "=")), 400, base64Failure + "5000"},
      {"three padding bytes", UploadBody("incoming://a.tst", content + "===="), 400,
       base64Failure + std::to_string(content.size())},
      {"a short last group", UploadBody("incoming://a.tst", content + "QQ"), 400,
       base64Failure + std::to_string(content.size())},
      {"an escaped letter", UploadBody("incoming://a.tst", at(10, "\\u00e9")), 400, base64Failure + "10"},
      {"a raw letter", UploadBody("incoming://a.tst", at(10, "\xc3\xa9")), 400, base64Failure + "10"},
      {"a raw control byte", UploadBody("incoming://a.tst", at(10, "\x01")), 400,
       "parsing data body failed, because it is not valid JSON"},
      {"a cut body", UploadBody("incoming://a.tst", content).substr(0, 200000), 400,
       "parsing data body failed, because it is not valid JSON"},
      {"extensions of the wrong type",
       R"({"fileContent": ")" + content + R"(", "extensions": 5, "url": "incoming://a.tst"})", 400,
       "parsing data body failed, because data.extensions must be of type array, not integer"},
      {"nested too deep", R"({"fileContent": ")" + content + R"(", "extensions": )" + deep + "}", 400,
       "parsing data body failed, because it is nested deeper than 1100 levels"},
      {"an array", "[" + UploadBody("incoming://a.tst", content) + "]", 400,
       "parsing data body failed, because data must be of type object, not array"},
      {"a url without a store", UploadBody("local:/x", content), 400, ""},
      {"the local store", UploadBody("local://a.tst", content), 400, "Storage 'local' is not supported loading files"},
      {"a climbing path", UploadBody("incoming://../a.tst", content), 400,
       "Path to the model is outside the models directory"},
  };
  for (const auto& c : cases) {
    auto r = http.request("POST", "/v1/cache/models/", {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    const std::string* type = r.header("content-type");
    const bool frameError = type && *type == "application/json";
    const std::string answer = frameError ? r.json().value("message", "") : r.body;
    if (!c.answer.empty()) EXPECT_EQ(answer, c.answer) << c.what;
  }
  // The members beside the upload are bounded: past 1 MiB the body is too large.
  auto wide = http.request("POST", "/v1/cache/models/", {{"Content-Type", "application/json"}},
                           R"({"url": "incoming://a.tst", "fileContent": ")" + content + R"(", "extensions": [")" +
                               std::string(1100 << 10, 'x') + R"("]})");
  EXPECT_EQ(wide.status, 413) << wide.body;
  EXPECT_EQ(CountFiles(service.uploadDir()), 0u);

  // Taken whole: escaped slashes, sent in chunks, and a later member of the same name.
  auto escaped = http.request("POST", "/v1/cache/models/", {{"Content-Type", "application/json"}},
                              UploadBody("incoming://escaped.tst", escapedSlashes));
  EXPECT_EQ(escaped.status, 202) << escaped.body;
  const std::string body = UploadBody("incoming://chunked.tst", content);
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 70000) {
    const std::string piece = body.substr(i, 70000);
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  auto sent = http.request("POST", "/v1/cache/models/",
                           {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}}, chunked);
  EXPECT_EQ(sent.status, 202) << sent.body;
  auto twice = http.request("POST", "/v1/cache/models/", {{"Content-Type", "application/json"}},
                            R"({"url": "incoming://twice.tst", "fileContent": ")" + content +
                                R"(", "fileContent": ")" + Base64("parts 4\n") + R"("})");
  EXPECT_EQ(twice.status, 202) << twice.body;
  for (const std::string path : {"escaped.tst", "chunked.tst", "twice.tst"}) EXPECT_TRUE(WaitBuilt(http, path)) << path;
  EXPECT_TRUE(WaitFor([&] { return CountFiles(service.uploadDir()) == 0; }));
  EXPECT_TRUE(service.running());
}

// A listener whose request budget is spent answers 503 with Retry-After.
TEST_F(UploadEndToEnd, SpentBudgetIsABusyAnswerWithRetryAfter) {
  ServiceProcess service(Options({{"MaxBodyBytes", 4 * kMiB}, {"MaxBufferBytes", 4 * kMiB}}));
  ASSERT_TRUE(service.ready()) << service.log();
  // Bodies the listener holds whole (not uploads), left short of complete: the first nearly
  // fills the budget (5 MiB: one body at the limit and its header), the second goes past it.
  auto send = [&](HttpClient& c, size_t bytes) {
    const std::string head = "POST /v1/cache/compose-model HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             "Content-Length: " + std::to_string(4 * kMiB) + "\r\n\r\n";
    return c.connect() && c.sendAll(head + std::string(bytes, ' '));
  };
  HttpClient first(service.restPort()), second(service.restPort());
  ASSERT_TRUE(send(first, 4 * kMiB - 1024));
  ASSERT_TRUE(first.waitServerRead());
  send(second, 3 * kMiB / 2);  // may be cut short once refused
  auto busy = second.readResponse(false, std::chrono::seconds(60));
  EXPECT_EQ(busy.status, 503);
  ASSERT_TRUE(busy.header("retry-after"));
  EXPECT_GT(std::atoi(busy.header("retry-after")->c_str()), 0);
}

// Uploads a killed service left behind (one whose build was waiting, one cut short) are removed
// when the next service starts on the same directory; a file some process still reads stays.
TEST_F(UploadEndToEnd, StaleUploadsOfAKilledServiceAreRemovedAtStart) {
  auto killed = std::make_unique<ServiceProcess>(Options());
  ASSERT_TRUE(killed->ready()) << killed->log();
  const std::string tmp = killed->tmpDir();
  const std::string uploads = killed->uploadDir();
  HttpClient http(killed->restPort());
  const std::string gate = killed->dir() + "/gate";
  auto r = http.request("POST", "/v1/cache/models/", {{"Content-Type", "application/json"}},
                        UploadBody("incoming://waiting.tst", Base64("wait_for " + gate + "\n")));
  ASSERT_EQ(r.status, 202) << r.body;
  // What lies in the upload directory but the folders import processes read uploads from (each
  // process removes its own, or a later import one whose process has died).
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(uploads)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".import-", 0) != 0) out.insert(name);
    }
    return out;
  };
  ASSERT_EQ(names().size(), 1u);
  killed->signal(SIGKILL);
  killed->wait();
  WriteFile(uploads + "/model-12345.step", "ISO-10303-21;\nHEADER;");  // a decode cut short
  WriteFile(uploads + "/model-777.tst", "parts 1\n");
  const int reader = ::open((uploads + "/model-777.tst").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  WriteFile(uploads + "/notes.txt", "not an upload");
  ASSERT_EQ(names().size(), 4u);

  RunOptions o = Options();
  o.tmpDir = tmp;
  ServiceProcess next(o);
  ASSERT_TRUE(next.ready()) << next.log();
  EXPECT_EQ(names(), (std::set<std::string>{"model-777.tst", "notes.txt"}));
  ::close(reader);
  EXPECT_NE(next.log().find("Removed uploads a stopped service left behind"), std::string::npos) << next.log();
}

}  // namespace
}  // namespace vyr
