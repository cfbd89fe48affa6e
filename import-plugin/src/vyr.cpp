/*
 * Holds the process-wide import settings (sag, progress pause, STEP code page) as plain globals
 * with getters and setters. It also holds the parsers for InitPlugin attribute values and a log
 * that writes one JSON record per line to standard error. ApplyPluginAttributes drives the setup:
 * it looks up each known key, parses it, and stores only valid values. It then registers converter
 * plug-ins, either directly or through a JSON description, and records the attribute-save rules
 * last. Imports later go through VyrConverterPlugins::ImportFile, which tries the registered
 * converters in order.
 */
#include "vyr.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "utfconv.h"
#include "vyr/kx_io.h"
#include "vyrattrs.h"
#include "vyrlimits.h"

namespace vyrimport {
namespace {

// Stays 1.0 until a valid visual_sag attribute is applied.
double g_visual_sag = 1.0;
// Filled from the kernel's default during static initialisation; an empty step_codepage value
// restores that default.
std::string g_step_codepage = vyr::KxConverterProperties().StepCodePage();
int g_progress_pause_ms = 10;

// Paths reach the log from outside; escaping keeps one record per line and valid JSON.
void appendEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
}

// Only A to Z are changed; bytes outside ASCII pass through, so UTF-8 text stays intact.
std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Everything after the last dot: "conv.JSON" gives "JSON". A path with no dot gives the whole
// path, and a dot in a directory name gives that directory's tail.
std::string extensionOf(const std::string& path) {
  auto dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

}  // namespace

namespace {

// The message is escaped but the tail is appended raw, so the tail must already be valid JSON. The
// line is built before locking, and one fwrite per record keeps records from different threads
// apart.
void writeRecord(std::string_view message, std::string_view tail) {
  static std::mutex mu;
  std::string line = "{ \"vyrimport\":\"";
  appendEscaped(line, message);
  line += "\"";
  line += tail;
  line += "}\n";
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void WriteLogMessage(std::string_view message) { writeRecord(message, ""); }

void WriteDebugMessage(std::string_view message) { writeRecord(message, ", \"level\":\"debug\""); }

std::optional<std::string> ExpandEnv(std::string_view text) {
  // Group 1 catches the braced form and group 2 the bare one. \w already covers digits and the
  // underscore, so "$1" also counts as a reference.
  static const std::regex reference(R"(\$(?:\{(\w[\w\d_]*)\}|(\w[\w\d_]*)))",
                                    std::regex::ECMAScript);
  std::string input(text);
  // Matches are found in the unchanged input while replacements go into result, so inserted values
  // are never scanned again.
  std::string result = input;
  for (auto it = std::sregex_iterator(input.begin(), input.end(), reference);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    std::string name = m[1].matched ? m[1].str() : m[2].str();
    const char* value = std::getenv(name.c_str());
    // One unset variable makes the whole text fail; LoadPluginJson then drops that option.
    if (value == nullptr) return std::nullopt;
    auto at = result.find(m[0].str());
    // Replaces the first copy of the matched text still in result: "$A/$A" with A=x becomes "x/$A"
    // after the first match and "x/x" after the second.
    if (at != std::string::npos) result.replace(at, m[0].length(), value);
  }
  return result;
}

std::optional<double> ParseVisualSag(const char* text) {
  if (text == nullptr) return std::nullopt;
  // errno is cleared so that an ERANGE left by an earlier call is not mistaken for an overflow
  // here.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  // Rejects text with no number, overflow, infinities, zero and negatives; !(v > 0) also rejects
  // NaN. For example, "0.5" is accepted and "0" is not.
  if (end == text || errno == ERANGE || !std::isfinite(v) || !(v > 0)) return std::nullopt;
  return v;
}

std::optional<int> ParsePauseMs(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + (*p - '0');
    // The check runs after every digit, so the long can never overflow: "60001" fails at its last
    // digit, and "007" gives 7.
    if (v > 60000) return std::nullopt;
  }
  return static_cast<int>(v);
}

std::optional<int> ParseMeshThreads(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  long v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + (*p - '0');
    if (v > 1024) return std::nullopt;
  }
  // Only "0" (or a run of zeros) reaches this line with v below 1.
  if (v < 1) return std::nullopt;
  return static_cast<int>(v);
}

const std::string& StepCodePage() { return g_step_codepage; }
void SetStepCodePage(const std::string& name) { g_step_codepage = name; }

double VisualSag() { return g_visual_sag; }
void SetVisualSag(double sag) { g_visual_sag = sag; }
int ProgressPauseMs() { return g_progress_pause_ms; }
void SetProgressPauseMs(int ms) { g_progress_pause_ms = ms; }

VyrConverterPlugins& VyrConverterPlugins::Instance() {
  static VyrConverterPlugins registry;
  return registry;
}

VyrConverterPlugins::~VyrConverterPlugins() = default;

void VyrConverterPlugins::AddPlugin(const std::string& path) { AddPlugin(path, {}); }

// Options travel as UTF-16: valid UTF-8 is decoded, anything else is widened byte by byte.
void VyrConverterPlugins::AddPlugin(const std::string& path, const PluginOptions& options) {
  vyr::KxOptionMap wide;
  for (const auto& [name, value] : options) {
    auto n = vyr::KxFromUtf8Strict(name);
    auto v = vyr::KxFromUtf8Strict(value);
    wide.emplace(n ? *n : WidenBytes(name), v ? *v : WidenBytes(value));  // first pair wins
  }
  auto converter = vyr::KxConverter::Create();
  // The converter is kept only when it was created and its plug-in loaded; a failure is only
  // logged.
  if (converter && converter->LoadPlugin(path, wide) == vyr::kKxOk) {
    plugins_.push_back(std::move(converter));
    WriteLogMessage("Added the plugin: " + path);
  } else {
    WriteLogMessage("Failed to add plugin " + path);
  }
}

// Example: if A answers kKxErrNoReader and B succeeds, B's status is returned. If A fails with any
// other status, B is never asked. With no converters registered, the result is kKxErrNoReader.
int VyrConverterPlugins::ImportFile(const std::string& path, vyr::KxModelDocument& document) {
  for (const auto& converter : plugins_) {
    const int status = converter->ImportFile(path, document, nullptr);
    if (status == vyr::kKxOk) return status;
    if (status == vyr::kKxErrNoReader) continue;
    WriteLogMessage("Loading file is Failed " + std::to_string(status));
    return status;
  }
  return vyr::kKxErrNoReader;
}

void LoadPluginJson(const std::string& path, const PluginOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  // Without exceptions, a parse error yields a value that is not an object, so the check below
  // logs it as a failed plug-in.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  auto lib = doc.is_object() ? doc.find("LibPath") : doc.end();
  if (!doc.is_object() || lib == doc.end() || !lib->is_string()) {
    WriteLogMessage("Failed to add plugin " + path);
    return;
  }
  // The caller's options come first, so when AddPlugin keeps the first pair of each name, they win
  // over options of the same name from the file.
  PluginOptions all = options;
  auto addOption = [&all](const std::string& name, const nlohmann::json& value) {
    if (!value.is_string()) return;  // only texts are options
    auto expanded = ExpandEnv(value.get_ref<const std::string&>());
    if (expanded) all.emplace_back(name, *expanded);
  };
  auto opts = doc.find("Options");
  if (opts != doc.end() && opts->is_object()) {
    for (auto it = opts->begin(); it != opts->end(); ++it) addOption(it.key(), it.value());
  } else if (opts != doc.end() && opts->is_array()) {
    // Array entries are named by their position: "0", "1" and so on.
    for (size_t i = 0; i < opts->size(); ++i) addOption(std::to_string(i), (*opts)[i]);
  }
  VyrConverterPlugins::Instance().AddPlugin(lib->get<std::string>(), all);
}

// Keys are applied in a fixed order: sag, pause, node limit, mesh threads, code page, converter
// plug-ins, then save rules. A value that fails to parse leaves the previous setting in place.
void ApplyPluginAttributes(const std::multimap<std::string, std::string>& attrs) {
  if (auto it = attrs.find("visual_sag"); it != attrs.end()) {
    if (auto sag = ParseVisualSag(it->second.c_str())) SetVisualSag(*sag);
  }
  if (auto it = attrs.find("progress_pause_ms"); it != attrs.end()) {
    if (auto ms = ParsePauseMs(it->second.c_str())) SetProgressPauseMs(*ms);
  }
  if (auto it = attrs.find("max_nodes"); it != attrs.end()) {
    if (auto n = ParseCount(it->second.c_str())) SetMaxNodes(*n);
  }
  if (auto it = attrs.find("mesh_threads"); it != attrs.end()) {
    if (auto n = ParseMeshThreads(it->second.c_str())) vyr::KxSetThreadBudget(static_cast<unsigned>(*n));
  }
  if (auto it = attrs.find("step_codepage"); it != attrs.end()) {
    // An unknown name maps to an empty string, which is logged and leaves the current code page
    // unchanged.
    const std::string name = it->second.empty() ? vyr::KxConverterProperties().StepCodePage()
                                                : vyr::KxStepCodePageName(it->second);
    if (!name.empty()) SetStepCodePage(name);
    else WriteLogMessage("unknown step_codepage " + it->second + ", kept " + StepCodePage());
  }
  auto [pb, pe] = attrs.equal_range("vyr_convert_plugin");
  for (auto it = pb; it != pe; ++it) {
    // Each plug-in entry starts from an empty option list; a JSON description adds its own
    // options.
    const PluginOptions options;
    if (lowerAscii(extensionOf(it->second)) == "json") {
      LoadPluginJson(it->second, options);
    } else {
      VyrConverterPlugins::Instance().AddPlugin(it->second, options);
    }
  }
  auto [rb, re] = attrs.equal_range("attributes_save");
  // Each attributes_save entry appends one more rule; rules are never replaced or removed.
  for (auto it = rb; it != re; ++it) VyrNodeAttributes::SetAttributeSaveParams(it->second);
}

}  // namespace vyrimport
