/*
 * Installs and controls the service's systemd unit. SystemdManager keeps a ServiceDefinition and
 * fills in the executable path when it is empty. UnitText renders the unit with each ExecStart
 * argument escaped by quoteUnitArgument, and UnitPath places it in the unit directory. Install
 * writes the file, then reloads and enables the unit; Uninstall disables the unit, deletes the
 * file and reloads; Control passes one action through. Every systemctl call goes through
 * runCommand, which spawns the program, waits for it, and folds its exit status and captured
 * output into the returned error.
 */
#include "app/service_manager.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/paths.h"

extern char** environ;

namespace vyr {
namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // Empty values count as unset, so an empty VYRSERVICE_UNIT_DIR still gives the default
  // directory.
  return v && *v ? v : fallback;
}

// Runs a command, waits for it and returns its standard error and output on failure.
Error runCommand(const std::vector<std::string>& argv) {
  // The temporary file is unlinked at once, so it lives only while outFd is open and leaves
  // nothing behind on any return path.
  char tmpl[] = "/tmp/vyrservice-cmd-XXXXXX";
  int outFd = ::mkstemp(tmpl);
  if (outFd < 0) return Error::other(std::string("mkstemp: ") + std::strerror(errno));
  ::unlink(tmpl);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output and standard error share one descriptor, so the captured text keeps the order
  // in which the child wrote it.
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH, so VYRSERVICE_SYSTEMCTL may be a bare name or a path. It returns
  // its error number directly instead of setting errno.
  int rc = ::posix_spawnp(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ::close(outFd);
    return Error::other("exec " + argv[0] + ": " + std::strerror(rc));
  }
  int status = 0;
  // Retried on EINTR so an interrupting signal does not leave status unread.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::string output;
  ::lseek(outFd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = ::read(outFd, buf, sizeof buf)) > 0;) output.append(buf, n);
  ::close(outFd);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  std::string why = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status)) : "killed by a signal";
  return Error::other("\"" + cmd + "\" failed: " + why + (output.empty() ? "" : ": " + output));
}

}  // namespace

std::string quoteUnitArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      // Doubling keeps the manager from expanding specifiers and variables: `50%$HOME` becomes
      // `"50%%$$HOME"`.
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

SystemdManager::SystemdManager(ServiceDefinition def) : def_(std::move(def)) {
  // Filled here so that both ExecStart and ConditionFileIsExecutable name the same file.
  if (def_.Executable.empty()) def_.Executable = ExecutablePath();
}

std::string SystemdManager::UnitPath() const {
  return envOr("VYRSERVICE_UNIT_DIR", "/etc/systemd/system") + "/" + def_.Name + ".service";
}

std::string SystemdManager::UnitText() const {
  std::string exec = quoteUnitArgument(def_.Executable);
  for (const std::string& a : def_.Arguments) exec.append(" ").append(quoteUnitArgument(a));
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + def_.Description + "\n";
  // The manager skips starting the unit when this file is not executable.
  text += "ConditionFileIsExecutable=" + def_.Executable + "\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n\n";
  text += "[Service]\n";
  // The service says when it is ready, and only its main process may speak for it (its import
  // processes inherit the socket's address).
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + exec + "\n";
  if (!def_.UserName.empty()) text += "User=" + def_.UserName + "\n";
  text += "Restart=always\n";
  text += "RestartSec=5\n";
  text += "KillSignal=SIGTERM\n";
  // A zero timeout leaves the directive out, so the manager's default applies.
  if (def_.StartTimeout.count() > 0) text += "TimeoutStartSec=" + std::to_string(def_.StartTimeout.count()) + "\n";
  if (def_.StopTimeout.count() > 0) text += "TimeoutStopSec=" + std::to_string(def_.StopTimeout.count()) + "\n";
  if (def_.WatchdogTimeout.count() > 0) text += "WatchdogSec=" + std::to_string(def_.WatchdogTimeout.count()) + "\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

Error SystemdManager::systemctl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{envOr("VYRSERVICE_SYSTEMCTL", "systemctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv);
}

Error SystemdManager::Install() {
  const std::string path = UnitPath();
  // Checked before anything is written, so a rejected name leaves no unit file.
  for (char c : def_.UserName) {
    // A blank or line break would let the name add directives of its own to the unit.
    if (static_cast<unsigned char>(c) <= ' ') return Error::other("invalid user name: " + def_.UserName);
  }
  // An existing unit is never overwritten; Uninstall has to run first.
  if (::access(path.c_str(), F_OK) == 0) return Error::other("Init already exists: " + path);
  {
    std::ofstream out(path, std::ios::trunc);
    if (!out) return Error::other("create " + path + ": " + std::strerror(errno));
    out << UnitText();
    if (!out.flush()) return Error::other("write " + path + ": " + std::strerror(errno));
  }
  // The reload comes before enable so that the manager knows the new file.
  if (Error e = systemctl({"daemon-reload"})) return e;
  return systemctl({"enable", def_.Name + ".service"});
}

Error SystemdManager::Uninstall() {
  const std::string path = UnitPath();
  if (::access(path.c_str(), F_OK) != 0) return Error::other(def_.Name + " is not installed: " + path);
  // Disabled while the file still exists; if that fails, the file is left in place.
  if (Error e = systemctl({"disable", def_.Name + ".service"})) return e;
  if (::unlink(path.c_str()) != 0) return Error::other("remove " + path + ": " + std::strerror(errno));
  return systemctl({"daemon-reload"});
}

Error SystemdManager::Control(const std::string& action) {
  return systemctl({action, def_.Name + ".service"});
}

// A process whose parent has ended and was reparented to PID 1 also counts as non-interactive.
bool isInteractive() { return ::getppid() != 1; }

}  // namespace vyr
