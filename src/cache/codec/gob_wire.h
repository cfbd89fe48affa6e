// Wire level of the cache record encoding (the gob stream format): primitive codes, the
// output buffer, the input cursor and the type descriptions a stream carries.
// Encoding: unsigned u < 128 is one byte, else a byte -n followed by n big-endian bytes;
// signed i is unsigned (i << 1) ^ (i >> 63); a float is its 64-bit pattern byte-reversed,
// sent as unsigned. A stream is messages: uint length, int type id (negative: a type
// description follows), body. See docs/cache-format.md.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace vyr::gob {

// Predefined type ids.
inline constexpr int64_t tBool = 1, tInt = 2, tUint = 3, tFloat = 4, tBytes = 5, tString = 6, tComplex = 7,
                         tInterface = 8, tWireType = 16, tArrayType = 17, tCommonType = 18, tSliceType = 19,
                         tStructType = 20, tFieldType = 21, tFieldTypeList = 22, tMapType = 23, firstUserId = 64;

enum class WireKind : uint8_t {
  Bool, Int, Uint, Float, Bytes, String, Complex, Interface,  // predefined
  Array, Slice, Struct, Map, Opaque,                          // described in the stream
};

struct WireType;
struct WireField {
  std::string name;
  int64_t id = 0;
};

// How one wire struct maps onto one of our record types: per wire field, our field index
// (-1: skip) and the resolved field type.
struct FieldPlan {
  int local = -1;
  const WireType* type = nullptr;
};
struct StructPlan {
  const void* localTag = nullptr;
  std::vector<FieldPlan> fields;
};

struct WireType {
  WireType() = default;
  WireType(WireKind k, std::string n, int64_t i = 0) : kind(k), name(std::move(n)), id(i) {}

  WireKind kind = WireKind::Struct;
  std::string name;
  int64_t id = 0;
  int64_t elem = 0;  // array, slice, map value
  int64_t key = 0;   // map key
  int64_t len = 0;   // array length
  std::vector<WireField> fields;

  // Filled by the decoder on first use.
  mutable const WireType* elemType = nullptr;
  mutable const WireType* keyType = nullptr;
  mutable std::deque<StructPlan> plans;  // deque: plans in use stay put while others are added
};

inline uint64_t bswap64(uint64_t v) { return __builtin_bswap64(v); }

// The description of a predefined id, or null.
const WireType* predefinedType(int64_t id);

// Growable output with uninitialised spare room; writers reserve, then store raw.
class Buffer {
 public:
  uint8_t* reserve(size_t n) {
    if (cap_ - size_ < n) grow(n);
    return buf_.get() + size_;
  }
  void commit(size_t n) { size_ += n; }

  void putByte(uint8_t b) { *reserve(1) = b, ++size_; }
  void putUint(uint64_t u) { size_ += storeUint(reserve(9), u); }
  void putInt(int64_t i) { putUint(zigzag(i)); }
  void putFloat(double f) { size_ += storeFloat(reserve(9), f); }
  void putString(std::string_view s) {
    uint8_t* p = reserve(9 + s.size());
    size_t n = storeUint(p, s.size());
    if (!s.empty()) std::memcpy(p + n, s.data(), s.size());
    size_ += n + s.size();
  }
  void append(std::span<const uint8_t> bytes) {
    if (!bytes.empty()) std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
    size_ += bytes.size();
  }

  size_t size() const { return size_ - start_; }
  size_t end() const { return size_; }
  uint8_t* at(size_t offset) { return buf_.get() + offset; }
  // The bytes from the start mark on.
  std::span<const uint8_t> bytes() const { return {buf_.get() + start_, size_ - start_}; }
  std::string str() const { return {reinterpret_cast<const char*>(buf_.get() + start_), size_ - start_}; }
  void setStart(size_t offset) { start_ = offset; }
  void clear() { size_ = start_ = 0; }

  static uint64_t zigzag(int64_t i) {
    return i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  }
  // Writes u at p (which has 9 bytes of room; the spare bytes may be overwritten); returns its length.
  static size_t storeUint(uint8_t* p, uint64_t u) {
    if (u < 0x80) {
      p[0] = static_cast<uint8_t>(u);
      return 1;
    }
    int n = 8 - std::countl_zero(u) / 8;
    uint64_t be = bswap64(u << (8 * (8 - n)));  // the n significant bytes, big-endian first
    p[0] = static_cast<uint8_t>(-n);
    std::memcpy(p + 1, &be, 8);
    return 1 + n;
  }
  static size_t storeFloat(uint8_t* p, double f) { return storeUint(p, bswap64(std::bit_cast<uint64_t>(f))); }

 private:
  void grow(size_t n);

  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0, cap_ = 0, start_ = 0;
};

// Reads messages from one stream. Methods return false on failure and keep the first error.
class Decoder {
 public:
  explicit Decoder(std::span<const uint8_t> data) : p_(data.data()), end_(data.data() + data.size()) {}
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Reads messages up to the first value message, keeping the type descriptions; returns
  // the value's wire type with the cursor at the value's body.
  const WireType* readToValue();
  // After the value: the message must be used up and the stream must end.
  bool finish();

  bool readUint(uint64_t& u) {
    if (p_ < msgEnd_ && p_[0] < 0x80) {
      u = *p_++;
      return true;
    }
    return readUintSlow(u);
  }
  bool readInt(int64_t& i) {
    uint64_t u;
    if (!readUint(u)) return false;
    i = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  // A count of items that take at least `minBytes` each; capped by the bytes left.
  bool readCount(uint64_t& n, uint64_t minBytes, const char* what);
  bool readString(std::string& s);
  bool skipBytes(uint64_t n);

  // Skips one value of the given type.
  bool skip(const WireType* t);
  // The type with this id (predefined or described), or null after failing.
  const WireType* resolve(int64_t id);
  const WireType* elemOf(const WireType* t);
  const WireType* keyOf(const WireType* t);

  // Nesting guard for records: refuses more than kMaxDepth levels.
  static constexpr int kMaxDepth = 1000;
  bool enter() { return ++depth_ <= kMaxDepth || fail("gob: records nested too deeply"); }
  void leave() { --depth_; }

  bool fail(std::string msg) {
    if (err_.ok()) err_ = Error::other(std::move(msg));
    return false;
  }
  bool failTruncated() { return fail("unexpected EOF"); }
  bool failMismatch(const WireType* t, const char* ours);
  const Error& error() const { return err_; }
  // The types described so far, in stream order.
  const std::vector<const WireType*>& describedTypes() const { return order_; }

  // Raw access for the array fast paths.
  const uint8_t* pos() const { return p_; }
  const uint8_t* msgEnd() const { return msgEnd_; }
  void setPos(const uint8_t* p) { p_ = p; }

 private:
  bool readUintSlow(uint64_t& u);
  bool readTypeDescription(int64_t id);

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* msgEnd_ = nullptr;
  int depth_ = 0;
  Error err_;
  std::unordered_map<int64_t, std::unique_ptr<WireType>> types_;
  std::vector<const WireType*> order_;
};

// Appends the description message of `t` (message length, -id, wire type record).
void writeTypeMessage(Buffer& out, const WireType& t);

}  // namespace vyr::gob
