/*
 * Reads each requested model from the cache and turns it into a placed ModelInstance. Run wraps
 * the downstream output in a LoadingInput and hands it to the input stage. Every item, error and
 * the final Close then passes through LoadingInput's strand in arrival order.
 */
#include "common/log.h"
#include "common/uuid.h"
#include "service/tasks/stage_timer.h"
#include "service/tasks/stages.h"

namespace vyr {
namespace {

// Reads models one at a time on a strand, in the order the items arrive.
class LoadingInput : public StageOutput {
 public:
  LoadingInput(ContextPtr ctx, Executor& ex, StageOutputPtr out, std::shared_ptr<CachedObjectEditor> cache)
      : ctx_(std::move(ctx)), strand_(Strand::Create(ex)), out_(std::move(out)), cache_(std::move(cache)) {}

  void Put(StageItem item) override {
    // Only ModelInfoExt items are read; plain ModelInfo items and instances are dropped without a
    // word.
    auto* url = std::get_if<ModelInfoExt>(&item);
    if (!url) return;
    // The task holds its own copies of the shared pointers, so it does not depend on this object
    // living until the task runs.
    strand_->Post([ctx = ctx_, out = out_, cache = cache_, url = std::move(*url)] {
      if (ctx->cancelled()) return;
      const auto started = std::chrono::steady_clock::now();
      auto reader = cache->CreateReader(url.ObjectStoreUuid());
      auto model = reader->PullModel();
      // A model whose geometry is gone would show as nothing: it is refused with the reason.
      const std::string missing = model.ok() && *model ? missingGeometry(*reader, **model) : std::string();
      // Checked again after the read: a cancellation during it delivers nothing, and its time is
      // not observed.
      if (ctx->cancelled()) return;
      observeStage(LoadStage::Read, started);
      if (!model.ok()) {
        out->PutError(model.error());
        return;
      }
      if (!*model) return;  // a record without a tree makes no instance
      if (!missing.empty()) {
        out->PutError(Error::other("Model " + url.ObjectStoreUuid().Uuid + " cannot be shown: " + missing));
        return;
      }
      auto instance = std::make_shared<ModelInstance>(std::move(**model));
      // A fresh uuid for every instance, so the same model read twice gives two distinct
      // instances.
      instance->InstanceUuid = NewUuid();
      instance->TransformMatrix = url.TransformMatrix();
      instance->EmbodimentUuid = url.Embodiment();
      instance->StoreUuid = url.ObjectStoreUuid().Uuid;
      out->Put(std::move(instance));
    });
  }
  void PutError(Error err) override {
    strand_->Post([ctx = ctx_, out = out_, err = std::move(err)] {
      if (!ctx->cancelled()) out->PutError(err);
    });
  }
  void Close() override {
    // Close is queued behind every earlier task on the strand and is sent even after a
    // cancellation.
    strand_->Post([out = out_] {
      log::trace("Finish cache loading process");
      out->Close();
    });
  }

 private:
  ContextPtr ctx_;
  std::shared_ptr<Strand> strand_;
  StageOutputPtr out_;
  std::shared_ptr<CachedObjectEditor> cache_;
};

}  // namespace

void CacheLoadingProcess::Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) {
  auto input = std::make_shared<LoadingInput>(ctx, executor, std::move(out), cache_);
  log::trace("Start cache loading process");
  if (inputProc_) {
    inputProc_->Run(ctx, executor, input);
  } else {
    // With no input stage there is nothing to read, so the output is closed at once.
    input->Close();
  }
}

}  // namespace vyr
