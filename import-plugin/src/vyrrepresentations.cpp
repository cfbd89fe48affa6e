/*
 * Wraps one kernel item whose box is taken at construction. BuildGeometry turns the item into a
 * VyrGeometry at most once, with the builder's default material set to this representation's
 * material for the duration. Mesh items are used as they are; other items are first tessellated at
 * the given sag into a temporary triangle mesh.
 */
#include "vyrrepresentations.h"

#include "vyr/kx_items.h"
#include "vyrbuildcontext.h"
#include "vyrgeometry.h"

namespace vyrimport {
namespace {

// Restores the builder's default material when a build step ends, whichever way.
class DefaultMaterialScope {
 public:
  DefaultMaterialScope(RefsBuilder& builder, uint16_t material)
      : builder_(builder), saved_(builder.DefaultMaterial()) {
    builder_.SetDefaultMaterial(material);
  }
  // Runs on every return path, including the early false.
  ~DefaultMaterialScope() { builder_.SetDefaultMaterial(saved_); }

 private:
  RefsBuilder& builder_;
  uint16_t saved_;
};

}  // namespace

VyrMathRepresentation::VyrMathRepresentation(std::shared_ptr<vyr::KxItem> item, uint16_t material)
    : material_(material), item_(std::move(item)) {
  record_.type = 1;
  if (item_) item_->AddToCube(box_);
}

VyrMathRepresentation::~VyrMathRepresentation() = default;

std::shared_ptr<vyr::KxItem> VyrMathRepresentation::PendingItem() const {
  // Mesh items need no tessellation ahead of time, so only non-mesh items without built geometry
  // are offered.
  if (geometry_ || !item_ || item_->Kind() == vyr::kKxKindMesh) return nullptr;
  return item_;
}

bool VyrMathRepresentation::BuildGeometry(double sag, RefsBuilder& builder) {
  DefaultMaterialScope scope(builder, material_);
  // A second call after success builds nothing and returns false.
  if (!item_ || geometry_) return false;
  if (item_->Kind() == vyr::kKxKindMesh) {
    return buildFromMesh(static_cast<const vyr::KxMesh&>(*item_), builder);
  }
  vyr::KxMesh mesh;
  mesh.Attributes().Assign(item_->Attributes());
  mesh.SetSource(item_);
  mesh.SetConvertToTriangles(true);
  vyr::KxStepData step;
  step.kind = 1;
  step.sag = sag;
  item_->ComputeMesh(mesh, step, nullptr);
  // The temporary mesh drops its link to the item before it is converted.
  mesh.SetSource(nullptr);
  return buildFromMesh(mesh, builder);
}

bool VyrMathRepresentation::buildFromMesh(const vyr::KxMesh& mesh, RefsBuilder& builder) {
  auto geometry = std::make_unique<VyrGeometry>();
  record_.meshKind = mesh.IsMeshData() ? 1 : 2;
  // On failure geometry_ stays null, so the item remains pending and a later call may try again.
  if (!geometry->BuildFaces(&mesh, builder)) return false;
  geometry->BuildEdges(&mesh, builder);
  geometry_ = std::move(geometry);
  record_.geometry = geometry_->CType();
  return true;
}

}  // namespace vyrimport
