// What the three services share about a call: the caller's connection that the server frame put
// on the call, decoding the request message, the error answers, and how uuids that act as
// credentials appear in log lines.
#pragma once

#include <google/protobuf/message_lite.h>

#include <string>

#include "net/grpc.h"
#include "service/connection.h"

namespace vyr::rpc {

// The connection named by the call's bearer token, or null.
inline ConnectionPtr connectionOf(const net::GrpcCall& call) {
  const auto* c = std::any_cast<ConnectionPtr>(&call.context());
  return c ? *c : nullptr;
}

// Decodes the request message; on failure answers the call with Internal and returns false.
bool parseRequest(const net::GrpcCallPtr& call, const std::string& bytes, google::protobuf::MessageLite& out);

// Answers one message and status OK.
void reply(const net::GrpcCallPtr& call, const google::protobuf::MessageLite& message);

// An error of a handler: status Unknown with the text as message.
inline void fail(const net::GrpcCallPtr& call, const std::string& text) {
  call->finish({net::GrpcCode::Unknown, text});
}

inline constexpr const char* kSessionNotFound = "Session is not found";

// A connection uuid is the bearer token of its viewer (and a shared workspace's uuid admits anyone
// who holds it), so log lines carry only its first eight characters: enough to follow one client
// through the log, useless to impersonate it.
std::string logId(const std::string& uuid);

}  // namespace vyr::rpc
