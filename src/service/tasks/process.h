// Loading stages: small steps that find source files, make sure their caches are current and read
// models from the cache, each handing its items to the next. Stages run on a shared executor and
// never block a thread while they wait (for a build, a pause or the next item).
#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "common/context.h"
#include "common/values.h"
#include "model/models_list.h"
#include "service/executor.h"

namespace vyr {

// What stages hand on: a source file (ModelInfo), a source file with the placement and variant
// asked for (ModelInfoExt), or a model instance. A stage takes the kinds it needs, drops others.
using StageItem = std::variant<ModelInfo, ModelInfoExt, std::shared_ptr<ModelInstance>>;

// The receiving end of a stage. Calls come one at a time from one stage; Close comes last, once.
class StageOutput {
 public:
  virtual ~StageOutput() = default;
  virtual void Put(StageItem item) = 0;
  virtual void PutError(Error err) = 0;
  virtual void Close() = 0;
};
using StageOutputPtr = std::shared_ptr<StageOutput>;

// A StageOutput made of three callbacks (any may be empty).
class CallbackOutput : public StageOutput {
 public:
  CallbackOutput(std::function<void(StageItem)> put, std::function<void(Error)> putError,
                 std::function<void()> close)
      : put_(std::move(put)), putError_(std::move(putError)), close_(std::move(close)) {}
  void Put(StageItem item) override {
    if (put_) put_(std::move(item));
  }
  void PutError(Error err) override {
    if (putError_) putError_(std::move(err));
  }
  void Close() override {
    if (close_) close_();
  }

 private:
  std::function<void(StageItem)> put_;
  std::function<void(Error)> putError_;
  std::function<void()> close_;
};

class ProcessInterface {
 public:
  virtual ~ProcessInterface() = default;
  // Starts the stage (and the stages it reads from) and returns at once. The stage delivers to
  // `out` until its input ends or `ctx` is cancelled, then closes it. After the cancellation
  // nothing but the Close is delivered, and builds it started are interrupted. A stage runs once.
  virtual void Run(const ContextPtr& ctx, Executor& executor, StageOutputPtr out) = 0;
};
using ProcessPtr = std::shared_ptr<ProcessInterface>;

}  // namespace vyr
