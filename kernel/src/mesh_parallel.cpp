// mesh_parallel: being filled in
#include "vyr/kernel.h"
namespace vyr {
bool KxMeshItemsParallel(const std::vector<KxItemPtr>&, const KxStepData&, unsigned, KxProgress*) { return false; }
}
