// build_reps of libvyrimport (loaded with dlopen, pause 0) against OCCT meshing the same shapes
// with its own parallel mode, at the same chordal and angular deflection, in one run.
// Usage: importplugin_bench [--benchmark_...] ; VYR_BENCH_SAMPLE overrides the sample path.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepTools.hxx>
#include <Bnd_Box.hxx>
#include <STEPControl_Reader.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <Poly_Triangulation.hxx>
#include <BRep_Tool.hxx>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "vyrimport/plugin_api.h"

using namespace vyrplugin;

namespace {

std::string samplePath() {
  if (const char* p = std::getenv("VYR_BENCH_SAMPLE")) return p;
  for (auto dir : {std::filesystem::path(VYR_SOURCE_DIR) / ".." / "shared" / "samples",
                   std::filesystem::path("/work/shared/samples")}) {
    auto p = dir / "step" / "trj4_pm2-ec-214.stp";
    if (std::filesystem::exists(p)) return p.string();
  }
  throw std::runtime_error("sample not found; set VYR_BENCH_SAMPLE");
}

struct Occt {
  TopoDS_Shape shape;
  double sag = 1.0;
  Occt() {
    STEPControl_Reader reader;
    if (reader.ReadFile(samplePath().c_str()) != IFSelect_RetDone) throw std::runtime_error("OCCT read failed");
    reader.TransferRoots();
    shape = reader.OneShape();
    Bnd_Box box;
    BRepBndLib::Add(shape, box);
    double x0, y0, z0, x1, y1, z1;
    box.Get(x0, y0, z0, x1, y1, z1);
    // 0.1% of the diagonal, as the samples' own figures use.
    sag = 0.001 * std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0) + (z1 - z0) * (z1 - z0));
  }
  static Occt& Get() {
    static Occt occt;
    return occt;
  }
};

struct Plugin {
  InitPluginFn init;
  ServicePlugin table{};
  Plugin() {
    void* h = dlopen(VYRIMPORT_PATH, RTLD_NOW | RTLD_GLOBAL);
    if (h == nullptr) throw std::runtime_error(dlerror());
    init = reinterpret_cast<InitPluginFn>(dlsym(h, "InitPlugin"));
    const std::string sag = std::to_string(Occt::Get().sag);
    PluginAttr attrs[] = {{"visual_sag", sag.c_str()}, {"progress_pause_ms", "0"}};
    init(attrs, 2, &table);
  }
  static Plugin& Get() {
    static Plugin plugin;
    return plugin;
  }
};

size_t triangles(const RepresentationsResult* r) {
  size_t n = 0;
  for (uint32_t i = 0; i < r->repsCount; ++i) {
    const Geometry* g = r->reps[i]->geometry;
    for (uint64_t f = 0; f < g->facesCount; ++f) n += g->faces[f]->size / 3;
  }
  return n;
}

void BM_PluginBuildReps(benchmark::State& state) {
  Plugin& p = Plugin::Get();
  const std::string path = samplePath();
  OpenFileParams params{path.c_str(), "stp"};
  size_t tris = 0;
  for (auto _ : state) {
    state.PauseTiming();
    char* error = nullptr;
    Model* m = p.table.load(&params, &error, ProgressStruct{});
    if (m == nullptr) {
      state.SkipWithError("LoadModel failed");
      break;
    }
    state.ResumeTiming();
    RepresentationsResult* r = p.table.build_reps(m, ProgressStruct{});
    state.PauseTiming();
    tris = triangles(r);
    p.table.close(m);
    state.ResumeTiming();
  }
  state.counters["triangles"] = double(tris);
  state.counters["sag"] = Occt::Get().sag;
}

void BM_OcctParallelMesh(benchmark::State& state) {
  Occt& o = Occt::Get();
  size_t tris = 0;
  for (auto _ : state) {
    state.PauseTiming();
    BRepTools::Clean(o.shape);
    state.ResumeTiming();
    BRepMesh_IncrementalMesh mesh(o.shape, o.sag, Standard_False, 0.5, Standard_True);
    benchmark::DoNotOptimize(mesh.IsDone());
  }
  for (TopExp_Explorer ex(o.shape, TopAbs_FACE); ex.More(); ex.Next()) {
    TopLoc_Location loc;
    auto tri = BRep_Tool::Triangulation(TopoDS::Face(ex.Current()), loc);
    if (!tri.IsNull()) tris += tri->NbTriangles();
  }
  state.counters["triangles"] = double(tris);
}

BENCHMARK(BM_OcctParallelMesh)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_PluginBuildReps)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
