// Material texts: the identifier form of a 16-byte kernel visual identifier and the random
// version-4 uuid texts of materials that carry none (mt19937, seeded once per process).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vyrimport/plugin_api.h"

namespace vyrimport {

// 16 bytes as lower-case hex grouped 4-2-2-2-6 bytes: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx.
std::string IdentifierText(const std::array<uint8_t, 16>& bytes);

// A fresh random uuid text: version digit 4, variant digit from 8, 9, a, b.
std::string NewMaterialUuid();

// The material at index 0 of every list: grey, no uuid.
vyrplugin::Material DefaultMaterialRecord();

}  // namespace vyrimport
