// Byte-per-unit widening for texts that are not UTF-8. UTF-8 <-> UTF-16 conversions come from the
// kernel (KxToUtf8Strict, KxFromUtf8Strict), which report invalid input so callers can skip it.
#pragma once

#include <string>
#include <string_view>

namespace vyrimport {

// Byte-per-unit widening for option names and values handed to converter plug-ins.
std::u16string WidenBytes(std::string_view text);

}  // namespace vyrimport
