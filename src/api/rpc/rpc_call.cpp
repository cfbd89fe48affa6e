/*
 * Decodes requests (answering Internal on failure), sends one serialized reply, and shortens uuids
 * for log lines.
 */
#include "api/rpc/rpc_call.h"

namespace vyr::rpc {

bool parseRequest(const net::GrpcCallPtr& call, const std::string& bytes, google::protobuf::MessageLite& out) {
  if (out.ParseFromString(bytes)) return true;
  call->finish({net::GrpcCode::Internal, "grpc: error unmarshalling request: " + out.GetTypeName()});
  return false;
}

void reply(const net::GrpcCallPtr& call, const google::protobuf::MessageLite& message) {
  call->reply(message.SerializeAsString());
}

std::string logId(const std::string& uuid) {
  // Uuids of up to eight characters are logged whole; longer ones become their first eight plus
  // "...".
  if (uuid.size() <= 8) return uuid;
  return uuid.substr(0, 8) + "...";
}

}  // namespace vyr::rpc
