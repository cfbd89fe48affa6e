// The interactive API documentation page at /v1/docs and its assets, built from web/docs at
// build time and built into the executable. Nothing of it is fetched from elsewhere at run time.
#pragma once

#include <string_view>

#include "api/rest/static_files.h"

namespace vyr::rest {

// The page for "/v1/docs", its assets for "/v1/docs/<name>" (cleaned paths); null for others.
const StaticFile* findDocsFile(std::string_view path);

}  // namespace vyr::rest
