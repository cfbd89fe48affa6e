/*
 * Loads the configured import plugins in a separate import process and collects the outcome in the
 * service process. probePlugins starts a SubProcess with VYR_PLUGIN_PROBE set and reads its
 * standard output. On the child's side, isPluginProbe detects that variable, and answerPluginProbe
 * writes one JSON object per plugin (its index, whether it loaded, and an error) followed by an
 * end line. readReport gathers those objects until the end line, the deadline or the end of the
 * stream. probePlugins maps each index back to its configuration entry, and readinessFailure turns
 * the result into the readiness message.
 */
#include "app/plugin_probe.h"

#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "common/log.h"
#include "common/subprocess.h"
#include "plugins/cwraps/import_wrapper.h"

namespace vyr {
namespace {

constexpr const char* kProbeVariable = "VYR_PLUGIN_PROBE";

// Loops because write may take fewer bytes than asked; a zero or negative result drops the rest of
// the line, so the reader gets no complete line and ends on its own deadline or end-of-stream
// error.
void writeLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads lines from `fd` until the end line, the deadline or the end of the stream.
std::vector<nlohmann::json> readReport(int fd, std::chrono::steady_clock::time_point deadline, std::string& error) {
  std::vector<nlohmann::json> lines;
  std::string buf;
  for (;;) {
    // Recomputed on every pass, so the total wait stays within the deadline however many chunks
    // arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error = "the probe import process did not answer in time";
      return lines;
    }
    pollfd p{fd, POLLIN, 0};
    // A poll timeout or interruption loops back, and the deadline check above then ends the wait.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      error = "the probe import process ended without an answer";
      return lines;
    }
    buf.append(chunk, static_cast<size_t>(n));
    // Each complete line is parsed and then erased; a partial line stays in buf until a later
    // chunk completes it, e.g. chunks `{"index":0,"lo` and `aded":true}\n` yield one object.
    for (size_t end; (end = buf.find('\n')) != std::string::npos; buf.erase(0, end + 1)) {
      // With exceptions disabled, malformed text gives a discarded value instead of throwing, and
      // the is_object test then skips it.
      auto line = nlohmann::json::parse(buf.substr(0, end), nullptr, false);
      if (!line.is_object()) continue;  // a plugin may print on standard output too
      // Anything after the end line, even in the same chunk, is ignored.
      if (line.value("end", false)) return lines;
      lines.push_back(std::move(line));
    }
  }
}

}  // namespace

std::string PluginProbe::readinessFailure() const {
  // One loaded plugin is enough for readiness, whatever the others did.
  if (!loaded.empty()) return {};
  if (!error.empty()) return error;
  std::string why = "no import plugin could be loaded";
  // Failures a.so (x) and b.so (y) give "no import plugin could be loaded: a.so: x; b.so: y".
  for (const Failure& f : failed) why += (&f == &failed.front() ? ": " : "; ") + f.libPath + ": " + f.cause;
  return why;
}

bool isPluginProbe() { return std::getenv(kProbeVariable) != nullptr; }

void answerPluginProbe(const std::vector<PluginConfig>& plugins, int fd) {
  for (size_t i = 0; i < plugins.size(); ++i) {
    auto wrapper = ImportWrapper::InitImportPlugin(plugins[i].LibPath, plugins[i].Attrs);
    // The index, not the library path, identifies the entry, so the parent can map the line back
    // even when two entries name the same library.
    nlohmann::json line = {{"index", i}, {"loaded", wrapper.ok()}};
    if (!wrapper.ok()) {
      line["error"] = wrapper.error().message().empty() ? "the plugin refused to initialise" : wrapper.error().message();
    }
    // The replace handler substitutes invalid UTF-8 in a plugin's message instead of letting dump
    // throw.
    writeLine(fd, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  writeLine(fd, R"({"end":true})");
}

PluginProbe probePlugins(const std::vector<PluginConfig>& plugins, std::chrono::milliseconds limit) {
  PluginProbe probe;
  SubProcess process(1);
  process.setEnvironment(kProbeVariable, "1");
  if (Error err = process.Run()) {
    probe.error = "the probe import process could not start: " + err.message();
  } else {
    auto lines = readReport(process.Out(), std::chrono::steady_clock::now() + limit, probe.error);
    std::vector<bool> seen(plugins.size(), false);
    for (const auto& line : lines) {
      // A missing index defaults to plugins.size(), which the range test rejects; a repeated index
      // keeps only its first line.
      const size_t i = line.value("index", plugins.size());
      if (i >= plugins.size() || seen[i]) continue;
      seen[i] = true;
      if (line.value("loaded", false)) {
        probe.loaded.push_back(plugins[i]);
      } else {
        probe.failed.push_back({plugins[i].LibPath, line.value("error", "unknown cause")});
      }
    }
  }
  // Reached on both the start-failure path and the report path, so the probe process is stopped
  // and its ends closed before returning.
  process.Stop(std::chrono::milliseconds(0));
  process.closeServiceEnds();
  // A plugin that never reported (timeout, early exit) lands in neither loaded nor failed; only
  // probe.error records that.
  if (!probe.error.empty()) log::error("The import plugins could not be probed", {{"Error", probe.error}});
  for (const auto& f : probe.failed) {
    log::error("Import plugin cannot be loaded: its formats are not offered", {{"Plugin", f.libPath}, {"Error", f.cause}});
  }
  if (plugins.empty()) log::error("No import plugin is configured (Plugins): nothing can be converted");
  return probe;
}

}  // namespace vyr
