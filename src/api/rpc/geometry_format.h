// The byte format of streamed geometry: representations encoded one after another as flat
// little-endian sections of tagged attribute arrays and index lists. Shared by the stream
// service and by the readers in the tests; docs/rpc-api.md describes it with an example.
#pragma once

#include <cstdint>
#include <string>

#include "model/representation.h"

namespace vyr::geomformat {

// Markers, each written as a u16.
constexpr uint16_t kOpen = 1;            // followed by a section kind
constexpr uint16_t kClose = 2;           // ends the innermost open section
constexpr uint16_t kRepresentation = 100;
constexpr uint16_t kFaces = 50;          // also the tag of each face's index list
constexpr uint16_t kEdges = 51;          // also the tag of each edge's index list
// An attribute array's tag is its kind plus this, modulo 256 (positions 10, normals 11).
constexpr uint16_t kAttributeTagBase = 10;

inline uint16_t attributeTag(uint8_t visionType) {
  return static_cast<uint16_t>(static_cast<uint8_t>(visionType + kAttributeTagBase));
}

// Appends one encoded representation to `out`: u16 1, u16 100, then per geometry block its faces
// section (when `faces` is set and the block has faces) and its edges section (when `edges` is set
// and it has edges), then u16 2. Arrays without data are left out. Never fails.
void serializeRepresentation(std::string& out, bool faces, bool edges, const Representation& rep);

// The number of bytes serializeRepresentation appends for `rep` with both flags set.
size_t encodedSize(const Representation& rep);

}  // namespace vyr::geomformat
