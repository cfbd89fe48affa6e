/* The C interface between the service's import processes and import plugin libraries.
 * Every record here is read in place by the host, so sizes and offsets are part of the
 * contract (64-bit little-endian, 8-byte pointers); the static_asserts below pin them. */
#ifndef VYRIMPORT_PLUGIN_API_H
#define VYRIMPORT_PLUGIN_API_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
namespace vyrplugin {
extern "C" {
#endif

/* Progress callback: returns 0 to ask the plugin to stop, anything else to go on. */
typedef int32_t (*UpdateProgress)(void* userData, float value);

typedef struct PluginAttr {
  const char* key;
  const char* value;
} PluginAttr;

typedef struct ProgressStruct {
  UpdateProgress callback; /* may be null */
  void* userData;
} ProgressStruct;

typedef struct OpenFileParams {
  const char* abs_file_path;
  const char* file_ext;
} OpenFileParams;

typedef struct NodeAttribute {
  const char* key;
  const char* value;
} NodeAttribute;

typedef struct Node {
  uint64_t childrenCount;
  struct Node** children;
  uint64_t attrsCount;
  NodeAttribute** attrs;
  float location[16]; /* row by row, as the kernel stores it */
  float box[6];       /* min x, y, z, max x, y, z */
  const char* uuid;
  uint64_t representation; /* 1-based; 0 = none */
} Node;

typedef struct EmbodimentNode {
  const char* id;
  const char* name;
  bool isVariant;
  bool isDefault;
  Node* model;
  uint64_t childrenCount;
  struct EmbodimentNode** children;
} EmbodimentNode;

typedef struct Model {
  Node* root;
  EmbodimentNode* embodimentRoot;
} Model;

typedef struct GeomAttribute {
  uint8_t visionType; /* 0 positions, 1 normals */
  uint8_t dataType;   /* 3: x, y, z triples */
  uint64_t size;      /* number of floats */
  float* data;
} GeomAttribute;

typedef struct Face {
  uint16_t frontMaterial;
  uint16_t backMaterial;
  uint64_t size;
  uint32_t* indices;
} Face;

typedef struct Edge {
  uint16_t style;
  uint64_t size;
  uint32_t* indices;
} Edge;

typedef struct Geometry {
  uint64_t facesAttrsCount;
  GeomAttribute** facesAttrs;
  uint64_t edgesAttrsCount;
  GeomAttribute** edgesAttrs;
  uint64_t facesCount;
  Face** faces;
  uint64_t edgesCount;
  Edge** edges;
} Geometry;

typedef struct Representation {
  uint32_t type;     /* 1 = tessellated */
  uint32_t meshKind; /* 1 = kernel mesh flag set, 2 otherwise */
  Geometry* geometry;
} Representation;

typedef struct Material {
  const char* uuid; /* null for the default material at index 0 */
  uint32_t diffuse; /* packed 0xAABBGGRR */
  uint32_t ambient;
  uint32_t specular;
  uint8_t shininess;
} Material;

typedef struct RepresentationsResult {
  uint32_t repsCount;
  uint32_t materialsCount;
  Representation** reps;
  Material* materials;
} RepresentationsResult;

typedef Model* (*LoadModelFn)(OpenFileParams* params, char** error, ProgressStruct progress);
typedef void (*CloseModelFn)(Model* model);
typedef RepresentationsResult* (*BuildRepresentationsFn)(Model* model, ProgressStruct progress);

typedef struct ServicePlugin {
  const char* name;
  const char* version;
  const char* description;
  LoadModelFn load;
  CloseModelFn close;
  BuildRepresentationsFn build_merged_rep;
  BuildRepresentationsFn build_reps;
} ServicePlugin;

typedef const char* (*InitPluginFn)(PluginAttr* attrs, int32_t count, ServicePlugin* out);

/* Exported by libvyrimport. InitPlugin is the only entry a host must bind by name. */
const char* InitPlugin(PluginAttr* attrs, int32_t count, ServicePlugin* out);
Model* LoadModel(OpenFileParams* params, char** error, ProgressStruct progress);
void CloseModel(Model* model);
RepresentationsResult* BuildRepresentations(Model* model, ProgressStruct progress);
RepresentationsResult* BuildMergedRepresentation(Model* model, ProgressStruct progress);
Representation** GetRepresentations(Model* model, uint32_t* count, ProgressStruct progress);
Material* GetMaterials(Model* model, uint32_t* count);

#ifdef __cplusplus
} /* extern "C" */
} /* namespace vyrplugin */
#define VYRPLUGIN_ASSERT_LAYOUT(cond, msg) static_assert(cond, msg)
#define VYRPLUGIN_NS vyrplugin::
#else
#define VYRPLUGIN_ASSERT_LAYOUT(cond, msg) _Static_assert(cond, msg)
#define VYRPLUGIN_NS
#endif

/* Layout pins: a change here breaks every host and every other plugin. */
#define VYRPLUGIN_PIN_SIZE(T, n) VYRPLUGIN_ASSERT_LAYOUT(sizeof(VYRPLUGIN_NS T) == (n), #T " size")
#define VYRPLUGIN_PIN_OFF(T, f, n) \
  VYRPLUGIN_ASSERT_LAYOUT(offsetof(VYRPLUGIN_NS T, f) == (n), #T "." #f " offset")

VYRPLUGIN_PIN_SIZE(PluginAttr, 16);
VYRPLUGIN_PIN_OFF(PluginAttr, key, 0);
VYRPLUGIN_PIN_OFF(PluginAttr, value, 8);

VYRPLUGIN_PIN_SIZE(ProgressStruct, 16);
VYRPLUGIN_PIN_OFF(ProgressStruct, callback, 0);
VYRPLUGIN_PIN_OFF(ProgressStruct, userData, 8);

VYRPLUGIN_PIN_SIZE(OpenFileParams, 16);
VYRPLUGIN_PIN_OFF(OpenFileParams, abs_file_path, 0);
VYRPLUGIN_PIN_OFF(OpenFileParams, file_ext, 8);

VYRPLUGIN_PIN_SIZE(ServicePlugin, 56);
VYRPLUGIN_PIN_OFF(ServicePlugin, name, 0);
VYRPLUGIN_PIN_OFF(ServicePlugin, version, 8);
VYRPLUGIN_PIN_OFF(ServicePlugin, description, 16);
VYRPLUGIN_PIN_OFF(ServicePlugin, load, 24);
VYRPLUGIN_PIN_OFF(ServicePlugin, close, 32);
VYRPLUGIN_PIN_OFF(ServicePlugin, build_merged_rep, 40);
VYRPLUGIN_PIN_OFF(ServicePlugin, build_reps, 48);

VYRPLUGIN_PIN_SIZE(Model, 16);
VYRPLUGIN_PIN_OFF(Model, root, 0);
VYRPLUGIN_PIN_OFF(Model, embodimentRoot, 8);

VYRPLUGIN_PIN_SIZE(Node, 136);
VYRPLUGIN_PIN_OFF(Node, childrenCount, 0);
VYRPLUGIN_PIN_OFF(Node, children, 8);
VYRPLUGIN_PIN_OFF(Node, attrsCount, 16);
VYRPLUGIN_PIN_OFF(Node, attrs, 24);
VYRPLUGIN_PIN_OFF(Node, location, 32);
VYRPLUGIN_PIN_OFF(Node, box, 96);
VYRPLUGIN_PIN_OFF(Node, uuid, 120);
VYRPLUGIN_PIN_OFF(Node, representation, 128);

VYRPLUGIN_PIN_SIZE(NodeAttribute, 16);
VYRPLUGIN_PIN_OFF(NodeAttribute, key, 0);
VYRPLUGIN_PIN_OFF(NodeAttribute, value, 8);

VYRPLUGIN_PIN_SIZE(EmbodimentNode, 48);
VYRPLUGIN_PIN_OFF(EmbodimentNode, id, 0);
VYRPLUGIN_PIN_OFF(EmbodimentNode, name, 8);
VYRPLUGIN_PIN_OFF(EmbodimentNode, isVariant, 16);
VYRPLUGIN_PIN_OFF(EmbodimentNode, isDefault, 17);
VYRPLUGIN_PIN_OFF(EmbodimentNode, model, 24);
VYRPLUGIN_PIN_OFF(EmbodimentNode, childrenCount, 32);
VYRPLUGIN_PIN_OFF(EmbodimentNode, children, 40);

VYRPLUGIN_PIN_SIZE(RepresentationsResult, 24);
VYRPLUGIN_PIN_OFF(RepresentationsResult, repsCount, 0);
VYRPLUGIN_PIN_OFF(RepresentationsResult, materialsCount, 4);
VYRPLUGIN_PIN_OFF(RepresentationsResult, reps, 8);
VYRPLUGIN_PIN_OFF(RepresentationsResult, materials, 16);

VYRPLUGIN_PIN_SIZE(Representation, 16);
VYRPLUGIN_PIN_OFF(Representation, type, 0);
VYRPLUGIN_PIN_OFF(Representation, meshKind, 4);
VYRPLUGIN_PIN_OFF(Representation, geometry, 8);

VYRPLUGIN_PIN_SIZE(Geometry, 64);
VYRPLUGIN_PIN_OFF(Geometry, facesAttrsCount, 0);
VYRPLUGIN_PIN_OFF(Geometry, facesAttrs, 8);
VYRPLUGIN_PIN_OFF(Geometry, edgesAttrsCount, 16);
VYRPLUGIN_PIN_OFF(Geometry, edgesAttrs, 24);
VYRPLUGIN_PIN_OFF(Geometry, facesCount, 32);
VYRPLUGIN_PIN_OFF(Geometry, faces, 40);
VYRPLUGIN_PIN_OFF(Geometry, edgesCount, 48);
VYRPLUGIN_PIN_OFF(Geometry, edges, 56);

VYRPLUGIN_PIN_SIZE(GeomAttribute, 24);
VYRPLUGIN_PIN_OFF(GeomAttribute, visionType, 0);
VYRPLUGIN_PIN_OFF(GeomAttribute, dataType, 1);
VYRPLUGIN_PIN_OFF(GeomAttribute, size, 8);
VYRPLUGIN_PIN_OFF(GeomAttribute, data, 16);

VYRPLUGIN_PIN_SIZE(Face, 24);
VYRPLUGIN_PIN_OFF(Face, frontMaterial, 0);
VYRPLUGIN_PIN_OFF(Face, backMaterial, 2);
VYRPLUGIN_PIN_OFF(Face, size, 8);
VYRPLUGIN_PIN_OFF(Face, indices, 16);

VYRPLUGIN_PIN_SIZE(Edge, 24);
VYRPLUGIN_PIN_OFF(Edge, style, 0);
VYRPLUGIN_PIN_OFF(Edge, size, 8);
VYRPLUGIN_PIN_OFF(Edge, indices, 16);

VYRPLUGIN_PIN_SIZE(Material, 24);
VYRPLUGIN_PIN_OFF(Material, uuid, 0);
VYRPLUGIN_PIN_OFF(Material, diffuse, 8);
VYRPLUGIN_PIN_OFF(Material, ambient, 12);
VYRPLUGIN_PIN_OFF(Material, specular, 16);
VYRPLUGIN_PIN_OFF(Material, shininess, 20);

#undef VYRPLUGIN_PIN_SIZE
#undef VYRPLUGIN_PIN_OFF

#endif
