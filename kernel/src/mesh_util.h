// Internal helpers for building and merging meshes.
#pragma once

#include "vyr/kx_items.h"

namespace vyr::detail {

inline bool StepUsable(const KxStepData& step) { return step.kind == 1 && step.sag > 0; }

// Appends copies of `src`'s grids and polylines to `dst`, transformed by `matrix` when given
// (normals by its rotation part, renormalised). Grids without visual properties receive
// `visual` when given.
void AppendMesh(const KxMesh& src, KxMesh& dst, const KxMatrix3D* matrix, const KxVisual* visual);

}  // namespace vyr::detail
