/*
 * Builds the triangle and polyline buffers behind one Geometry record from a kernel mesh and keeps
 * the record's pointers aimed at storage it owns. BuildFaces appends each grid's points and
 * normals to shared position and normal arrays, shifting that grid's triangle indices by the
 * points already written, and makes one face per grid. BuildEdges lays the polylines out end to
 * end and makes one edge of segment index pairs per polyline. VyrGeometry holds its faces and
 * edges through unique_ptr, so their records keep their addresses as the lists grow. After any
 * position setter, listAttributes runs again so the counts the host reads match what holds values.
 */
#include "vyrgeometry.h"

#include <cmath>

namespace vyrimport {
namespace {

// Works in double precision. A vector shorter than 1e-30 is left as it is, so zero normals stay
// zero, and one already within 1e-30 of unit length is not rescaled.
void normalise(float& x, float& y, float& z) {
  double len = std::sqrt(double(x) * x + double(y) * y + double(z) * z);
  if (len >= 1e-30 && std::fabs(len - 1.0) > 1e-30) {
    x = static_cast<float>(x / len);
    y = static_cast<float>(y / len);
    z = static_cast<float>(z / len);
  }
}

}  // namespace

// The record's size is the float count, not the point count: four points of three floats give size
// 12.
VyrGeomFloatAttribute::VyrGeomFloatAttribute(uint8_t visionType, uint8_t dataType,
                                             std::vector<float> values)
    : values_(std::move(values)) {
  record_.visionType = visionType;
  record_.dataType = dataType;
  refresh();
}

// After taking the values, refresh recomputes size and data from the vector now held, so the
// record never relies on the pointer copied from the source.
VyrGeomFloatAttribute& VyrGeomFloatAttribute::operator=(VyrGeomFloatAttribute&& other) noexcept {
  record_ = other.record_;
  values_ = std::move(other.values_);
  refresh();
  return *this;
}

// Empty values give a null data pointer with size 0, not the address of an empty vector.
void VyrGeomFloatAttribute::refresh() {
  record_.size = values_.size();
  record_.data = values_.empty() ? nullptr : values_.data();
}

// Indices are corner triples into the geometry's face positions; BuildFaces passes the same
// material as front and back.
VyrFace::VyrFace(std::vector<uint32_t> indices, uint16_t front, uint16_t back)
    : indices_(std::move(indices)) {
  record_.frontMaterial = front;
  record_.backMaterial = back;
  record_.size = indices_.size();
  record_.indices = indices_.empty() ? nullptr : indices_.data();
}

// Indices are pairs of point numbers into the edge positions, one pair per segment.
VyrEdge::VyrEdge(std::vector<uint32_t> indices, uint16_t style) : indices_(std::move(indices)) {
  record_.style = style;
  record_.size = indices_.size();
  record_.indices = indices_.empty() ? nullptr : indices_.data();
}

// These arrays hold the addresses of the member attributes. The addresses stay valid because
// deleting the copy constructor also removes the implicit move, and the setters move-assign into
// the same members.
VyrGeometry::VyrGeometry() {
  facesAttrs_[0] = facePositions_.CType();
  facesAttrs_[1] = faceNormals_.CType();
  edgesAttrs_[0] = edgePositions_.CType();
  record_.facesAttrs = facesAttrs_;
  record_.edgesAttrs = edgesAttrs_;
  listAttributes();
}

// Only attributes that hold values are listed: a mesh without polylines (facet meshes) hands
// out no edge attribute, one without triangles no face attributes, so hosts never see empty ones.
void VyrGeometry::listAttributes() {
  // Face normals are listed together with the positions; their own size is not checked.
  record_.facesAttrsCount = facePositions_.CType()->size > 0 ? 2 : 0;
  record_.edgesAttrsCount = edgePositions_.CType()->size > 0 ? 1 : 0;
}

// The faces pointer is read again after each push because growing faceRecords_ may move its
// buffer; each VyrFace stays in place behind its unique_ptr.
void VyrGeometry::AddFace(std::vector<uint32_t> indices, uint16_t front, uint16_t back) {
  faces_.push_back(std::make_unique<VyrFace>(std::move(indices), front, back));
  faceRecords_.push_back(faces_.back()->CType());
  record_.facesCount = faceRecords_.size();
  record_.faces = faceRecords_.data();
}

// As in AddFace, the edges pointer is refreshed after every push.
void VyrGeometry::AddEdge(std::vector<uint32_t> indices, uint16_t style) {
  edges_.push_back(std::make_unique<VyrEdge>(std::move(indices), style));
  edgeRecords_.push_back(edges_.back()->CType());
  record_.edgesCount = edgeRecords_.size();
  record_.edges = edgeRecords_.data();
}

// Replaces any earlier positions; listAttributes then adds or drops the face entries by whether
// positions remain.
void VyrGeometry::SetFacePositions(std::vector<float> positions) {
  facePositions_ = VyrGeomFloatAttribute(0, 3, std::move(positions));
  listAttributes();
}

// No listAttributes here: whether the normals are listed follows the face positions alone.
void VyrGeometry::SetFaceNormals(std::vector<float> normals) {
  faceNormals_ = VyrGeomFloatAttribute(1, 3, std::move(normals));
}

void VyrGeometry::SetEdgePositions(std::vector<float> positions) {
  edgePositions_ = VyrGeomFloatAttribute(0, 3, std::move(positions));
  listAttributes();
}

void BuildNormals(const float* positions, float* normals, const uint32_t* indices, size_t count) {
  // count is the number of indices, and a trailing partial triple is skipped. With count 7 the
  // loop runs for t = 0 and 3, then stops at 6 because 8 < 7 fails.
  for (size_t t = 0; t + 2 < count; t += 3) {
    const uint32_t i[3] = {indices[t], indices[t + 1], indices[t + 2]};
    const float* p0 = positions + 3 * size_t(i[0]);
    const float* p1 = positions + 3 * size_t(i[1]);
    const float* p2 = positions + 3 * size_t(i[2]);
    // Edge vectors are differenced in double, then crossed in float. For corners (0,0,0), (1,0,0),
    // (0,1,0): a=(1,0,0), b=(0,1,0), and the cross product is (0,0,1).
    const float a[3] = {float(double(p1[0]) - p0[0]), float(double(p1[1]) - p0[1]),
                        float(double(p1[2]) - p0[2])};
    const float b[3] = {float(double(p2[0]) - p0[0]), float(double(p2[1]) - p0[1]),
                        float(double(p2[2]) - p0[2])};
    float nx = a[1] * b[2] - a[2] * b[1];
    float ny = a[2] * b[0] - a[0] * b[2];
    float nz = a[0] * b[1] - a[1] * b[0];
    // A degenerate triangle gives a zero cross product, which normalise leaves at zero, so that
    // triangle adds nothing to its vertices.
    normalise(nx, ny, nz);
    for (uint32_t v : i) {
      float* n = normals + 3 * size_t(v);
      n[0] += nx;
      n[1] += ny;
      n[2] += nz;
      // Example: a vertex holding (0,0,1) that then gains (1,0,0) becomes (1,0,1) and is rescaled
      // to about (0.707,0,0.707).
      normalise(n[0], n[1], n[2]);
    }
  }
}

}  // namespace vyrimport

#include "vyr/kx_items.h"
#include "vyrbuildcontext.h"

namespace vyrimport {

// Returns false only for a null mesh. Each grid takes its own visual's material, else the mesh's,
// else the builder's current default.
bool VyrGeometry::BuildFaces(const vyr::KxMesh* mesh, RefsBuilder& builder) {
  if (mesh == nullptr) return false;
  uint16_t meshMaterial = builder.DefaultMaterial();
  if (const vyr::KxVisual* visual = mesh->Attributes().GetVisual()) {
    meshMaterial = builder.AddMaterial(*visual);
  }
  // The file normals are copied only when the whole mesh has exactly one normal per point;
  // otherwise zeros are written and each grid's normals are computed from its triangles.
  const bool normalPerPoint = mesh->NormalCount() == mesh->PointCount();
  std::vector<float> positions;
  std::vector<float> normals;
  positions.reserve(3 * mesh->PointCount());
  normals.reserve(3 * mesh->PointCount());
  for (const auto& grid : mesh->Grids()) {
    if (!grid) continue;
    // base is the count of points already written, which turns a grid's local indices into global
    // ones: after a first grid of 10 points, the second grid's index 2 becomes 12.
    const auto base = static_cast<uint32_t>(positions.size() / 3);
    const auto& points = grid->Points();
    const auto& gridNormals = grid->Normals();
    for (size_t j = 0; j < points.size(); ++j) {
      positions.insert(positions.end(), {points[j].x, points[j].y, points[j].z});
      // A grid with fewer normals than points gets zeros for the rest, even when the mesh totals
      // match.
      if (normalPerPoint && j < gridNormals.size()) {
        normals.insert(normals.end(), {gridNormals[j].x, gridNormals[j].y, gridNormals[j].z});
      } else {
        normals.insert(normals.end(), {0.0f, 0.0f, 0.0f});
      }
    }
    std::vector<uint32_t> indices;
    const size_t triangles = grid->TriangleCount();
    indices.reserve(3 * triangles);
    for (size_t t = 0; t < triangles; ++t) {
      uint32_t a = 0, b = 0, c = 0;
      // Triangles the grid cannot return are dropped, so a face may hold fewer than three indices
      // per counted triangle.
      if (grid->GetTriangle(t, a, b, c)) indices.insert(indices.end(), {base + a, base + b, base + c});
    }
    // The arrays passed hold every grid so far, but this grid's indices reach only its own points,
    // so earlier grids' normals are not changed again.
    if (!normalPerPoint) BuildNormals(positions.data(), normals.data(), indices.data(), indices.size());
    uint16_t material = meshMaterial;
    if (const vyr::KxVisual* visual = grid->Attributes().GetVisual()) {
      material = builder.AddMaterial(*visual);
    }
    // Every non-null grid makes a face, even one with no triangles.
    AddFace(std::move(indices), material, material);
  }
  // Set after all grids, so the face attributes are listed only if the mesh yielded any points.
  SetFacePositions(std::move(positions));
  SetFaceNormals(std::move(normals));
  return true;
}

// Unlike BuildFaces, a null mesh is not a failure here: the result is true with no edges.
bool VyrGeometry::BuildEdges(const vyr::KxMesh* mesh, RefsBuilder& /*builder*/) {
  if (mesh == nullptr) return true;
  std::vector<float> positions;
  // k is the global index of the point that starts the next segment. Polylines of 3 and 2 points
  // give pairs (0,1) and (1,2), then k becomes 3 and the second polyline gives (3,4).
  uint32_t k = 0;
  for (const auto& polyline : mesh->Polylines()) {
    // Null, empty and hidden polylines add neither positions nor an edge, which keeps k in step
    // with the positions written; skipping empty ones also keeps points.size() - 1 from wrapping.
    if (!polyline || polyline->Points().empty() || !polyline->Attributes().IsVisible()) continue;
    const auto& points = polyline->Points();
    std::vector<uint32_t> indices;
    indices.reserve(2 * (points.size() - 1));
    for (size_t j = 0; j < points.size(); ++j) {
      positions.insert(positions.end(), {points[j].x, points[j].y, points[j].z});
      if (j >= 1) {
        indices.insert(indices.end(), {k, k + 1});
        ++k;
      }
    }
    // Steps past the polyline's last point. A one-point polyline adds one position and an edge
    // with no indices.
    ++k;
    AddEdge(std::move(indices), 0);
  }
  // Set even when empty, which takes the edge attribute out of the record's list.
  SetEdgePositions(std::move(positions));
  return true;
}

}  // namespace vyrimport
