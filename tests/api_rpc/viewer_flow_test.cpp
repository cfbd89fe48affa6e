// A viewer's whole road through the real `vyrservice run`: connect, attach a workspace, wait in
// Sync while REST appendModels builds and attaches a real STEP file, read the tree, stream the
// geometry and fetch the materials, over grpc++ (h2c) and gRPC-web (curl).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "geom_reader.h"
#include "geometry.pb.h"
#include "rpc_kit.h"
#include "service.pb.h"
#include "stream.pb.h"
#include "support/service_process.h"
#include "sync.pb.h"

namespace vyr::rpctest {
namespace {

using nlohmann::json;
using testing_util::HttpClient;
using testing_util::RunOptions;
using testing_util::ServiceProcess;

// Holds one viewer's connection token, workspace and last answered time stamp; connect must run
// first, because sync sends the token and the stamp that connect fills in, and each sync replaces
// the stamp with the answered one so the next call continues from there.
struct Viewer {
  Client& client;
  std::string token;
  std::string workspace;
  std::string stamp;

  // Init goes out with an empty body and no token, so each connect makes a new connection; an
  // empty wanted uuid asks InitWorkspace for a new workspace, and a given one may still come back
  // different when the service does not attach it.
  void connect(const std::string& wanted = "") {
    sync_::ConnectResponse conn;
    // An ASSERT here only leaves connect, not the test, so callers check that workspace is
    // non-empty afterwards.
    ASSERT_TRUE(parseOnly(client.call("/sync.SyncService/Init", "", {}), conn));
    token = conn.token();
    sync_::InitRequest req;
    req.set_workspace(wanted);
    sync_::InitResponse init;
    ASSERT_TRUE(parseOnly(client.call("/sync.SyncService/InitWorkspace", req.SerializeAsString(), opts()), init));
    workspace = init.workspace();
    stamp = init.timestamp();
  }
  sync_::SyncResponse sync() {
    sync_::SyncRequest req;
    req.set_timestamp(stamp);
    CallOptions o = opts();
    o.deadline = 180s;  // the first append builds the cache in an import process
    sync_::SyncResponse out;
    CallResult r = client.call("/sync.SyncService/Sync", req.SerializeAsString(), o);
    EXPECT_TRUE(parseOnly(r, out)) << r.code << " " << r.message;
    // The answered stamp becomes the starting point of the next sync, so updates already delivered
    // are not asked for again.
    stamp = out.timestamp();
    return out;
  }
  // Only the token is set; the deadline and header keep the CallOptions defaults.
  CallOptions opts() const {
    CallOptions o;
    o.token = token;
    return o;
  }
};

// Each start launches a separate service process with its own REST and RPC ports; the test is
// skipped rather than failed when the samples or the import plugin are absent.
class ViewerFlow : public ::testing::Test {
 protected:
  void start(bool share) {
    if (samplesDir().empty()) GTEST_SKIP() << "the shared samples are missing";
    if (!std::filesystem::exists(ServiceProcess::importPlugin())) GTEST_SKIP() << "the import plugin is not built";
    RunOptions o;
    o.config = {{"LocalStoreDir", samplesDir()}, {"Connection", {{"ShareWorkspaces", share}}}};
    service_ = std::make_unique<ServiceProcess>(o);
    ASSERT_TRUE(service_->ready()) << service_->log();
  }
  HttpClient rest() { return HttpClient(service_->restPort()); }
  // Returns only the HTTP status; every caller expects 200 before waiting on the Sync it woke.
  int append(const std::string& workspace, const std::string& sample) {
    HttpClient http(service_->restPort());
    return http
        .postJson("/v1/sessions/workspaces/" + workspace + "/models",
                  {{"models", {std::string("local://") + sample}}, {"withCleaning", false}})
        .status;
  }

  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(ViewerFlow, AppendThroughRestWakesSyncAndTheModelStreams) {
  VYR_START(start(false));
  auto native = makeClient(Wire::H2c, service_->rpcPort());
  Viewer v{*native, "", "", ""};
  v.connect();
  ASSERT_FALSE(v.workspace.empty());

  // The Sync starts from InitWorkspace's stamp, so the model appended next is newer than that
  // stamp whether the call is already waiting or not.
  auto waiting = std::async(std::launch::async, [&] { return v.sync(); });
  ASSERT_EQ(append(v.workspace, kAssembly), 200);
  sync_::SyncResponse woken = waiting.get();
  ASSERT_EQ(woken.data_size(), 1) << service_->log();
  EXPECT_EQ(woken.data(0).workspace(), v.workspace);
  ASSERT_TRUE(woken.data(0).update(0).has_appendmodels());
  ASSERT_EQ(woken.data(0).update(0).appendmodels().uuids_size(), 1);
  const std::string model = woken.data(0).update(0).appendmodels().uuids(0);

  // The tree, as the viewer reads it.
  service::ModelRequest mreq;
  mreq.add_uuids(model);
  mreq.set_workspace(v.workspace);
  service::ModelResponse tree;
  ASSERT_TRUE(parseOnly(native->call("/service.LoadService/GetModelStructure", mreq.SerializeAsString(), v.opts()), tree));
  ASSERT_EQ(tree.models_size(), 1);
  std::vector<std::string> reps;
  std::set<std::string> seen;
  // A depth-first walk that keeps each representation once, in first-seen order, so the stream
  // request names none twice; std::function lets the lambda call itself.
  std::function<void(const struct_::Node&)> walk = [&](const struct_::Node& n) {
    for (const auto& rd : n.repdatalist()) {
      if (seen.insert(rd.representation()).second) reps.push_back(rd.representation());
    }
    for (const auto& c : n.nodes()) walk(c);
  };
  walk(tree.models(0).root());
  // The assembly sample has at least five distinct representations, so the stream below covers
  // several objects.
  ASSERT_GE(reps.size(), 5u);

  // The geometry, over both protocols: the same bytes.
  stream::StreamRequest sreq;
  // The build uuid is only a label for this stream.
  sreq.mutable_tobuild()->set_uuid("flow");
  for (const auto& r : reps) sreq.mutable_tobuild()->add_representations(r);
  // One byte string per wire, filled with the build chunks and compared after both loops.
  std::string bytes[2];
  std::set<std::string> materials;
  int i = 0;
  for (Wire wire : {Wire::H2c, Wire::WebText}) {
    auto client = makeClient(wire, service_->rpcPort());
    CallResult r = client->stream("/stream.StreamService/OpenStream", sreq.SerializeAsString(), v.opts());
    ASSERT_TRUE(r.ok()) << wireName(wire) << " " << r.message;
    size_t objects = 0;
    for (const auto& m : r.messages) {
      stream::StreamResponse resp;
      ASSERT_TRUE(resp.ParseFromString(m));
      const auto& b = resp.buffer(0);
      // Each message's first buffer is either an update context listing objects with their
      // required materials or a chunk of built geometry; the chunks joined in order form the
      // payload that GeomReader decodes.
      if (b.has_updatecontext()) {
        for (const auto& o : b.updatecontext().objects()) {
          ++objects;
          // The set merges materials from both wires, so repeats count once in the request below.
          materials.insert(o.required().materials().begin(), o.required().materials().end());
        }
      } else {
        bytes[i] += b.build();
      }
    }
    // One object per requested representation is expected on each wire.
    EXPECT_EQ(objects, reps.size()) << wireName(wire);
    auto decoded = GeomReader(bytes[i]).readAll();
    ASSERT_TRUE(decoded) << wireName(wire);
    EXPECT_EQ(decoded->size(), reps.size());
    ++i;
  }
  EXPECT_EQ(bytes[0], bytes[1]);

  geom::MaterialsRequest matReq;
  for (const auto& m : materials) matReq.add_uuids(m);
  geom::MaterialsResponse mats;
  ASSERT_TRUE(parseOnly(native->call("/service.LoadService/GetMaterials", matReq.SerializeAsString(), v.opts()), mats));
  // The service is expected to return one material for each distinct uuid asked for.
  EXPECT_EQ(static_cast<size_t>(mats.materials_size()), materials.size());
}

// Stubs generated from the service definitions call the methods' own paths, with no prefix:
// native gRPC and gRPC-web both reach the same services there; other paths stay unknown.
TEST_F(ViewerFlow, GeneratedStubPathsReachTheServices) {
  VYR_START(start(false));
  for (Wire wire : {Wire::H2c, Wire::WebBinary}) {
    SCOPED_TRACE(wireName(wire));
    // No certificate file is passed because neither wire in this loop uses TLS.
    auto client = makeClient(wire, service_->rpcPort(), "", /*standardPaths=*/true);
    Viewer v{*client, "", "", ""};
    v.connect();
    ASSERT_FALSE(v.workspace.empty());
    auto waiting = std::async(std::launch::async, [&] { return v.sync(); });
    ASSERT_EQ(append(v.workspace, kCubeCylinder), 200);
    sync_::SyncResponse woken = waiting.get();
    ASSERT_EQ(woken.data_size(), 1) << service_->log();
    ASSERT_TRUE(woken.data(0).update(0).has_appendmodels());
    service::ModelRequest mreq;
    mreq.add_uuids(woken.data(0).update(0).appendmodels().uuids(0));
    mreq.set_workspace(v.workspace);
    service::ModelResponse tree;
    EXPECT_TRUE(parseOnly(client->call("/service.LoadService/GetModelStructure", mreq.SerializeAsString(), v.opts()), tree));
    EXPECT_EQ(tree.models_size(), 1);
    // A path outside the generated services must fail on both wires.
    EXPECT_FALSE(client->call("/other.Service/Call", "", v.opts()).ok());
  }
}

// Without sharing, a workspace made through REST is not attached by InitWorkspace; with sharing,
// two viewers on one workspace both see an append made through REST.
TEST_F(ViewerFlow, SharingAWorkspace) {
  // Assigning service_ in start replaces the previous round's process.
  for (bool share : {false, true}) {
    SCOPED_TRACE(share ? "shared" : "not shared");
    VYR_START(start(share));
    HttpClient http(service_->restPort());
    auto created = http.postJson("/v1/sessions/workspaces", json::object());
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string restWorkspace = created.json().value("uuid", "");
    ASSERT_FALSE(restWorkspace.empty()) << created.body;
    auto native = makeClient(Wire::H2c, service_->rpcPort());
    auto web = makeClient(Wire::WebBinary, service_->rpcPort());
    // The two viewers use different wires, so the shared case also crosses native gRPC and
    // gRPC-web.
    Viewer a{*native, "", "", ""}, b{*web, "", "", ""};
    a.connect(restWorkspace);
    if (!share) {
      EXPECT_NE(a.workspace, restWorkspace);
      continue;
    }
    ASSERT_EQ(a.workspace, restWorkspace);
    b.connect(restWorkspace);
    ASSERT_EQ(b.workspace, restWorkspace);
    auto aWaits = std::async(std::launch::async, [&] { return a.sync(); });
    auto bWaits = std::async(std::launch::async, [&] { return b.sync(); });
    ASSERT_EQ(append(restWorkspace, kCubeCylinder), 200);
    // Both waiting calls must be answered by the one append, each naming the shared workspace.
    for (auto* f : {&aWaits, &bWaits}) {
      sync_::SyncResponse got = f->get();
      ASSERT_EQ(got.data_size(), 1) << service_->log();
      EXPECT_EQ(got.data(0).workspace(), restWorkspace);
      EXPECT_TRUE(got.data(0).update(0).has_appendmodels());
    }
  }
}

}  // namespace
}  // namespace vyr::rpctest
