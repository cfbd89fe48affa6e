// The records the cache files hold, and how our model types are stored: field names, field
// order and type names as they appear in the files. Shared by the file-system cache and by
// tools that read cache files directly.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "cache/codec/gob.h"
#include "model/model.h"
#include "model/representation.h"

namespace vyr::cache {

// ".model": what PushModel writes (views into the model) and PullModel reads.
struct ModelCacheOut {
  std::string Id;
  uint64_t Version = 0;  // never set
  // These are non-owning pointers into the caller's model, null by default, and the model must
  // outlive the encoding of this record.
  const Node* Root = nullptr;
  const EmbodimentNode* EmbodimentRoot = nullptr;
};
// This is the decoding target for the same record and owns the trees it reads. Its member names
// must match ModelCacheOut's, because both use the one field list in ModelCacheInfo.
struct ModelCacheIn {
  std::string Id;
  uint64_t Version = 0;
  std::unique_ptr<Node> Root;
  std::unique_ptr<EmbodimentNode> EmbodimentRoot;
};

// ".geom": the meshes of a representation (its uuid is the file name).
struct RepCacheOut {
  // These are non-owning views of a representation's vectors, null by default. RepCacheIn holds
  // owned vectors under the same member names.
  const std::vector<Geometry>* Geoms = nullptr;
  const std::vector<std::string>* Materials = nullptr;
};
struct RepCacheIn {
  std::vector<Geometry> Geoms;
  std::vector<std::string> Materials;
};

// ".geommeta": the bounding box of a representation.
struct RepMetaCache {
  // A single struct serves both writing and reading, since it owns its data.
  std::vector<float> BoundingBox;
};

// ".mat" holds a Material as it is.

}  // namespace vyr::cache

namespace vyr::gob {

// The cast keeps the holder's constness, so one accessor lambda serves both a const record being
// encoded and a mutable one being decoded. B must be a base of H.
template <class B, class H>
auto& asBase(H& h) {
  if constexpr (std::is_const_v<H>) {
    return static_cast<const B&>(h);
  } else {
    return static_cast<B&>(h);
  }
}

// #name stringizes the member, so the C++ member name is the field name written to the files, and
// renaming a member changes the format. The generic lambda returns a reference to that member of
// whatever holder it receives.
#define VYR_FIELD(name) field(#name, [](auto& h) -> auto& { return h.name; })
// A base class becomes a field named after its type and described by that type's own RecordInfo.
// For example, Node's Uuid travels inside its GlobalElement field.
#define VYR_BASE(type) field(#type, [](auto& h) -> auto& { return asBase<type>(h); })

template <>
struct RecordInfo<GlobalElement> {
  // name labels the record's own type description. elemName is the name used where the type is the
  // element of a list, as the note on Geometry shows.
  static constexpr const char* name = "GlobalElement";
  static constexpr const char* elemName = "model.GlobalElement";
  static constexpr auto fields() { return std::make_tuple(VYR_FIELD(Uuid)); }
};

template <>
struct RecordInfo<AttributesList> {
  static constexpr const char* name = "AttributesList";
  static constexpr const char* elemName = "model.AttributesList";
  static constexpr auto fields() { return std::make_tuple(VYR_FIELD(Attrs)); }
};

template <>
struct RecordInfo<TransformData> {
  static constexpr const char* name = "TransformData";
  static constexpr const char* elemName = "model.TransformData";
  static constexpr auto fields() { return std::make_tuple(VYR_FIELD(Origin), VYR_FIELD(BoundingBox)); }
};

template <>
struct RecordInfo<RepData> {
  static constexpr const char* name = "RepData";
  static constexpr const char* elemName = "model.RepData";
  static constexpr auto fields() { return std::make_tuple(VYR_FIELD(RepUuid), VYR_FIELD(TransformData)); }
};

template <>
struct RecordInfo<Node> {
  static constexpr const char* name = "Node";
  // Unlike the value records above, this element name carries a "*". Changing it changes what the
  // files hold, like any other name here.
  static constexpr const char* elemName = "*model.Node";
  static constexpr auto fields() {
    // The three bases come first and the node's own members follow. Reordering this tuple changes
    // the order of the fields in the files.
    return std::make_tuple(VYR_BASE(GlobalElement), VYR_BASE(AttributesList), VYR_BASE(TransformData),
                           VYR_FIELD(ParentUuid), VYR_FIELD(Children), VYR_FIELD(RepDataList));
  }
};

template <>
struct RecordInfo<EmbodimentNode> {
  static constexpr const char* name = "EmbodimentNode";
  static constexpr const char* elemName = "*model.EmbodimentNode";
  static constexpr auto fields() {
    return std::make_tuple(VYR_BASE(GlobalElement), VYR_FIELD(Id), VYR_FIELD(Name), VYR_FIELD(IsVariant),
                           VYR_FIELD(IsDefault), VYR_FIELD(ModelRootNode), VYR_FIELD(Children));
  }
};

template <>
struct RecordInfo<GeomFloatAttribute> {
  static constexpr const char* name = "GeomFloatAttribute";
  static constexpr const char* elemName = "model.GeomFloatAttribute";
  static constexpr auto fields() {
    return std::make_tuple(VYR_FIELD(VisionType), VYR_FIELD(DataType), VYR_FIELD(Size), VYR_FIELD(Data));
  }
};

template <>
struct RecordInfo<Face> {
  static constexpr const char* name = "Face";
  static constexpr const char* elemName = "model.Face";
  static constexpr auto fields() {
    // Member names are written as they stand, including Front_material's underscore and
    // capitalization, so they must keep that spelling.
    return std::make_tuple(VYR_FIELD(Indices), VYR_FIELD(Size), VYR_FIELD(Front_material), VYR_FIELD(Back_material));
  }
};

template <>
struct RecordInfo<Edge> {
  static constexpr const char* name = "Edge";
  static constexpr const char* elemName = "model.Edge";
  static constexpr auto fields() { return std::make_tuple(VYR_FIELD(Indices), VYR_FIELD(Size), VYR_FIELD(Style)); }
};

// The geometry block's description carries no name; lists of it are named after the pointer.
template <>
struct RecordInfo<Geometry> {
  static constexpr const char* name = "";
  static constexpr const char* elemName = "*model.Geometry";
  static constexpr auto fields() {
    return std::make_tuple(VYR_FIELD(VerticesCount), VYR_FIELD(IndicesCount), VYR_FIELD(FacesAttrs),
                           VYR_FIELD(EdgesAttrs), VYR_FIELD(Faces), VYR_FIELD(Edges));
  }
};

template <>
struct RecordInfo<Material> {
  static constexpr const char* name = "Material";
  static constexpr const char* elemName = "model.Material";
  static constexpr auto fields() {
    return std::make_tuple(VYR_BASE(GlobalElement), VYR_FIELD(Diffuse), VYR_FIELD(Ambient), VYR_FIELD(Specular),
                           VYR_FIELD(Shininess));
  }
};

// T is unused. ModelCacheOut and ModelCacheIn both get their RecordInfo from this one description,
// so what PushModel writes and what PullModel reads cannot drift apart.
template <class T>
struct ModelCacheInfo {
  static constexpr const char* name = "modelCache";
  static constexpr const char* elemName = "cache.modelCache";
  static constexpr auto fields() {
    return std::make_tuple(VYR_FIELD(Id), VYR_FIELD(Version), VYR_FIELD(Root), VYR_FIELD(EmbodimentRoot));
  }
};
template <>
struct RecordInfo<cache::ModelCacheOut> : ModelCacheInfo<cache::ModelCacheOut> {};
template <>
struct RecordInfo<cache::ModelCacheIn> : ModelCacheInfo<cache::ModelCacheIn> {};

// RepCacheInfo follows the same pattern as ModelCacheInfo, shared by the non-owning views of
// RepCacheOut and the owned vectors of RepCacheIn.
template <class T>
struct RepCacheInfo {
  static constexpr const char* name = "repCache";
  static constexpr const char* elemName = "cache.repCache";
  static constexpr auto fields() { return std::make_tuple(VYR_FIELD(Geoms), VYR_FIELD(Materials)); }
};
template <>
struct RecordInfo<cache::RepCacheOut> : RepCacheInfo<cache::RepCacheOut> {};
template <>
struct RecordInfo<cache::RepCacheIn> : RepCacheInfo<cache::RepCacheIn> {};

template <>
struct RecordInfo<cache::RepMetaCache> {
  // RepMetaCache needs no Out/In pair, because one struct both writes and reads the bounding box.
  static constexpr const char* name = "repMetaCache";
  static constexpr const char* elemName = "cache.repMetaCache";
  static constexpr auto fields() { return std::make_tuple(VYR_FIELD(BoundingBox)); }
};

#undef VYR_FIELD
#undef VYR_BASE

}  // namespace vyr::gob
