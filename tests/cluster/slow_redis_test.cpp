// A replica of the real `vyrservice run` whose Redis answers slowly (through a proxy that passes
// its replies on a byte a second): calls that wait for Redis wait on the workers, and the network
// threads go on answering the calls that need no Redis, on the same HTTP/2 connection as a
// waiting call and on new connections of either wire, before any call waiting for Redis answers.
#include <future>

#include "cluster_fixture.h"
#include "net/server.h"
#include "rpc_kit.h"
#include "geometry.pb.h"
#include "service.pb.h"
#include "sync.pb.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;
using rpctest::CallOptions;
using rpctest::CallResult;
using rpctest::Client;
using rpctest::Wire;
using testing_util::RedisProxy;

CallOptions withToken(const std::string& token) {
  CallOptions o;
  o.token = token;
  return o;
}

// Init with the viewer's token: finding its connection in a cluster is a Redis round trip.
CallResult init(Client& c, const std::string& token) {
  return c.call("/sync.SyncService/Init", sync_::ConnectRequest().SerializeAsString(), withToken(token));
}

std::string tokenOf(const CallResult& r) {
  sync_::ConnectResponse out;
  return rpctest::parseOnly(r, out) ? out.token() : std::string();
}

// Calls that name no connection: each is answered from memory ("Session is not found").
struct NoRedisCall {
  const char* method;
  std::string request;
};
std::vector<NoRedisCall> noRedisCalls() {
  service::ModelRequest structure;
  structure.add_uuids("00000000-0000-0000-0000-000000000000");
  service::NodeRequest node;
  node.set_modeluuid("00000000-0000-0000-0000-000000000000");
  geom::MaterialsRequest materials;
  materials.add_uuids("00000000-0000-0000-0000-000000000000");
  sync_::CloseRequest close;
  close.set_workspace("00000000-0000-0000-0000-000000000000");
  return {{"/service.LoadService/GetModelStructure", structure.SerializeAsString()},
          {"/service.LoadService/LoadNode", node.SerializeAsString()},
          {"/service.LoadService/GetMaterials", materials.SerializeAsString()},
          {"/sync.SyncService/CloseWorkspace", close.SerializeAsString()}};
}

bool ready(const std::future<CallResult>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST_F(ClusterEndToEnd, CallsThatNeedNoRedisAnswerWhileOthersWaitForASlowRedis) {
  RedisProxy proxy(redis->socket());
  ASSERT_TRUE(proxy.ready());
  // More Redis connections than slow calls, so that the coordination check of the other calls
  // finds one free.
  VYR_START(start(1, 10000, 0, {{"Cluster", {{"Redis", proxy.address()}, {"RedisConnections", 8}}}}));
  const uint16_t port = replicas[0]->rpcPort();
  // As many slow calls as the listener has network threads (the service keeps the default), each
  // on a connection of its own: the first over native gRPC, the others over gRPC-web.
  const int slowCount = net::ServerSettings{}.threads;
  std::vector<std::unique_ptr<Client>> clients;
  clients.push_back(rpctest::makeClient(Wire::H2c, port));
  for (int i = 1; i < slowCount; ++i) clients.push_back(rpctest::makeClient(Wire::WebBinary, port));
  std::vector<std::string> tokens;
  for (auto& c : clients) {
    tokens.push_back(tokenOf(init(*c, "")));
    ASSERT_FALSE(tokens.back().empty());
  }
  // Every Redis connection of the replica is opened while Redis is quick (they are taken in turn).
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < slowCount; ++i) ASSERT_EQ(tokenOf(init(*clients[i], tokens[i])), tokens[i]);
  }

  auto web = rpctest::makeClient(Wire::WebBinary, port);
  auto text = rpctest::makeClient(Wire::WebText, port);
  proxy.setSlow(true);
  std::vector<std::future<CallResult>> slow;
  std::vector<std::future<CallResult>> quick;
  struct Quicken {  // whatever happens below, Redis is quick again before the calls are waited for
    RedisProxy& proxy;
    ~Quicken() { proxy.setSlow(false); }
  } quicken{proxy};
  for (int i = 0; i < slowCount; ++i) {
    slow.push_back(std::async(std::launch::async, [&, i] { return init(*clients[i], tokens[i]); }));
  }
  // Each slow call has asked Redis for its connection and waits for the reply.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& t : tokens) {
      if (!proxy.sentWhileSlow(t)) return false;
    }
    return true;
  }, 60s)) << "not every slow call reached Redis";

  // The calls that need no Redis, on the first slow call's HTTP/2 connection and on new
  // connections of each wire.
  for (Client* c : {clients[0].get(), web.get(), text.get()}) {
    for (const auto& call : noRedisCalls()) {
      quick.push_back(std::async(std::launch::async, [c, call] { return c->call(call.method, call.request, {}); }));
    }
  }
  const bool answered = WaitFor([&] {
    for (const auto& f : quick) {
      if (!ready(f)) return false;
    }
    return true;
  }, 30s);
  bool slowDone = false;
  for (const auto& f : slow) slowDone = slowDone || ready(f);
  ASSERT_TRUE(answered) << "calls that need no Redis waited behind the calls waiting for Redis";
  EXPECT_FALSE(slowDone) << "the calls that need no Redis answered only after a call waiting for it";
  for (auto& f : quick) {
    CallResult r = f.get();
    EXPECT_EQ(r.code, 2) << r.message;
    EXPECT_EQ(r.message, "Session is not found");
  }

  // Once Redis is quick again, the slow calls answer too.
  proxy.setSlow(false);
  for (int i = 0; i < slowCount; ++i) {
    CallResult r = slow[i].get();
    EXPECT_EQ(tokenOf(r), tokens[i]) << r.code << " " << r.message;
  }
}

}  // namespace
}  // namespace vyr
