// Process-wide configuration of the import plugin: log records on standard error, environment
// expansion, the tessellation sag and pause, and the registry of the kernel's converter plug-ins.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vyr {
class KxConverter;
class KxModelDocument;
}  // namespace vyr

namespace vyrimport {

// One record per call: { "vyrimport":"<message>"} on standard error, flushed.
void WriteLogMessage(std::string_view message);
// A record of detail that only matters when tracing a file's way: the same record with a
// "level":"debug" member after the message.
void WriteDebugMessage(std::string_view message);

// Replaces $NAME and ${NAME} references by the variables' values (empty values remove the
// reference). nullopt when a referenced variable is not set at all.
std::optional<std::string> ExpandEnv(std::string_view text);

// Locale-aware parse of a "visual_sag" value; nullopt unless it is a finite number above 0.
std::optional<double> ParseVisualSag(const char* text);

// Parse of "progress_pause_ms": a whole non-negative decimal number of milliseconds.
std::optional<int> ParsePauseMs(const char* text);

// Parse of "mesh_threads": a whole number of threads, 1..1024.
std::optional<int> ParseMeshThreads(const char* text);

// The code page of STEP files that are not UTF-8 ("step_codepage"; the kernel's default until set).
const std::string& StepCodePage();
void SetStepCodePage(const std::string& name);

double VisualSag();
void SetVisualSag(double sag);
int ProgressPauseMs();
void SetProgressPauseMs(int ms);

using PluginOptions = std::vector<std::pair<std::string, std::string>>;

// Kernel converter objects that loaded a plug-in, in registration order. Released at exit.
class VyrConverterPlugins {
 public:
  static VyrConverterPlugins& Instance();

  void AddPlugin(const std::string& path);
  void AddPlugin(const std::string& path, const PluginOptions& options);

  size_t Count() const { return plugins_.size(); }

  // Offers a file no kernel reader knows to the converters in registration order, until one
  // takes it (0) or fails (neither 0 nor 12). The result lands in `document`. Returns the status
  // of the last converter asked, 12 when none took the file.
  int ImportFile(const std::string& path, vyr::KxModelDocument& document);

  ~VyrConverterPlugins();

 private:
  VyrConverterPlugins() = default;
  std::vector<std::shared_ptr<vyr::KxConverter>> plugins_;
};

// Reads a converter description file ({"LibPath": ..., "Options": ...}) and registers it.
void LoadPluginJson(const std::string& path, const PluginOptions& options);

// Applies the plugin attributes given to InitPlugin, in the documented order.
void ApplyPluginAttributes(const std::multimap<std::string, std::string>& attrs);

}  // namespace vyrimport
