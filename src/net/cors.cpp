/*
 * Matches a CORS origin against an allow-list by equal length and case-insensitive comparison; an
 * empty list allows every origin.
 */
#include "net/cors.h"

#include <strings.h>

namespace vyr::net {

bool isCorsOriginAllowed(const std::vector<std::string>& allowed, std::string_view origin) {
  if (allowed.empty()) return true;
  for (const auto& a : allowed) {
    if (a.size() == origin.size() && strncasecmp(a.data(), origin.data(), a.size()) == 0) return true;
  }
  return false;
}

}  // namespace vyr::net
