// Bodies that stream into a sink (BodyStreamer) on HTTP/1.1: pieces in order, the connection
// waiting while the sink is full, nothing of them counted as buffered, and the handler seeing
// the sink instead of the body. Against the real listener over a socket.
#include <gtest/gtest.h>

#include <mutex>

#include "net/server.h"
#include "testkit.h"

namespace vyr::net {
namespace {

using namespace std::chrono_literals;
using testkit::RawClient;

bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Takes 1 MiB, then makes the connection wait until the test resumes it.
class CollectingSink : public BodySink {
 public:
  bool write(std::string piece, std::function<void()> resume) override {
    std::lock_guard lock(mu_);
    body_ += piece;
    ++pieces_;
    sinceResume_ += piece.size();
    if (sinceResume_ < (1 << 20)) return true;
    resume_ = std::move(resume);
    return false;
  }
  // Resumes the connection when it waits; false when it does not.
  bool resumeIfWaiting() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (!resume_) return false;
      resume = std::move(resume_);
      resume_ = nullptr;
      sinceResume_ = 0;
      ++waits_;
    }
    resume();
    return true;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  int pieces() {
    std::lock_guard lock(mu_);
    return pieces_;
  }
  int waits() {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::string body_;
  int pieces_ = 0, waits_ = 0;
  size_t sinceResume_ = 0;
  std::function<void()> resume_;
};

TEST(NetBodyStream, LargeBodyStreamsIntoTheSinkAndSmallOnesStayWhole) {
  auto sink = std::make_shared<CollectingSink>();
  std::mutex mu;
  std::vector<std::pair<bool, std::string>> seen;  // (streamed, body) per request
  ServerSettings s;
  s.maxBodyBytes = 16 << 20;
  s.maxBufferBytes = 2 << 20;  // less than the body: it must not be held
  Server server(s, [&](RequestPtr req, ResponsePtr res) {
    {
      std::lock_guard lock(mu);
      seen.emplace_back(req->bodySink == sink, req->body);
    }
    res->send(200, "text/plain", "ok");
  });
  server.setBodyStreamer([&](const RequestPtr& head) -> BodySinkPtr {
    return head->path == "/stream" ? sink : nullptr;
  });
  ASSERT_FALSE(server.start("127.0.0.1", 0));

  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7919) >> 5);
  RawClient client(server.port());
  std::thread sender([&] { client.send(testkit::httpRequest("POST", "/stream", {}, body)); });
  // The sink holds the connection back each MiB; each time, the listener holds little.
  size_t mostBuffered = 0;
  EXPECT_TRUE(until([&] {
    mostBuffered = std::max(mostBuffered, server.stats().bufferedBytes);
    sink->resumeIfWaiting();
    std::lock_guard lock(mu);
    return !seen.empty();
  })) << "pieces " << sink->pieces() << " waits " << sink->waits() << " bytes " << sink->body().size();
  sender.join();
  auto reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(sink->body(), body);
  EXPECT_GT(sink->pieces(), 8);
  EXPECT_GE(sink->waits(), 4);
  EXPECT_LT(server.stats().peakBufferedBytes, size_t(1) << 20);
  EXPECT_LT(mostBuffered, size_t(1) << 20);

  // The next request on the same connection is not streamed: its body arrives whole.
  const std::string small(200 << 10, 's');
  ASSERT_TRUE(client.send(testkit::httpRequest("POST", "/whole", {}, small)));
  reply = client.readResponse();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].first);
  EXPECT_EQ(seen[0].second, "");
  EXPECT_FALSE(seen[1].first);
  EXPECT_EQ(seen[1].second, small);
  server.stop(1s);
}

}  // namespace
}  // namespace vyr::net
