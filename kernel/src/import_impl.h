// Internal entry points shared by the readers.
#pragma once

#include <string>

#include "vyr/kx_items.h"

namespace vyr::detail {

// Reads a native .vyr file's plain model (no embodiment tree) into `model`; returns a status and,
// when a file it names is refused, the reason in `why`.
int ImportNative(const std::string& utf8Path, KxModel& model, std::string& why);

// Reads a VRML 2.0 file into `model`; returns a status and, on a parse failure or a refused
// Inline url, the reason in `why`.
int ImportVrml(const std::string& utf8Path, KxModel& model, std::string& why);

}  // namespace vyr::detail
