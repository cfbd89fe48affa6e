// The item object model of the libvyr kernel: solids (exact B-rep), meshes, instances,
// assemblies and the model that lists top-level items. Items are reference counted through
// std::shared_ptr; identity is pointer identity, so a part reached through several instances
// is one object. Items are not thread-safe for writing; meshing a solid is (see ComputeMesh).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vyr/kx_attributes.h"
#include "vyr/kx_base.h"

namespace vyr {

class KxMesh;
class KxItem;
using KxItemPtr = std::shared_ptr<KxItem>;

// Base of every item.
class KxItem : public std::enable_shared_from_this<KxItem> {
 public:
  virtual ~KxItem() = default;
  KxItem(const KxItem&) = delete;
  KxItem& operator=(const KxItem&) = delete;

  // 505 solid, 506 instance, 507 assembly, 508 mesh.
  virtual int Kind() const = 0;

  KxAttributeContainer& Attributes() { return attributes_; }
  const KxAttributeContainer& Attributes() const { return attributes_; }

  // Widens `cube` by the item's extent in its own coordinates.
  virtual void AddToCube(KxCube& cube) const = 0;
  KxCube GetCube() const;

  // Fills `mesh` (appending grids and polylines) with the item's tessellation in its own
  // coordinates at the given step data. Solids: one triangle grid per B-rep face (carrying
  // the face's visual properties when it has its own), one polyline per B-rep edge, one
  // normal per point. Meshes: a copy of their grids and polylines. Instances and assemblies:
  // the meshes of everything below, placed, with the item visuals pushed down onto grids
  // that have none. Returns false on cancel or when the step data are unusable
  // (kind other than 1, sag not > 0). Safe to call from several threads on distinct items.
  virtual bool ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress = nullptr) const = 0;

 protected:
  KxItem() = default;

 private:
  KxAttributeContainer attributes_;
};

// An exact B-rep body held as an OpenCASCADE shape (hidden behind a pimpl).
class KxSolid : public KxItem {
 public:
  ~KxSolid() override;
  int Kind() const override { return kKxKindSolid; }

  static std::shared_ptr<KxSolid> MakeBox(double dx, double dy, double dz);
  static std::shared_ptr<KxSolid> MakeCylinder(double radius, double height);
  static std::shared_ptr<KxSolid> MakeSphere(double radius);
  // Reads an OCCT BREP file. Null when it cannot be read or holds no shape.
  static std::shared_ptr<KxSolid> FromBrepFile(const std::string& utf8Path);
  // Reads BREP text as written by BrepText. Null when invalid.
  static std::shared_ptr<KxSolid> FromBrepText(const std::string& text);

  // The shape as OCCT BREP text.
  std::string BrepText() const;
  // How the solid was made; the native writer keeps primitives and file references as such.
  // "box" (params dx, dy, dz), "cylinder" (radius, height), "sphere" (radius),
  // "brepFile" (path in SourcePath), or "brep" for anything else.
  const std::string& SourceKind() const;
  const std::vector<double>& SourceParams() const;
  const std::string& SourcePath() const;

  // Faces are numbered 0..FaceCount()-1 in the order of a unique-face walk of the shape.
  int FaceCount() const;
  int EdgeCount() const;
  void SetFaceVisual(int faceIndex, const KxVisual& visual);
  // Null when the face has no visual of its own.
  const KxVisual* GetFaceVisual(int faceIndex) const;

  void AddToCube(KxCube& cube) const override;
  bool ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress = nullptr) const override;

  // Internal: the pimpl (OCCT shape, face visuals, mesh cache). Defined in kernel sources.
  struct Impl;
  Impl& GetImpl() const { return *impl_; }
  explicit KxSolid(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

struct KxPoint3f {
  float x = 0, y = 0, z = 0;
};

// A triangle grid: points, optional per-point normals, and indices. Mode Triangles reads the
// indices in threes; Strip and Fan read them as a strip or fan (ConvertToTriangles rewrites).
class KxGrid {
 public:
  enum class Mode { Triangles, Strip, Fan };

  Mode GetMode() const { return mode_; }
  void SetMode(Mode mode) { mode_ = mode; }
  std::vector<KxPoint3f>& Points() { return points_; }
  const std::vector<KxPoint3f>& Points() const { return points_; }
  // Empty or one per point.
  std::vector<KxPoint3f>& Normals() { return normals_; }
  const std::vector<KxPoint3f>& Normals() const { return normals_; }
  std::vector<uint32_t>& Indices() { return indices_; }
  const std::vector<uint32_t>& Indices() const { return indices_; }

  size_t TriangleCount() const;
  // The indices of triangle i; false when i is out of range or an index does not name a
  // point (such triangles are skipped by consumers).
  bool GetTriangle(size_t i, uint32_t& a, uint32_t& b, uint32_t& c) const;
  // Rewrites a strip or fan as plain triangles (orientation kept).
  void ConvertToTriangles();

  KxAttributeContainer& Attributes() { return attributes_; }
  const KxAttributeContainer& Attributes() const { return attributes_; }

 private:
  Mode mode_ = Mode::Triangles;
  std::vector<KxPoint3f> points_;
  std::vector<KxPoint3f> normals_;
  std::vector<uint32_t> indices_;
  KxAttributeContainer attributes_;
};
using KxGridPtr = std::shared_ptr<KxGrid>;

// A polyline; its attributes may hold a visibility flag (108).
class KxPolyline {
 public:
  std::vector<KxPoint3f>& Points() { return points_; }
  const std::vector<KxPoint3f>& Points() const { return points_; }
  KxAttributeContainer& Attributes() { return attributes_; }
  const KxAttributeContainer& Attributes() const { return attributes_; }

 private:
  std::vector<KxPoint3f> points_;
  KxAttributeContainer attributes_;
};
using KxPolylinePtr = std::shared_ptr<KxPolyline>;

// A mesh body (kind 508), and the container that ComputeMesh fills.
class KxMesh : public KxItem {
 public:
  int Kind() const override { return kKxKindMesh; }

  std::vector<KxGridPtr>& Grids() { return grids_; }
  const std::vector<KxGridPtr>& Grids() const { return grids_; }
  std::vector<KxPolylinePtr>& Polylines() { return polylines_; }
  const std::vector<KxPolylinePtr>& Polylines() const { return polylines_; }

  // Totals over all grids.
  size_t PointCount() const;
  size_t NormalCount() const;
  size_t TriangleCount() const;

  // The boolean mesh flag: true when the mesh is facet data of its own (read from a mesh
  // format), false when it is the tessellation of exact geometry.
  bool IsMeshData() const { return meshData_; }
  void SetMeshData(bool meshData) { meshData_ = meshData; }

  // When set, ComputeMesh into this mesh (and AddGrid) turns every grid into plain triangles.
  void SetConvertToTriangles(bool convert) { convertAll_ = convert; }
  bool ConvertsToTriangles() const { return convertAll_; }
  // Converts all present grids to triangles now.
  void ConvertAllToTriangles();

  // The item this mesh was computed from (not owned beyond the handle).
  void SetSource(KxItemPtr source) { source_ = std::move(source); }
  const KxItemPtr& Source() const { return source_; }

  void AddToCube(KxCube& cube) const override;
  bool ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress = nullptr) const override;

 private:
  std::vector<KxGridPtr> grids_;
  std::vector<KxPolylinePtr> polylines_;
  bool meshData_ = true;
  bool convertAll_ = false;
  KxItemPtr source_;
};
using KxMeshPtr = std::shared_ptr<KxMesh>;

// One placement of an item (kind 506).
class KxInstance : public KxItem {
 public:
  static std::shared_ptr<KxInstance> Make(KxItemPtr item, const KxPlacement3D& placement = {});
  int Kind() const override { return kKxKindInstance; }

  const KxItemPtr& Item() const { return item_; }
  const KxPlacement3D& Placement() const { return placement_; }
  void SetPlacement(const KxPlacement3D& placement) { placement_ = placement; }

  void AddToCube(KxCube& cube) const override;
  bool ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress = nullptr) const override;

 private:
  KxInstance(KxItemPtr item, const KxPlacement3D& placement)
      : item_(std::move(item)), placement_(placement) {}
  KxItemPtr item_;
  KxPlacement3D placement_;
};
using KxInstancePtr = std::shared_ptr<KxInstance>;

// An ordered group of items (kind 507), usually instances.
class KxAssembly : public KxItem {
 public:
  static std::shared_ptr<KxAssembly> Make();
  int Kind() const override { return kKxKindAssembly; }

  size_t Count() const { return items_.size(); }
  // Null when out of range.
  KxItemPtr GetItem(size_t index) const;
  void AddItem(KxItemPtr item);
  const std::vector<KxItemPtr>& Items() const { return items_; }

  void AddToCube(KxCube& cube) const override;
  bool ComputeMesh(KxMesh& mesh, const KxStepData& step, KxProgress* progress = nullptr) const override;

 private:
  KxAssembly() = default;
  std::vector<KxItemPtr> items_;
};
using KxAssemblyPtr = std::shared_ptr<KxAssembly>;

// What a file read yields: top-level items and model-level attributes (e.g. visual 106).
class KxModel {
 public:
  const std::vector<KxItemPtr>& Items() const { return items_; }
  size_t Count() const { return items_.size(); }
  void AddItem(KxItemPtr item);
  void Clear();

  KxAttributeContainer& Attributes() { return attributes_; }
  const KxAttributeContainer& Attributes() const { return attributes_; }

 private:
  std::vector<KxItemPtr> items_;
  KxAttributeContainer attributes_;
};

// Every distinct item reachable from `roots` (through instances and assemblies), each once,
// in first-reached depth-first order. Handy for counting parts and meshing ahead of time.
std::vector<KxItemPtr> KxCollectItems(const std::vector<KxItemPtr>& roots);

// Caps the threads that meshing and the readers use in this process (0 = no cap: as many as
// the machine has). For processes that share the machine with others doing the same work.
void KxSetThreadBudget(unsigned threads);
unsigned KxThreadBudget();

// Meshes every distinct solid reachable from `items` ahead of time, concurrently on
// `threads` threads (0 = the thread budget, else hardware concurrency). Later ComputeMesh calls at the same step data
// reuse the result. Returns false when cancelled or the step data are unusable.
bool KxMeshItemsParallel(const std::vector<KxItemPtr>& items, const KxStepData& step,
                         unsigned threads = 0, KxProgress* progress = nullptr);

}  // namespace vyr
