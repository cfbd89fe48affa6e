// Basic value types of the libvyr geometric kernel: texts, kind and status codes, colours,
// visual properties, matrices, placements, boxes, tessellation step data, progress indicator
// and the version text. Header-light on purpose: no OCCT types appear here.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vyr {

// Kernel texts are wide texts of UTF-16 code units.
using KxText = std::u16string;

// UTF-8 <-> UTF-16. Invalid input sequences become U+FFFD; never throws.
KxText KxFromUtf8(std::string_view utf8);
std::string KxToUtf8(std::u16string_view text);
// The same, but nothing when the input holds a malformed, overlong, truncated or out-of-range
// sequence or an unpaired surrogate.
std::optional<KxText> KxFromUtf8Strict(std::string_view utf8);
std::optional<std::string> KxToUtf8Strict(std::u16string_view text);

// Item kind codes (KxItem::Kind).
constexpr int kKxKindSolid = 505;
constexpr int kKxKindInstance = 506;
constexpr int kKxKindAssembly = 507;
constexpr int kKxKindMesh = 508;

// Status codes of imports, converters and the native reader. Only 0 and 12 carry meaning
// for callers; the others say why an import failed.
constexpr int kKxOk = 0;
constexpr int kKxErrOpen = 1;          // the file cannot be opened or read
constexpr int kKxErrFormat = 2;        // the reader recognised the format but the content is bad
constexpr int kKxErrEmpty = 3;         // the file was read but holds no geometry
constexpr int kKxErrCancelled = 4;     // the progress indicator was cancelled
constexpr int kKxErrPlugin = 5;        // a converter plug-in could not be loaded or failed
constexpr int kKxErrNoReader = 12;     // no reader for this format

// A colour with float components in 0..1.
struct KxRGBA {
  float r = 0, g = 0, b = 0, a = 1;

  // Packs to 0xAABBGGRR (red in the least significant byte). Each component is clamped to
  // 0..1 and rounded to the nearest byte: byte = floor(c * 255 + 0.5), so 0.5 gives 128.
  uint32_t Pack() const;
  static KxRGBA Unpack(uint32_t packed);
  bool operator==(const KxRGBA&) const = default;
};

// Visual properties (the payload of attribute type 106).
struct KxVisual {
  KxRGBA diffuse{0.44f, 0.44f, 0.44f, 1};
  KxRGBA ambient{0, 0, 0, 1};
  KxRGBA specular{0, 0, 0, 1};
  uint8_t shininess = 1;
  uint8_t opacity = 255;  // 255 = opaque
  // Optional identifier; all zero bytes mean "none".
  std::array<uint8_t, 16> identifier{};

  bool HasIdentifier() const;
  bool operator==(const KxVisual&) const = default;
};

// A 4x4 matrix in the row-vector convention: a point p (as row vector [x y z 1]) maps to p * M.
// Stored row by row (element 4*row + col); the translation sits in elements 12, 13, 14.
// Products read left to right in order of application: p * (A * B) == (p * A) * B, so A
// acts first. To carry an item placed by `local` inside a parent placed by `inherited`
// into root coordinates, use local * inherited.
class KxMatrix3D {
 public:
  KxMatrix3D();  // identity
  explicit KxMatrix3D(const std::array<double, 16>& elements) : m_(elements) {}

  static KxMatrix3D Translation(double x, double y, double z);
  // Rotation by `angle` radians about an axis through the origin (the axis is normalised).
  static KxMatrix3D Rotation(double ax, double ay, double az, double angle);
  static KxMatrix3D Scaling(double s);

  double operator()(int row, int col) const { return m_[4 * row + col]; }
  double& operator()(int row, int col) { return m_[4 * row + col]; }
  const std::array<double, 16>& Elements() const { return m_; }

  KxMatrix3D operator*(const KxMatrix3D& other) const;
  bool IsIdentity(double tolerance = 1e-12) const;
  // Inverse of an affine matrix; returns identity when singular.
  KxMatrix3D Inverted() const;

  void TransformPoint(double& x, double& y, double& z) const;
  // Direction: rotation/scale part only, no translation.
  void TransformVector(double& x, double& y, double& z) const;

  bool operator==(const KxMatrix3D&) const = default;

 private:
  std::array<double, 16> m_;
};

// The placement of an instance: a rigid (or uniformly scaled) transform.
class KxPlacement3D {
 public:
  KxPlacement3D() = default;  // identity
  explicit KxPlacement3D(const KxMatrix3D& matrix) : matrix_(matrix) {}
  const KxMatrix3D& GetMatrix() const { return matrix_; }
  void SetMatrix(const KxMatrix3D& matrix) { matrix_ = matrix; }

 private:
  KxMatrix3D matrix_;
};

// An axis-aligned box. A fresh box is empty: minima +1e300, maxima -1e300.
struct KxCube {
  double min[3] = {1e300, 1e300, 1e300};
  double max[3] = {-1e300, -1e300, -1e300};

  bool IsEmpty() const { return min[0] > max[0] || min[1] > max[1] || min[2] > max[2]; }
  void AddPoint(double x, double y, double z);
  void Add(const KxCube& other);
  // The box around the eight transformed corners (an empty box stays empty).
  KxCube Transformed(const KxMatrix3D& matrix) const;
  void Transform(const KxMatrix3D& matrix) { *this = Transformed(matrix); }
};

// How fine a mesh is. Kind 1: `sag` is the largest distance (chordal deflection, in model
// units = millimetres) between the mesh and the exact surface. The angular deflection is
// fixed at kKxAngularDeflection radians.
struct KxStepData {
  int kind = 1;
  double sag = 1.0;
};
constexpr double kKxAngularDeflection = 0.5;

// Progress indicator handed to long operations. Thread-safe cancel flag. Subclass to observe
// progress; the kernel calls Progress with values in 0..1 and stops when it returns false.
class KxProgress {
 public:
  virtual ~KxProgress() = default;
  virtual bool Initialize() { return true; }
  // Returns true unless cancelled.
  virtual bool Progress(double /*value*/) { return !IsCancelled(); }
  virtual void Success() {}
  virtual void Stop() {}
  bool IsCancelled() const { return cancelled_.load(); }
  void SetCancelled(bool cancelled) { cancelled_.store(cancelled); }

 private:
  std::atomic<bool> cancelled_{false};
};

// Version text of the kernel, C style: returns the length needed including the terminating
// NUL; when `buffer` is not null and `size` is at least that length, copies the text into it.
size_t KxGetVersion(char* buffer, size_t size);

}  // namespace vyr
