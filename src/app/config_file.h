// Reading the JSON configuration file into Config: defaults, case-insensitive keys, per-key
// skipping of wrongly typed values, environment expansion and completion of relative paths.
#pragma once

#include <string>

#include "common/config.h"

namespace vyr {

// Never fails: problems are logged and the defaults stay.
Config loadConfig(const std::string& path);

// "./config.json" if readable, else "/etc/vyrservice/config.json" if readable, else "".
std::string getDefaultConfigPath();

bool isConfigAvailable(const std::string& path);

// Decodes JSON text over cfg as the file loader does (no path completion). Returns the first
// decoding problem, or an empty text. Exposed for tests.
std::string decodeConfigJson(const std::string& text, Config& cfg);

}  // namespace vyr
