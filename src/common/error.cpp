/*
 * Builds the geometry-not-found error, keeping the missing uuid as its detail.
 */
#include "common/error.h"

namespace vyr {

Error Error::geometryNotFound(const std::string& geomUuid) {
  Error e(ErrorKind::GeometryNotFound, "Geom with uuid " + geomUuid + " does not exist");
  e.detail_ = geomUuid;
  return e;
}

}  // namespace vyr
