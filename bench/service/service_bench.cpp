// Load benchmark of the service core: N workspaces and N connections, each workspace loading one
// model from the cache through LoadModels, then expiry. Reports the thread count, the resident
// memory per workspace and the time to attach, against a peer measured in the same run: the same
// reads and attaches done directly on one thread, without stages, loaders or executor.
//
//   service_bench [N]        (default 10000)
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/log.h"
#include "common/uuid.h"
#include "service/service_impl.h"
#include "sample_model.h"

using namespace vyr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

long statusField(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  }
  return -1;
}
long rssKb() { return statusField("VmRSS"); }
long threads() { return statusField("Threads"); }

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool waitUntil(const std::function<bool()>& cond, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10000;
  log::setLevel(log::Level::Error);  // one info line per attach would dominate the run
  const std::string dir = (std::filesystem::temp_directory_path() / ("vyr-service-bench-" + NewUuid())).string();
  std::filesystem::create_directories(dir + "/models");

  ServiceConfig cfg;
  cfg.Cache.Directory = dir + "/cache";
  cfg.LocalStoreDir = dir + "/models";
  cfg.CachingMode = "manual";
  ServiceOptions options;
  options.timings.expiryPeriod = 200ms;  // shortened so that the expiry phase fits the run
  options.timings.workspaceLifetime = 3600s;
  auto created = CreateService(Context::background(), cfg, {"step"}, options);
  if (!created.ok()) {
    std::fprintf(stderr, "service: %s\n", created.error().message().c_str());
    return 1;
  }
  auto service = std::move(*created);
  const std::string modelUuid = NewUuid();
  if (Error err = service->GetCacheEditor()->CreateWriter({modelUuid, kCacheModel})->PushModel(*bench::sampleModel())) {
    std::fprintf(stderr, "cache: %s\n", err.message().c_str());
    return 1;
  }
  const long rss0 = rssKb();

  // Workspaces and connections: each connection holds one workspace.
  auto t0 = Clock::now();
  std::vector<WorkspacePtr> workspaces;
  for (int i = 0; i < n; ++i) {
    auto ws = service->OpenWorkspace();
    service->CreateConnection(NewUuid(), 3600s)->AddWorkspace(ws);
    workspaces.push_back(ws);
  }
  const auto createTime = Clock::now() - t0;
  const long rssSessions = rssKb();
  const long threadsIdle = threads();

  // Each workspace loads the model from the cache through its loader.
  ModelLoadEntry entry;
  entry.Url = {"uuid", modelUuid};
  std::atomic<int> attachedCount{0};
  std::vector<Event::Subscriber> subscriptions;
  for (const auto& ws : workspaces) subscriptions.push_back(ws->EvPushUpdate().SubscribeFunc([&] { ++attachedCount; }));
  t0 = Clock::now();
  for (const auto& ws : workspaces) service->LoadModels(ws->UUID(), entry);
  long threadsPeak = threads();
  bool attached = waitUntil([&] {
    threadsPeak = std::max(threadsPeak, threads());
    return attachedCount.load() == n;
  }, 600s);
  const auto attachTime = Clock::now() - t0;
  const long rssLoaded = rssKb();

  // Peer: the same reads and attaches done directly, into fresh workspaces of a second service.
  auto peerService = *CreateService(Context::background(), cfg, {"step"}, options);
  std::vector<WorkspacePtr> peerWorkspaces;
  for (int i = 0; i < n; ++i) peerWorkspaces.push_back(peerService->OpenWorkspace());
  t0 = Clock::now();
  for (const auto& ws : peerWorkspaces) {
    auto model = peerService->GetCacheEditor()->CreateReader({modelUuid, kCacheModel})->PullModel();
    auto inst = std::make_shared<ModelInstance>(std::move(**model));
    inst->InstanceUuid = NewUuid();
    inst->StoreUuid = modelUuid;
    ws->AttachModel(inst);
  }
  const auto peerTime = Clock::now() - t0;
  peerWorkspaces.clear();
  peerService.reset();

  // Expiry: the same population with 1 s lifetimes in a third service, dropped by the expiry
  // passes; a dropped workspace that no connection holds ends with its loader.
  workspaces.clear();
  service.reset();
  ServiceOptions shortLives = options;
  shortLives.timings.workspaceLifetime = 1s;
  auto expiring = *CreateService(Context::background(), cfg, {"step"}, shortLives);
  for (int i = 0; i < n; ++i) {
    auto ws = expiring->OpenWorkspace();
    expiring->CreateConnection(NewUuid(), 1s)->AddWorkspace(ws);
    expiring->LoadModels(ws->UUID(), entry);
  }
  t0 = Clock::now();
  bool expired = waitUntil([&] {
    return expiring->GetWorkspacesList().empty() && expiring->GetConnectionsList().empty();
  }, 120s);
  const auto expiryTime = Clock::now() - t0;
  const long threadsAfter = threads();
  expiring.reset();
  std::filesystem::remove_all(dir);

  std::printf("sessions                 : %d workspaces + %d connections (created in %.0f ms)\n", n, n, ms(createTime));
  std::printf("threads idle / peak / end: %ld / %ld / %ld\n", threadsIdle, threadsPeak, threadsAfter);
  std::printf("RSS per idle workspace   : %.2f KiB (with its connection)\n", double(rssSessions - rss0) / n);
  std::printf("RSS per loaded workspace : %.2f KiB (with its connection and model)\n", double(rssLoaded - rss0) / n);
  std::printf("attach all (LoadModels)  : %.0f ms, %s\n", ms(attachTime), attached ? "all attached" : "INCOMPLETE");
  std::printf("peer: direct read+attach : %.0f ms\n", ms(peerTime));
  std::printf("ratio LoadModels / direct: %.2f\n", ms(attachTime) / ms(peerTime));
  std::printf("expiry of all sessions   : %.0f ms after the 1 s lifetime began, %s\n", ms(expiryTime),
              expired ? "all gone" : "INCOMPLETE");
  return attached && expired ? 0 : 1;
}
