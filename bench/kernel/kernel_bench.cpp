// Import + tessellation of a large STEP file: libvyr (KxImportFile, meshing ahead of time, one
// KxMesh per distinct body) against OCCT alone (STEPCAFControl_Reader + BRepMesh_IncrementalMesh
// on every free shape) at the same linear and angular deflection, in the same run.
// Run: kernel_bench --benchmark_filter=Interleaved; file from $VYR_BENCH_STEP or the samples.
#include <benchmark/benchmark.h>

#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPCAFControl_Reader.hxx>
#include <TDF_LabelSequence.hxx>
#include <TDocStd_Document.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <XCAFApp_Application.hxx>
#include <XCAFDoc_DocumentTool.hxx>
#include <XCAFDoc_ShapeTool.hxx>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>
#include <cstdlib>
#include <filesystem>

#include "vyr/kernel.h"

namespace {

using namespace vyr;

std::string StepFile() {
  if (const char* f = std::getenv("VYR_BENCH_STEP")) return f;
  return std::string(KERNEL_BENCH_SOURCE_DIR) +
         "/../shared/samples/step/Molex_SlimStack_54722-0804_2x40_P0.50mm_Vertical.step";
}

// The sag used by both sides: 0.1 % of the model's box diagonal, found once.
double Sag() {
  static const double sag = [] {
    KxModel model;
    if (KxImportFile(StepFile(), model, KxConverterProperties{}) != kKxOk) return 0.1;
    KxCube box;
    for (const auto& item : model.Items()) item->AddToCube(box);
    const double dx = box.max[0] - box.min[0], dy = box.max[1] - box.min[1], dz = box.max[2] - box.min[2];
    return 0.001 * std::sqrt(dx * dx + dy * dy + dz * dz);
  }();
  return sag;
}

// OCCT alone: read into an XCAF document and mesh every free shape. Returns triangles.
size_t OcctOnce(double sag) {
  STEPCAFControl_Reader reader;
  reader.SetColorMode(true);
  reader.SetNameMode(true);
  reader.SetLayerMode(false);
  if (reader.ReadFile(StepFile().c_str()) != IFSelect_RetDone) return 0;
  Handle(TDocStd_Document) doc;
  XCAFApp_Application::GetApplication()->NewDocument("MDTV-XCAF", doc);
  reader.Transfer(doc);
  TDF_LabelSequence roots;
  XCAFDoc_DocumentTool::ShapeTool(doc->Main())->GetFreeShapes(roots);
  size_t triangles = 0;
  for (const TDF_Label& root : roots) {
    const TopoDS_Shape shape = XCAFDoc_ShapeTool::GetShape(root);
    BRepMesh_IncrementalMesh mesher(shape, sag, false, kKxAngularDeflection, true);
    for (TopExp_Explorer ex(shape, TopAbs_FACE); ex.More(); ex.Next()) {
      TopLoc_Location loc;
      const auto& tri = BRep_Tool::Triangulation(TopoDS::Face(ex.Current()), loc);
      if (!tri.IsNull()) triangles += tri->NbTriangles();
    }
  }
  XCAFApp_Application::GetApplication()->Close(doc);
  return triangles;
}

// libvyr: import, mesh ahead of time, then one KxMesh (grids, normals, polylines) per body.
size_t VyrOnce(double sag) {
  KxModel model;
  if (KxImportFile(StepFile(), model, KxConverterProperties{}) != kKxOk) return 0;
  const KxStepData step{1, sag};
  KxMeshItemsParallel(model.Items(), step);
  size_t triangles = 0;
  for (const auto& item : KxCollectItems(model.Items())) {
    if (item->Kind() != kKxKindSolid && item->Kind() != kKxKindMesh) continue;
    KxMesh mesh;
    item->ComputeMesh(mesh, step);
    triangles += mesh.TriangleCount();
    benchmark::DoNotOptimize(mesh.PointCount());
  }
  return triangles;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both sides in one loop, alternating which goes first, so machine load hits both alike.
// Reports the median of each side and their ratio.
void BM_Interleaved(benchmark::State& state) {
  Message::DefaultMessenger()->ChangePrinters().Clear();
  const double sag = Sag();
  std::vector<double> occt, vyr;
  size_t occtTriangles = 0, vyrTriangles = 0;
  bool vyrFirst = false;
  auto timed = [](auto&& f, size_t& out) {
    const auto t0 = std::chrono::steady_clock::now();
    out = f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    if (vyrFirst) vyr.push_back(timed([&] { return VyrOnce(sag); }, vyrTriangles));
    occt.push_back(timed([&] { return OcctOnce(sag); }, occtTriangles));
    if (!vyrFirst) vyr.push_back(timed([&] { return VyrOnce(sag); }, vyrTriangles));
    vyrFirst = !vyrFirst;
  }
  if (occtTriangles == 0 || vyrTriangles == 0) state.SkipWithError("cannot read the STEP file");
  state.counters["occt_ms"] = Median(occt);
  state.counters["vyr_ms"] = Median(vyr);
  state.counters["ratio"] = Median(vyr) / Median(occt);
  state.counters["occt_triangles"] = static_cast<double>(occtTriangles);
  state.counters["vyr_triangles"] = static_cast<double>(vyrTriangles);
  state.counters["sag_mm"] = sag;
}

void BM_OcctAlone(benchmark::State& state) {
  Message::DefaultMessenger()->ChangePrinters().Clear();
  const double sag = Sag();
  size_t triangles = 0;
  for (auto _ : state) triangles = OcctOnce(sag);
  state.counters["triangles"] = static_cast<double>(triangles);
}

void BM_Libvyr(benchmark::State& state) {
  const double sag = Sag();
  size_t triangles = 0;
  for (auto _ : state) triangles = VyrOnce(sag);
  state.counters["triangles"] = static_cast<double>(triangles);
}

BENCHMARK(BM_Interleaved)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();
BENCHMARK(BM_OcctAlone)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Libvyr)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
