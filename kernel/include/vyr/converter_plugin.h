/* The C interface between the libvyr kernel and converter plug-in libraries, in two halves:
 * what a plug-in library exports (its entry point and function table, filling meshes through
 * a sink of callbacks, so plug-ins need not link libvyr), and the kernel's C functions to
 * create a converter, load a plug-in into it, import a file and release it. */
#ifndef VYR_CONVERTER_PLUGIN_H
#define VYR_CONVERTER_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VYR_CONVERTER_ABI_VERSION 1
#define VYR_CONVERTER_ENTRY "VyrConverterEntry"

/* One option: UTF-16 name and value, NUL-terminated. */
typedef struct VyrConverterOption {
  const uint16_t* name;
  const uint16_t* value;
} VyrConverterOption;

/* Callbacks through which a plug-in hands over what it read. Coordinates are millimetres.
 * Every mesh is a top-level part of the result. Calls return 0 on success. */
typedef struct VyrConverterSink {
  void* context;
  /* Starts a mesh part; `name` (UTF-8, may be null) becomes its product name. */
  int (*begin_mesh)(void* context, const char* name);
  /* Adds a triangle grid to the current mesh. `normals` may be null (else one per point);
   * `rgba` may be null (else 4 floats in 0..1: the grid's diffuse colour and opacity). */
  int (*add_grid)(void* context, const float* points, size_t pointCount, const float* normals,
                  const uint32_t* indices, size_t indexCount, const float* rgba);
  /* Adds a polyline to the current mesh. */
  int (*add_polyline)(void* context, const float* points, size_t pointCount);
  /* Ends the current mesh. */
  int (*end_mesh)(void* context);
  /* Progress in 0..1; returns 0 when the import should stop. */
  int (*progress)(void* context, double value);
} VyrConverterSink;

/* The function table a plug-in returns from its entry point. */
typedef struct VyrConverterApi {
  uint32_t abi_version; /* VYR_CONVERTER_ABI_VERSION */
  const char* name;     /* short name, e.g. "ply" */
  /* Creates the plug-in's state from options; returns 0 and sets *state on success. */
  int (*create)(const VyrConverterOption* options, size_t optionCount, void** state);
  /* Imports the file (UTF-8 path): 0 = success, 12 = not this plug-in's format, other = error. */
  int (*import_file)(void* state, const char* path, const VyrConverterSink* sink);
  /* Frees the state. */
  void (*release)(void* state);
} VyrConverterApi;

/* The entry point every plug-in library exports under the name VYR_CONVERTER_ENTRY. */
typedef const VyrConverterApi* (*VyrConverterEntryFn)(void);

/* Kernel side. Opaque handles. */
typedef struct VyrConverterHandle VyrConverterHandle;
typedef struct VyrModelDocumentHandle VyrModelDocumentHandle;

VyrConverterHandle* vyr_converter_create(void);
/* Loads the plug-in at `path` (UTF-8) with the options; 0 = success. */
int vyr_converter_load(VyrConverterHandle* converter, const char* path, const VyrConverterOption* options,
                       size_t optionCount);
/* Imports `path` into `document`; 0 = success, 12 = not its format. */
int vyr_converter_import(VyrConverterHandle* converter, const char* path, VyrModelDocumentHandle* document);
void vyr_converter_release(VyrConverterHandle* converter);

VyrModelDocumentHandle* vyr_document_create(void);
/* Number of top-level items of the document's assembly (0 when it has none). */
size_t vyr_document_item_count(const VyrModelDocumentHandle* document);
void vyr_document_release(VyrModelDocumentHandle* document);

#ifdef __cplusplus
}
#endif

#endif
