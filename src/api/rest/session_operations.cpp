#include "api/rest/operations.h"

namespace vyr::rest {

// Filled in as the operations of this group are built; until then the frame answers them 501.
void addSessionOperations(OperationTable& /*table*/, std::shared_ptr<Service> /*service*/, const RestOptions& /*options*/) {}

}  // namespace vyr::rest
