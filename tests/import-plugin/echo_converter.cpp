// A converter plug-in for the tests: when created with an option named "report", or with a
// value "report:<path>", it appends every option it received (name=value;) as one line to that
// file. Files ending in
// ".echo" become one mesh (one triangle, one polyline); ".fail" files fail with status 7;
// anything else is not its format (12).
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "vyr/converter_plugin.h"

namespace {

std::string narrow(const uint16_t* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(*text < 128 ? char(*text) : '?');
  return out;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

int create(const VyrConverterOption* options, size_t count, void** state) {
  auto* opts = new std::map<std::string, std::string>;
  for (size_t i = 0; i < count; ++i) (*opts)[narrow(options[i].name)] = narrow(options[i].value);
  *state = opts;
  std::string report;
  for (const auto& [k, v] : *opts) {
    if (k == "report") report = v;
    if (v.rfind("report:", 0) == 0) report = v.substr(7);
  }
  if (!report.empty()) {
    std::ofstream out(report, std::ios::app);
    for (const auto& [k, v] : *opts) out << k << "=" << v << ";";
    out << "\n";
  }
  return 0;
}

int importFile(void* state, const char* path, const VyrConverterSink* sink) {
  const std::string p = path;
  if (endsWith(p, ".fail")) return 7;
  if (!endsWith(p, ".echo")) return 12;
  (void)state;
  const float points[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
  const uint32_t indices[] = {0, 1, 2};
  if (sink->begin_mesh(sink->context, "echo part") != 0) return 5;
  sink->add_grid(sink->context, points, 3, nullptr, indices, 3, nullptr);
  sink->add_polyline(sink->context, points, 3);
  return sink->end_mesh(sink->context);
}

void release(void* state) { delete static_cast<std::map<std::string, std::string>*>(state); }

const VyrConverterApi kApi = {VYR_CONVERTER_ABI_VERSION, "echo", &create, &importFile, &release};

}  // namespace

extern "C" __attribute__((visibility("default"))) const VyrConverterApi* VyrConverterEntry(void) { return &kApi; }
