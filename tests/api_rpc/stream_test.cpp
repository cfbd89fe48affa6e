// The geometry stream end to end over a real STEP assembly: every batch is decoded with the
// tests' own reader of the byte format and checked against the cache read directly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "api/rpc/geometry_format.h"
#include "api/rpc/stream_service.h"
#include "common/log.h"
#include "common/metrics.h"
#include "geom_reader.h"
#include "geometry.pb.h"
#include "rpc_kit.h"
#include "stream.pb.h"
#include "support/metrics_text.h"
#include "sync.pb.h"

namespace vyr::rpctest {
namespace {

using ::testing::HasSubstr;

// The full method name; each client prepends its own path prefix.
constexpr const char* kOpenStream = "/stream.StreamService/OpenStream";

// One batch: the objects announced by an updateContext and the build bytes of the message after
// it.
struct Batch {
  std::vector<stream::BuildingObject> objects;
  std::string bytes;
};

// Pairs the messages of a stream: each updateContext is followed by its build message.
std::vector<Batch> batches(const CallResult& r, const std::string& id) {
  // Pairing goes by message index: even indices open a batch and odd ones fill the last batch's
  // bytes. A message without exactly one buffer is skipped after the failed expectation.
  std::vector<Batch> out;
  for (size_t i = 0; i < r.messages.size(); ++i) {
    stream::StreamResponse m;
    EXPECT_TRUE(m.ParseFromString(r.messages[i]));
    EXPECT_EQ(m.uuid(), id);
    EXPECT_EQ(m.buffer_size(), 1);
    if (m.buffer_size() != 1) continue;
    const auto& b = m.buffer(0);
    if (i % 2 == 0) {
      EXPECT_TRUE(b.has_updatecontext()) << "message " << i << " should announce a batch";
      out.push_back({{b.updatecontext().objects().begin(), b.updatecontext().objects().end()}, ""});
    } else {
      EXPECT_EQ(b.data_case(), stream::BytesResponse::kBuild) << "message " << i << " should carry bytes";
      if (!out.empty()) out.back().bytes = b.build();
    }
  }
  EXPECT_EQ(r.messages.size() % 2, 0u) << "contexts and bytes come in pairs";
  return out;
}

// Counts indices in face sections only, so a representation with only edges counts zero.
size_t triangleIndices(const ReadRep& rep) {
  size_t n = 0;
  for (const auto& s : rep.sections) {
    if (!s.faces) continue;
    for (const auto& l : s.lists) n += l.indices.size();
  }
  return n;
}

// Compares a decoded representation with the one read from the cache.
void expectSameRep(const ReadRep& got, const Representation& rep) {
  // Sections must follow cache order: for each geometry, a face section if it has faces, then an
  // edge section if it has edges. The section index runs across all geometries.
  size_t section = 0;
  for (const Geometry& g : rep.Geoms) {
    for (bool faces : {true, false}) {
      if (faces ? g.Faces.empty() : g.Edges.empty()) continue;
      ASSERT_LT(section, got.sections.size());
      const ReadSection& s = got.sections[section++];
      EXPECT_EQ(s.faces, faces);
      const auto& attrs = faces ? g.FacesAttrs : g.EdgesAttrs;
      size_t a = 0;
      for (const auto& attr : attrs) {
        // Attributes without data are not encoded, so they are skipped without advancing a.
        if (attr.Data.empty()) continue;
        ASSERT_LT(a, s.attributes.size());
        // The decoded attribute type must equal VisionType plus 10.
        EXPECT_EQ(s.attributes[a].first, attr.VisionType + 10);
        EXPECT_TRUE(std::equal(attr.Data.begin(), attr.Data.end(), s.attributes[a].second.begin(),
                               s.attributes[a].second.end()))
            << "attribute " << a;
        ++a;
      }
      EXPECT_EQ(a, s.attributes.size());
      size_t l = 0;
      // Lists without indices are not encoded. Face lists carry the front and back materials; for
      // edges only a, the style, is compared.
      auto compareList = [&](const auto& item, uint16_t first, uint16_t second) {
        if (item.Indices.empty()) return;
        ASSERT_LT(l, s.lists.size());
        const auto& list = s.lists[l++];
        EXPECT_EQ(list.a, first);
        if (faces) {
          EXPECT_EQ(list.b, second);
        }
        EXPECT_TRUE(std::equal(item.Indices.begin(), item.Indices.end(), list.indices.begin(), list.indices.end()));
      };
      if (faces) {
        for (const auto& f : g.Faces) compareList(f, f.Front_material, f.Back_material);
      } else {
        for (const auto& e : g.Edges) compareList(e, static_cast<uint16_t>(e.Style), 0);
      }
      EXPECT_EQ(l, s.lists.size());
    }
  }
  EXPECT_EQ(section, got.sections.size());
}

// The build message is written by hand, straight into its gRPC frame: byte for byte what
// protobuf writes for the same message, behind the frame header's room.
TEST(StreamBuildMessage, EncodedAsProtobufEncodesIt) {
  // The cases cover the points where protobuf's length prefix grows: 127 vs 128 bytes, 16383 vs
  // 16384 and 1 << 21, taking one, two, three and four bytes. A 200-character uuid needs a
  // two-byte prefix. Filling each part with its own letter makes a wrong concatenation order
  // visible.
  struct Case {
    std::string uuid;
    std::vector<size_t> parts;  // sizes
  } cases[] = {
      {"stream-1", {}},           {"", {}},          {"s", {0, 0}},         {"s", {1}},
      {"s", {127}},               {"s", {128}},      {"s", {100, 27, 1}},   {std::string(200, 'u'), {16383}},
      {"s", {16384}},             {"s", {1 << 21}},  {"s", {70000, 70000, 70000}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> texts;
    std::string all;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      texts.push_back(std::string(c.parts[i], static_cast<char>('a' + i)));
      all += texts.back();
    }
    std::vector<std::string_view> views(texts.begin(), texts.end());
    stream::StreamResponse expected;
    expected.set_uuid(c.uuid);
    expected.add_buffer()->set_build(all);
    const std::string framed = framedBuildMessage(c.uuid, views);
    ASSERT_GE(framed.size(), net::kGrpcFrameHeaderBytes);
    // Only the bytes after the frame header are compared; the header itself is not checked here.
    EXPECT_EQ(framed.substr(net::kGrpcFrameHeaderBytes), expected.SerializeAsString())
        << c.uuid.size() << " " << all.size();
  }
}

class StreamTest : public ::testing::TestWithParam<Wire> {
 protected:
  // TLS follows the parameter, so only the Tls wire gets a certificate. Init is called without a
  // token and returns one, which InitWorkspace then needs. reader_ reads geometry straight from
  // the cache for comparison.
  void start(Server::Settings settings = {}) {
    settings.tls = GetParam() == Wire::Tls;
    server_ = std::make_unique<Server>(std::move(settings));
    if (!server_->ok()) GTEST_SKIP() << "the samples, their cache or the import plugin are missing";
    client_ = makeClient(GetParam(), server_->port(), server_->certFile());
    sync_::ConnectResponse conn;
    ASSERT_TRUE(parseOnly(client_->call("/sync.SyncService/Init", "", {}), conn));
    token_ = conn.token();
    sync_::InitResponse init;
    ASSERT_TRUE(parseOnly(client_->call("/sync.SyncService/InitWorkspace", "", opts()), init));
    ws_ = server_->service()->FindWorkspace(init.workspace());
    const std::string uuid = server_->load(ws_, kAssembly);
    ASSERT_FALSE(uuid.empty());
    model_ = ws_->GetModel(uuid);
    reader_ = server_->service()->GetCachedStore()->CreateReader({uuid, kCacheGeometry});
  }
  CallOptions opts() const {
    CallOptions o;
    o.token = token_;
    // A 120-second deadline leaves room for large streams and for curl, which waits for the whole
    // response.
    o.deadline = 120s;
    return o;
  }
  // The representations in tree order, each once.
  std::vector<std::string> reps() const {
    // Walks depth-first, a node's own representations before its children's, so a representation
    // shared by several nodes keeps its first position.
    std::vector<std::string> out;
    std::set<std::string> seen;
    std::function<void(const Node&)> walk = [&](const Node& n) {
      for (const auto& rd : n.RepDataList) {
        if (seen.insert(rd.RepUuid).second) out.push_back(rd.RepUuid);
      }
      for (const auto& c : n.Children) walk(*c);
    };
    walk(*model_->Root());
    return out;
  }
  std::string request(const std::string& id, const std::vector<std::string>& uuids,
                      const std::vector<std::string>& materials = {}) {
    stream::StreamRequest req;
    req.mutable_tobuild()->set_uuid(id);
    for (const auto& u : uuids) req.mutable_tobuild()->add_representations(u);
    for (const auto& m : materials) req.mutable_tobuild()->add_materials(m);
    return req.SerializeAsString();
  }

  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
  std::string token_;
  WorkspacePtr ws_;
  std::shared_ptr<Model> model_;
  std::unique_ptr<CachedObjectReader> reader_;
};

TEST_P(StreamTest, AssemblyStreamsEveryRepresentationAsTheCacheHoldsIt) {
  VYR_START(start());
  const std::vector<std::string> wanted = reps();
  ASSERT_GE(wanted.size(), 5u) << "the assembly has five distinct parts";
  std::vector<std::string> requested = wanted;
  // The unknown uuid at position 2 must be skipped: the streamed order must equal wanted, and the
  // server logs it as not loadable.
  requested.insert(requested.begin() + 2, "no-such-representation");
  auto counted = [](const std::string& series) { return testing_util::MetricValue(metrics::registry().expose(), series); };
  const bool web = GetParam() == Wire::WebBinary || GetParam() == Wire::WebText;
  // Both web wires share the label "web", and h2c and TLS share "native".
  const std::string calls = std::string(R"(vyr_grpc_calls_total{method="/stream.StreamService/OpenStream",wire=")") +
                            (web ? "web" : "native") + R"(",code="OK"})";
  // The counters are process-wide, so the test compares values taken before and after the call.
  const double batches0 = counted("vyr_stream_batches_total"), bytes0 = counted("vyr_stream_bytes_total");
  const double calls0 = counted(calls);
  LogCapture log;
  CallResult r = client_->stream(kOpenStream, request("stream-1", requested, {"ignored-material"}), opts());
  ASSERT_TRUE(r.ok()) << r.code << " " << r.message;
  auto got = batches(r, "stream-1");
  ASSERT_FALSE(got.empty());

  std::vector<std::string> order;
  std::set<std::string> materials;
  size_t total = 0;
  for (const Batch& b : got) {
    total += b.bytes.size();
    GeomReader reader(b.bytes);
    auto decoded = reader.readAll();
    ASSERT_TRUE(decoded) << "a build message that does not follow the format";
    ASSERT_EQ(decoded->size(), b.objects.size()) << "one encoding per announced object";
    for (size_t i = 0; i < b.objects.size(); ++i) {
      const auto& object = b.objects[i];
      SCOPED_TRACE(object.uuid());
      order.push_back(object.uuid());
      EXPECT_EQ(object.builder(), stream::Geometry);
      EXPECT_EQ(object.required().textures_size(), 0);
      auto cached = reader_->PullRep(object.uuid());
      ASSERT_TRUE(cached.ok());
      EXPECT_THAT(object.required().materials(), ::testing::ElementsAreArray((*cached)->Materials));
      materials.insert((*cached)->Materials.begin(), (*cached)->Materials.end());
      expectSameRep((*decoded)[i], **cached);
      EXPECT_GT(triangleIndices((*decoded)[i]), 0u);
    }
  }
  EXPECT_EQ(order, wanted) << "request order, the unknown uuid left out";
  // The trailing space after the count keeps nBytes=123 from matching nBytes=1234. WaitFor is
  // needed because the log line may come after the client has seen the end.
  EXPECT_TRUE(WaitFor([&] { return log.Contains("msg=\"Close loading stream\" nBytes=" + std::to_string(total) + " "); }))
      << log.Text();
  EXPECT_EQ(counted("vyr_stream_batches_total") - batches0, static_cast<double>(got.size()));
  EXPECT_EQ(counted("vyr_stream_bytes_total") - bytes0, static_cast<double>(total));
  EXPECT_TRUE(WaitFor([&] { return counted(calls) - calls0 == 1; })) << metrics::registry().expose();
  EXPECT_THAT(log.Text(), HasSubstr("msg=\"Could not load representation\" Rep uuid=no-such-representation "
                                    "Error=\"Model cache not found\""));

  // Every material a representation needs is served by GetMaterials.
  geom::MaterialsRequest mreq;
  for (const auto& m : materials) mreq.add_uuids(m);
  geom::MaterialsResponse mout;
  CallOptions o = opts();
  ASSERT_TRUE(parseOnly(client_->call("/service.LoadService/GetMaterials", mreq.SerializeAsString(), o), mout));
  EXPECT_EQ(static_cast<size_t>(mout.materials_size()), materials.size());
  // Once the call completes, the server must hold no registered stream.
  EXPECT_EQ(server_->rpc().activeStreams(), 0u);
}

TEST_P(StreamTest, EdgeCases) {
  VYR_START(start());
  const std::vector<std::string> wanted = reps();
  struct Case {
    const char* name;
    std::string request;
    // Each number is the object count of one announced batch, in order.
    std::vector<size_t> objectsPerBatch;  // empty: no messages at all
  } cases[] = {
      {"no representations", request("s", {}), {}},
      {"no request to build", stream::StreamRequest().SerializeAsString(), {}},
      {"only an unknown representation: one empty pair", request("s", {"unknown"}), {0}},
      {"three of one model: one batch in order", request("s", {wanted[0], wanted[1], wanted[2]}), {3}},
      {"materials as well", request("s", {wanted[0]}, {"m1", "m2"}), {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallResult r = client_->stream(kOpenStream, c.request, opts());
    ASSERT_TRUE(r.ok()) << r.code << " " << r.message;
    auto got = batches(r, "s");
    ASSERT_EQ(got.size(), c.objectsPerBatch.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].objects.size(), c.objectsPerBatch[i]);
      if (c.objectsPerBatch[i] == 0) {
        EXPECT_EQ(got[i].bytes, "");
      }
    }
  }
  // Without a token the stream is refused like the other methods.
  CallOptions anonymous = opts();
  anonymous.token.clear();
  CallResult refused = client_->stream(kOpenStream, request("s", {wanted[0]}), anonymous);
  // gRPC code 2 is UNKNOWN; the refusal carries no response messages.
  EXPECT_EQ(refused.code, 2);
  EXPECT_EQ(refused.message, "Session is not found");
  EXPECT_TRUE(refused.messages.empty());
}

// The generator names instances by wire, e.g. Wires/StreamTest.EdgeCases/h2c.
INSTANTIATE_TEST_SUITE_P(Wires, StreamTest, ::testing::Values(Wire::H2c, Wire::Tls, Wire::WebBinary, Wire::WebText),
                         [](const auto& info) { return std::string(wireName(info.param)); });

class StreamH2cTest : public StreamTest {};

// A batch ends once its bytes reach 1 MiB and still holds at least one representation.
TEST_P(StreamH2cTest, BatchesAreCappedInBytes) {
  Server::Settings settings;
  // With an hour-long batch time, only the byte cap can end a batch.
  settings.options.stream.batchTime = std::chrono::hours(1);  // only the byte cap ends a batch here
  VYR_START(start(settings));
  const std::vector<std::string> wanted = reps();
  size_t oneRound = 0;
  for (const auto& u : wanted) {
    auto rep = reader_->PullRep(u);
    ASSERT_TRUE(rep.ok());
    // oneRound is the encoded size of one pass over every representation. Passes are added until
    // the total reaches 3.5 MiB (7 << 19). With oneRound at 400 KiB, nine passes give 3600 KiB,
    // enough for at least two batches.
    oneRound += geomformat::encodedSize(**rep);
  }
  std::vector<std::string> requested;
  for (size_t bytes = 0; bytes < (size_t{7} << 19); bytes += oneRound) {
    requested.insert(requested.end(), wanted.begin(), wanted.end());
  }
  CallResult r = client_->stream(kOpenStream, request("cap", requested), opts());
  ASSERT_TRUE(r.ok()) << r.code << " " << r.message;
  auto got = batches(r, "cap");
  ASSERT_GE(got.size(), 2u);
  size_t objects = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    GeomReader reader(got[i].bytes);
    auto decoded = reader.readAll();
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), got[i].objects.size());
    ASSERT_FALSE(decoded->empty());
    objects += decoded->size();
    const auto& ends = reader.ends();
    // ends holds each object's end offset. The end before the last object must be under 1 MiB, or
    // the batch should have ended there; a one-object batch uses 0.
    const size_t beforeLast = ends.size() > 1 ? ends[ends.size() - 2] : 0;
    EXPECT_LT(beforeLast, size_t{1} << 20) << "the batch went on after reaching 1 MiB";
    // Every batch but the last must have reached the cap.
    if (i + 1 < got.size()) {
      EXPECT_GE(got[i].bytes.size(), size_t{1} << 20) << "ended before the cap";
    }
  }
  // Across all batches, each requested copy is streamed exactly once.
  EXPECT_EQ(objects, requested.size());
}

// Encoded representations are kept for the next streams, but never past their cache files: a
// representation whose file was rebuilt streams as rebuilt, one whose file is gone is not served.
TEST_P(StreamH2cTest, KeptRepresentationsFollowTheirCacheFiles) {
  Server::Settings settings;
  settings.ownCache = true;  // the files are rewritten and removed below
  VYR_START(start(std::move(settings)));
  const std::vector<std::string> wanted = reps();
  ASSERT_GE(wanted.size(), 2u);
  const std::string target = wanted[0];
  // Streams only target and returns its batches, paired as usual.
  auto streamOne = [&](const std::string& id) {
    CallResult r = client_->stream(kOpenStream, request(id, {target}), opts());
    EXPECT_TRUE(r.ok()) << r.code << " " << r.message;
    return batches(r, id);
  };
  auto original = reader_->PullRep(target);
  ASSERT_TRUE(original.ok());
  // The second stream of the same representation must decode exactly as the first did.
  for (const char* round : {"first", "kept"}) {
    SCOPED_TRACE(round);
    auto got = streamOne(round);
    ASSERT_EQ(got.size(), 1u);
    auto decoded = GeomReader(got[0].bytes).readAll();
    ASSERT_TRUE(decoded && decoded->size() == 1);
    expectSameRep((*decoded)[0], **original);
  }

  // Rebuilt: the file now holds another part's geometry and materials.
  auto other = reader_->PullRep(wanted[1]);
  ASSERT_TRUE(other.ok());
  (*other)->Uuid = target;
  auto store = server_->service()->GetCachedStore();
  // The writer goes into the server's own store, so the next stream must show the new file's
  // geometry, not the earlier encoding.
  ASSERT_TRUE(store->CreateWriter({target, kCacheGeometry})->PushRep(**other).ok());
  auto rebuilt = streamOne("rebuilt");
  ASSERT_EQ(rebuilt.size(), 1u);
  ASSERT_EQ(rebuilt[0].objects.size(), 1u);
  EXPECT_THAT(rebuilt[0].objects[0].required().materials(), ::testing::ElementsAreArray((*other)->Materials));
  auto decoded = GeomReader(rebuilt[0].bytes).readAll();
  ASSERT_TRUE(decoded && decoded->size() == 1);
  expectSameRep((*decoded)[0], **other);

  // Gone: nothing is streamed for it.
  ASSERT_TRUE(store->ClearCachedObject({target, kCacheGeometry}).ok());
  LogCapture log;
  auto gone = streamOne("gone");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(gone[0].objects.empty());
  EXPECT_EQ(gone[0].bytes, "");
  EXPECT_TRUE(WaitFor([&] { return log.Contains("msg=\"Could not load representation\" Rep uuid=" + target); }))
      << log.Text();
}

// Cancelling in the middle of a large request stops the builder.
TEST_P(StreamH2cTest, CancelledStreamStopsTheBuilder) {
  VYR_START(start());
  const std::vector<std::string> wanted = reps();
  std::vector<std::string> requested;
  while (requested.size() < 3000 * wanted.size()) requested.insert(requested.end(), wanted.begin(), wanted.end());
  const auto level = log::level();
  // Trace level stays on for this test so the capture can see the builder's log; it is restored at
  // the end.
  log::setLevel(log::Level::Trace);
  LogCapture log;
  CallOptions o = opts();
  int seen = 0;
  // seen reaches 4 on the fourth message, after two announce-and-bytes pairs, and the false return
  // cancels the call.
  o.onMessage = [&](const std::string&) { return ++seen < 4; };  // two batches, then cancel
  CallResult r = client_->stream(kOpenStream, request("big", requested), o);
  // gRPC code 1 is CANCELLED.
  EXPECT_EQ(r.code, 1) << "cancelled: " << r.message;
  // The server tears the stream down after the client has returned, so both checks poll.
  EXPECT_TRUE(WaitFor([&] { return server_->rpc().activeStreams() == 0; }));
  EXPECT_TRUE(WaitFor([&] { return log.Contains("msg=\"Loading is broken\""); })) << log.Text().substr(0, 2000);
  // No close-stream line shows that the builder stopped instead of finishing the request.
  EXPECT_FALSE(log.Contains("msg=\"Close loading stream\""));
  log::setLevel(level);
}

// Tests that depend on one transport's behaviour run over h2c only.
INSTANTIATE_TEST_SUITE_P(Native, StreamH2cTest, ::testing::Values(Wire::H2c),
                         [](const auto& info) { return std::string(wireName(info.param)); });

}  // namespace
}  // namespace vyr::rpctest
