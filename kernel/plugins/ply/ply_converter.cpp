// libvyrply: a converter plug-in that reads PLY meshes (ASCII and binary, either byte order).
// Vertices x, y, z and optional nx, ny, nz; faces as index lists (polygons become fans).
// Option "scale": a factor applied to coordinates (PLY carries no unit; default 1 = millimetres).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "vyr/converter_plugin.h"

namespace {

// Return codes the converter host reads: kNotMine (12) tells the host the file is not PLY, so
// another reader may try it, while kBad marks a PLY file that cannot be read.
constexpr int kOk = 0;
constexpr int kBad = 2;
constexpr int kNotMine = 12;

enum class Encoding { Ascii, BinaryLE, BinaryBE };

struct Property {
  std::string name;
  std::string type;       // scalar type, or the item type of a list
  std::string countType;  // set for lists
};

struct Element {
  std::string name;
  size_t count = 0;
  std::vector<Property> properties;
};

struct State {
  double scale = 1.0;
};

// Byte size of a PLY scalar type name, accepting both the old names and the sized ones. Zero means
// an unknown type: ParseHeader rejects it and ValueReader::Read treats it as a failed read.
size_t TypeSize(const std::string& t) {
  if (t == "char" || t == "uchar" || t == "int8" || t == "uint8") return 1;
  if (t == "short" || t == "ushort" || t == "int16" || t == "uint16") return 2;
  if (t == "int" || t == "uint" || t == "float" || t == "int32" || t == "uint32" || t == "float32") return 4;
  if (t == "double" || t == "float64") return 8;
  return 0;
}

// Reads values one at a time in the file's encoding; any failure sets `ok` false.
class ValueReader {
 public:
  // A failed tellg (-1) sets the offset to the file size, so CountFits then sees no bytes left in
  // a binary file.
  ValueReader(std::istream& in, Encoding enc, uint64_t fileSize) : in_(in), enc_(enc), fileSize_(fileSize) {
    const auto at = in_.tellg();
    offset_ = at < 0 ? fileSize : static_cast<uint64_t>(at);
  }
  bool ok = true;

  // True when `count` values of `type` can still follow: a finite whole number that the bytes
  // left in the file can hold (an ASCII value takes a digit and a blank at least).
  bool CountFits(double count, const std::string& type) {
    // The test is written as !(count >= 0) so that NaN fails too. Counts must be whole and at most
    // a million. For ASCII at position 90 of a 100-byte file, 10 bytes are left and at most 10/2+1
    // = 6 values fit. For binary, three float32 items need 12 bytes past offset_.
    if (!(count >= 0) || count > 1e6 || count != std::floor(count)) return false;
    uint64_t left = 0;
    if (enc_ == Encoding::Ascii) {
      const auto at = in_.tellg();
      if (at < 0) return false;
      left = fileSize_ - std::min<uint64_t>(fileSize_, static_cast<uint64_t>(at));
      return count <= static_cast<double>(left / 2 + 1);
    }
    left = fileSize_ - std::min(fileSize_, offset_);
    return count * static_cast<double>(TypeSize(type)) <= static_cast<double>(left);
  }

  // ASCII ignores the type and parses every value as a double. Binary reads exactly TypeSize bytes
  // and returns the value widened to double; after the first failure every read returns 0.
  double Read(const std::string& type) {
    if (!ok) return 0;
    if (enc_ == Encoding::Ascii) {
      double v = 0;
      if (!(in_ >> v)) ok = false;
      return v;
    }
    const size_t size = TypeSize(type);
    unsigned char b[8] = {};
    if (size == 0 || !in_.read(reinterpret_cast<char*>(b), static_cast<std::streamsize>(size))) {
      ok = false;
      return 0;
    }
    offset_ += size;
    // Bytes are swapped when the file's byte order differs from the host's. For example, a
    // little-endian file on a little-endian host is not swapped, so int16 bytes 01 00 read as 1.
    const bool swap = (enc_ == Encoding::BinaryBE) == (std::endian::native == std::endian::little);
    if (swap) std::reverse(b, b + size);
    // "char" is signed in PLY, so byte 0xFF reads as -1, while "uchar" gives 255.
    if (type == "char" || type == "int8") return static_cast<int8_t>(b[0]);
    if (type == "uchar" || type == "uint8") return b[0];
    if (type == "short" || type == "int16") return Load<int16_t>(b);
    if (type == "ushort" || type == "uint16") return Load<uint16_t>(b);
    if (type == "int" || type == "int32") return Load<int32_t>(b);
    if (type == "uint" || type == "uint32") return Load<uint32_t>(b);
    if (type == "float" || type == "float32") return Load<float>(b);
    // Only double and float64 reach this line, because TypeSize has already rejected unknown
    // names.
    return Load<double>(b);
  }

 private:
  template <typename T>
  static T Load(const unsigned char* b) {
    T v;
    std::memcpy(&v, b, sizeof v);
    return v;
  }
  std::istream& in_;
  Encoding enc_;
  uint64_t fileSize_;
  uint64_t offset_ = 0;  // bytes consumed, for binary files
};

// Flat arrays: three floats per point (and per normal), and three indices per triangle.
struct Mesh {
  std::vector<float> points, normals;
  std::vector<uint32_t> indices;
  std::vector<float> edges;  // unused by PLY faces; kept for symmetry
};

// The first line must be exactly "ply" (a trailing CR is allowed), or the file is not claimed.
// After that, any keyword other than format, element, property, comment, obj_info or end_header is
// an error, and so is reaching end of file before end_header. On success the stream sits just past
// the end_header line, which is where ReadBody starts reading.
int ParseHeader(std::istream& in, Encoding& enc, std::vector<Element>& elements) {
  std::string line;
  if (!std::getline(in, line) || (line != "ply" && line != "ply\r")) return kNotMine;
  bool haveFormat = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "format") {
      std::string name, version;
      words >> name >> version;
      if (name == "ascii") enc = Encoding::Ascii;
      else if (name == "binary_little_endian") enc = Encoding::BinaryLE;
      else if (name == "binary_big_endian") enc = Encoding::BinaryBE;
      else return kBad;
      haveFormat = true;
    } else if (key == "element") {
      // The count starts at -1 so that a missing or unreadable count fails the check below.
      Element e;
      long long count = -1;
      words >> e.name >> count;
      if (!words || count < 0) return kBad;
      e.count = static_cast<size_t>(count);
      elements.push_back(std::move(e));
    } else if (key == "property") {
      if (elements.empty()) return kBad;
      Property p;
      std::string type;
      words >> type;
      if (type == "list") {
        words >> p.countType >> p.type >> p.name;
        if (TypeSize(p.countType) == 0) return kBad;
      } else {
        p.type = type;
        words >> p.name;
      }
      if (!words || TypeSize(p.type) == 0) return kBad;
      elements.back().properties.push_back(std::move(p));
    } else if (key == "end_header") {
      return haveFormat ? kOk : kBad;
    } else if (key != "comment" && key != "obj_info" && !key.empty()) {
      return kBad;
    }
  }
  return kBad;
}

// Elements are read in header order, and only vertices from earlier vertex elements count as valid
// indices. So if a face element comes before the vertex element, any index it holds gives kBad.
// Rows of other elements, and lists other than vertex_indices or vertex_index, are read only to
// move past their bytes.
int ReadBody(std::istream& in, Encoding enc, uint64_t fileSize, const std::vector<Element>& elements, double scale,
             Mesh& mesh) {
  ValueReader reader(in, enc, fileSize);
  size_t vertexCount = 0;
  for (const Element& e : elements) {
    const bool vertex = e.name == "vertex", face = e.name == "face";
    int xi = -1, yi = -1, zi = -1, nx = -1, ny = -1, nz = -1;
    for (size_t i = 0; i < e.properties.size(); ++i) {
      const auto& n = e.properties[i].name;
      const int idx = static_cast<int>(i);
      if (n == "x") xi = idx;
      if (n == "y") yi = idx;
      if (n == "z") zi = idx;
      if (n == "nx") nx = idx;
      if (n == "ny") ny = idx;
      if (n == "nz") nz = idx;
    }
    // A vertex element must have x, y and z. Normals are kept only when all three of nx, ny and nz
    // are present.
    if (vertex && (xi < 0 || yi < 0 || zi < 0)) return kBad;
    const bool withNormals = vertex && nx >= 0 && ny >= 0 && nz >= 0;
    std::vector<double> values(e.properties.size());
    std::vector<uint32_t> polygon;
    for (size_t row = 0; row < e.count; ++row) {
      polygon.clear();
      for (size_t i = 0; i < e.properties.size(); ++i) {
        const Property& p = e.properties[i];
        if (p.countType.empty()) {
          values[i] = reader.Read(p.type);
          continue;
        }
        const double n = reader.Read(p.countType);
        // The list length is checked before the loop, so a huge or corrupt count is rejected
        // before any items are read.
        if (!reader.ok || !reader.CountFits(n, p.type)) return kBad;
        const bool indexList = face && (p.name == "vertex_indices" || p.name == "vertex_index");
        for (size_t k = 0; k < static_cast<size_t>(n); ++k) {
          const double v = reader.Read(p.type);
          if (!reader.ok) return kBad;
          if (indexList) {
            // Each index must name a vertex already read. For example, with 4 vertices, an index
            // of 4 gives kBad.
            if (!(v >= 0 && v < static_cast<double>(vertexCount))) return kBad;  // NaN included
            polygon.push_back(static_cast<uint32_t>(v));
          }
        }
      }
      // Scalar reads only set the flag when they fail, so the failure is caught here, once per
      // row.
      if (!reader.ok) return kBad;
      if (vertex) {
        // Every value in the row is checked, including ones other than coordinates. A finite value
        // whose magnitude, before or after scaling, exceeds the float range is rejected. Infinite
        // and NaN values are not caught by this test.
        for (double v : values)
          if (std::isfinite(v) && std::max(std::fabs(v), std::fabs(v * scale)) > std::numeric_limits<float>::max()) return kBad;
        mesh.points.insert(mesh.points.end(), {static_cast<float>(values[xi] * scale),
                                               static_cast<float>(values[yi] * scale),
                                               static_cast<float>(values[zi] * scale)});
        if (withNormals)
          mesh.normals.insert(mesh.normals.end(), {static_cast<float>(values[nx]), static_cast<float>(values[ny]),
                                                   static_cast<float>(values[nz])});
      }
      // A polygon is split as a fan from its first index: 0 1 2 3 becomes (0,1,2) and (0,2,3).
      // Rows with fewer than three indices, and all non-face rows, add no triangles.
      for (size_t k = 1; k + 1 < polygon.size(); ++k)  // fan
        mesh.indices.insert(mesh.indices.end(), {polygon[0], polygon[k], polygon[k + 1]});
    }
    if (vertex) vertexCount += e.count;
  }
  return kOk;
}

// Option names and values are zero-terminated 16-bit strings. Only the low seven bits of each code
// unit are kept, and a null pointer gives an empty string. Options other than "scale" are ignored,
// and if "scale" appears twice the last one wins. A scale that is not entirely a number, or that
// is not positive and finite, frees the state and fails.
int Create(const VyrConverterOption* options, size_t count, void** state) {
  if (state == nullptr) return kBad;
  auto* s = new (std::nothrow) State();
  if (s == nullptr) return kBad;
  for (size_t i = 0; i < count; ++i) {
    std::string name, value;
    for (const uint16_t* c = options[i].name; c && *c; ++c) name.push_back(static_cast<char>(*c & 0x7F));
    for (const uint16_t* c = options[i].value; c && *c; ++c) value.push_back(static_cast<char>(*c & 0x7F));
    if (name == "scale") {
      char* end = nullptr;
      const double scale = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(scale > 0) || !std::isfinite(scale)) {
        delete s;
        return kBad;
      }
      s->scale = scale;
    }
  }
  *state = s;
  return kOk;
}

// Returns 1 when the file cannot be opened or its size cannot be found. The header's own code is
// passed on, kBad is returned for a body with no points, and 4 when progress answers 0 at the
// halfway mark. The sink is called in the order begin_mesh, add_grid, end_mesh. The mesh is named
// after the part of the path following the last '/'.
int ImportFile(void* state, const char* path, const VyrConverterSink* sink) {
  if (state == nullptr || path == nullptr || sink == nullptr) return kBad;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 1;
    Encoding enc = Encoding::Ascii;
    std::vector<Element> elements;
    if (int rc = ParseHeader(in, enc, elements); rc != kOk) return rc;
    std::error_code ec;
    // The file size is taken after the header has been parsed, and CountFits compares it with the
    // stream position to find how many bytes are left.
    const uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return 1;
    Mesh mesh;
    if (int rc = ReadBody(in, enc, size, elements, static_cast<State*>(state)->scale, mesh); rc != kOk) return rc;
    if (mesh.points.empty()) return kBad;
    if (sink->progress != nullptr && sink->progress(sink->context, 0.5) == 0) return 4;
    std::string name = path;
    if (auto slash = name.find_last_of('/'); slash != std::string::npos) name = name.substr(slash + 1);
    if (sink->begin_mesh(sink->context, name.c_str()) != 0) return kBad;
    if (sink->add_grid(sink->context, mesh.points.data(), mesh.points.size() / 3,
                       mesh.normals.empty() ? nullptr : mesh.normals.data(), mesh.indices.data(), mesh.indices.size(),
                       nullptr) != 0)
      return kBad;
    if (sink->end_mesh(sink->context) != 0) return kBad;
    if (sink->progress != nullptr) sink->progress(sink->context, 1.0);
    return kOk;
  } catch (...) {
    return kBad;
  }
}

// Frees the state made by Create; a null state is deleted as a no-op.
void Release(void* state) { delete static_cast<State*>(state); }

// The table the host reads: the ABI version, the format name "ply", and the three entry functions.
const VyrConverterApi kApi = {VYR_CONVERTER_ABI_VERSION, "ply", &Create, &ImportFile, &Release};

}  // namespace

// C linkage and default visibility keep this one symbol exported under a plain name, so the loader
// can look it up, while everything else stays in the anonymous namespace.
extern "C" __attribute__((visibility("default"))) const VyrConverterApi* VyrConverterEntry(void) { return &kApi; }
