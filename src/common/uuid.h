// Random version-4 uuids as 36-character lower-case texts.
#pragma once

#include <string>

namespace vyr {

std::string NewUuid();

// True for 8-4-4-4-12 hexadecimal digits (either letter case).
bool LooksLikeUuid(const std::string& text);

}  // namespace vyr
