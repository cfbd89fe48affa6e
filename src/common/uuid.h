// Uuids as text: random version-4 uuids (36 characters, lower case), the checks for the ways
// clients and plugins write them, and their canonical form. Pure functions, thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyr {

std::string NewUuid();

// How a uuid text may be written. Hexadecimal digits may be of either letter case in all.
enum class UuidForm {
  Canonical,        // 8-4-4-4-12 digits with the four hyphens (36 characters)
  HyphensOptional,  // the same, each of the four hyphens may be left out
  HyphensAnywhere,  // 32 digits with any number of hyphens anywhere
};

// True when the text is a uuid written in `form`.
bool LooksLikeUuid(std::string_view text, UuidForm form = UuidForm::Canonical);

// The canonical, lower-case text of a uuid written as 8-4-4-4-12 or as 32 digits, bare, in
// braces or after "urn:uuid:"; nothing for anything else.
std::optional<std::string> CanonicalUuid(std::string_view text);

}  // namespace vyr
