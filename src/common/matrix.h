// 4x4 placement matrices and 3D vectors. Element order everywhere: 4*column + row, so the
// translation sits in elements 12, 13, 14 (column-major). TransformMatrix is the single-precision
// form that travels in cache files and over the wire; Matrix3D is the double form used for math.
#pragma once

#include <array>

namespace vyr {

using TransformMatrix = std::array<float, 16>;

TransformMatrix identityTransform();

struct Coords3D {
  double X = 0, Y = 0, Z = 0;

  double Length() const;
  // Divides by the length unless it is tiny (below 2^-149) or already 1 within 2^-149.
  Coords3D& Normalize();
  // Applies the placement (no division by w).
  Coords3D& Transform(const class Matrix3D& m);
};

class Matrix3D {
 public:
  Matrix3D();  // identity
  explicit Matrix3D(const std::array<double, 16>& elements) : elements(elements) {}
  static Matrix3D FromFloat32(const TransformMatrix& m);

  // Element 4*i + j; the index must lie in 0..15.
  void SetElement(int i, int j, double value) { elements[4 * i + j] = value; }
  double GetElement(int i, int j) const { return elements[4 * i + j]; }

  // result[4i+j] = sum_k this[4i+k] * other[4k+j], k = 0..3 in order.
  Matrix3D Multiply(const Matrix3D& other) const;
  Matrix3D& Move(const Coords3D& v);
  Matrix3D& Scale(const Coords3D& v);
  // Rotation about an axis through the origin; the axis is normalised in place.
  Matrix3D Rotate(Coords3D& axis, double angle) const;
  TransformMatrix GetElementsFloat32() const;

  std::array<double, 16> elements;
};

}  // namespace vyr
