// The shared executors: a task that throws is logged and the pool and its strands go on.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "service/executor.h"

namespace vyr {
namespace {

TEST(Executor, ATaskThatThrowsEndsOnlyItself) {
  Executor executor(1);
  auto strand = Strand::Create(executor);
  std::promise<void> poolDone, strandDone;
  ASSERT_TRUE(executor.Post([] { throw std::runtime_error("pool task"); }));
  ASSERT_TRUE(executor.Post([] { throw 7; }));  // not even an exception type
  strand->Post([] { throw std::runtime_error("strand task"); });
  ASSERT_TRUE(executor.Post([&] { poolDone.set_value(); }));
  strand->Post([&] { strandDone.set_value(); });
  // Hang guards only: the next tasks run on the same single thread.
  EXPECT_EQ(poolDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(strandDone.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
}  // namespace vyr
