// converter: being filled in
#include "vyr/kernel.h"
#include "vyr/converter_plugin.h"
namespace vyr {
struct KxConverter::Impl {};
KxConverter::KxConverter() = default;
KxConverter::~KxConverter() = default;
std::shared_ptr<KxConverter> KxConverter::Create() { return std::shared_ptr<KxConverter>(new KxConverter()); }
int KxConverter::LoadPlugin(const std::string&, const KxOptionMap&) { return kKxErrPlugin; }
bool KxConverter::IsLoaded() const { return false; }
int KxConverter::ImportFile(const std::string&, KxModelDocument&, KxProgress*) { return kKxErrNoReader; }
}
