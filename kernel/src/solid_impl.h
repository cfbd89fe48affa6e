// The OCCT side of KxSolid: the shape, its face and edge numbering, face visuals and the
// cached tessellation. Internal to the kernel.
#pragma once

#include <BRep_Builder.hxx>
#include <Message_ProgressRange.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS_Shape.hxx>

#include <mutex>
#include <optional>

#include "vyr/kx_items.h"

namespace vyr {

struct KxSolid::Impl {
  TopoDS_Shape shape;
  std::string sourceKind = "brep";
  std::vector<double> sourceParams;
  std::string sourcePath;

  TopTools_IndexedMapOfShape faces;  // numbering of faces (1-based in OCCT, 0-based outside)
  TopTools_IndexedMapOfShape edges;
  std::vector<std::optional<KxVisual>> faceVisuals;

  std::mutex mutex;  // guards the caches below and the shape's triangulation
  std::optional<KxCube> cube;
  // Built ahead of time and not yet handed out; ComputeMesh takes it (no copy, no second
  // resident mesh) and a later call extracts again from the shape's triangulation.
  std::shared_ptr<KxMesh> mesh;
  double meshSag = 0;
};

namespace detail {

// OCCT's readers report on standard output by default; the import process speaks its protocol
// there, so the kernel keeps OCCT quiet and reports through status codes instead.
void QuietOcct();

// A solid item around an OCCT shape (faces and edges numbered at once).
std::shared_ptr<KxSolid> MakeSolid(const TopoDS_Shape& shape, std::string sourceKind = "brep",
                                   std::vector<double> params = {}, std::string path = {});

// Triangulates the shape in place at the step data (OCCT parallel mode inside). No lock.
void TriangulateShape(const TopoDS_Shape& shape, const KxStepData& step, bool parallel,
                      const Message_ProgressRange& range = Message_ProgressRange());

// Makes sure the solid's cached mesh matches the step data; with `triangulate` false the
// shape must already be triangulated at that sag (see KxMeshItemsParallel). False on failure.
bool CacheMesh(const KxSolid& solid, const KxStepData& step, bool triangulate);

// Whether a shape carries only triangulations (mesh data read from a mesh format) and no surfaces.
bool IsMeshOnlyShape(const TopoDS_Shape& shape);

// Turns a triangulation-only shape into a mesh item: one grid per face (faces numbered by a
// unique-face walk), with the face's visual when `faceVisuals` gives one.
KxMeshPtr MeshFromTriangulatedShape(const TopoDS_Shape& shape,
                                    const std::vector<std::optional<KxVisual>>* faceVisuals = nullptr);

}  // namespace detail
}  // namespace vyr
