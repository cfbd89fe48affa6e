// Meshing many solids ahead of time: one BRepMesh run over a compound of all distinct solids
// (OCCT spreads faces over its threads), then the per-solid meshes are extracted on a pool.
#include <BRep_Builder.hxx>
#include <OSD_Parallel.hxx>
#include <OSD_ThreadPool.hxx>
#include <Standard_Failure.hxx>
#include <TopoDS_Compound.hxx>

#include <algorithm>
#include <atomic>
#include <thread>

#include "mesh_util.h"
#include "progress_bridge.h"
#include "solid_impl.h"

namespace vyr {

namespace {
std::atomic<unsigned> gThreadBudget{0};
// Share of the progress that OCCT's triangulation takes; taking the meshes out of it the rest.
constexpr double kTriangulated = 0.8;
}  // namespace

void KxSetThreadBudget(unsigned threads) {
  gThreadBudget = threads;
  if (threads == 0) return;
  // OCCT's own pool instead of TBB's, which sizes itself to the machine.
  OSD_Parallel::SetUseOcctThreads(true);
  const Handle(OSD_ThreadPool)& pool = OSD_ThreadPool::DefaultPool(static_cast<int>(threads));
  if (pool->NbThreads() != static_cast<int>(threads) && !pool->IsInUse()) pool->Init(static_cast<int>(threads));
  pool->SetNbDefaultThreadsToLaunch(static_cast<int>(threads));
}

unsigned KxThreadBudget() { return gThreadBudget; }

bool KxMeshItemsParallel(const std::vector<KxItemPtr>& items, const KxStepData& step, unsigned threads,
                         KxProgress* progress) {
  if (!detail::StepUsable(step)) return false;
  std::vector<const KxSolid*> solids;
  for (const auto& item : KxCollectItems(items))
    if (auto* solid = dynamic_cast<const KxSolid*>(item.get())) solids.push_back(solid);
  if (solids.empty()) return true;
  if (progress != nullptr && !progress->Progress(0)) return false;

  {
    // Lock every solid (in address order, so concurrent callers cannot deadlock) while OCCT
    // writes triangulations into their faces.
    std::vector<const KxSolid*> ordered = solids;
    std::sort(ordered.begin(), ordered.end());
    std::vector<std::unique_lock<std::mutex>> locks;
    TopoDS_Compound compound;
    BRep_Builder builder;
    builder.MakeCompound(compound);
    for (const KxSolid* s : ordered) {
      locks.emplace_back(s->GetImpl().mutex);
      if (!s->GetImpl().shape.IsNull()) builder.Add(compound, s->GetImpl().shape);
    }
    try {
      Handle(detail::ProgressBridge) bridge = new detail::ProgressBridge(progress, 0, kTriangulated);
      detail::TriangulateShape(compound, step, true, bridge->Start());
    } catch (const Standard_Failure&) {
      return false;
    }
  }
  if (progress != nullptr && progress->IsCancelled()) return false;

  if (threads == 0) threads = gThreadBudget;
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads = std::min<unsigned>(threads, static_cast<unsigned>(solids.size()));
  std::atomic<size_t> next{0}, done{0};
  std::atomic<bool> failed{false};
  // Only the calling thread reports how many meshes were taken out.
  auto work = [&](bool reports) {
    for (size_t i = next++; i < solids.size() && !failed; i = next++) {
      if (!detail::CacheMesh(*solids[i], step, false)) failed = true;
      const double share = static_cast<double>(++done) / static_cast<double>(solids.size());
      if (progress == nullptr) continue;
      if (progress->IsCancelled() || (reports && !progress->Progress(kTriangulated + (1 - kTriangulated) * share)))
        failed = true;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, false);
  work(true);
  for (auto& t : pool) t.join();
  if (progress != nullptr && !failed) progress->Progress(1.0);
  return !failed;
}

}  // namespace vyr
