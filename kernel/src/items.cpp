// Items that need no OCCT: grids, meshes, instances, assemblies, models.
#include <cmath>
#include <unordered_set>

#include "mesh_util.h"
#include "vyr/kx_items.h"

namespace vyr {

KxCube KxItem::GetCube() const {
  KxCube cube;
  // Starts from a default cube and lets each item type extend it with its own points.
  AddToCube(cube);
  return cube;
}

size_t KxGrid::TriangleCount() const {
  const size_t n = indices_.size();
  // Leftover indices past a multiple of 3 are dropped. Strips and fans yield n-2, for example 5
  // indices give 3 triangles.
  if (mode_ == Mode::Triangles) return n / 3;
  return n >= 3 ? n - 2 : 0;
}

bool KxGrid::GetTriangle(size_t i, uint32_t& a, uint32_t& b, uint32_t& c) const {
  // An index that is too large returns false and leaves a, b and c untouched.
  if (i >= TriangleCount()) return false;
  switch (mode_) {
    case Mode::Triangles:
      a = indices_[3 * i], b = indices_[3 * i + 1], c = indices_[3 * i + 2];
      break;
    case Mode::Strip:  // every other triangle flips to keep the orientation
      a = indices_[i], b = indices_[i + 1], c = indices_[i + 2];
      // With indices 0 1 2 3, triangle 1 is read as 1 2 3 and becomes 2 1 3.
      if (i % 2 == 1) std::swap(a, b);
      break;
    case Mode::Fan:
      a = indices_[0], b = indices_[i + 1], c = indices_[i + 2];
      break;
  }
  const size_t n = points_.size();
  // a, b and c are already written when this returns false, which ConvertToTriangles relies on.
  return a < n && b < n && c < n;
}

void KxGrid::ConvertToTriangles() {
  if (mode_ == Mode::Triangles) return;
  std::vector<uint32_t> out;
  out.reserve(TriangleCount() * 3);
  for (size_t i = 0; i < TriangleCount(); ++i) {
    uint32_t a, b, c;
    GetTriangle(i, a, b, c);
    out.insert(out.end(), {a, b, c});  // out-of-range triangles stay out of range
  }
  indices_ = std::move(out);
  mode_ = Mode::Triangles;
}

size_t KxMesh::PointCount() const {
  size_t n = 0;
  for (const auto& g : grids_)
    if (g) n += g->Points().size();
  return n;
}

size_t KxMesh::NormalCount() const {
  size_t n = 0;
  for (const auto& g : grids_)
    if (g) n += g->Normals().size();
  return n;
}

size_t KxMesh::TriangleCount() const {
  size_t n = 0;
  for (const auto& g : grids_)
    if (g) n += g->TriangleCount();
  return n;
}

void KxMesh::ConvertAllToTriangles() {
  for (auto& g : grids_)
    if (g) g->ConvertToTriangles();
}

void KxMesh::AddToCube(KxCube& cube) const {
  for (const auto& g : grids_)
    if (g)
      for (const auto& p : g->Points()) cube.AddPoint(p.x, p.y, p.z);
  for (const auto& l : polylines_)
    if (l)
      for (const auto& p : l->Points()) cube.AddPoint(p.x, p.y, p.z);
}

bool KxMesh::ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress) const {
  // Progress is reported only at 0. The mesh is copied with no placement and no visual.
  if (!detail::StepUsable(step)) return false;
  if (progress != nullptr && !progress->Progress(0)) return false;
  detail::AppendMesh(*this, mesh, nullptr, nullptr);
  // Conversion happens only when the target mesh asks for triangles.
  if (mesh.ConvertsToTriangles()) mesh.ConvertAllToTriangles();
  return true;
}

std::shared_ptr<KxInstance> KxInstance::Make(KxItemPtr item, const KxPlacement3D& placement) {
  return std::shared_ptr<KxInstance>(new KxInstance(std::move(item), placement));
}

void KxInstance::AddToCube(KxCube& cube) const {
  if (item_) cube.Add(item_->GetCube().Transformed(placement_.GetMatrix()));
}

bool KxInstance::ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress) const {
  if (!detail::StepUsable(step)) return false;
  // A missing or hidden item gives an empty mesh and still counts as success.
  if (!item_ || !item_->Attributes().IsVisible()) return true;
  KxMesh child;
  if (!item_->ComputeMesh(child, step, progress)) return false;
  // The placement moves the child mesh, and the item's visual fills in for grids that have none.
  detail::AppendMesh(child, mesh, &placement_.GetMatrix(), item_->Attributes().GetVisual());
  if (mesh.ConvertsToTriangles()) mesh.ConvertAllToTriangles();
  return true;
}

std::shared_ptr<KxAssembly> KxAssembly::Make() { return std::shared_ptr<KxAssembly>(new KxAssembly()); }

KxItemPtr KxAssembly::GetItem(size_t index) const { return index < items_.size() ? items_[index] : nullptr; }

void KxAssembly::AddItem(KxItemPtr item) {
  // Null items are never stored, so AddToCube and ComputeMesh can use items without checking them.
  if (item) items_.push_back(std::move(item));
}

void KxAssembly::AddToCube(KxCube& cube) const {
  for (const auto& item : items_) item->AddToCube(cube);
}

bool KxAssembly::ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress) const {
  if (!detail::StepUsable(step)) return false;
  for (const auto& item : items_) {
    if (!item->Attributes().IsVisible()) continue;
    KxMesh child;
    if (!item->ComputeMesh(child, step, progress)) return false;
    // No matrix is passed here because an assembly adds no placement of its own.
    detail::AppendMesh(child, mesh, nullptr, item->Attributes().GetVisual());
  }
  if (mesh.ConvertsToTriangles()) mesh.ConvertAllToTriangles();
  return true;
}

void KxModel::AddItem(KxItemPtr item) {
  if (item) items_.push_back(std::move(item));
}

void KxModel::Clear() {
  items_.clear();
  attributes_.Clear();
}

std::vector<KxItemPtr> KxCollectItems(const std::vector<KxItemPtr>& roots) {
  std::vector<KxItemPtr> out;
  std::unordered_set<const KxItem*> seen;
  // The stack is seeded in reverse, so the walk is depth-first in preorder with roots in order.
  // Roots [A, B], with A an assembly of [C, D], give A, C, D, B. The pointer set keeps a shared
  // item to one entry and stops cycles.
  std::vector<KxItemPtr> stack(roots.rbegin(), roots.rend());
  while (!stack.empty()) {
    KxItemPtr item = std::move(stack.back());
    stack.pop_back();
    if (!item || !seen.insert(item.get()).second) continue;
    out.push_back(item);
    if (auto* inst = dynamic_cast<const KxInstance*>(item.get())) {
      stack.push_back(inst->Item());
    } else if (auto* asm_ = dynamic_cast<const KxAssembly*>(item.get())) {
      for (auto it = asm_->Items().rbegin(); it != asm_->Items().rend(); ++it) stack.push_back(*it);
    }
  }
  return out;
}

}  // namespace vyr

namespace vyr::detail {

namespace {

KxPoint3f Place(const KxPoint3f& p, const KxMatrix3D& m) {
  double x = p.x, y = p.y, z = p.z;
  m.TransformPoint(x, y, z);
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

// Uses TransformVector, so translation is ignored, then renormalizes. Vectors shorter than 1e-30
// keep their length.
KxPoint3f Turn(const KxPoint3f& n, const KxMatrix3D& m) {
  double x = n.x, y = n.y, z = n.z;
  m.TransformVector(x, y, z);
  const double len = std::sqrt(x * x + y * y + z * z);
  if (len > 1e-30) x /= len, y /= len, z /= len;
  return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
}

}  // namespace

void AppendMesh(const KxMesh& src, KxMesh& dst, const KxMatrix3D* matrix, const KxVisual* visual) {
  // A mirroring placement flips triangle orientation; swap two indices to keep it outward.
  bool mirror = false;
  if (matrix != nullptr) {
    const auto& m = *matrix;
    // Determinant of the 3x3 part. A scale of (-1, 1, 1) gives -1.
    const double det = m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) -
                       m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
                       m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
    mirror = det < 0;
  }
  for (const auto& g : src.Grids()) {
    if (!g) continue;
    auto copy = std::make_shared<KxGrid>(*g);
    if (matrix != nullptr) {
      for (auto& p : copy->Points()) p = Place(p, *matrix);
      for (auto& n : copy->Normals()) n = Turn(n, *matrix);
      if (mirror) {
        // Converting to triangles first makes every consecutive triple a triangle, so swapping the
        // last two indices turns (a, b, c) into (a, c, b) and reverses its winding.
        copy->ConvertToTriangles();
        auto& idx = copy->Indices();
        for (size_t i = 0; i + 2 < idx.size(); i += 3) std::swap(idx[i + 1], idx[i + 2]);
      }
    }
    // A grid's own visual wins, so a visual set deeper in the tree is not replaced by an outer
    // one.
    if (visual != nullptr && copy->Attributes().GetVisual() == nullptr)
      copy->Attributes().Add(std::make_shared<KxVisualAttribute>(*visual));
    dst.Grids().push_back(std::move(copy));
  }
  for (const auto& l : src.Polylines()) {
    if (!l) continue;
    auto copy = std::make_shared<KxPolyline>(*l);
    // Polylines get only positions; no visual is attached to them.
    if (matrix != nullptr)
      for (auto& p : copy->Points()) p = Place(p, *matrix);
    dst.Polylines().push_back(std::move(copy));
  }
}

}  // namespace vyr::detail
