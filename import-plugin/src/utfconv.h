// Conversions between the kernel's UTF-16 wide texts and the UTF-8 texts of the plugin records.
// Invalid input never throws: the conversions report it, and callers skip what cannot be converted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vyrimport {

// UTF-16 code units to UTF-8; nullopt when a surrogate is unpaired.
std::optional<std::string> Utf16ToUtf8(std::u16string_view text);

// UTF-8 to UTF-16 code units; nullopt on malformed, overlong or out-of-range sequences.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text);

// Byte-per-unit widening for option names and values handed to converter plug-ins.
std::u16string WidenBytes(std::string_view text);

}  // namespace vyrimport
