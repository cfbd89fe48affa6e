#include "vyrbuildcontext.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "vyr.h"
#include "vyrlimits.h"
#include "vyrmaterials.h"
#include "vyrprogress.h"
#include "vyr/kx_items.h"
#include "vyrrepresentations.h"

namespace vyrimport {

RefsBuilder::RefsBuilder() {
  materials_.push_back(DefaultMaterialRecord());
  output_.reserve(1);  // an empty list is still handed out as a valid address
}

RefsBuilder::~RefsBuilder() = default;

uint64_t RefsBuilder::AddRepresentation(std::unique_ptr<VyrRepresentation> rep,
                                        const vyr::KxItem* item) {
  reps_.push_back(std::move(rep));
  repIndex_[item] = reps_.size();
  return reps_.size();
}

bool RefsBuilder::TakeNodes(uint64_t nodes) {
  if (nodes > MaxNodes() - std::min(nodesTaken_, MaxNodes())) return false;
  nodesTaken_ += nodes;
  return true;
}

uint64_t RefsBuilder::GetRepresentation(const vyr::KxItem* item) const {
  auto it = repIndex_.find(item);
  return it == repIndex_.end() ? 0 : it->second;
}

VyrRepresentation* RefsBuilder::GetRepresentation(uint64_t index) const {
  return index >= 1 && index <= reps_.size() ? reps_[index - 1].get() : nullptr;
}

// Meshes every pending solid concurrently before the ordered walk; the walk then only copies
// buffers, so its results, order and progress values are those of a sequential build.
void RefsBuilder::meshAhead(vyr::KxProgress& progress) {
  if (meshedAhead_) return;
  meshedAhead_ = true;
  std::vector<vyr::KxItemPtr> pending;
  for (const auto& rep : reps_) {
    if (auto item = rep->PendingItem()) pending.push_back(std::move(item));
  }
  if (pending.empty()) return;
  vyr::KxStepData step;
  step.kind = 1;
  step.sag = VisualSag();
  vyr::KxMeshItemsParallel(pending, step, 0, &progress);
}

vyrplugin::Representation** RefsBuilder::GetRepresentations(uint32_t* count,
                                                             vyrplugin::ProgressStruct progress) {
  // Meshing takes most of this call; filling the buffers the rest.
  ProgressReporter reporter(progress, kReadShareEnd, kBuildShareEnd);
  constexpr double kMeshed = (kMeshShareEnd - kReadShareEnd) / (kBuildShareEnd - kReadShareEnd);
  reporter.Send(0);
  if (output_.size() != reps_.size()) {
    ProgressPart meshing(reporter, 0, kMeshed);
    meshAhead(meshing);
    output_.clear();
    const double step = 1.0 / static_cast<double>(reps_.size());
    double done = 0;
    const int pauseMs = ProgressPauseMs();
    for (const auto& rep : reps_) {
      // A representation built by an earlier, stopped walk is listed again, so indices
      // held by nodes keep pointing at the right entry.
      rep->BuildGeometry(VisualSag(), *this);
      if (rep->GetCType()->geometry != nullptr) output_.push_back(rep->GetCType());
      done += step;
      if (!reporter.Progress(kMeshed + std::min(done, 1.0) * (1 - kMeshed))) break;
      if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  if (count != nullptr) *count = static_cast<uint32_t>(output_.size());
  reporter.Send(1);
  return output_.data();
}

}  // namespace vyrimport
