// Value types: text conversion, colours, matrices, boxes, version text.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "vyr/kx_base.h"

#ifndef VYR_KERNEL_VERSION
// The version text used when the build defines none.
#define VYR_KERNEL_VERSION "0.0.0"
#endif

namespace vyr {

namespace {

// Code points from 0x10000 up become a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, giving 0xD800+0x3D=0xD83D and 0xDC00+0x200=0xDE00. Callers pass only decoded or
// replacement values, which are never surrogates and never exceed 0x10FFFF.
void AppendUtf16(KxText& out, uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Writes 1 to 4 bytes depending on the range. For example, U+20AC gives 0xE2 (0xE0|2), 0x82
// (0x80|2) and 0xAC (0x80|0x2C).
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Written in place of each invalid unit when conversion is lenient.
constexpr uint32_t kReplacement = 0xFFFD;
// A sentinel above every real code point, so it cannot be mistaken for a decoded character.
constexpr uint32_t kInvalid = 0xFFFFFFFF;

// The code point of the UTF-8 sequence at s[i], or kInvalid for a malformed, overlong, truncated,
// surrogate or out-of-range one; *length is the sequence's length (1 when invalid).
uint32_t DecodeUtf8At(std::string_view s, size_t i, size_t* length) {
  *length = 1;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return c;
  // The lead byte sets the number of continuation bytes: 110xxxxx gives 1, 1110xxxx gives 2,
  // 11110xxx gives 3. A stray continuation byte or a byte from 0xF8 up gives -1.
  const int extra = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
  // When i + extra reaches the end, the sequence is cut short.
  if (extra < 0 || i + extra >= s.size()) return kInvalid;
  // 0x3F >> extra keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for 1, 2 or 3 extra bytes.
  uint32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The per-length minimum rejects overlong forms. For example, C0 80 decodes to 0, which is below
  // 0x80, so it is invalid.
  const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
  if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  *length = extra + 1;
  return cp;
}

// The code point of the UTF-16 unit(s) at t[i], or kInvalid for a lone surrogate; *length as above.
uint32_t DecodeUtf16At(std::u16string_view t, size_t i, size_t* length) {
  *length = 1;
  const uint32_t u = t[i];
  if (u >= 0xD800 && u <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
    *length = 2;
    // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    return 0x10000 + ((u - 0xD800) << 10) + (t[i + 1] - 0xDC00);
  }
  // A high surrogate without a following low one, or a low one on its own, is invalid.
  return u >= 0xD800 && u <= 0xDFFF ? kInvalid : u;
}

// Both directions in one walk: invalid input becomes U+FFFD, or (strict) ends the conversion.
template <class Out, class In, class Decode, class Append>
std::optional<Out> Convert(In in, bool strict, Decode decode, Append append) {
  Out out;
  // Reserves one output unit per input unit. This is exact for ASCII, and the string grows past it
  // when UTF-16 needs up to 3 UTF-8 bytes per unit.
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    size_t length = 1;
    uint32_t cp = decode(in, i, &length);
    if (cp == kInvalid) {
      // Strict mode gives up at the first bad unit and returns no partial text.
      if (strict) return std::nullopt;
      cp = kReplacement;
    }
    append(out, cp);
    // An invalid unit advances by 1, so decoding resumes at the next byte. Each bad byte that
    // cannot start a valid sequence becomes its own U+FFFD.
    i += length;
  }
  return out;
}

std::optional<KxText> FromUtf8(std::string_view s, bool strict) {
  return Convert<KxText>(s, strict, DecodeUtf8At, AppendUtf16);
}

std::optional<std::string> ToUtf8(std::u16string_view t, bool strict) {
  return Convert<std::string>(t, strict, DecodeUtf16At, AppendUtf8);
}

// NaN becomes 0, then the value is clamped to [0,1] and rounded half up. For example, 0.5 gives
// floor(127.5 + 0.5) = 128.
uint8_t ToByte(float c) {
  const float clamped = std::clamp(std::isnan(c) ? 0.0f : c, 0.0f, 1.0f);
  return static_cast<uint8_t>(std::floor(clamped * 255.0f + 0.5f));
}

}  // namespace

// Lenient conversion always returns a value, so the optional is dereferenced directly.
KxText KxFromUtf8(std::string_view s) { return *FromUtf8(s, false); }

std::string KxToUtf8(std::u16string_view t) { return *ToUtf8(t, false); }

// Returns nullopt on the first invalid sequence instead of substituting U+FFFD.
std::optional<KxText> KxFromUtf8Strict(std::string_view utf8) { return FromUtf8(utf8, true); }

std::optional<std::string> KxToUtf8Strict(std::u16string_view text) { return ToUtf8(text, true); }

// Packs red into the low byte and alpha into the high byte, each rounded by ToByte.
uint32_t KxRGBA::Pack() const {
  return static_cast<uint32_t>(ToByte(r)) | (static_cast<uint32_t>(ToByte(g)) << 8) |
         (static_cast<uint32_t>(ToByte(b)) << 16) | (static_cast<uint32_t>(ToByte(a)) << 24);
}

// Reverses Pack up to rounding; a byte of 128 comes back as about 0.50196.
KxRGBA KxRGBA::Unpack(uint32_t p) {
  return {(p & 0xFF) / 255.0f, ((p >> 8) & 0xFF) / 255.0f, ((p >> 16) & 0xFF) / 255.0f, ((p >> 24) & 0xFF) / 255.0f};
}

// True as soon as one identifier byte is nonzero.
bool KxVisual::HasIdentifier() const {
  return std::any_of(identifier.begin(), identifier.end(), [](uint8_t b) { return b != 0; });
}

// Starts as the identity, with 16 entries stored row after row.
KxMatrix3D::KxMatrix3D() : m_{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1} {}

// The offsets go in row 3, the row that TransformPoint adds (m_[12..14]), because points are
// multiplied as row vectors.
KxMatrix3D KxMatrix3D::Translation(double x, double y, double z) {
  KxMatrix3D m;
  m(3, 0) = x;
  m(3, 1) = y;
  m(3, 2) = z;
  return m;
}

// Rotates by angle radians about the normalised axis; a zero-length axis gives the identity. For
// example, axis (0,0,1) at pi/2 gives r[1][0] = s = 1, so (1,0,0) turns to (0,1,0).
KxMatrix3D KxMatrix3D::Rotation(double ax, double ay, double az, double angle) {
  const double len = std::sqrt(ax * ax + ay * ay + az * az);
  KxMatrix3D m;
  if (len == 0) return m;
  const double x = ax / len, y = ay / len, z = az / len;
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  // Column-vector rotation R; the row-vector matrix is its transpose.
  const double r[3][3] = {{t * x * x + c, t * x * y - s * z, t * x * z + s * y},
                          {t * x * y + s * z, t * y * y + c, t * y * z - s * x},
                          {t * x * z - s * y, t * y * z + s * x, t * z * z + c}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m(i, j) = r[j][i];
  return m;
}

KxMatrix3D KxMatrix3D::Scaling(double s) {
  KxMatrix3D m;
  m(0, 0) = m(1, 1) = m(2, 2) = s;
  return m;
}

// Plain 4x4 product. With row vectors, p * (A * B) applies A first and then B.
KxMatrix3D KxMatrix3D::operator*(const KxMatrix3D& o) const {
  KxMatrix3D r;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += (*this)(i, k) * o(k, j);
      r(i, j) = sum;
    }
  return r;
}

// All 16 entries are compared, so a translation or the unused fourth column also counts.
bool KxMatrix3D::IsIdentity(double tolerance) const {
  const KxMatrix3D id;
  for (int i = 0; i < 16; ++i)
    if (std::abs(m_[i] - id.m_[i]) > tolerance) return false;
  return true;
}

// Inverts only the upper-left 3x3 block and the translation row; the fourth column of the result
// stays as in the identity. When |det| < 1e-300 the identity is returned instead of failing.
KxMatrix3D KxMatrix3D::Inverted() const {
  const auto& a = *this;
  const double det = a(0, 0) * (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) -
                     a(0, 1) * (a(1, 0) * a(2, 2) - a(1, 2) * a(2, 0)) +
                     a(0, 2) * (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0));
  if (std::abs(det) < 1e-300) return KxMatrix3D();
  KxMatrix3D r;
  r(0, 0) = (a(1, 1) * a(2, 2) - a(1, 2) * a(2, 1)) / det;
  r(0, 1) = (a(0, 2) * a(2, 1) - a(0, 1) * a(2, 2)) / det;
  r(0, 2) = (a(0, 1) * a(1, 2) - a(0, 2) * a(1, 1)) / det;
  r(1, 0) = (a(1, 2) * a(2, 0) - a(1, 0) * a(2, 2)) / det;
  r(1, 1) = (a(0, 0) * a(2, 2) - a(0, 2) * a(2, 0)) / det;
  r(1, 2) = (a(0, 2) * a(1, 0) - a(0, 0) * a(1, 2)) / det;
  r(2, 0) = (a(1, 0) * a(2, 1) - a(1, 1) * a(2, 0)) / det;
  r(2, 1) = (a(0, 1) * a(2, 0) - a(0, 0) * a(2, 1)) / det;
  r(2, 2) = (a(0, 0) * a(1, 1) - a(0, 1) * a(1, 0)) / det;
  // The inverse's translation row is -(t * Rinv), so p * M * M.Inverted() gives back p.
  for (int j = 0; j < 3; ++j) r(3, j) = -(a(3, 0) * r(0, j) + a(3, 1) * r(1, j) + a(3, 2) * r(2, j));
  return r;
}

// Multiplies the row vector [x y z 1]; the fourth column is never read, so there is no perspective
// divide.
void KxMatrix3D::TransformPoint(double& x, double& y, double& z) const {
  const double nx = x * m_[0] + y * m_[4] + z * m_[8] + m_[12];
  const double ny = x * m_[1] + y * m_[5] + z * m_[9] + m_[13];
  const double nz = x * m_[2] + y * m_[6] + z * m_[10] + m_[14];
  x = nx, y = ny, z = nz;
}

// Same as TransformPoint without the translation row, for directions and offsets.
void KxMatrix3D::TransformVector(double& x, double& y, double& z) const {
  const double nx = x * m_[0] + y * m_[4] + z * m_[8];
  const double ny = x * m_[1] + y * m_[5] + z * m_[9];
  const double nz = x * m_[2] + y * m_[6] + z * m_[10];
  x = nx, y = ny, z = nz;
}

void KxCube::AddPoint(double x, double y, double z) {
  const double p[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    min[i] = std::min(min[i], p[i]);
    max[i] = std::max(max[i], p[i]);
  }
}

// An empty box is skipped, so its min and max cannot widen this one.
void KxCube::Add(const KxCube& o) {
  if (o.IsEmpty()) return;
  AddPoint(o.min[0], o.min[1], o.min[2]);
  AddPoint(o.max[0], o.max[1], o.max[2]);
}

// Bit 0 of corner picks x, bit 1 picks y and bit 2 picks z; corner 5 is (max x, min y, max z). All
// 8 transformed corners are bounded again, so under rotation the result can be larger than the
// tightest box.
KxCube KxCube::Transformed(const KxMatrix3D& m) const {
  if (IsEmpty()) return *this;
  KxCube out;
  for (int corner = 0; corner < 8; ++corner) {
    double x = (corner & 1) ? max[0] : min[0];
    double y = (corner & 2) ? max[1] : min[1];
    double z = (corner & 4) ? max[2] : min[2];
    m.TransformPoint(x, y, z);
    out.AddPoint(x, y, z);
  }
  return out;
}

// Returns the size needed including the terminating NUL, and copies only when size is large
// enough. Passing nullptr first gives the size; "libvyr 0.0.0" needs 13.
size_t KxGetVersion(char* buffer, size_t size) {
  static const char kVersion[] = "libvyr " VYR_KERNEL_VERSION;
  const size_t needed = sizeof(kVersion);
  if (buffer != nullptr && size >= needed) std::memcpy(buffer, kVersion, needed);
  return needed;
}

}  // namespace vyr
