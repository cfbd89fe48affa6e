// Viewer RPC benchmarks against the real `vyrservice run` (Release), driven by grpc++ clients:
//   rpc_bench sync [calls] [connections]  `calls` viewers (connection + workspace) each hold a
//       waiting Sync over `connections` HTTP/2 connections; then one REST appendModels per
//       workspace. Reports answered calls, the service's threads and resident memory, and the
//       wake-up latency (answer received minus the update's time stamp), against the round trip
//       of a Sync answered at once measured in the same run. Calls still unanswered 60 s after the
//       last append are cancelled and reported.
//   rpc_bench stream [rounds]  the largest cached sample's representations: time to the first
//       and the last build message of one stream, then MB/s of build bytes of a stream of
//       `rounds` copies of the request, against memcpy of the same bytes in the same run.
// Needs VYR_BUILD_DIR (the Release build with bin/vyrservice and lib/libvyrimport.so) and the
// shared samples (VYR_SAMPLES or ../shared/samples; relative paths are taken from the current directory).
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "common/timestamp.h"
#include "service.pb.h"
#include "stream.pb.h"
#include "struct.pb.h"
#include "kit/grpc_client.h"
#include "support/service_process.h"
#include "sync.pb.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using namespace vyr::bench;
using vyr::testing_util::HttpClient;
using vyr::testing_util::RunOptions;
using vyr::testing_util::ServiceProcess;

struct ProcStat {
  long rssKiB = 0;
  int threads = 0;
};

ProcStat procStat(int pid) {
  ProcStat s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string key; in >> key;) {
    if (key == "VmRSS:") in >> s.rssKiB;
    if (key == "Threads:") in >> s.threads;
  }
  return s;
}

// The service's process group (its import processes share it), ended when the benchmark is
// stopped by a signal (Ctrl-C, timeout), which skips the destructors that would end it.
std::atomic<pid_t> serviceGroup{0};

extern "C" void stopService(int sig) {
  if (pid_t group = serviceGroup.load()) ::kill(-group, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Needs the samples the benchmark appends, so that a wrong VYR_SAMPLES fails here rather than
// as a model that never arrives.
std::unique_ptr<ServiceProcess> startService(const std::vector<std::string>& samples) {
  const std::string dir = samplesDir();
  for (const auto& sample : samples) {
    if (!std::filesystem::is_regular_file(dir + "/" + sample)) {
      std::fprintf(stderr, "sample %s not found in \"%s\" (set VYR_SAMPLES)\n", sample.c_str(), dir.c_str());
      return nullptr;
    }
  }
  RunOptions o;
  o.config = {{"LocalStoreDir", dir}};
  auto s = std::make_unique<ServiceProcess>(o);
  if (s->pid() > 0) {
    serviceGroup = s->pid();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, stopService);
  }
  if (!s->ready()) {
    std::fprintf(stderr, "the service did not start:\n%s\n", s->log().c_str());
    return nullptr;
  }
  return s;
}

int appendStatus(uint16_t restPort, const std::string& ws, const std::string& sample) {
  HttpClient http(restPort);
  return http
      .postJson("/v1/sessions/workspaces/" + ws + "/models",
                {{"models", {"local://" + sample}}, {"withCleaning", false}})
      .status;
}

struct Viewer {
  std::string token, workspace, stamp;
};

Viewer openViewer(grpc::Channel& ch) {
  Viewer v;
  sync_::ConnectResponse conn;
  if (!unary(ch, "/sync.SyncService/Init", sync_::ConnectRequest(), conn, "")) return v;
  sync_::InitResponse init;
  if (!unary(ch, "/sync.SyncService/InitWorkspace", sync_::InitRequest(), init, conn.token())) return v;
  v.token = conn.token();
  v.workspace = init.workspace();
  v.stamp = init.timestamp();
  return v;
}

// The first model appended to the viewer's workspace after its time stamp, or empty when none
// arrived within `limit` (each Sync waits for a change up to its own deadline).
std::string waitForAppend(grpc::Channel& ch, const Viewer& v, seconds limit) {
  const auto end = steady_clock::now() + limit;
  sync_::SyncRequest req;
  req.set_timestamp(v.stamp);
  for (auto left = limit; left.count() > 0; left = duration_cast<seconds>(end - steady_clock::now())) {
    sync_::SyncResponse resp;
    if (!unary(ch, "/sync.SyncService/Sync", req, resp, v.token, std::min<milliseconds>(left, 60s))) {
      std::this_thread::sleep_for(100ms);  // refused at once: ask again shortly
      continue;
    }
    for (const auto& data : resp.data()) {
      for (const auto& update : data.update()) {
        if (update.has_appendmodels() && update.appendmodels().uuids_size() > 0) return update.appendmodels().uuids(0);
      }
    }
  }
  return "";
}

// ---- sync: many waiting calls

int benchSync(int calls, int connections) {
  const std::string sample = "step/red_cube_blue_cylinder.step";
  auto service = startService({sample});
  if (!service) return 1;
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < connections; ++i) channels.push_back(channel(service->rpcPort(), i));

  // Warm the cache: the first append builds it in an import process.
  {
    Viewer v = openViewer(*channels[0]);
    if (appendStatus(service->restPort(), v.workspace, sample) != 200) return 1;
    if (waitForAppend(*channels[0], v, 300s).empty()) {
      std::fprintf(stderr, "the warm-up model did not arrive:\n%s\n", service->log().c_str());
      return 1;
    }
  }

  const ProcStat idle = procStat(service->pid());
  std::vector<Viewer> viewers(calls);
  {
    std::vector<std::thread> threads;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < calls;) viewers[i] = openViewer(*channels[i % connections]);
      });
    }
    for (auto& t : threads) t.join();
  }
  const ProcStat opened = procStat(service->pid());

  // The peer: a Sync without a deadline, answered at once, one per viewer from eight threads as
  // the appends are sent. Its round trip is what a wake-up costs beyond noticing the change.
  std::vector<double> roundTripMs(calls);
  {
    std::vector<std::thread> threads;
    std::atomic<int> next{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < calls;) {
          sync_::SyncRequest req;
          req.set_timestamp(viewers[i].stamp);
          sync_::SyncResponse resp;
          const auto start = steady_clock::now();
          unary(*channels[i % connections], "/sync.SyncService/Sync", req, resp, viewers[i].token, 0ms);
          roundTripMs[i] = duration<double, std::milli>(steady_clock::now() - start).count();
        }
      });
    }
    for (auto& t : threads) t.join();
  }

  struct Call {
    grpc::ClientContext ctx;
    grpc::ByteBuffer response;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    bool over = false;
  };
  grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<Call>> pending(calls);
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (auto& ch : channels) stubs.push_back(std::make_unique<grpc::GenericStub>(ch));
  for (int i = 0; i < calls; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(system_clock::now() + 300s);
    c->ctx.AddMetadata("authorization", "Bearer " + viewers[i].token);
    sync_::SyncRequest req;
    req.set_timestamp(viewers[i].stamp);
    c->reader = stubs[i % connections]->PrepareUnaryCall(&c->ctx, "/rpc/sync.SyncService/Sync",
                                                         toBuffer(req.SerializeAsString()), &cq);
    c->reader->StartCall();
    c->reader->Finish(&c->response, &c->status, reinterpret_cast<void*>(static_cast<intptr_t>(i)));
    pending[i] = std::move(c);
  }
  std::this_thread::sleep_for(3s);  // let every call reach the server and start waiting
  const ProcStat waiting = procStat(service->pid());

  // Calls still unanswered this long after the last append are cancelled and reported.
  constexpr auto kGiveUpAfter = 60s;
  std::atomic<int64_t> giveUpAt{INT64_MAX};  // steady clock, set when the appends are done
  std::vector<double> latencyMs;
  std::atomic<int> answered{0}, withUpdate{0}, failed{0}, unanswered{0};
  std::string firstError;
  std::thread reaper([&] {
    void* tag;
    bool ok;
    for (int n = 0; n < calls;) {
      const auto next = cq.AsyncNext(&tag, &ok, system_clock::now() + 200ms);
      if (next == grpc::CompletionQueue::SHUTDOWN) break;
      if (next == grpc::CompletionQueue::TIMEOUT) {
        if (steady_clock::now().time_since_epoch().count() < giveUpAt.load() || unanswered > 0) continue;
        for (auto& p : pending) {
          if (!p->over) {
            ++unanswered;
            p->ctx.TryCancel();
          }
        }
        continue;
      }
      ++n;
      const auto now = system_clock::now();
      Call& c = *pending[reinterpret_cast<intptr_t>(tag)];
      c.over = true;
      if (!c.status.ok()) {
        if (failed++ == 0) firstError = c.status.error_message();
        continue;
      }
      ++answered;
      sync_::SyncResponse resp;
      if (!resp.ParseFromString(fromBuffer(c.response)) || resp.data_size() == 0) continue;
      ++withUpdate;
      auto stamp = vyr::ParseTimeStamp(resp.timestamp());
      if (stamp.ok()) latencyMs.push_back(duration<double, std::milli>(now - *stamp).count());
    }
  });
  ProcStat peak = waiting;
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      ProcStat s = procStat(service->pid());
      peak.rssKiB = std::max(peak.rssKiB, s.rssKiB);
      peak.threads = std::max(peak.threads, s.threads);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto appendStart = steady_clock::now();
  {
    std::vector<std::thread> threads;
    std::atomic<int> next{0}, appendsFailed{0};
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        HttpClient http(service->restPort());
        for (int i; (i = next++) < calls;) {
          auto r = http.postJson("/v1/sessions/workspaces/" + viewers[i].workspace + "/models",
                                 {{"models", {"local://" + sample}}, {"withCleaning", false}});
          if (r.status != 200) ++appendsFailed;
        }
      });
    }
    for (auto& t : threads) t.join();
    if (appendsFailed) std::fprintf(stderr, "%d appends failed\n", appendsFailed.load());
  }
  const double appendSecs = duration<double>(steady_clock::now() - appendStart).count();
  giveUpAt = (steady_clock::now() + kGiveUpAfter).time_since_epoch().count();
  reaper.join();
  sampling = false;
  sampler.join();
  cq.Shutdown();

  std::printf("sync: %d waiting calls over %d HTTP/2 connections\n", calls, connections);
  std::printf("  answered %d, with the append %d; %d appends took %.1f s\n", answered.load(), withUpdate.load(), calls,
              appendSecs);
  if (failed > 0) {
    std::printf("  FAILED %d calls (first: \"%s\"), of which %d were cancelled unanswered %lld s after the last append\n",
                failed.load(), firstError.c_str(), unanswered.load(), static_cast<long long>(kGiveUpAfter.count()));
  }
  std::printf("  service threads: idle %d, %d viewers open %d, all waiting %d, peak while waking %d\n", idle.threads,
              calls, opened.threads, waiting.threads, peak.threads);
  std::printf("  service RSS: idle %ld KiB, viewers open %ld KiB, all waiting %ld KiB (%.2f KiB per waiting call), "
              "peak %ld KiB\n",
              idle.rssKiB, opened.rssKiB, waiting.rssKiB, double(waiting.rssKiB - opened.rssKiB) / calls, peak.rssKiB);
  std::printf("  wake-up latency (answer received - update stamp): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              percentile(latencyMs, 0.5), percentile(latencyMs, 0.99), percentile(latencyMs, 1.0));
  const double rt50 = percentile(roundTripMs, 0.5), rt99 = percentile(roundTripMs, 0.99);
  std::printf("  peer, a Sync answered at once (round trip): p50 %.2f ms, p99 %.2f ms; wake-up / peer: p50 %.1fx, "
              "p99 %.1fx\n",
              rt50, rt99, percentile(latencyMs, 0.5) / rt50, percentile(latencyMs, 0.99) / rt99);
  return answered == calls ? 0 : 1;
}

// ---- stream: throughput of the geometry stream

struct StreamRun {
  size_t buildBytes = 0;
  double firstMs = 0, lastMs = 0, totalMs = 0;
  std::string bytes;  // the build bytes, when kept
};

StreamRun runStream(grpc::Channel& ch, const std::string& token, const std::string& request, bool keep) {
  grpc::GenericStub stub(ch.shared_from_this());
  grpc::ClientContext ctx;
  ctx.set_deadline(system_clock::now() + 600s);
  ctx.AddMetadata("authorization", "Bearer " + token);
  grpc::CompletionQueue cq;
  auto wait = [&cq] {
    void* tag;
    bool ok = false;
    cq.Next(&tag, &ok);
    return ok;
  };
  StreamRun run;
  const auto start = steady_clock::now();
  auto rw = stub.PrepareCall(&ctx, "/rpc/stream.StreamService/OpenStream", &cq);
  rw->StartCall(nullptr);
  wait();
  rw->Write(toBuffer(request), nullptr);
  wait();
  rw->WritesDone(nullptr);
  wait();
  for (;;) {
    grpc::ByteBuffer in;
    rw->Read(&in, nullptr);
    if (!wait()) break;
    stream::StreamResponse resp;
    // As a generated stub reads it: parsed from the received slices, without flattening them first.
    if (!grpc::SerializationTraits<stream::StreamResponse>::Deserialize(&in, &resp).ok()) break;
    if (resp.buffer_size() == 1 && resp.buffer(0).data_case() == stream::BytesResponse::kBuild) {
      const double at = duration<double, std::milli>(steady_clock::now() - start).count();
      if (run.buildBytes == 0) run.firstMs = at;
      run.lastMs = at;
      run.buildBytes += resp.buffer(0).build().size();
      if (keep) run.bytes += resp.buffer(0).build();
    }
  }
  grpc::Status status;
  rw->Finish(&status, nullptr);
  wait();
  run.totalMs = duration<double, std::milli>(steady_clock::now() - start).count();
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }
  return run;
}

int benchStream(int rounds) {
  // The largest samples with geometry; the one with the most encoded bytes is measured.
  const std::vector<std::string> samples = {"step/Molex_SlimStack_54722-0804_2x40_P0.50mm_Vertical.step",
                                            "step/trj4_pm2-ec-214.stp", "step/as1_motor.step"};
  auto service = startService(samples);
  if (!service) return 1;
  auto ch = channel(service->rpcPort(), 0);
  std::string bestSample, bestRequest, bestToken;
  StreamRun best;  // the sample's first stream: its representations read from the cache files
  for (const auto& sample : samples) {
    Viewer v = openViewer(*ch);
    if (appendStatus(service->restPort(), v.workspace, sample) != 200) continue;
    const std::string model = waitForAppend(*ch, v, 600s);
    if (model.empty()) {
      std::fprintf(stderr, "  %s: the model did not arrive\n", sample.c_str());
      continue;
    }
    service::ModelRequest mreq;
    mreq.add_uuids(model);
    service::ModelResponse tree;
    if (!unary(*ch, "/service.LoadService/GetModelStructure", mreq, tree, v.token) || tree.models_size() != 1) continue;
    stream::StreamRequest sreq;
    sreq.mutable_tobuild()->set_uuid("bench");
    std::set<std::string> seen;
    std::function<void(const struct_::Node&)> walk = [&](const struct_::Node& n) {
      for (const auto& rd : n.repdatalist()) {
        if (seen.insert(rd.representation()).second) sreq.mutable_tobuild()->add_representations(rd.representation());
      }
      for (const auto& c : n.nodes()) walk(c);
    };
    walk(tree.models(0).root());
    StreamRun once = runStream(*ch, v.token, sreq.SerializeAsString(), true);
    std::printf("  %s: %d representations, %zu build bytes\n", sample.c_str(), sreq.tobuild().representations_size(),
                once.buildBytes);
    if (once.buildBytes > best.buildBytes) {
      best = std::move(once);
      bestSample = sample;
      bestRequest = sreq.SerializeAsString();
      bestToken = v.token;
    }
  }
  if (bestSample.empty()) return 1;

  stream::StreamRequest many;
  many.ParseFromString(bestRequest);
  const auto one = many.tobuild().representations();
  for (int r = 1; r < rounds; ++r) {
    for (const auto& u : one) many.mutable_tobuild()->add_representations(u);
  }
  // First and last build message of one stream of the sample, median of 5.
  std::vector<double> first, last;
  for (int i = 0; i < 5; ++i) {
    StreamRun r = runStream(*ch, bestToken, bestRequest, false);
    first.push_back(r.firstMs);
    last.push_back(r.lastMs);
  }
  // Throughput, alternating with memcpy of the same bytes (as many as the long stream carries).
  std::vector<double> streamMBs, memcpyMBs;
  std::vector<char> dst(best.bytes.size());
  for (int i = 0; i < 3; ++i) {
    StreamRun r = runStream(*ch, bestToken, many.SerializeAsString(), false);
    streamMBs.push_back(r.buildBytes / 1e6 / (r.totalMs / 1e3));
    const auto t0 = steady_clock::now();
    for (int k = 0; k < rounds; ++k) {
      std::memcpy(dst.data(), best.bytes.data(), best.bytes.size());
      asm volatile("" : : "r"(dst.data()) : "memory");
    }
    const double secs = duration<double>(steady_clock::now() - t0).count();
    memcpyMBs.push_back(double(best.bytes.size()) * rounds / 1e6 / secs);
  }
  const double s = percentile(streamMBs, 0.5), m = percentile(memcpyMBs, 0.5);
  std::printf("stream: %s, %zu build bytes per request, %d requests in one stream\n", bestSample.c_str(),
              best.buildBytes, rounds);
  std::printf("  first stream of the sample: first build message %.1f ms, last %.1f ms\n", best.firstMs, best.lastMs);
  std::printf("  one stream: first build message %.1f ms, last %.1f ms (median of 5)\n", percentile(first, 0.5),
              percentile(last, 0.5));
  std::printf("  throughput: stream %.0f MB/s, memcpy %.0f MB/s, ratio %.4f (median of 3)\n", s, m, s / m);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rpc_bench sync [calls] [connections] | stream [rounds]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "sync") return benchSync(argc > 2 ? std::atoi(argv[2]) : 10000, argc > 3 ? std::atoi(argv[3]) : 300);
  if (mode == "stream") return benchStream(argc > 2 ? std::atoi(argv[2]) : 50);
  return 2;
}
