// OCCT's progress indicator in front of a KxProgress: OCCT's position (0..1) becomes a part
// `from`..`to` of the KxProgress, and the KxProgress's cancel flag stops OCCT. Internal to the
// kernel.
#pragma once

#include <Message_ProgressIndicator.hxx>
#include <Message_ProgressScope.hxx>

#include "vyr/kx_base.h"

namespace vyr::detail {

class ProgressBridge : public Message_ProgressIndicator {
 public:
  ProgressBridge(KxProgress* progress, double from = 0, double to = 1) : progress_(progress), from_(from), to_(to) {}
  // OCCT calls this under its own lock, from whichever thread advanced the position.
  void Show(const Message_ProgressScope&, const Standard_Boolean) override {
    if (progress_ != nullptr && !progress_->Progress(from_ + GetPosition() * (to_ - from_)))
      progress_->SetCancelled(true);
  }
  Standard_Boolean UserBreak() override { return progress_ != nullptr && progress_->IsCancelled(); }

 private:
  KxProgress* progress_;
  double from_, to_;
};

}  // namespace vyr::detail
