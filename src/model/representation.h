// Representations (what a viewer draws for one placement: meshes, edge polylines, material
// references and a bounding box), geometry blocks, materials, and the two ordered lists an
// import collects them in. No type here carries a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/array.h"
#include "model/element.h"

namespace vyr {

struct GeometryMeta {
  std::vector<float> BoundingBox;  // min x, y, z, then max x, y, z
};

// A per-vertex float array of a mesh or of the edge polylines.
struct GeomFloatAttribute {
  uint8_t VisionType = 0;  // 0 positions, 1 normals
  uint8_t DataType = 0;    // 3 = x, y, z triples
  uint64_t Size = 0;       // number of floats in Data
  Array<float> Data;
};

// Triangle indices of one mesh patch; materials are positions in the representation's Materials.
struct Face {
  Array<uint32_t> Indices;
  uint64_t Size = 0;
  uint16_t Front_material = 0;
  uint16_t Back_material = 0;
};

struct Edge {
  Array<uint32_t> Indices;  // polyline order
  uint64_t Size = 0;
  uint64_t Style = 0;
};

struct Geometry {
  uint32_t VerticesCount = 0;  // not filled by this system
  uint32_t IndicesCount = 0;   // not filled by this system
  std::vector<GeomFloatAttribute> FacesAttrs;
  std::vector<GeomFloatAttribute> EdgesAttrs;
  std::vector<Face> Faces;
  std::vector<Edge> Edges;
};

struct Representation : GlobalElement, GeometryMeta {
  std::vector<Geometry> Geoms;
  std::vector<std::string> Materials;  // material uuids; faces refer to positions in this list
};

// Uuid and bounding box only, for readers that need no meshes.
struct RepresentationMeta : GlobalElement, GeometryMeta {};

struct Material : GlobalElement {
  uint32_t Diffuse = 0;   // packed 0xAABBGGRR
  uint32_t Ambient = 0;
  uint32_t Specular = 0;
  uint8_t Shininess = 0;
};

// A new representation; an empty uuid is replaced by a random one.
std::unique_ptr<Representation> CreateRep(const std::string& uuid);

class MaterialsList {
 public:
  // A null material is ignored. An equal uuid added again is appended again; lookups then
  // find the later copy.
  void AddMaterial(std::unique_ptr<Material> material);
  void SetMaterials(std::vector<std::unique_ptr<Material>> materials);
  const Material* GetMaterial(const std::string& uuid) const;
  const std::vector<std::unique_ptr<Material>>& GetMaterialsList() const { return materials; }
  std::vector<std::string> GetMaterialsUuidsList() const;
  void VisitMaterials(const std::function<void(const Material&)>& visit) const;
  // Keeps the materials whose flag is set; does nothing unless there is one flag per material.
  void RemoveUnused(const std::vector<bool>& flags);

 private:
  std::vector<std::unique_ptr<Material>> materials;
  std::unordered_map<std::string, uint32_t> indices;
};

class RepresentationsList {
 public:
  // Puts the representation into `slot`, adding empty slots as needed.
  void InsertRep(std::unique_ptr<Representation> rep, uint64_t slot);
  void AddRep(std::unique_ptr<Representation> rep);
  Representation* GetRepresentationByIndex(uint64_t slot) const;
  Representation* GetRepresentationByUUID(const std::string& uuid) const;
  // Every slot in order; empty slots are passed as null.
  void VisitRepresentations(const std::function<void(Representation*)>& visit) const;
  // Number of distinct uuids placed, not the number of slots.
  uint64_t Length() const { return indices.size(); }
  uint64_t SlotCount() const { return reps.size(); }

 private:
  std::vector<std::unique_ptr<Representation>> reps;
  std::unordered_map<std::string, uint64_t> indices;
};

}  // namespace vyr
