#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "common/exit_watcher.h"
#include "common/import_exchange.h"
#include "common/subprocess.h"

namespace vyr {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> shell(const std::string& script) { return {"/bin/sh", "-c", script}; }

std::string readLine(int fd) {
  LineReader reader(fd);
  std::string line;
  bool tooLong;
  return reader.next(line, tooLong) ? line : "<eof>";
}

TEST(SubProcess, IndexZeroIsRefused) {
  SubProcess p(0, shell("true"));
  Error e = p.Run();
  EXPECT_EQ(e.message(), "Invalid process type");
  EXPECT_FALSE(p.doWork());
  EXPECT_EQ(p.pid(), -1);
}

TEST(SubProcess, ChildSeesItsOwnIndexAndTalksOverPipes) {
  ::setenv("RUNNER_MAIN_INDEX", "7", 1);
  SubProcess p(1, shell("echo index=$RUNNER_MAIN_INDEX; read line; echo got:$line"));
  ::unsetenv("RUNNER_MAIN_INDEX");
  int count = 0;
  for (const std::string& e : p.environment()) count += e.rfind("RUNNER_MAIN_INDEX=", 0) == 0;
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(p.Run().ok());
  EXPECT_TRUE(p.doWork());
  ASSERT_EQ(::write(p.In(), "hello\n", 6), 6);
  LineReader reader(p.Out());
  std::string line;
  bool tooLong;
  ASSERT_TRUE(reader.next(line, tooLong));
  EXPECT_EQ(line, "index=1");
  ASSERT_TRUE(reader.next(line, tooLong));
  EXPECT_EQ(line, "got:hello");
  p.Stop();
  // The child is gone and both child-side ends are closed: the output ends.
  EXPECT_FALSE(reader.next(line, tooLong));
}

// A restarted child gets the same pipes, but not what its dead predecessor left unread, and its
// output begins after a mark that ends the predecessor's.
TEST(SubProcess, CrashIsReportedAndRestartReusesPipes) {
  std::promise<void> crashed;
  std::atomic<int> crashes{0};
  SubProcess p(1, shell("read line; echo \"$line\"; exit 3"));
  p.setOnCrash([&] {
    if (++crashes == 1) crashed.set_value();
  });
  ASSERT_TRUE(p.Run().ok());
  EXPECT_EQ(p.generation(), 1u);
  // The shell reads one line; the second stays in the pipe when the child ends.
  ASSERT_EQ(::write(p.In(), "one\nstale\n", 10), 10);
  LineReader reader(p.Out());
  std::string line;
  bool tooLong;
  ASSERT_TRUE(reader.next(line, tooLong));
  EXPECT_EQ(line, "one");
  ASSERT_EQ(crashed.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(p.doWork());

  ASSERT_TRUE(p.Run().ok());  // same pipes
  EXPECT_EQ(p.generation(), 2u);
  ASSERT_EQ(::write(p.In(), "two\n", 4), 4);
  ASSERT_TRUE(reader.next(line, tooLong));
  EXPECT_EQ(SubProcess::parseRestartMark(line), 2u) << line;
  ASSERT_TRUE(reader.next(line, tooLong));
  EXPECT_EQ(line, "two");
  p.Stop();
  EXPECT_LE(crashes.load(), 2);
}

TEST(SubProcess, RestartMarkIsNoResponse) {
  std::string mark = SubProcess::restartMark(17);
  EXPECT_EQ(SubProcess::parseRestartMark(mark), 17u);
  EXPECT_FALSE(DecodeResponse(mark).ok());
  for (std::string other : {std::string(""), mark.substr(0, mark.size() - 2), mark + "x", std::string("17"),
                            std::string(R"({"Completed":true})")}) {
    EXPECT_EQ(SubProcess::parseRestartMark(other), 0u) << other;
  }
}

// A child that ignores SIGTERM is killed once the grace has passed; one that honours it ends at once.
TEST(SubProcess, StopTerminatesThenKills) {
  for (bool ignores : {false, true}) {
    SubProcess p(1, shell(ignores ? "trap '' TERM; echo ready; while :; do sleep 1; done" : "echo ready; exec sleep 30"));
    ASSERT_TRUE(p.Run().ok());
    EXPECT_EQ(readLine(p.Out()), "ready");
    pid_t pid = p.pid();
    p.Stop(200ms);
    EXPECT_TRUE(ExitWatcher::processGone(pid)) << ignores;
    EXPECT_EQ(p.pid(), -1);
  }
}

TEST(SubProcess, StopIsNotACrash) {
  std::atomic<int> crashes{0};
  SubProcess p(1, shell("sleep 30"));
  p.setOnCrash([&] { ++crashes; });
  ASSERT_TRUE(p.Run().ok());
  pid_t pid = p.pid();
  p.Stop();
  EXPECT_EQ(crashes.load(), 0);
  EXPECT_TRUE(ExitWatcher::processGone(pid));
}

TEST(SubProcess, MissingBinaryClosesPipesAndFails) {
  SubProcess p(1, {"no-such-binary-vyr-test"});
  Error e = p.Run();
  EXPECT_TRUE(e);
  EXPECT_NE(e.message().find("executable file not found"), std::string::npos);
  EXPECT_FALSE(p.doWork());
}

// A grandchild watches its parent; the parent exits; the grandchild must notice.
TEST(ExitWatcher, NoticesParentGone) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    int ready[2];
    if (::pipe(ready) != 0) ::_exit(2);
    pid_t watcherPid = ::fork();
    if (watcherPid == 0) {
      auto watcher = InitExitWatcher(20ms);
      [[maybe_unused]] ssize_t n = ::write(ready[1], "r", 1);
      watcher->wait();
      n = ::write(report[1], watcher->isRequestExit() ? "gone" : "stop", 4);
      watcher.reset();  // joins the watch thread before the process ends
      ::_exit(0);
    }
    char c;
    [[maybe_unused]] ssize_t n = ::read(ready[0], &c, 1);
    ::_exit(0);  // the parent goes away
  }
  ::close(report[1]);
  int status;
  ::waitpid(middle, &status, 0);
  char buf[5] = {};
  ASSERT_EQ(::read(report[0], buf, 4), 4);
  EXPECT_STREQ(buf, "gone");
  ::close(report[0]);
}

TEST(ExitWatcher, ParentAliveKeepsWaiting) {
  auto watcher = InitExitWatcher(1ms);
  watcher->waitChecks(5);  // five lookups found the parent alive
  EXPECT_FALSE(watcher->isRequestExit());
  EXPECT_FALSE(ExitWatcher::processGone(::getpid()));
}

}  // namespace
}  // namespace vyr
