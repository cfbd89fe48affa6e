// solid: being filled in
#include "vyr/kernel.h"
namespace vyr {
struct KxSolid::Impl {};
KxSolid::KxSolid(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
KxSolid::~KxSolid() = default;
std::shared_ptr<KxSolid> KxSolid::MakeBox(double, double, double) { return nullptr; }
std::shared_ptr<KxSolid> KxSolid::MakeCylinder(double, double) { return nullptr; }
std::shared_ptr<KxSolid> KxSolid::MakeSphere(double) { return nullptr; }
std::shared_ptr<KxSolid> KxSolid::FromBrepFile(const std::string&) { return nullptr; }
std::shared_ptr<KxSolid> KxSolid::FromBrepText(const std::string&) { return nullptr; }
std::string KxSolid::BrepText() const { return {}; }
static const std::string kEmpty;
static const std::vector<double> kNoParams;
const std::string& KxSolid::SourceKind() const { return kEmpty; }
const std::vector<double>& KxSolid::SourceParams() const { return kNoParams; }
const std::string& KxSolid::SourcePath() const { return kEmpty; }
int KxSolid::FaceCount() const { return 0; }
int KxSolid::EdgeCount() const { return 0; }
void KxSolid::SetFaceVisual(int, const KxVisual&) {}
const KxVisual* KxSolid::GetFaceVisual(int) const { return nullptr; }
void KxSolid::AddToCube(KxCube&) const {}
bool KxSolid::ComputeMesh(KxMesh&, const KxStepData&, KxProgress*) const { return false; }
}
