// Small pieces the gRPC benchmarks share: generic calls through grpc++ without generated stubs,
// one TCP connection per channel, percentiles and the samples' folder.
#pragma once

#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vyr::bench {

inline grpc::ByteBuffer toBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

inline std::string fromBuffer(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  (void)buf.Dump(&slices);
  std::string out;
  for (auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A channel of its own TCP connection (`id` tells channels apart).
inline std::shared_ptr<grpc::Channel> channel(uint16_t port, int id) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt("vyr.bench.channel", id);
  args.SetMaxReceiveMessageSize(64 << 20);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// A blocking unary call through the generic stub ("/rpc" + method); a zero timeout sends no deadline.
inline bool unary(grpc::Channel& ch, const std::string& method, const google::protobuf::MessageLite& req,
                  google::protobuf::MessageLite& resp, const std::string& token,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  grpc::GenericStub stub(ch.shared_from_this());
  grpc::ClientContext ctx;
  if (timeout.count() > 0) ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  if (!token.empty()) ctx.AddMetadata("authorization", "Bearer " + token);
  grpc::CompletionQueue cq;
  grpc::ByteBuffer out;
  auto call = stub.PrepareUnaryCall(&ctx, "/rpc" + method, toBuffer(req.SerializeAsString()), &cq);
  call->StartCall();
  grpc::Status status;
  call->Finish(&out, &status, reinterpret_cast<void*>(1));
  void* tag;
  bool ok;
  cq.Next(&tag, &ok);
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status.ok() && resp.ParseFromString(fromBuffer(out));
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// VYR_SAMPLES, else the shared samples beside the checkout; as an absolute path, since the
// service runs in a directory of its own and would read a relative one from there.
inline std::string samplesDir() {
  auto absolute = [](const std::string& d) { return std::filesystem::absolute(d).lexically_normal().string(); };
  if (const char* s = std::getenv("VYR_SAMPLES")) return absolute(s);
  for (std::string d : {"../shared/samples", "../../shared/samples", "/work/shared/samples"}) {
    if (std::ifstream(d + "/README.md")) return absolute(d);
  }
  return "";
}

}  // namespace vyr::bench
