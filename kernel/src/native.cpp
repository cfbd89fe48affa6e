// native: being filled in
#include "vyr/kernel.h"
namespace vyr {
struct KxNativeReader::Impl {};
KxNativeReader::KxNativeReader() = default;
KxNativeReader::~KxNativeReader() = default;
std::shared_ptr<KxNativeReader> KxNativeReader::Open(const KxText&) { return nullptr; }
bool KxNativeReader::Good() const { return false; }
int KxNativeReader::Status() const { return kKxErrOpen; }
bool KxNativeReader::Start() { return false; }
std::shared_ptr<KxModelTree> KxNativeReader::GetModelTree() const { return nullptr; }
int KxNativeReader::ReadItems(const KxModelTreeNode*, KxModel&, bool) { return kKxErrOpen; }
int KxWriteNativeFile(const std::string&, const KxNativeContent&) { return kKxErrOpen; }
}
