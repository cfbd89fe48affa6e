/*
 * Checks the logger. Level names match without regard to case, and unknown names fall back to
 * Info. A record is key=value text in which values are quoted when they need it. Bytes are passed
 * through as they are. The fatal, panic and exitNow calls end the process with codes 1, 2 and 0
 * without running static destructors.
 */
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/log.h"

namespace vyr::log {
namespace {

TEST(Log, LevelMappingFromOptionText) {
  struct Case {
    const char* text;
    Level level;
  } cases[] = {{"trace", Level::Trace}, {"DEBUG", Level::Debug}, {"Warning", Level::Warning},
               {"error", Level::Error}, {"warn", Level::Info},   {"fatal", Level::Info},
               {"info", Level::Info},   {"", Level::Info}};
  // "warn" and "fatal" are not accepted and map to Info like the empty text. Setting Trace first
  // makes an Info result show the fallback and not a leftover level.
  for (const Case& c : cases) {
    setLevel(Level::Trace);
    initLogLevel(c.text);
    EXPECT_EQ(level(), c.level) << c.text;
  }
  // The level is process-wide, so it is put back for the tests that follow.
  setLevel(Level::Info);
}

TEST(Log, RecordHasLevelMessageAndQuotedFields) {
  // Values with spaces are quoted, while a plain path and a number are not; fields keep the order
  // given.
  std::string r = formatRecord(Level::Warning, "Could not read config",
                               {{"Error", "open x: no such file"}, {"File", "/etc/c.json"}, {"Count", 3}});
  EXPECT_EQ(r, "level=warning msg=\"Could not read config\" Error=\"open x: no such file\" File=/etc/c.json Count=3");
  // A quote and a line feed in the message are escaped as \" and \n.
  EXPECT_EQ(formatRecord(Level::Info, "a\"b\nc", {}), "level=info msg=\"a\\\"b\\nc\"");
  // An empty value is still written, as "".
  EXPECT_EQ(formatRecord(Level::Debug, "x", {{"Empty", ""}, {"F", 0.5f}}), "level=debug msg=x Empty=\"\" F=0.5");
}

// Values from clients (paths, headers) may be any bytes: quoted as they are, never refused.
TEST(Log, BytesThatAreNoUtf8AreWrittenAsTheyAre) {
  EXPECT_EQ(formatRecord(Level::Trace, "Rest API request", {{"Path", "/v1/cache/geometry/\xff"}}),
            "level=trace msg=\"Rest API request\" Path=\"/v1/cache/geometry/\xff\"");
  // The explicit length 30 keeps the embedded NUL in the expected text, which a C string would cut
  // short.
  EXPECT_EQ(formatRecord(Level::Error, "a\xc0\xae", {{"K", std::string("\0\xed\xa0\x80", 4)}}),
            std::string("level=error msg=\"a\xc0\xae\" K=\"\0\xed\xa0\x80\"", 30));
}

TEST(Log, EnabledFollowsLevel) {
  setLevel(Level::Warning);
  EXPECT_TRUE(enabled(Level::Error));
  EXPECT_TRUE(enabled(Level::Warning));
  EXPECT_FALSE(enabled(Level::Info));
  setLevel(Level::Info);
}

TEST(LogDeathTest, FatalAndPanicEndTheProcess) {
  // The pattern is matched against what the child process writes to stderr.
  EXPECT_EXIT(fatal("gone", {{"Why", "test"}}), testing::ExitedWithCode(1), "level=fatal msg=gone Why=test");
  EXPECT_DEATH(panic("worse"), "level=panic msg=worse");
}

// Static objects that other threads still use. Their destructor running at exit is the fault.
struct InUseByOthers {
  // Aborting here turns any exit that runs static destructors into a signal death, so the expected
  // exit code is not met.
  ~InUseByOthers() { std::abort(); }
};

// A role thread that logs fatal while workers run must not tear down the statics under them.
TEST(LogDeathTest, ExitsLeaveStaticsToRunningThreads) {
  auto endWith = [](auto end) {
    // Built on first use inside the death-test child, so it is registered for destruction in that
    // process.
    static InUseByOthers shared;
    // A detached thread that never ends stands for workers still running when the process exits.
    std::thread worker([] {
      for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    worker.detach();
    // The ending call runs on its own thread, as a role thread's would. The join only returns if
    // that call comes back.
    std::thread([end] { end(); }).join();
  };
  EXPECT_EXIT(endWith([] { fatal("gone from a thread"); }), testing::ExitedWithCode(1), "msg=\"gone from a thread\"");
  EXPECT_EXIT(endWith([] { panic("worse from a thread"); }), testing::ExitedWithCode(2), "msg=\"worse from a thread\"");
  // exitNow passes its code through and, like the others, leaves the statics alone.
  EXPECT_EXIT(endWith([] { exitNow(0); }), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vyr::log
