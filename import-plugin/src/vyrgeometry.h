// The triangle and polyline buffers behind one Geometry record, built from a kernel mesh:
// positions and normals of the triangle part, one face per triangle grid, one edge per polyline.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vyrimport/plugin_api.h"

namespace vyr {
class KxMesh;
}

namespace vyrimport {

class RefsBuilder;

class VyrGeomFloatAttribute {
 public:
  VyrGeomFloatAttribute() = default;
  VyrGeomFloatAttribute(uint8_t visionType, uint8_t dataType, std::vector<float> values);
  VyrGeomFloatAttribute& operator=(VyrGeomFloatAttribute&& other) noexcept;
  VyrGeomFloatAttribute(const VyrGeomFloatAttribute&) = delete;

  vyrplugin::GeomAttribute* CType() { return &record_; }

 private:
  void refresh();
  vyrplugin::GeomAttribute record_{};
  std::vector<float> values_;
};

class VyrFace {
 public:
  VyrFace(std::vector<uint32_t> indices, uint16_t front, uint16_t back);
  vyrplugin::Face* CType() { return &record_; }

 private:
  vyrplugin::Face record_{};
  std::vector<uint32_t> indices_;
};

class VyrEdge {
 public:
  VyrEdge(std::vector<uint32_t> indices, uint16_t style);
  vyrplugin::Edge* CType() { return &record_; }

 private:
  vyrplugin::Edge record_{};
  std::vector<uint32_t> indices_;
};

class VyrGeometry {
 public:
  VyrGeometry();
  VyrGeometry(const VyrGeometry&) = delete;
  VyrGeometry& operator=(const VyrGeometry&) = delete;

  bool BuildFaces(const vyr::KxMesh* mesh, RefsBuilder& builder);
  bool BuildEdges(const vyr::KxMesh* mesh, RefsBuilder& builder);

  void AddFace(std::vector<uint32_t> indices, uint16_t front, uint16_t back);
  void AddEdge(std::vector<uint32_t> indices, uint16_t style);
  void SetFacePositions(std::vector<float> positions);
  void SetFaceNormals(std::vector<float> normals);
  void SetEdgePositions(std::vector<float> positions);

  vyrplugin::Geometry* CType() { return &record_; }

 private:
  void listAttributes();

  vyrplugin::Geometry record_{};
  VyrGeomFloatAttribute facePositions_;
  VyrGeomFloatAttribute faceNormals_;
  VyrGeomFloatAttribute edgePositions_;
  vyrplugin::GeomAttribute* facesAttrs_[2];
  vyrplugin::GeomAttribute* edgesAttrs_[1];
  std::vector<std::unique_ptr<VyrFace>> faces_;
  std::vector<vyrplugin::Face*> faceRecords_;
  std::vector<std::unique_ptr<VyrEdge>> edges_;
  std::vector<vyrplugin::Edge*> edgeRecords_;
};

// Vertex normals from triangles: each triangle's normal is added to its three vertices and the
// sum renormalised after every addition, so the result depends on triangle order.
void BuildNormals(const float* positions, float* normals, const uint32_t* indices, size_t count);

}  // namespace vyrimport
