// The Redis client against a real redis-server: addresses, replies, pipelines, and what callers
// see while the server is gone and after it is back.
#include <gtest/gtest.h>

#include "cluster/redis_client.h"
#include "cluster_kit.h"

namespace vyr::cluster {
namespace {

using testing_util::RedisServer;
using testing_util::WaitFor;

// Table-driven: each text is parsed and its fields are compared only when both the parser and the
// case expect success; a mismatch in success is reported by the first check alone.
TEST(RedisAddress, ParsesTheForms) {
  struct Case {
    std::string text;
    bool ok;
    std::string host, socket;
    int port, db;
  };
  const Case cases[] = {
      {"redis://127.0.0.1:6379/0", true, "127.0.0.1", "", 6379, 0},
      {"redis://cache.internal/3", true, "cache.internal", "", 6379, 3},
      {"redis://[::1]:7000", true, "::1", "", 7000, 0},
      {"redis://h:1/", true, "h", "", 1, 0},
      {"unix:///run/redis/redis.sock", true, "", "/run/redis/redis.sock", 6379, 0},
      {"unix:///run/redis.sock?db=2", true, "", "/run/redis.sock", 6379, 2},
      {"/tmp/r.sock", true, "", "/tmp/r.sock", 6379, 0},
      {"127.0.0.1:6379", false, "", "", 0, 0},
      {"redis://", false, "", "", 0, 0},
      {"redis://h:0", false, "", "", 0, 0},
      {"redis://h:70000", false, "", "", 0, 0},
      {"redis://h:port", false, "", "", 0, 0},
      {"redis://user:secret@h:6379", false, "", "", 0, 0},
      {"redis://h/x", false, "", "", 0, 0},
      {"unix://relative.sock", false, "", "", 0, 0},
      {"", false, "", "", 0, 0},
  };
  for (const auto& c : cases) {
    auto a = ParseRedisAddress(c.text);
    EXPECT_EQ(a.ok(), c.ok) << c.text;
    // Skipping here keeps the field checks from dereferencing a failed result.
    if (!a.ok() || !c.ok) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->socketPath, c.socket) << c.text;
    // The port is compared only for TCP addresses; socket cases carry 6379 in the table, but that
    // value is not checked.
    if (c.socket.empty()) {
      EXPECT_EQ(a->port, c.port) << c.text;
    }
    EXPECT_EQ(a->db, c.db) << c.text;
  }
  // The error names the text and not more.
  EXPECT_EQ(ParseRedisAddress("tcp://x").error().message(), "Cluster.Redis is not a Redis address: \"tcp://x\"");
}

// Each test gets a fresh redis-server and is skipped where none is installed; clients reach it
// through its Unix socket.
class RedisClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisServer::available()) GTEST_SKIP() << "redis-server is not installed";
    server = std::make_unique<RedisServer>();
  }
  // The database number is the only thing that varies between addresses.
  RedisAddress address(int db = 0) const {
    RedisAddress a;
    a.socketPath = server->socket();
    a.db = db;
    return a;
  }
  std::unique_ptr<RedisServer> server;
};

TEST_F(RedisClientTest, RepliesOfEveryKindAndBinaryValues) {
  RedisClient client(address());
  // The value holds a NUL byte and a CRLF, so it round-trips only if values travel with their
  // length rather than being cut at either.
  const std::string binary("a\0b\r\nc", 6);
  ASSERT_TRUE(client.Command({"SET", "k", binary}).ok());
  auto got = client.Command({"GET", "k"});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->type, RedisReply::Type::String);
  EXPECT_EQ(got->str, binary);
  EXPECT_TRUE(client.Command({"GET", "missing"})->isNil());
  EXPECT_EQ(client.Command({"INCRBY", "n", "41"})->integer, 41);
  EXPECT_EQ(client.Command({"PING"})->str, "PONG");
  ASSERT_TRUE(client.Command({"RPUSH", "l", "x", "y"}).ok());
  auto list = client.Command({"LRANGE", "l", "0", "-1"});
  ASSERT_EQ(list->elements.size(), 2u);
  EXPECT_EQ(list->elements[1].str, "y");

  // A server error reply surfaces as ErrorKind::Other with the server's text, unlike a lost
  // connection, which is Unavailable.
  auto wrong = client.Command({"INCR", "l"});  // a list is no number
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Other);
  EXPECT_NE(wrong.error().message().find("WRONGTYPE"), std::string::npos) << wrong.error().message();
  // The connection is still in step after an error reply.
  EXPECT_EQ(client.Command({"GET", "n"})->str, "41");
}

TEST_F(RedisClientTest, PipelineAnswersInOrderAndCountsCommands) {
  RedisClient client(address());
  // Worked reply: SET a to 1, INCR gives 2, GET gives "2", and DEL reports 1 key removed.
  auto replies = client.Pipeline({{"SET", "a", "1"}, {"INCR", "a"}, {"GET", "a"}, {"DEL", "a"}});
  ASSERT_TRUE(replies.ok());
  ASSERT_EQ(replies->size(), 4u);
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_EQ((*replies)[2].str, "2");
  EXPECT_EQ((*replies)[3].integer, 1);
  // commandCount counts commands, not round trips: the one pipeline adds 4.
  EXPECT_EQ(client.commandCount(), 4u);
}

TEST_F(RedisClientTest, DatabaseOfTheAddressIsSelected) {
  // Each client selects the database named in its address, so a key set through db5 is nil through
  // db0.
  RedisClient db0(address(0)), db5(address(5));
  ASSERT_TRUE(db5.Command({"SET", "only-in-5", "x"}).ok());
  EXPECT_TRUE(db0.Command({"GET", "only-in-5"})->isNil());
  EXPECT_EQ(db5.Command({"GET", "only-in-5"})->str, "x");
}

TEST_F(RedisClientTest, UnavailableWhileTheServerIsGoneAndBackAfterIt) {
  RedisClientOptions o;
  // The short back-off (10 to 50 ms) lets the client reconnect soon after the server returns.
  o.backoffMin = std::chrono::milliseconds(10);
  o.backoffMax = std::chrono::milliseconds(50);
  RedisClient client(address(), o);
  ASSERT_TRUE(client.Command({"SET", "kept", "1"}).ok());
  server->stop();
  // Repeated calls while the server is stopped keep failing as Unavailable, each with the same
  // message prefix that callers match on.
  for (int i = 0; i < 3; ++i) {
    auto r = client.Command({"GET", "kept"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Unavailable);
    EXPECT_EQ(r.error().message().rfind("Redis is unavailable: ", 0), 0u) << r.error().message();
  }
  ASSERT_TRUE(server->start());
  // Reconnects by itself once its back-off has passed; the append-only file kept the key.
  ASSERT_TRUE(WaitFor([&] { return client.Command({"PING"}).ok(); }, std::chrono::seconds(30)));
  EXPECT_EQ(client.Command({"GET", "kept"})->str, "1");
}

TEST(RedisClientNoServer, FailsFastDuringBackOff) {
  RedisAddress a;
  a.socketPath = "/nonexistent/redis.sock";
  RedisClientOptions o;
  // A fixed 60 s back-off guarantees that the second call falls inside it.
  o.backoffMin = o.backoffMax = std::chrono::seconds(60);
  RedisClient client(a, o);
  auto first = client.Command({"PING"});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind(), ErrorKind::Unavailable);
  // Within the back-off no new connection is tried; the answer names the last reason.
  auto second = client.Command({"PING"});
  EXPECT_EQ(second.error().message(), first.error().message());
}

}  // namespace
}  // namespace vyr::cluster
