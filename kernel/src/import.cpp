// import: being filled in
#include "vyr/kernel.h"
namespace vyr {
void KxConverterProperties::SetPermission(int p, bool on) { if (on) off_.erase(p); else off_.insert(p); }
bool KxConverterProperties::GetPermission(int p) const { return !off_.contains(p); }
int KxImportFile(const std::string&, KxModel&, const KxConverterProperties&, KxProgress*) { return kKxErrNoReader; }
}
