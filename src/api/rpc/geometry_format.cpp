// representation := u16 1, u16 100, block*, u16 2
// block          := [faces section] [edges section]   (a block with neither adds nothing)
// faces section  := u16 1, u16 50, attribute*, face*, u16 2
// edges section  := u16 1, u16 51, attribute*, edge*, u16 2
// attribute      := u16 (kind + 10) mod 256, u32 byte length, f32 * (length / 4)
// face           := u16 50, u32 n, u16 front material, u16 back material, u32 * n
// edge           := u16 51, u32 n, u16 style (low 16 bits), u32 * n
#include "api/rpc/geometry_format.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace vyr::geomformat {
namespace {

static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559, "f32 must be IEEE-754 single precision");

// Writes into a buffer sized beforehand, so the hot loop does no reallocation.
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}

  void u16(uint16_t v) { put(v); }
  void u32(uint32_t v) { put(v); }
  template <class T>
  void array(const T* data, size_t n) {
    static_assert(sizeof(T) == 4);
    if (n == 0) return;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(at_, data, n * 4);
      at_ += n * 4;
    } else {
      for (size_t i = 0; i < n; ++i) put(data[i]);
    }
  }
  char* at() const { return at_; }

 private:
  template <class T>
  void put(T v) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &v, sizeof(T));
    if constexpr (std::endian::native == std::endian::big) std::reverse(bytes, bytes + sizeof(T));
    std::memcpy(at_, bytes, sizeof(T));
    at_ += sizeof(T);
  }

  char* at_;
};

size_t attributesSize(const std::vector<GeomFloatAttribute>& attrs) {
  size_t n = 0;
  for (const auto& a : attrs) {
    if (!a.Data.empty()) n += 2 + 4 + 4 * a.Data.size();
  }
  return n;
}

template <class Item>
size_t indexListsSize(const std::vector<Item>& items, size_t header) {
  size_t n = 0;
  for (const auto& item : items) {
    if (!item.Indices.empty()) n += header + 4 * item.Indices.size();
  }
  return n;
}

size_t blockSize(const Geometry& g, bool faces, bool edges) {
  size_t n = 0;
  if (faces && !g.Faces.empty()) n += 4 + attributesSize(g.FacesAttrs) + indexListsSize(g.Faces, 2 + 4 + 2 + 2) + 2;
  if (edges && !g.Edges.empty()) n += 4 + attributesSize(g.EdgesAttrs) + indexListsSize(g.Edges, 2 + 4 + 2) + 2;
  return n;
}

void writeAttributes(Writer& w, const std::vector<GeomFloatAttribute>& attrs) {
  for (const auto& a : attrs) {
    if (a.Data.empty()) continue;
    w.u16(attributeTag(a.VisionType));
    w.u32(static_cast<uint32_t>(4 * a.Data.size()));
    w.array(a.Data.data(), a.Data.size());
  }
}

}  // namespace

size_t encodedSize(const Representation& rep) {
  size_t n = 4 + 2;
  for (const auto& g : rep.Geoms) n += blockSize(g, true, true);
  return n;
}

void serializeRepresentation(std::string& out, bool faces, bool edges, const Representation& rep) {
  size_t size = 4 + 2;
  for (const auto& g : rep.Geoms) size += blockSize(g, faces, edges);
  const size_t start = out.size();
  out.resize(start + size);
  Writer w(out.data() + start);
  w.u16(kOpen);
  w.u16(kRepresentation);
  for (const auto& g : rep.Geoms) {
    if (faces && !g.Faces.empty()) {
      w.u16(kOpen);
      w.u16(kFaces);
      writeAttributes(w, g.FacesAttrs);
      for (const auto& f : g.Faces) {
        if (f.Indices.empty()) continue;
        w.u16(kFaces);
        // The count of the indices that follow, which the reader relies on to find the next item.
        w.u32(static_cast<uint32_t>(f.Indices.size()));
        w.u16(f.Front_material);
        w.u16(f.Back_material);
        w.array(f.Indices.data(), f.Indices.size());
      }
      w.u16(kClose);
    }
    if (edges && !g.Edges.empty()) {
      w.u16(kOpen);
      w.u16(kEdges);
      writeAttributes(w, g.EdgesAttrs);
      for (const auto& e : g.Edges) {
        if (e.Indices.empty()) continue;
        w.u16(kEdges);
        w.u32(static_cast<uint32_t>(e.Indices.size()));
        w.u16(static_cast<uint16_t>(e.Style));
        w.array(e.Indices.data(), e.Indices.size());
      }
      w.u16(kClose);
    }
  }
  w.u16(kClose);
}

}  // namespace vyr::geomformat
