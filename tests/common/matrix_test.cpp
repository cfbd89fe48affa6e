/*
 * Checks the 4×4 matrix of doubles and the 3D point that it transforms. Elements are stored column
 * by column, with the translation in elements 12 to 14. A default matrix acts as the identity, and
 * the builder calls change the matrix in place.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "common/matrix.h"

namespace vyr {
namespace {

TEST(Matrix3D, RotateNormalisesAxisAndTurnsAboutZ) {
  Coords3D axis{0, 0, 2};
  // Rotate normalises the caller's axis in place, turning (0,0,2) into (0,0,1).
  Matrix3D r = Matrix3D().Rotate(axis, M_PI / 2);
  EXPECT_DOUBLE_EQ(axis.Z, 1);
  // For a quarter turn, cos is 0 and sin is 1, and these land in elements 1 and 4 as sin and −sin,
  // which is column-major storage: elements[col*4+row].
  EXPECT_NEAR(r.elements[1], 1, 1e-12);
  EXPECT_NEAR(r.elements[4], -1, 1e-12);
  EXPECT_NEAR(r.elements[0], 0, 1e-12);
  EXPECT_NEAR(r.elements[5], 0, 1e-12);
  EXPECT_DOUBLE_EQ(r.elements[15], 1);
  // Rotating (1,0,0) a quarter turn about z gives (0,1,0).
  Coords3D p{1, 0, 0};
  p.Transform(r);
  EXPECT_NEAR(p.X, 0, 1e-12);
  EXPECT_NEAR(p.Y, 1, 1e-12);
}

TEST(Matrix3D, MultiplyIsNotCommutative) {
  Matrix3D t, s;
  t.elements[12] = 5;
  s.elements[0] = 2;
  // t.Multiply(s) doubles t's translation of 5 to 10, so the product applies t and then s;
  // s.Multiply(t) keeps it at 5.
  EXPECT_DOUBLE_EQ(t.Multiply(s).elements[12], 10);
  EXPECT_DOUBLE_EQ(s.Multiply(t).elements[12], 5);
  EXPECT_DOUBLE_EQ(t.elements[12], 5);  // operands unchanged
  EXPECT_DOUBLE_EQ(s.elements[0], 2);
}

TEST(Matrix3D, MoveScaleAndElements) {
  Matrix3D m;
  m.Move({1, 2, 3}).Scale({2, 3, 4});
  // Scaling after Move leaves the translation at 1 and sets only the diagonal.
  EXPECT_DOUBLE_EQ(m.elements[12], 1);
  EXPECT_DOUBLE_EQ(m.elements[0], 2);
  EXPECT_DOUBLE_EQ(m.elements[5], 3);
  EXPECT_DOUBLE_EQ(m.elements[10], 4);
  m.SetElement(3, 1, 7.5);
  // The element at (3,1) is stored at index 3*4+1 = 13.
  EXPECT_DOUBLE_EQ(m.GetElement(3, 1), 7.5);
  EXPECT_DOUBLE_EQ(m.elements[13], 7.5);
  TransformMatrix f = m.GetElementsFloat32();
  EXPECT_FLOAT_EQ(f[13], 7.5f);
  EXPECT_EQ(Matrix3D::FromFloat32(f).elements[0], 2);
}

TEST(Coords3D, TransformAndNormalize) {
  Matrix3D m;
  m.Move({10, 20, 30});
  Coords3D p{1, 2, 3};
  p.Transform(m);
  EXPECT_DOUBLE_EQ(p.X, 11);
  EXPECT_DOUBLE_EQ(p.Y, 22);
  EXPECT_DOUBLE_EQ(p.Z, 33);

  Coords3D zero{0, 0, 0}, unit{1, 0, 0}, v{3, 0, 4};
  // A zero vector stays zero instead of being divided by its length of 0.
  zero.Normalize();
  unit.Normalize();
  v.Normalize();
  EXPECT_EQ(zero.X, 0);
  EXPECT_EQ(unit.X, 1);
  // (3,0,4) has length 5, so it becomes (0.6, 0, 0.8).
  EXPECT_DOUBLE_EQ(v.X, 0.6);
  EXPECT_DOUBLE_EQ(v.Z, 0.8);
  // sqrt(4+9+36) = 7.
  EXPECT_DOUBLE_EQ(Coords3D({2, 3, 6}).Length(), 7);
}

}  // namespace
}  // namespace vyr
