// build_reps of libvyrimport (loaded with dlopen, pause 0) against OCCT meshing the same shapes
// with its own parallel mode, at the same chordal and angular deflection, in one run.
// The two alternate round by round (which goes first alternates too) and medians are compared,
// so the load of a shared machine falls on both alike. Only the meshing is timed: each round
// loads the model (plugin) or reads the shapes (OCCT) afresh, untimed.
// Usage: importplugin_bench [rounds] [sample path]
#include <dlfcn.h>

#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRep_Tool.hxx>
#include <Bnd_Box.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPControl_Reader.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "vyrimport/plugin_api.h"

using namespace vyrplugin;
using Clock = std::chrono::steady_clock;

namespace {

std::string defaultSample() {
  for (auto dir : {std::filesystem::path(VYR_SOURCE_DIR) / ".." / "shared" / "samples",
                   std::filesystem::path("/work/shared/samples")}) {
    auto p = dir / "step" / "trj4_pm2-ec-214.stp";
    if (std::filesystem::exists(p)) return p.string();
  }
  throw std::runtime_error("sample not found; pass its path");
}

TopoDS_Shape readShape(const std::string& path) {
  STEPControl_Reader reader;
  if (reader.ReadFile(path.c_str()) != IFSelect_RetDone) throw std::runtime_error("OCCT read failed");
  reader.TransferRoots();
  return reader.OneShape();
}

// 0.1 % of the box diagonal, the deflection the samples' own figures use.
double sagFor(const TopoDS_Shape& shape) {
  Bnd_Box box;
  BRepBndLib::Add(shape, box);
  double x0, y0, z0, x1, y1, z1;
  box.Get(x0, y0, z0, x1, y1, z1);
  return 0.001 * std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0) + (z1 - z0) * (z1 - z0));
}

double millis(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

size_t occtTriangles(const TopoDS_Shape& shape) {
  size_t n = 0;
  for (TopExp_Explorer ex(shape, TopAbs_FACE); ex.More(); ex.Next()) {
    TopLoc_Location loc;
    auto tri = BRep_Tool::Triangulation(TopoDS::Face(ex.Current()), loc);
    if (!tri.IsNull()) n += tri->NbTriangles();
  }
  return n;
}

size_t pluginTriangles(const RepresentationsResult* r) {
  size_t n = 0;
  for (uint32_t i = 0; i < r->repsCount; ++i) {
    const Geometry* g = r->reps[i]->geometry;
    for (uint64_t f = 0; f < g->facesCount; ++f) n += g->faces[f]->size / 3;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 8;
  const std::string path = argc > 2 ? argv[2] : defaultSample();
  const double sag = sagFor(readShape(path));

  void* handle = dlopen(VYRIMPORT_PATH, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<InitPluginFn>(dlsym(handle, "InitPlugin"));
  ServicePlugin table{};
  const std::string sagText = std::to_string(sag);
  PluginAttr attrs[] = {{"visual_sag", sagText.c_str()}, {"progress_pause_ms", "0"}};
  init(attrs, 2, &table);
  OpenFileParams params{path.c_str(), ""};

  std::vector<double> plugin, occt;
  size_t pluginTris = 0, occtTris = 0;
  auto runPlugin = [&] {
    char* error = nullptr;
    Model* m = table.load(&params, &error, ProgressStruct{});
    if (m == nullptr) throw std::runtime_error("LoadModel failed");
    auto start = Clock::now();
    RepresentationsResult* r = table.build_reps(m, ProgressStruct{});
    plugin.push_back(millis(start));
    pluginTris = pluginTriangles(r);
    table.close(m);
  };
  auto runOcct = [&] {
    TopoDS_Shape shape = readShape(path);
    auto start = Clock::now();
    BRepMesh_IncrementalMesh mesh(shape, sag, Standard_False, 0.5, Standard_True);
    occt.push_back(millis(start));
    occtTris = occtTriangles(shape);
  };
  runPlugin();  // warm-up of both, not counted
  runOcct();
  plugin.clear();
  occt.clear();
  for (int i = 0; i < rounds; ++i) {
    if (i % 2 == 0) {
      runPlugin();
      runOcct();
    } else {
      runOcct();
      runPlugin();
    }
    std::printf("round %d: plugin %.1f ms, occt %.1f ms\n", i + 1, plugin.back(), occt.back());
  }
  std::printf("sample %s\nsag %.6f mm, angle 0.5 rad\n", path.c_str(), sag);
  std::printf("plugin build_reps median %.1f ms (%zu triangles, one per distinct part)\n", median(plugin), pluginTris);
  std::printf("OCCT parallel mesh median %.1f ms (%zu triangles, counted per placed face)\n", median(occt), occtTris);
  std::printf("ratio plugin / OCCT %.3f\n", median(plugin) / median(occt));
  return 0;
}
