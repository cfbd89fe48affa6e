// Tessellation of solids: sag controls density, normals are unit length and outward, edge
// polylines and triangles stay within the sag of the exact faces, and meshing ahead of time in
// parallel gives the same meshes.
#include <gtest/gtest.h>

#include <BRepBuilderAPI_MakeVertex.hxx>
#include <BRepExtrema_DistShapeShape.hxx>
#include <BRepTools.hxx>
#include <BRep_Builder.hxx>
#include <TopoDS_Shape.hxx>

#include <cmath>
#include <functional>

#include "kernel_test_util.h"
#include "vyr/kernel.h"

namespace vyr {
namespace {

// Each call reads the sample again and builds a new solid, so meshes one test leaves in its shape
// are not seen by another test.
std::shared_ptr<KxSolid> Bottle() { return KxSolid::FromBrepFile(kerneltest::Sample("brep/bottle.brep")); }

// Meshes the item into a new empty mesh with KxStepData{1, sag}. It uses EXPECT rather than ASSERT
// because gtest's fatal assertions only compile in functions returning void; on failure the caller
// gets back whatever the mesh holds.
KxMeshPtr MeshOf(const KxItem& item, double sag) {
  auto mesh = std::make_shared<KxMesh>();
  EXPECT_TRUE(item.ComputeMesh(*mesh, KxStepData{1, sag}));
  return mesh;
}

TEST(KernelTessellation, SmallerSagGivesMoreTriangles) {
  REQUIRE_SAMPLES();
  auto bottle = Bottle();
  ASSERT_TRUE(bottle);
  // A larger sag lets triangles stray further from the surface, so fewer are needed: 2.0 should
  // give fewer triangles than 0.2.
  const size_t coarse = MeshOf(*bottle, 2.0)->TriangleCount();
  const size_t fine = MeshOf(*bottle, 0.2)->TriangleCount();
  EXPECT_LT(coarse, fine);
  // Going back to a coarse sag gives the coarse mesh again, not the finer one kept in the shape.
  EXPECT_EQ(MeshOf(*bottle, 2.0)->TriangleCount(), coarse);
}

TEST(KernelTessellation, OneGridPerFaceOnePolylinePerEdgeUnitOutwardNormals) {
  REQUIRE_SAMPLES();
  auto bottle = Bottle();
  ASSERT_TRUE(bottle);
  const KxMeshPtr meshPtr = MeshOf(*bottle, 0.2);
  const KxMesh& mesh = *meshPtr;
  // Each face of the solid yields exactly one grid, so the counts must match one for one.
  EXPECT_EQ(static_cast<int>(mesh.Grids().size()), bottle->FaceCount());
  EXPECT_GT(mesh.Polylines().size(), 0u);
  EXPECT_LE(static_cast<int>(mesh.Polylines().size()), bottle->EdgeCount());  // degenerate edges have none
  // Normals are stored one per point across the whole mesh, and checked again per grid below.
  EXPECT_EQ(mesh.NormalCount(), mesh.PointCount());
  size_t agree = 0, triangles = 0;
  for (const auto& g : mesh.Grids()) {
    ASSERT_EQ(g->Normals().size(), g->Points().size());
    // The 1e-4 tolerance allows for float components.
    for (const auto& n : g->Normals()) EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0, 1e-4);
    for (size_t t = 0; t < g->TriangleCount(); ++t) {
      uint32_t a, b, c;
      ASSERT_TRUE(g->GetTriangle(t, a, b, c));
      const auto &p0 = g->Points()[a], &p1 = g->Points()[b], &p2 = g->Points()[c];
      const double ux = p1.x - p0.x, uy = p1.y - p0.y, uz = p1.z - p0.z;
      const double vx = p2.x - p0.x, vy = p2.y - p0.y, vz = p2.z - p0.z;
      // (p1 − p0) × (p2 − p0) points to the side from which the corners a, b, c run
      // counter-clockwise. A positive dot product with the normal at a means the winding and the
      // normal face the same way.
      const double cx = uy * vz - uz * vy, cy = uz * vx - ux * vz, cz = ux * vy - uy * vx;
      const auto& n = g->Normals()[a];
      // The comparison is a bool, so it adds 0 or 1.
      agree += cx * n.x + cy * n.y + cz * n.z > 0;
      ++triangles;
    }
  }
  // Winding and normals agree (slivers at seams may be degenerate).
  EXPECT_GT(static_cast<double>(agree), 0.98 * static_cast<double>(triangles));
}

double DistanceToShape(const TopoDS_Shape& shape, const KxPoint3f& p) {
  // The point becomes a vertex, and its least distance to the exact shape is measured. If OCCT
  // fails, 1e300 is returned so that the check fails instead of passing silently.
  BRepExtrema_DistShapeShape dist(BRepBuilderAPI_MakeVertex(gp_Pnt(p.x, p.y, p.z)).Vertex(), shape);
  return dist.IsDone() ? dist.Value() : 1e300;
}

TEST(KernelTessellation, EdgesAndTrianglesLieOnTheFacesWithinTheSag) {
  REQUIRE_SAMPLES();
  const double sag = 0.3;
  auto bottle = Bottle();
  ASSERT_TRUE(bottle);
  TopoDS_Shape exact;
  BRep_Builder builder;
  // The same file is read again straight into OCCT to get the exact, untessellated faces that the
  // mesh is measured against.
  ASSERT_TRUE(BRepTools::Read(exact, kerneltest::Sample("brep/bottle.brep").c_str(), builder));
  const KxMeshPtr meshPtr = MeshOf(*bottle, sag);
  const KxMesh& mesh = *meshPtr;

  std::vector<KxPoint3f> linePoints;
  for (const auto& l : mesh.Polylines()) {
    ASSERT_GE(l->Points().size(), 2u);
    linePoints.insert(linePoints.end(), l->Points().begin(), l->Points().end());
  }
  // Checks about 120 evenly spread points. For example, 1200 points give a stride of 10; with
  // fewer than 120 the stride is 1 and every point is checked.
  const size_t lineStride = std::max<size_t>(1, linePoints.size() / 120);
  for (size_t i = 0; i < linePoints.size(); i += lineStride)
    EXPECT_LE(DistanceToShape(exact, linePoints[i]), sag * 1e-3 + 1e-6) << "edge point " << i;

  // Triangle centroids are where a mesh strays furthest from the surface: within the sag.
  std::vector<KxPoint3f> centroids;
  for (const auto& g : mesh.Grids())
    for (size_t t = 0; t < g->TriangleCount(); ++t) {
      uint32_t a, b, c;
      g->GetTriangle(t, a, b, c);
      const auto &p0 = g->Points()[a], &p1 = g->Points()[b], &p2 = g->Points()[c];
      centroids.push_back({(p0.x + p1.x + p2.x) / 3, (p0.y + p1.y + p2.y) / 3, (p0.z + p1.z + p2.z) / 3});
    }
  // Same sampling as for the edge points, about 120 centroids in all.
  const size_t stride = std::max<size_t>(1, centroids.size() / 120);
  for (size_t i = 0; i < centroids.size(); i += stride)
    EXPECT_LE(DistanceToShape(exact, centroids[i]), sag * 1.05) << "triangle " << i;
}

TEST(KernelTessellation, ParallelMeshingAheadMatchesSequential) {
  REQUIRE_SAMPLES();
  const KxStepData step{1, 2.0};
  // Two separate imports of one file, so meshing one model ahead of time cannot touch the items of
  // the other.
  KxModel sequential, parallel;
  ASSERT_EQ(KxImportFile(kerneltest::Sample("brep/Motor-c.brep"), sequential, KxConverterProperties{}), kKxOk);
  ASSERT_EQ(KxImportFile(kerneltest::Sample("brep/Motor-c.brep"), parallel, KxConverterProperties{}), kKxOk);
  ASSERT_EQ(sequential.Count(), parallel.Count());
  // Meshes the parallel model's items ahead of time. MeshOf below then asks those items for a mesh
  // at the same step, and the counts must match the sequential model, which is only meshed on
  // demand.
  ASSERT_TRUE(KxMeshItemsParallel(parallel.Items(), step, 4));
  size_t total = 0;
  for (size_t i = 0; i < sequential.Count(); ++i) {
    const KxMeshPtr aPtr = MeshOf(*sequential.Items()[i], step.sag);
  const KxMesh& a = *aPtr;
    const KxMeshPtr bPtr = MeshOf(*parallel.Items()[i], step.sag);
  const KxMesh& b = *bPtr;
    EXPECT_EQ(a.TriangleCount(), b.TriangleCount()) << i;
    EXPECT_EQ(a.Grids().size(), b.Grids().size()) << i;
    EXPECT_EQ(a.Polylines().size(), b.Polylines().size()) << i;
    total += b.TriangleCount();
  }
  // Guards against both sides being equally empty.
  EXPECT_GT(total, 0u);
}

TEST(KernelTessellation, AssemblyMeshPlacesEverySolidInstance) {
  REQUIRE_SAMPLES();
  KxModel model;
  ASSERT_EQ(KxImportFile(kerneltest::Sample("step/as1-oc-214.stp"), model, KxConverterProperties{}), kKxOk);
  // Meshes the assembly's items ahead of time before the counts are taken.
  ASSERT_TRUE(KxMeshItemsParallel(model.Items(), KxStepData{1, 1.0}));
  size_t expected = 0;
  // Sum of solid triangle counts over every placement (instances of shared parts count again).
  std::function<void(const KxItemPtr&)> walk = [&](const KxItemPtr& item) {
    // Returning a void call from a void lambda is allowed and ends this branch.
    if (auto* inst = dynamic_cast<const KxInstance*>(item.get())) return walk(inst->Item());
    if (auto* asm_ = dynamic_cast<const KxAssembly*>(item.get())) {
      for (const auto& c : asm_->Items()) walk(c);
      return;
    }
    expected += MeshOf(*item, 1.0)->TriangleCount();
  };
  walk(model.Items()[0]);
  KxMesh whole;
  // The root's own mesh must include every placement, so its count equals the walked sum.
  ASSERT_TRUE(model.Items()[0]->ComputeMesh(whole, KxStepData{1, 1.0}));
  EXPECT_EQ(whole.TriangleCount(), expected);
  const KxCube box = model.Items()[0]->GetCube();
  KxCube meshBox;
  whole.AddToCube(meshBox);
  for (int k = 0; k < 3; ++k) {
    // A 1 mm tolerance lets the box of the meshed vertices differ slightly from the box the item
    // reports.
    EXPECT_NEAR(meshBox.min[k], box.min[k], 1.0);
    EXPECT_NEAR(meshBox.max[k], box.max[k], 1.0);
  }
}

}  // namespace
}  // namespace vyr
