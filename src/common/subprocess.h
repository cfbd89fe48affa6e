// Child import processes: the same executable and command line, started with RUNNER_MAIN_INDEX
// set to a role index, its standard input and output on pipes, its standard error shared or, when
// asked, on a pipe of its own.
// The service keeps the child-side pipe ends open so a crashed child can be restarted on the same
// pipes; the death of a wanted child is reported through a callback. A restart drops what the
// dead child left unread and marks the output, so nothing of the old child is taken for the new
// one's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace vyr {

// The process's own argument list, recorded by main() so children can be started alike.
void setProcessArgs(int argc, char** argv);
const std::vector<std::string>& processArgs();

class SubProcess {
 public:
  // Creates the pipes and prepares the environment. argv defaults to the process's own arguments.
  SubProcess(int indexType, std::vector<std::string> argv = processArgs());
  ~SubProcess();
  SubProcess(const SubProcess&) = delete;
  SubProcess& operator=(const SubProcess&) = delete;

  // Called (on a watcher thread) when the child ends while it is still wanted.
  void setOnCrash(std::function<void()> onCrash) { onCrash_ = std::move(onCrash); }

  // Starts the child; may be called again after a crash to start a new one on the same pipes.
  // A restart first drops the requests the dead child left unread, then writes a restart mark
  // (restartMark(generation())) into the output, after the dead child's last line.
  Error Run();
  // Ends the child (if any): SIGTERM, then SIGKILL once `grace` has passed; waits for it and
  // closes the child-side pipe ends.
  void Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

  // Starts counted from 1; the mark of start n > 1 ends the output of start n - 1.
  uint64_t generation() const { return generation_.load(); }
  static std::string restartMark(uint64_t generation);
  // The generation of a restart mark line (without its line feed), or 0.
  static uint64_t parseRestartMark(const std::string& line);

  int In() const { return in_; }    // write requests here
  int Out() const { return out_; }  // read responses here
  // Gives every start of the child a pipe as standard error instead of this process's; call
  // before the first Run. Err() reads it; it ends once Stop has run and the child is gone.
  void captureStderr();
  int Err() const { return err_; }
  bool doWork() const { return doWork_.load(); }
  pid_t pid() const;
  const std::vector<std::string>& environment() const { return env_; }
  // Sets (or replaces) a variable of the environment the next start gives the child.
  void setEnvironment(const std::string& name, const std::string& value);

  // Closes the service-side ends; call once nothing reads or writes them any more.
  void closeServiceEnds();

 private:
  void watch(pid_t pid);
  void reap();

  int indexType_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  int in_ = -1, out_ = -1;                // service ends
  int processIn_ = -1, processOut_ = -1;  // child ends
  int err_ = -1, processErr_ = -1;         // standard error when captured
  std::atomic<bool> doWork_{false};
  std::atomic<uint64_t> generation_{0};
  std::function<void()> onCrash_;
  mutable std::mutex mu_;
  pid_t pid_ = -1;
  std::thread watcher_;
};

// The executable named by argv0, looked up on PATH like a command, made absolute.
Result<std::string> findExecutable(const std::string& argv0);

}  // namespace vyr
