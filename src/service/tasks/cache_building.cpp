#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <set>

#include "common/log.h"
#include "service/tasks/stage_timer.h"
#include "service/tasks/stages.h"

namespace vyr {

bool isInvalidCache(const CachedObjectInfo* info, const std::string& sourcePath) {
  if (!info) return true;
  struct stat st {};
  if (::stat(sourcePath.c_str(), &st) != 0) return false;
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return modified > info->Updated;
}

std::string missingGeometry(CachedObjectReader& reader, const Model& model) {
  std::set<std::string> seen;
  std::string missing;
  auto nodes = [&](const Node& node, auto& self) -> void {
    for (const auto& rd : node.RepDataList) {
      if (!missing.empty() || !seen.insert(rd.RepUuid).second) continue;
      if (Error err = reader.CheckRep(rd.RepUuid)) missing = err.message();
    }
    for (const auto& child : node.Children)
      if (child && missing.empty()) self(*child, self);
  };
  auto embodiments = [&](const EmbodimentNode& e, auto& self) -> void {
    if (e.ModelRootNode) nodes(*e.ModelRootNode, nodes);
    for (const auto& child : e.Children)
      if (child && missing.empty()) self(*child, self);
  };
  if (const Node* root = model.Root()) nodes(*root, nodes);
  if (const EmbodimentNode* e = model.EmbodimentRoot()) embodiments(*e, embodiments);
  return missing;
}

namespace {

// Why a cache that looks current cannot be used: its model file does not decode, or geometry
// it places is missing or corrupt. Empty when it can be used.
std::string unusableCache(CachedObjectEditor& editor, const ObjectStoreUuid& key) {
  auto reader = editor.CreateReader(key);
  if (!reader) return "no reader";
  auto model = reader->PullModel();
  if (!model.ok()) return model.error().message();
  return *model ? missingGeometry(*reader, **model) : std::string();
}

const ModelInfo* sourceFileOf(const StageItem& item) {
  if (auto* ext = std::get_if<ModelInfoExt>(&item)) return ext;
  return std::get_if<ModelInfo>(&item);
}

// Every step runs on the state's strand, so the fields need no lock of their own.
class BuildingState : public std::enable_shared_from_this<BuildingState> {
 public:
  BuildingState(ContextPtr ctx, Executor& ex, StageOutputPtr out, std::shared_ptr<CachedObjectEditor> editor,
                std::chrono::milliseconds pace, std::string url)
      : ctx_(std::move(ctx)), strand_(Strand::Create(ex)), out_(std::move(out)), editor_(std::move(editor)),
        pace_(pace), url_(std::move(url)) {}

  void start() {
    std::weak_ptr<BuildingState> weak = weak_from_this();
    cancelHook_ = ctx_->onCancel([weak] {
      if (auto self = weak.lock()) self->post([self] { self->onCancel(); });
    });
  }
  void post(Executor::Task task) { strand_->Post(std::move(task)); }

  void onItem(StageItem item) {
    if (finished_ || ctx_->cancelled()) return;
    pending_.push_back(std::move(item));
    pump();
  }
  void onInputError(Error err) {
    if (!finished_ && !ctx_->cancelled()) out_->PutError(std::move(err));
  }
  void onInputClosed() {
    inputClosed_ = true;
    maybeFinish();
  }

 private:
  // Takes the waiting items in order. The pause spreads the start of builds: it follows an item
  // that started one, and holds back the next items until it ends; an item whose cache is
  // current starts nothing and lets the next one pass at once.
  void pump() {
    while (!finished_ && !timerArmed_ && !pending_.empty()) {
      const auto now = Executor::Clock::now();
      if (now < pausedUntil_) {
        timerArmed_ = true;
        strand_->executor().PostAfter(pausedUntil_ - now, [self = shared_from_this()] {
          self->post([self] {
            self->timerArmed_ = false;
            self->pump();
          });
        });
        return;
      }
      StageItem item = std::move(pending_.front());
      pending_.pop_front();
      if (handle(std::move(item))) pausedUntil_ = now + pace_;
    }
    maybeFinish();
  }

  // The model's own URL; a folder walk's items name their files, not the folder.
  const std::string& urlOf(const ModelInfo& source) const { return source.Url.empty() ? url_ : source.Url; }

  // True when the item started a build.
  bool handle(StageItem item) {
    const ModelInfo* source = sourceFileOf(item);
    if (!source) return false;
    const auto started = std::chrono::steady_clock::now();
    auto info = editor_->GetCachedObjectInfo(source->StoreUuid);
    if (!isInvalidCache(info.ok() ? &*info : nullptr, source->LocalPath)) {
      const std::string why = unusableCache(*editor_, source->StoreUuid);
      if (why.empty()) {
        observeStage(LoadStage::Cache, started);
        out_->Put(std::move(item));
        return false;
      }
      // A corrupt cache is as good as none: build it again rather than fail at every load.
      log::warning("Cache cannot be read and is built again",
                   {{"URL", urlOf(*source)}, {"Uuid", source->StoreUuid.Uuid}, {"Error", why}});
    }
    // A cache addressed by its uuid has no file to build it from: an unknown one is skipped.
    if (source->LocalPath.empty()) {
      log::warning("Could not find model",
                   {{"Uuid", source->StoreUuid.Uuid}, {"error", "no readable cache of this uuid, and no file to build it from"}});
      return false;
    }
    auto build = editor_->InitBuild(source->LocalPath, source->StoreUuid, urlOf(*source));
    if (!build.ok()) {
      log::warning("Cache building could not start",
                   {{"URL", urlOf(*source)}, {"Uuid", source->StoreUuid.Uuid}, {"Error", build.error()}});
      out_->PutError(build.error());
      return false;
    }
    std::shared_ptr<CachedObjectBuild> b = *build;
    // The build's end comes back on the strand; no thread waits for it.
    const uint64_t waiter =
        b->OnDone([self = shared_from_this(), b, item = std::move(item), started](const CachedObjectBuildResult& result) {
          self->post([self, b, item, result, started] { self->onBuildDone(b, item, result, started); });
        });
    running_.push_back({b, waiter});
    return true;
  }

  void onBuildDone(const std::shared_ptr<CachedObjectBuild>& build, const StageItem& item,
                   const CachedObjectBuildResult& result, std::chrono::steady_clock::time_point started) {
    std::erase_if(running_, [&](const Waiting& w) { return w.build == build; });
    if (!ctx_->cancelled()) {
      if (!build->IsInterrupted()) observeStage(LoadStage::Cache, started);
      if (result.Err) {
        // The scheduler logged the failure once for every waiter, with the model's URL.
        out_->PutError(result.Err);
      } else if (!build->IsInterrupted()) {
        out_->Put(item);
      }
    }
    maybeFinish();
  }

  // A build is shared by every load of its model, in any workspace: a stopped load stops
  // waiting for it and leaves it running for the others.
  void onCancel() {
    pending_.clear();
    for (const Waiting& w : running_) w.build->RemoveOnDone(w.waiter);
    running_.clear();
    maybeFinish();
  }

  void maybeFinish() {
    if (finished_ || !running_.empty()) return;
    if (!ctx_->cancelled() && !(inputClosed_ && pending_.empty())) return;
    finished_ = true;
    ctx_->removeOnCancel(cancelHook_);
    log::trace("Finish cache building process");
    out_->Close();
  }

  ContextPtr ctx_;
  std::shared_ptr<Strand> strand_;
  StageOutputPtr out_;
  std::shared_ptr<CachedObjectEditor> editor_;
  std::chrono::milliseconds pace_;
  const std::string url_;
  uint64_t cancelHook_ = 0;
  std::deque<StageItem> pending_;
  struct Waiting {
    std::shared_ptr<CachedObjectBuild> build;
    uint64_t waiter;  // of its OnDone
  };
  std::vector<Waiting> running_;
  Executor::Clock::time_point pausedUntil_{};
  bool inputClosed_ = false;
  bool timerArmed_ = false;
  bool finished_ = false;
};

// Feeds the input stage's deliveries onto the state's strand.
class BuildingInput : public StageOutput {
 public:
  explicit BuildingInput(std::shared_ptr<BuildingState> state) : state_(std::move(state)) {}
  void Put(StageItem item) override {
    state_->post([s = state_, item = std::move(item)]() mutable { s->onItem(std::move(item)); });
  }
  void PutError(Error err) override {
    state_->post([s = state_, err = std::move(err)]() mutable { s->onInputError(std::move(err)); });
  }
  void Close() override {
    state_->post([s = state_] { s->onInputClosed(); });
  }

 private:
  std::shared_ptr<BuildingState> state_;
};

}  // namespace

void CacheBuildingProcess::Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) {
  log::trace("Start cache building process");
  auto state = std::make_shared<BuildingState>(ctx, executor, std::move(out), editor_, pace_, url_);
  state->start();
  if (inputProc_) {
    inputProc_->Run(ctx, executor, std::make_shared<BuildingInput>(state));
  } else {
    state->post([state] { state->onInputClosed(); });
  }
}

void CacheBuildingGeometryProcess::Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) {
  log::trace("Start cache geometry building process");
  auto finish = [out] {
    out->Close();
    log::trace("Finish cache geometry building process");
  };
  auto build = editor_->InitBuild(modelInfo_.LocalPath, modelInfo_.StoreUuid, modelInfo_.Url);
  if (!build.ok()) {
    executor.Post([ctx, out, finish, err = build.error()] {
      if (!ctx->cancelled()) out->PutError(err);
      finish();
    });
    return;
  }
  // Whichever comes first, the build's end or the context's, delivers and closes. The build
  // itself runs on for anyone else who waits for it; a stopped wait drops its callback.
  struct Wait {
    std::atomic<bool> ended{false};
    std::atomic<uint64_t> hook{0};
  };
  auto wait = std::make_shared<Wait>();
  std::shared_ptr<CachedObjectBuild> b = *build;
  const uint64_t waiter =
      b->OnDone([&executor, ctx, out, finish, b, wait, info = modelInfo_](const CachedObjectBuildResult& result) {
        executor.Post([ctx, out, finish, b, wait, info, result] {
          ctx->removeOnCancel(wait->hook.load());
          if (wait->ended.exchange(true)) return;
          if (!ctx->cancelled()) {
            if (result.Err) {
              out->PutError(result.Err);
            } else if (!b->IsInterrupted()) {
              out->Put(info);
            }
          }
          finish();
        });
      });
  std::weak_ptr<CachedObjectBuild> weakBuild = b;
  wait->hook = ctx->onCancel([&executor, weakBuild, waiter, wait, finish] {
    if (auto running = weakBuild.lock()) running->RemoveOnDone(waiter);
    executor.Post([wait, finish] {
      if (!wait->ended.exchange(true)) finish();
    });
  });
}

}  // namespace vyr
