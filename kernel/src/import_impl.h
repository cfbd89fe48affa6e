// Internal entry points shared by the readers.
#pragma once

#include <string>

#include "vyr/kx_items.h"

namespace vyr::detail {

// Reads a native .vyr file's plain model (no embodiment tree) into `model`; returns a status.
int ImportNative(const std::string& utf8Path, KxModel& model);

}  // namespace vyr::detail
