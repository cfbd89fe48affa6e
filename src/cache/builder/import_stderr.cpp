/*
 * Reads an import process's stderr line by line. A line that is a JSON object with a string
 * "vyrimport" member, and an optional "level", is logged through the service logger with the URL
 * of the current build. Any other line is copied to this process's stderr.
 */
#include "cache/builder/import_stderr.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/fd_io.h"
#include "common/import_exchange.h"

namespace vyr {

namespace {

log::Level levelNamed(const std::string& name) {
  if (name == "error") return log::Level::Error;
  if (name == "warning") return log::Level::Warning;
  if (name == "debug") return log::Level::Debug;
  if (name == "trace") return log::Level::Trace;
  // Missing or unknown level names fall back to Info.
  return log::Level::Info;
}


}  // namespace

std::optional<PluginRecord> ParsePluginRecord(std::string_view line) {
  // This substring test skips JSON parsing for most lines. parse is called without exceptions, so
  // malformed text falls back to being passed through.
  if (line.find("\"vyrimport\"") == std::string_view::npos) return std::nullopt;
  auto json = nlohmann::json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  auto message = json.find("vyrimport");
  if (message == json.end() || !message->is_string()) return std::nullopt;
  PluginRecord record{message->get<std::string>()};
  if (auto level = json.find("level"); level != json.end() && level->is_string()) {
    record.level = levelNamed(level->get<std::string>());
  }
  return record;
}

void RelayImportStderr(int fd, const std::function<std::string()>& currentUrl) {
  LineReader lines(fd, 1 << 20);
  std::string line;
  bool tooLong = false;
  while (lines.next(line, tooLong)) {
    if (tooLong) continue;
    auto record = ParsePluginRecord(line);
    if (!record) {
      line.push_back('\n');  // as it came, in one write
      WriteAll(STDERR_FILENO, line);
      continue;
    }
    // The level check comes before currentUrl, so a disabled record costs no URL lookup.
    if (!log::enabled(record->level)) continue;
    const std::string url = currentUrl();
    log::write(record->level, "Import plugin", {{"URL", url}, {"Message", record->message}});
  }
}

}  // namespace vyr
