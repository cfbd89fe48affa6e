// Network front benchmarks, each against a grpc++ server measured in the same run:
//   net_bench unary [seconds]   echo calls/s and p50/p99 latency, 64 concurrent calls on
//                               4 h2c connections, driven by one grpc++ client for both servers;
//   net_bench idle [count]      resident memory and threads of a server process holding
//                               `count` idle HTTP/2 connections.
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo.grpc.pb.h"
#include "net/grpc.h"
#include "net/server.h"

namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// ---- the two servers

void sayOnOurs(const vyr::net::GrpcCallPtr& call, std::string bytes) {
  // Handler registered for "/vyrtest.Echo/Say" on our server: it gets the raw serialized request,
  // copies its text into an EchoReply and replies with the serialized reply, so both servers echo
  // the same payload.
  vyrtest::EchoRequest req;
  req.ParseFromString(bytes);
  vyrtest::EchoReply reply;
  reply.set_text(req.text());
  call->reply(reply.SerializeAsString());
}

// The grpc++ side of the echo: the reply is filled and the default reactor finished before Say
// returns, so no call stays pending on the server.
class PeerEcho final : public vyrtest::Echo::CallbackService {
  grpc::ServerUnaryReactor* Say(grpc::CallbackServerContext* ctx, const vyrtest::EchoRequest* req,
                                vyrtest::EchoReply* reply) override {
    reply->set_text(req->text());
    auto* r = ctx->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// Holds whichever server was started; only one side's members are set. Members are destroyed in
// reverse order, so `peer` goes before `peerService`, and `ours` goes before the `registry` whose
// handler it was built with.
struct Running {
  std::unique_ptr<vyr::net::Server> ours;
  std::unique_ptr<vyr::net::GrpcServer> registry;
  std::unique_ptr<PeerEcho> peerService;
  std::unique_ptr<grpc::Server> peer;
  int port = 0;
};

// Port 0 lets the system pick a free port, read back through port(); a failed start ends the whole
// process.
Running startOurs() {
  Running r;
  r.registry = std::make_unique<vyr::net::GrpcServer>();
  r.registry->addUnary("/vyrtest.Echo/Say", sayOnOurs);
  vyr::net::ServerSettings settings;
  settings.maxConnections = 1 << 20;  // the idle run holds more than the default limit
  r.ours = std::make_unique<vyr::net::Server>(settings, r.registry->nativeHandler());
  if (auto err = r.ours->start("127.0.0.1", 0)) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    std::exit(1);
  }
  r.port = r.ours->port();
  return r;
}

Running startPeer() {
  Running r;
  r.peerService = std::make_unique<PeerEcho>();
  grpc::ServerBuilder b;
  // grpc++ writes the bound port into r.port once BuildAndStart has run.
  b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &r.port);
  b.RegisterService(r.peerService.get());
  r.peer = b.BuildAndStart();
  return r;
}

// Gives each server at most one second to wind down.
void stop(Running& r) {
  if (r.ours) r.ours->stop(1s);
  if (r.peer) r.peer->Shutdown(std::chrono::system_clock::now() + 1s);
}

// ---- unary load

struct Result {
  double callsPerSecond = 0;
  double p50us = 0, p99us = 0;
  long errors = 0;
};

// Closed-loop load: each of the 64 slots keeps exactly one call in flight and issues the next one
// from the completion callback, and slot i uses connection i % 4, so 16 calls share each
// connection. The first second is warm-up and its latencies are dropped.
Result drive(int port, duration<double> length) {
  constexpr int kConnections = 4, kConcurrent = 64;
  std::vector<std::unique_ptr<vyrtest::Echo::Stub>> stubs;
  for (int i = 0; i < kConnections; ++i) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    args.SetInt("vyr.bench.connection", i);  // distinct arguments: a connection of its own
    stubs.push_back(vyrtest::Echo::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args)));
  }
  vyrtest::EchoRequest req;
  req.set_text("hello, echo");

  std::mutex mu;
  std::condition_variable cv;
  std::vector<double> latencies;
  // Reserved up front so that pushes under the lock do not reallocate during the measured window.
  latencies.reserve(2'000'000);
  std::atomic<long> errors{0};
  std::atomic<bool> measuring{false}, stopping{false};
  // Counts the call chains still running; each chain drops out at its first completion after
  // `stopping` is set.
  int active = kConcurrent;

  struct Slot {
    vyrtest::Echo::Stub* stub;
    // A ClientContext serves one call only, so `issue` makes a fresh one per call.
    std::unique_ptr<grpc::ClientContext> ctx;
    vyrtest::EchoReply reply;
    steady_clock::time_point started;
  };
  // Sized once and never resized, so the slot pointer `sp` captured by the callbacks stays valid.
  std::vector<Slot> slots(kConcurrent);
  std::function<void(Slot&)> issue = [&](Slot& s) {
    s.ctx = std::make_unique<grpc::ClientContext>();
    s.started = steady_clock::now();
    s.stub->async()->Say(s.ctx.get(), &req, &s.reply, [&, sp = &s](grpc::Status st) {
      double us = duration<double, std::micro>(steady_clock::now() - sp->started).count();
      if (!st.ok()) ++errors;
      // A latency counts when its call finishes inside the window, even if the call began during
      // warm-up. Errors are counted over the whole run, warm-up included.
      if (measuring) {
        std::lock_guard lock(mu);
        latencies.push_back(us);
      }
      if (stopping) {
        std::lock_guard lock(mu);
        if (--active == 0) cv.notify_all();
        return;
      }
      issue(*sp);
    });
  };
  for (int i = 0; i < kConcurrent; ++i) {
    slots[i].stub = stubs[i % kConnections].get();
    issue(slots[i]);
  }
  std::this_thread::sleep_for(1s);  // warm-up
  {
    std::lock_guard lock(mu);
    latencies.clear();
  }
  measuring = true;
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration_cast<milliseconds>(length));
  measuring = false;
  double seconds = duration<double>(steady_clock::now() - t0).count();
  stopping = true;
  // Waits for all 64 chains to end, so no callback touches `latencies`, `slots` or the locks after
  // drive returns.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return active == 0; });
  Result r;
  // Completions in the window over its real length, e.g. 500000 calls in 5.0 s gives 100000
  // calls/s.
  r.callsPerSecond = latencies.size() / seconds;
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    r.p50us = latencies[latencies.size() / 2];
    // Index size*99/100: with 1000 sorted samples, p99 is element 990.
    r.p99us = latencies[latencies.size() * 99 / 100];
  }
  r.errors = errors;
  return r;
}

int unary(double seconds) {
  constexpr int kRounds = 3;  // interleaved, so both servers see the same machine load
  std::vector<Result> runs[2];
  for (int round = 0; round < kRounds; ++round) {
    for (int which = 0; which < 2; ++which) {
      // Each round starts a fresh server, ours first and then grpc++, and stops it before the next
      // one starts.
      Running r = which == 0 ? startOurs() : startPeer();
      Result res = drive(r.port, duration<double>(seconds));
      stop(r);
      std::printf("round %d %-6s %9.0f calls/s  p50 %7.1f us  p99 %7.1f us  errors %ld\n", round + 1,
                  which == 0 ? "ours" : "grpc++", res.callsPerSecond, res.p50us, res.p99us, res.errors);
      runs[which].push_back(res);
    }
  }
  Result med[2];
  for (int which = 0; which < 2; ++which) {
    auto& v = runs[which];
    // The median run is chosen by throughput, and its p50 and p99 are reported as they are rather
    // than as medians of their own. With 3 rounds that is element 1.
    std::sort(v.begin(), v.end(), [](const Result& a, const Result& b) { return a.callsPerSecond < b.callsPerSecond; });
    med[which] = v[v.size() / 2];
  }
  std::printf("\nmedian of %d rounds    calls/s     p50 us     p99 us\n", kRounds);
  std::printf("ours              %9.0f  %9.1f  %9.1f\n", med[0].callsPerSecond, med[0].p50us, med[0].p99us);
  std::printf("grpc++ server     %9.0f  %9.1f  %9.1f\n", med[1].callsPerSecond, med[1].p50us, med[1].p99us);
  // A calls/s ratio above 1 means ours served more; a latency ratio below 1 means ours answered
  // faster.
  std::printf("ours / grpc++     %9.2f  %9.2f  %9.2f\n", med[0].callsPerSecond / med[1].callsPerSecond,
              med[0].p50us / med[1].p50us, med[0].p99us / med[1].p99us);
  return 0;
}

// ---- idle connections

struct ProcStatus {
  long rssKiB = 0;
  int threads = 0;
};

// Reads VmRSS (in kB) and Threads from the process's status file and skips the rest of each line
// after the key. Fields not found stay 0.
ProcStatus status(pid_t pid) {
  ProcStatus s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") in >> s.rssKiB;
    if (key == "Threads:") in >> s.threads;
    in.ignore(1 << 12, '\n');
  }
  return s;
}

// Lifts the soft open-file limit to the hard one so thousands of sockets can open. Forked children
// inherit it.
void raiseFileLimit() {
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Forks a server process (ours or grpc++); returns its pid and port.
pid_t spawn(bool ours, int* port) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Running r = ours ? startOurs() : startPeer();
    if (write(fds[1], &r.port, sizeof r.port) != sizeof r.port) std::_Exit(1);
    pause();  // until the parent kills it
    std::_Exit(0);
  }
  close(fds[1]);
  if (read(fds[0], port, sizeof *port) != sizeof *port) std::exit(1);
  close(fds[0]);
  return pid;
}

// Stops at the first failed connect or send and returns the sockets opened so far.
std::vector<int> openIdle(int port, int count) {
  // Client preface, an empty SETTINGS frame and the ACK of the server's SETTINGS.
  static const std::string hello = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                                   std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
                                   std::string("\x00\x00\x00\x04\x01\x00\x00\x00\x00", 9);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "connect %d failed\n", i);
      break;
    }
    // MSG_NOSIGNAL makes a closed peer show up as an error instead of raising SIGPIPE.
    if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) break;
    fds.push_back(fd);
  }
  return fds;
}

int idle(int count) {
  raiseFileLimit();
  std::printf("%-8s %12s %12s %10s %12s %14s\n", "server", "RSS before", "RSS after", "KiB/conn", "threads b/a", "open after 3s");
  double perConn[2] = {0, 0};
  for (int which = 0; which < 2; ++which) {
    int port = 0;
    pid_t pid = spawn(which == 0, &port);
    // Lets the new server settle before the baseline figures are taken.
    std::this_thread::sleep_for(500ms);
    ProcStatus before = status(pid);
    auto fds = openIdle(port, count);
    std::this_thread::sleep_for(3s);
    ProcStatus after = status(pid);
    // Connections still open: the server closed none of them.
    int open = 0;
    // Drains each socket without blocking. recv returning 0 marks the socket closed by the server;
    // an error or "no more data" leaves it counted as open.
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      bool closed = false;
      while (poll(&p, 1, 0) > 0) {
        auto n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
          closed = n == 0;
          break;
        }
      }
      open += !closed;
    }
    // Growth over connections opened, e.g. 50000 KiB more for 10000 connections gives 5.0 KiB
    // each. The max with 1 avoids dividing by zero when none opened.
    perConn[which] = double(after.rssKiB - before.rssKiB) / std::max<std::size_t>(1, fds.size());
    std::printf("%-8s %9ld KiB %9ld KiB %10.1f %5d / %-5d %14d\n", which == 0 ? "ours" : "grpc++", before.rssKiB,
                after.rssKiB, perConn[which], before.threads, after.threads, open);
    for (int fd : fds) close(fd);
    // The child waits in pause() with no way out, so it is killed and then reaped.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  std::printf("memory per idle connection, ours / grpc++: %.2f\n", perConn[0] / perConn[1]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults: unary runs for 5 seconds, idle opens 10000 connections.
  std::string mode = argc > 1 ? argv[1] : "unary";
  if (mode == "unary") return unary(argc > 2 ? std::atof(argv[2]) : 5.0);
  if (mode == "idle") return idle(argc > 2 ? std::atoi(argv[2]) : 10000);
  std::fprintf(stderr, "usage: net_bench unary [seconds] | idle [connections]\n");
  return 2;
}
