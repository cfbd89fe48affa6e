#include "api/rpc/stream_service.h"

#include "api/rpc/geometry_format.h"
#include "api/rpc/rpc_call.h"
#include "common/log.h"
#include "common/metrics.h"
#include "stream.pb.h"

namespace vyr {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Geometry batches sent on OpenStream calls and their representation bytes.
void countBatch(size_t bytes) {
  static auto& batches = metrics::registry().counter("vyr_stream_batches_total", "Geometry batches sent on streams.");
  static auto& sent = metrics::registry().counter("vyr_stream_bytes_total",
                                                  "Representation bytes sent on geometry streams.");
  batches.inc();
  sent.inc(bytes);
}

void warnNotLoaded(const std::string& uuid, const std::string& error) {
  log::warning("Could not load representation", {{"Rep uuid", uuid}, {"Error", error}});
}

}  // namespace

void serializeReps(Connection& conn, CachedObjectStore& store, EncodedRepCache& kept, std::deque<std::string>& pending,
                   const StreamLimits& limits, const std::atomic<bool>& stop, std::vector<EncodedRepPtr>& batch,
                   stream::BytesContext& objects) {
  size_t bytes = 0;
  const auto deadline = SteadyClock::now() + limits.batchTime;
  // Consecutive representations of one model reuse it and its reader; the workspaces are searched
  // again only for a representation the current model does not place.
  std::shared_ptr<Model> current;
  std::unique_ptr<CachedObjectReader> reader;
  while (!pending.empty() && !stop.load()) {
    const std::string uuid = std::move(pending.front());
    pending.pop_front();
    if (!current || !current->CheckGeometry(uuid)) {
      current = conn.CheckGeometry(uuid);
      reader = current ? store.CreateReader({current->Uuid, kCacheGeometry}) : nullptr;
      if (!current || !reader) {
        current.reset();
        warnNotLoaded(uuid, "Model cache not found");
        continue;
      }
    }
    auto rep = kept.get(store, *reader, uuid);
    if (!rep.ok()) {
      warnNotLoaded(uuid, rep.error().message());
      break;
    }
    bytes += (*rep)->bytes.size();
    auto* object = objects.add_objects();
    object->set_uuid(uuid);
    object->set_builder(stream::Geometry);
    auto* materials = object->mutable_required()->mutable_materials();
    for (const auto& m : (*rep)->materials) materials->Add(std::string(m));
    batch.push_back(std::move(*rep));
    if (log::enabled(log::Level::Trace)) {
      log::trace("Loaded the geometry representation", {{"Rep", uuid}, {"model", current->Uuid}});
    }
    if (SteadyClock::now() > deadline || bytes >= limits.batchBytes) break;
  }
}

namespace {

void putVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

size_t varintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, ++n;
  return n;
}

}  // namespace

std::string framedBuildMessage(const std::string& uuid, const std::vector<std::string_view>& parts) {
  // Field numbers and wire types of stream.proto: StreamResponse.uuid = 1 and .buffer = 2,
  // BytesResponse.build = 4, all length-delimited.
  constexpr char kUuid = (1 << 3) | 2, kBuffer = (2 << 3) | 2, kBuild = (4 << 3) | 2;
  size_t length = 0;
  for (auto p : parts) length += p.size();
  const size_t inner = 1 + varintSize(length) + length;
  const size_t uuidField = uuid.empty() ? 0 : 1 + varintSize(uuid.size()) + uuid.size();
  std::string out;
  out.reserve(net::kGrpcFrameHeaderBytes + uuidField + 1 + varintSize(inner) + inner);
  out.append(net::kGrpcFrameHeaderBytes, '\0');
  if (!uuid.empty()) {  // proto3 leaves an empty string out
    out += kUuid;
    putVarint(out, uuid.size());
    out += uuid;
  }
  out += kBuffer;
  putVarint(out, inner);
  out += kBuild;  // a member of a oneof: written even when empty
  putVarint(out, length);
  for (auto p : parts) out.append(p);
  return out;
}

// One OpenStream call: the builder encodes a batch on the encoder pool, queues its context and its
// bytes on the call, and schedules the next batch once all of them have gone out. The call
// keeps the stream alive through its cancel callback, the pool's queue or the write-ready wait.
class StreamService::Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(net::GrpcCallPtr call, ConnectionPtr conn, std::shared_ptr<CachedObjectStore> store,
         std::shared_ptr<EncodedRepCache> kept, std::string id, std::deque<std::string> pending,
         SteadyClock::time_point started, Executor& encoders, const StreamLimits& limits,
         std::shared_ptr<std::atomic<size_t>> active)
      : call_(std::move(call)), conn_(std::move(conn)), store_(std::move(store)), kept_(std::move(kept)), id_(std::move(id)),
        pending_(std::move(pending)), started_(started), encoders_(encoders), limits_(limits),
        active_(std::move(active)) {
    ++*active_;
  }
  // A stream that goes without its last batch was broken, also when the last reference went
  // (its builder saw the call cancelled) before the cancel's callback could find it.
  ~Stream() {
    if (!closed_.load()) broken();
    stopped();
  }

  void begin() {
    call_->onCancel([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->broken();
    });
    schedule();
  }

 private:
  void schedule() {
    if (!encoders_.Post([self = shared_from_this()] { self->build(); })) stopped();
  }

  void build() {
    if (stop_.load() || call_->cancelled()) return stopped();
    std::vector<EncodedRepPtr> batch;
    stream::StreamResponse context;
    context.set_uuid(id_);
    auto* objects = context.add_buffer()->mutable_updatecontext();
    serializeReps(*conn_, *store_, *kept_, pending_, limits_, stop_, batch, *objects);
    if (stop_.load()) return stopped();
    // Sending failures are left alone: a client that went away cancels the call, which stops us.
    call_->write(context.SerializeAsString());
    std::vector<std::string_view> parts;
    size_t length = 0;
    for (const auto& rep : batch) {
      parts.emplace_back(rep->bytes);
      length += rep->bytes.size();
    }
    call_->writeFramed(framedBuildMessage(id_, parts));
    log::trace("Sended buffer", {{"length", length}});
    countBatch(length);
    nBytes_ += length;
    if (pending_.empty()) return close();
    // The next batch is encoded only once this one has gone on towards the socket: a client
    // that stops reading holds up one batch, not a queue of them.
    call_->onAllSent([self = shared_from_this()] { self->schedule(); });
  }

  void close() {
    closed_.store(true);
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started_).count();
    log::info("Close loading stream", {{"nBytes", nBytes_}, {"Duration(ms)", ms}});
    stopped();
    call_->finish();
  }

  // The client went away or cancelled, or the deadline passed: the builder stops at its next look.
  void broken() {
    if (!stop_.exchange(true)) log::trace("Loading is broken");
  }

  void stopped() {
    if (!finished_.exchange(true)) --*active_;
  }

  net::GrpcCallPtr call_;
  ConnectionPtr conn_;
  std::shared_ptr<CachedObjectStore> store_;
  std::shared_ptr<EncodedRepCache> kept_;
  const std::string id_;
  std::deque<std::string> pending_;  // owned by the builder: one build() runs at a time
  const SteadyClock::time_point started_;
  Executor& encoders_;
  const StreamLimits limits_;
  std::shared_ptr<std::atomic<size_t>> active_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> closed_{false};  // the last batch went and the call was finished
  uint64_t nBytes_ = 0;
};

StreamService::StreamService(std::shared_ptr<Service> service, Executor& encoders, StreamLimits limits)
    : service_(std::move(service)),
      encoders_(encoders),
      limits_(limits),
      kept_(std::make_shared<EncodedRepCache>(limits.keptBytes)),
      keptGauge_(metrics::registry().callback("vyr_encoded_rep_cache_bytes",
                                              "Bytes of encoded representations kept for streams.",
                                              metrics::Type::Gauge, {},
                                              [kept = kept_] { return double(kept->bytes()); })) {}

void StreamService::OpenStream(const net::GrpcCallPtr& call, const std::string& message) {
  const auto started = SteadyClock::now();
  stream::StreamRequest req;
  if (!rpc::parseRequest(call, message, req)) return;
  log::info("Open loading stream");
  ConnectionPtr conn = rpc::connectionOf(*call);
  if (!conn) return rpc::fail(call, rpc::kSessionNotFound);
  const auto& reps = req.tobuild().representations();
  if (reps.empty()) {
    // Nothing to build (no request, or no representations in it): the stream ends at once.
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - started).count();
    log::info("Close loading stream", {{"nBytes", 0}, {"Duration(ms)", ms}});
    return call->finish();
  }
  std::deque<std::string> pending(reps.begin(), reps.end());
  std::make_shared<Stream>(call, conn, service_->GetCachedStore(), kept_, req.tobuild().uuid(), std::move(pending),
                           started, encoders_, limits_, active_)
      ->begin();
}

}  // namespace vyr
