// The stream service (stream.StreamService): OpenStream finds each requested representation in a
// model of the caller's workspaces, reads it from the cache, encodes it in the geometry byte format
// and sends it in batches, each announced by a context message listing its representations and
// the materials they need. Encoding runs on a worker pool, never on the network threads; a batch
// is encoded only once the previous one has gone on towards the socket, so a slow client holds
// up at most one batch. Its bytes count against the listener's budget; past the budget the
// listener refuses new streams (RESOURCE_EXHAUSTED). Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/rpc/encoded_rep_cache.h"
#include "common/metrics.h"
#include "net/grpc.h"
#include "service/service.h"

namespace stream {
class BytesContext;
}

namespace vyr {

struct StreamLimits {
  // A batch ends once its encoding took longer than this, or once its bytes reach maxBytes; it
  // holds at least one representation either way.
  std::chrono::milliseconds batchTime{250};
  size_t batchBytes = 1 << 20;
  // Encoded representations kept in memory for the next streams (see EncodedRepCache).
  size_t keptBytes = 256 << 20;
};

// Encodes representations from the front of `pending`, consuming what it handled, within the
// limits (measured from the call): each encoded representation is appended to `batch` and one
// object per representation to `objects`. A representation in no model of the connection is
// skipped with a warning; one that cannot be read is skipped with a warning and ends the batch.
// Stops early when `stop` becomes true.
void serializeReps(Connection& conn, CachedObjectStore& store, EncodedRepCache& kept, std::deque<std::string>& pending,
                   const StreamLimits& limits, const std::atomic<bool>& stop, std::vector<EncodedRepPtr>& batch,
                   stream::BytesContext& objects);

// The build message, StreamResponse{uuid, buffer: [BytesResponse{build: the parts one after
// another}]}, in protobuf's encoding behind kGrpcFrameHeaderBytes of room for the gRPC frame
// header (see GrpcCall::writeFramed): the parts are copied once, straight into the frame.
std::string framedBuildMessage(const std::string& uuid, const std::vector<std::string_view>& parts);

class StreamService {
 public:
  // Batches are encoded on `encoders`, which must outlive every stream.
  StreamService(std::shared_ptr<Service> service, Executor& encoders, StreamLimits limits = {});

  void OpenStream(const net::GrpcCallPtr& call, const std::string& message);

  // Streams whose builder has not stopped yet (for tests and monitoring).
  size_t activeStreams() const { return active_->load(); }

 private:
  class Stream;
  std::shared_ptr<Service> service_;
  Executor& encoders_;
  const StreamLimits limits_;
  std::shared_ptr<EncodedRepCache> kept_;
  metrics::CallbackHandle keptGauge_;
  std::shared_ptr<std::atomic<size_t>> active_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace vyr
