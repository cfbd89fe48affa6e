/*
 * Double-precision vector and 4x4 matrix arithmetic on elements stored as 4*column + row, with
 * conversion to and from the float array form.
 */
#include "common/matrix.h"

#include <cmath>

namespace vyr {
namespace {
constexpr double kSmallestFloat = 1.401298464324817e-45;  // 2^-149
}

TransformMatrix identityTransform() {
  TransformMatrix m{};
  m[0] = m[5] = m[10] = m[15] = 1.0f;
  return m;
}

double Coords3D::Length() const { return std::sqrt(X * X + Y * Y + Z * Z); }

Coords3D& Coords3D::Normalize() {
  double len = Length();
  // A vector of near-zero length is left as it is instead of being divided by almost nothing.
  if (len >= kSmallestFloat && std::fabs(len - 1.0) > kSmallestFloat) {
    X /= len;
    Y /= len;
    Z /= len;
  }
  return *this;
}

Coords3D& Coords3D::Transform(const Matrix3D& m) {
  const auto& e = m.elements;
  double x = e[0] * X + e[4] * Y + e[8] * Z + e[12];
  double y = e[1] * X + e[5] * Y + e[9] * Z + e[13];
  double z = e[2] * X + e[6] * Y + e[10] * Z + e[14];
  X = x;
  Y = y;
  Z = z;
  return *this;
}

Matrix3D::Matrix3D() : elements{} { elements[0] = elements[5] = elements[10] = elements[15] = 1.0; }

Matrix3D Matrix3D::FromFloat32(const TransformMatrix& m) {
  Matrix3D r;
  for (int i = 0; i < 16; ++i) r.elements[i] = m[i];
  return r;
}

// With column-major storage this is other × this in usual notation, so the result applies this
// transform first and other second.
Matrix3D Matrix3D::Multiply(const Matrix3D& other) const {
  Matrix3D r;
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += elements[4 * i + k] * other.elements[4 * k + j];
      r.elements[4 * i + j] = sum;
    }
  }
  return r;
}

Matrix3D& Matrix3D::Move(const Coords3D& v) {
  elements[12] += v.X;
  elements[13] += v.Y;
  elements[14] += v.Z;
  return *this;
}

// Scales rows 0 to 2 of the first three columns and leaves the translation alone, which is this ×
// diag(X, Y, Z).
Matrix3D& Matrix3D::Scale(const Coords3D& v) {
  for (int i = 0; i < 3; ++i) {
    elements[i] *= v.X;
    elements[4 + i] *= v.Y;
    elements[8 + i] *= v.Z;
  }
  return *this;
}

Matrix3D Matrix3D::Rotate(Coords3D& axis, double angle) const {
  axis.Normalize();
  const double x = axis.X, y = axis.Y, z = axis.Z;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  // Starts from all zeros, not identity, so e[15] is set below; the result is r applied after this
  // transform. Example: axis (0, 0, 2) becomes (0, 0, 1), and at angle π/2 e[0] = 0, e[1] = 1 and
  // e[4] = -1, so the X axis turns into Y.
  Matrix3D r(std::array<double, 16>{});
  auto& e = r.elements;
  e[0] = (1 - x * x) * c + x * x;
  e[1] = x * y * t + s * z;
  e[2] = x * z * t - s * y;
  e[4] = x * y * t - s * z;
  e[5] = (1 - y * y) * c + y * y;
  e[6] = y * z * t + s * x;
  e[8] = s * y + x * z * t;
  e[9] = y * z * t - s * x;
  e[10] = (1 - z * z) * c + z * z;
  e[15] = 1;
  return Multiply(r);
}

TransformMatrix Matrix3D::GetElementsFloat32() const {
  TransformMatrix r;
  for (int i = 0; i < 16; ++i) r[i] = static_cast<float>(elements[i]);
  return r;
}

}  // namespace vyr
