// Memory under request floods: the process's resident memory before, at the height of and after
// each flood against a listener with its default settings, next to what the listener says it
// holds. Run from a Release build: net_flood [rounds]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/server.h"
#include "testkit.h"

using namespace std::chrono_literals;
using vyr::net::Headers;
using vyr::net::RequestPtr;
using vyr::net::ResponsePtr;
using vyr::net::Server;
using vyr::net::ServerSettings;
using vyr::net::testkit::H2Client;
using vyr::net::testkit::RawClient;

namespace {

// VmRSS is in kB: substr(6) drops the "VmRSS:" key and stod skips the spaces and stops before "
// kB". Returns 0 if the line is missing.
double rssMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Polls `done` every 5 ms and returns false once `limit` has passed.
bool until(const std::function<bool()>& done, std::chrono::seconds limit = 120s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// `flood` fills the server and records the peak RSS while its clients are still open. The clients
// are locals of the flood, so their connections close when it returns.
struct Phase {
  const char* name;
  std::function<void(Server&, double& peak)> flood;
};

void report(const char* name, double before, double peak, double after, const vyr::net::ServerStats& st) {
  std::printf("%-40s rss before %7.1f MiB  at height %7.1f MiB  after %7.1f MiB  | held at height %7.1f MiB, refused %llu\n",
              name, before, peak, after, st.peakBufferedBytes / 1048576.0,
              static_cast<unsigned long long>(st.refusedRequests));
  std::fflush(stdout);
}

}  // namespace

int main() {
  rlimit nofile{};
  // Raised to the hard limit so 1000 flood connections and the server's sockets fit.
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  std::vector<Phase> phases{
      {"HTTP/1.1: 1000 x 900 KB unfinished headers",
       [](Server& server, double& peak) {
         // 900 << 10 = 921600 bytes of padding with no blank line after it, so the header block
         // never ends.
         const std::string head = "GET /hold HTTP/1.1\r\nHost: x\r\nx-pad: " + std::string(900 << 10, 'p');
         std::vector<std::unique_ptr<RawClient>> floods;
         for (int i = 0; i < 1000; ++i) {
           floods.push_back(std::make_unique<RawClient>(server.port()));
           floods.back()->send(head);
         }
         // Done when each of the 1000 requests is either refused or fully held: bufferedBytes /
         // head.size() counts whole held heads.
         until([&] { return server.stats().refusedRequests + server.stats().bufferedBytes / head.size() >= 1000; }, 30s);
         peak = rssMiB();
       }},
      {"HTTP/2: 10 x 100 streams x 112 KB headers",
       [](Server& server, double& peak) {
         // Two 56 KiB values, 112 KiB of headers per stream.
         Headers pad{{"x-pad1", std::string(56 << 10, 'p')}, {"x-pad2", std::string(56 << 10, 'q')}};
         std::vector<std::unique_ptr<H2Client>> floods;
         for (int i = 0; i < 10; ++i) {
           floods.push_back(std::make_unique<H2Client>(server.port()));
           for (int k = 0; k < 100; ++k) floods.back()->post("/hold", pad, 1, false);
           floods.back()->pumpUntil([&] { return floods.back()->stalled(); }, 30s);
         }
         peak = rssMiB();
       }},
      {"HTTP/2: 1 x 100 streams x 4 MiB unfinished",
       [](Server& server, double& peak) {
         H2Client flood(server.port());
         for (int k = 0; k < 100; ++k) flood.post("/hold", {}, 4 << 20, false);
         // 4 << 20 = 4 MiB bodies left unfinished. The wait ends once the client stalls and the
         // server holds more than 8 MiB.
         flood.pumpUntil([&] { return flood.stalled() && server.stats().bufferedBytes > (8 << 20); }, 60s);
         peak = rssMiB();
       }},
  };

  for (const Phase& phase : phases) {
    // A fresh server with default settings for each phase, so no phase inherits another's buffers
    // or counters.
    Server server(ServerSettings{}, [](RequestPtr, ResponsePtr res) { res->send(200, "text/plain", "ok"); });
    if (server.start("127.0.0.1", 0)) return 1;
    double before = rssMiB(), peak = 0;
    phase.flood(server, peak);
    // Taken once the flood's clients have closed; peakBufferedBytes still records the height and
    // refusedRequests the total.
    auto st = server.stats();
    until([&] { return server.stats().bufferedBytes == 0 && server.connectionCount() == 0; });
    // The RSS "after" figure is taken only after the server reports nothing buffered and no
    // connections, plus this pause.
    std::this_thread::sleep_for(1s);  // what the allocator gives back, it gives back by now
    report(phase.name, before, peak, rssMiB(), st);
    server.stop(1s);
  }
  return 0;
}
