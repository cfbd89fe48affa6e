// Cross-origin checks of the gRPC-web front.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vyr::net {

// True when `allowed` is empty or one of its entries equals `origin` ignoring letter case.
bool isCorsOriginAllowed(const std::vector<std::string>& allowed, std::string_view origin);

}  // namespace vyr::net
