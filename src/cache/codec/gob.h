// Cache record codec: encodes our record types as a gob stream (type descriptions, then one
// value) and decodes such streams into them, matching stored fields to ours by name.
// A record type takes part by specialising RecordInfo<T> (see fscache_records.h):
//   template <> struct RecordInfo<Material> {
//     static constexpr const char* name = "Material";         // name in its description
//     static constexpr const char* elemName = "model.Material";  // spelling inside list names
//     static constexpr auto fields() { return std::make_tuple(field("Diffuse", [](auto& m) -> auto& { return m.Diffuse; }), ...); }
//   };
// Decoding is safe on hostile input: every failure is an Error, lengths are capped by the
// bytes left, and record nesting is bounded.
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/codec/gob_wire.h"
#include "common/error.h"
#include "model/array.h"
#include "model/element.h"

namespace vyr::gob {

template <class T>
struct RecordInfo;  // specialised per record type

template <class Get>
struct FieldDef {
  const char* name;
  Get get;
};
template <class Get>
constexpr FieldDef<Get> field(const char* name, Get get) {
  return {name, get};
}

template <class T>
concept Record = requires { RecordInfo<T>::fields(); };

// Types described while encoding one stream, in the order they are first met; ids from 64.
class TypeGraph {
 public:
  // The id of `key`, and whether it was just added (its description is then to be filled).
  std::pair<int64_t, bool> add(const void* key, WireType t) {
    for (const auto& [k, id] : ids_) {
      if (k == key) return {id, false};
    }
    t.id = firstUserId + static_cast<int64_t>(types_.size());
    ids_.emplace_back(key, t.id);
    types_.push_back(std::move(t));
    return {types_.back().id, true};
  }
  WireType& at(int64_t id) { return types_[id - firstUserId]; }
  const std::vector<WireType>& types() const { return types_; }

 private:
  std::vector<std::pair<const void*, int64_t>> ids_;
  std::vector<WireType> types_;
};

template <class T>
const void* typeKey() {
  static const char key = 0;
  return &key;
}

struct Encoder {
  Buffer out;
  Error err;
  void fail(std::string msg) {
    if (err.ok()) err = Error::other(std::move(msg));
  }
};

template <class T, class Enable = void>
struct Codec;

// ---- scalars

template <class T>
struct UnsignedCodec {
  static int64_t describe(TypeGraph&) { return tUint; }
  static std::string goName() { return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64"; }
  static bool isEmpty(T v) { return v == 0; }
  static void encode(Encoder& e, T v) { e.out.putUint(v); }
  static bool decode(Decoder& d, const WireType* t, T& v) {
    if (t->kind != WireKind::Uint) return d.failMismatch(t, "an unsigned integer");
    uint64_t u;
    if (!d.readUint(u)) return false;
    if (u > std::numeric_limits<T>::max()) return d.fail("gob: value out of range: " + std::to_string(u));
    v = static_cast<T>(u);
    return true;
  }
};
template <class T>
struct Codec<T, std::enable_if_t<std::is_unsigned_v<T> && !std::is_same_v<T, bool>>> : UnsignedCodec<T> {};

template <class T>
struct Codec<T, std::enable_if_t<std::is_signed_v<T> && std::is_integral_v<T>>> {
  static int64_t describe(TypeGraph&) { return tInt; }
  static std::string goName() { return "int" + std::to_string(8 * sizeof(T)); }
  static bool isEmpty(T v) { return v == 0; }
  static void encode(Encoder& e, T v) { e.out.putInt(v); }
  static bool decode(Decoder& d, const WireType* t, T& v) {
    if (t->kind != WireKind::Int) return d.failMismatch(t, "a signed integer");
    int64_t i;
    if (!d.readInt(i)) return false;
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
      return d.fail("gob: value out of range: " + std::to_string(i));
    }
    v = static_cast<T>(i);
    return true;
  }
};

template <>
struct Codec<bool> {
  static int64_t describe(TypeGraph&) { return tBool; }
  static std::string goName() { return "bool"; }
  static bool isEmpty(bool v) { return !v; }
  static void encode(Encoder& e, bool v) { e.out.putUint(v ? 1 : 0); }
  static bool decode(Decoder& d, const WireType* t, bool& v) {
    if (t->kind != WireKind::Bool) return d.failMismatch(t, "a boolean");
    uint64_t u;
    if (!d.readUint(u)) return false;
    v = u != 0;
    return true;
  }
};

// A float's stored form: the 64-bit pattern with its bytes reversed.
inline double floatFromStored(uint64_t u) { return std::bit_cast<double>(bswap64(u)); }
// A 32-bit float must hold the stored value (infinities and NaN pass).
inline bool fitsFloat32(double v) {
  double a = std::fabs(v);
  return !(a > FLT_MAX && a <= DBL_MAX);
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static int64_t describe(TypeGraph&) { return tFloat; }
  static std::string goName() { return sizeof(T) == 4 ? "float32" : "float64"; }
  static bool isEmpty(T v) { return v == 0; }  // -0.0 too, as the other side does
  static void encode(Encoder& e, T v) { e.out.putFloat(static_cast<double>(v)); }
  static bool decode(Decoder& d, const WireType* t, T& v) {
    if (t->kind != WireKind::Float) return d.failMismatch(t, "a float");
    uint64_t u;
    if (!d.readUint(u)) return false;
    double f = floatFromStored(u);
    if (sizeof(T) == 4 && !fitsFloat32(f)) return d.fail("gob: float32 overflow");
    v = static_cast<T>(f);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static int64_t describe(TypeGraph&) { return tString; }
  static std::string goName() { return "string"; }
  static bool isEmpty(const std::string& v) { return v.empty(); }
  static void encode(Encoder& e, const std::string& v) { e.out.putString(v); }
  static bool decode(Decoder& d, const WireType* t, std::string& v) {
    if (t->kind != WireKind::String) return d.failMismatch(t, "a text");
    return d.readString(v);
  }
};

// Byte lists travel as one counted block, as texts do.
template <>
struct Codec<std::vector<uint8_t>> {
  static int64_t describe(TypeGraph&) { return tBytes; }
  static std::string goName() { return "[]uint8"; }
  static bool isEmpty(const std::vector<uint8_t>& v) { return v.empty(); }
  static void encode(Encoder& e, const std::vector<uint8_t>& v) {
    e.out.putString(std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  }
  static bool decode(Decoder& d, const WireType* t, std::vector<uint8_t>& v) {
    if (t->kind != WireKind::Bytes) return d.failMismatch(t, "a byte list");
    uint64_t n;
    if (!d.readCount(n, 1, "byte list")) return false;
    v.assign(d.pos(), d.pos() + n);
    d.setPos(d.pos() + n);
    return true;
  }
};

// ---- numeric arrays: tight loops, no per-element allocation

namespace detail {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A stored float of `len` bytes (1..8) at p + 1, as the 64-bit pattern: the stored bytes are
// the pattern's top bytes, lowest first, so a little-endian load shifted up restores it.
inline uint64_t floatBitsAt(const uint8_t* p, unsigned shift) { return load64(p + 1) << shift; }
inline uint64_t uintAt(const uint8_t* p, unsigned shift) { return bswap64(load64(p + 1)) >> shift; }

// True when |value| lies above the 32-bit range but is finite (as the other side checks).
inline bool overflowsFloat32(uint64_t bits) {
  constexpr uint64_t kFltMax = 0x47EFFFFFE0000000ull;  // FLT_MAX as a double
  constexpr uint64_t kInf = 0x7FF0000000000000ull;
  uint64_t a = bits & 0x7FFFFFFFFFFFFFFFull;
  return (a > kFltMax) & (a < kInf);
}

// Decodes n numbers of the stored kind into out. Unsigned targets check their width;
// 32-bit floats check their range.
//
// Values of one array mostly share their length byte (a float widened from 32 bits takes
// 6 bytes), so the loop predicts it: a value with the expected length byte advances the
// position by a fixed step, without waiting for its length byte to load. Other values take
// the general path; two alike in a row become the new expectation.
template <class T>
bool decodeNumbers(Decoder& d, T* out, uint64_t n) {
  const uint8_t* p = d.pos();
  const uint8_t* end = d.msgEnd();
  // A value takes at most 9 bytes: the fast loop reads 9 bytes from where a value starts.
  const uint8_t* safeEnd = end - std::min<ptrdiff_t>(end - p, 9);
  uint64_t i = 0;
  bool bad = false;
  auto store = [&](uint64_t u, uint64_t at) {
    if constexpr (std::is_floating_point_v<T>) {  // u: the float's 64-bit pattern
      if constexpr (sizeof(T) == 4) bad |= overflowsFloat32(u);
      out[at] = static_cast<T>(std::bit_cast<double>(u));
    } else {
      bad |= u > std::numeric_limits<T>::max();
      out[at] = static_cast<T>(u);
    }
  };
  uint8_t expect = std::is_floating_point_v<T> ? 0xFB : 0xFD;  // 5-byte floats, 3-byte integers
  unsigned step = 257u - expect, shift = 8 * (9 - step);
  uint8_t lastOther = 0;
  bool broken = false;
  while (i < n && p < safeEnd && !broken) {
    // Values i .. limit-1 surely start before safeEnd, as none takes more than 9 bytes.
    const uint64_t limit = std::min<uint64_t>(n, i + static_cast<uint64_t>(safeEnd - p + 8) / 9);
    while (i < limit) {
      const uint8_t c = p[0];
      if (c == expect) {
        store(std::is_floating_point_v<T> ? floatBitsAt(p, shift) : uintAt(p, shift), i++);
        p += step;
        continue;
      }
      if (c < 0x80) {
        store(std::is_floating_point_v<T> ? uint64_t{c} << 56 : c, i++);
        p += 1;
        continue;
      }
      const unsigned len = 256u - c;
      if (len > 8) {  // the slow path reports it
        broken = true;
        break;
      }
      store(std::is_floating_point_v<T> ? floatBitsAt(p, 8 * (8 - len)) : uintAt(p, 8 * (8 - len)), i++);
      p += 1 + len;
      if (c == lastOther) {
        expect = c;
        step = 1 + len;
        shift = 8 * (8 - len);
      }
      lastOther = c;
    }
  }
  d.setPos(p);
  if (bad) return d.fail(std::is_floating_point_v<T> ? "gob: float32 overflow" : "gob: value out of range");
  for (; i < n; ++i) {
    if (!Codec<T>::decode(d, predefinedType(std::is_floating_point_v<T> ? tFloat : tUint), out[i])) return false;
  }
  return true;
}

template <class T>
void encodeNumbers(Encoder& e, const T* v, size_t n) {
  e.out.putUint(n);
  uint8_t* start = e.out.reserve(9 * n + 9);
  uint8_t* p = start;
  for (size_t i = 0; i < n; ++i) {
    if constexpr (std::is_floating_point_v<T>) {
      p += Buffer::storeFloat(p, static_cast<double>(v[i]));
    } else {
      p += Buffer::storeUint(p, v[i]);
    }
  }
  e.out.commit(p - start);
}

template <class T>
bool numberElemOk(Decoder& d, const WireType* t) {
  if (t->kind != WireKind::Slice) return d.failMismatch(t, "a list");
  const WireType* elem = d.elemOf(t);
  if (!elem) return false;
  WireKind want = std::is_floating_point_v<T> ? WireKind::Float : WireKind::Uint;
  if (elem->kind != want) return d.failMismatch(elem, std::is_floating_point_v<T> ? "a float" : "an unsigned integer");
  return true;
}

}  // namespace detail

template <class T>
concept Number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> &&
                 (std::is_floating_point_v<T> || std::is_unsigned_v<T>);

template <Number T>
struct Codec<Array<T>> {
  static int64_t describe(TypeGraph& g) { return Codec<std::vector<T>>::describe(g); }
  static bool isEmpty(const Array<T>& v) { return v.empty(); }
  static void encode(Encoder& e, const Array<T>& v) { detail::encodeNumbers(e, v.data(), v.size()); }
  static bool decode(Decoder& d, const WireType* t, Array<T>& v) {
    uint64_t n;
    if (!detail::numberElemOk<T>(d, t) || !d.readCount(n, 1, "slice")) return false;
    v = Array<T>::allocate(n);
    return detail::decodeNumbers(d, v.mutableData(), n);
  }
};

// ---- references

template <class T>
struct Codec<std::unique_ptr<T>> {
  static int64_t describe(TypeGraph& g) { return Codec<T>::describe(g); }
  static std::string elemName() { return Codec<T>::elemName(); }
  static bool isEmpty(const std::unique_ptr<T>& p) { return !p; }
  static void encode(Encoder& e, const std::unique_ptr<T>& p) {
    if (!p) return e.fail("gob: encodeArray: nil element");
    Codec<T>::encode(e, *p);
  }
  static bool decode(Decoder& d, const WireType* t, std::unique_ptr<T>& p) {
    p = std::make_unique<T>();
    return Codec<T>::decode(d, t, *p);
  }
};

// Encode-only view of a value owned elsewhere.
template <class T>
struct Codec<const T*> {
  static int64_t describe(TypeGraph& g) { return Codec<T>::describe(g); }
  static bool isEmpty(const T* p) { return !p || Codec<T>::isEmpty(*p); }
  static void encode(Encoder& e, const T* p) {
    if (!p) return e.fail("gob: encodeArray: nil element");
    Codec<T>::encode(e, *p);
  }
};

// ---- lists and maps

template <class T>
std::string elemNameOf() {
  if constexpr (requires { Codec<T>::elemName(); }) {
    return Codec<T>::elemName();
  } else {
    return Codec<T>::goName();
  }
}

template <class E>
struct Codec<std::vector<E>> {
  static std::string goName() { return "[]" + elemNameOf<E>(); }
  static int64_t describe(TypeGraph& g) {
    auto [id, fresh] = g.add(typeKey<std::vector<E>>(), WireType{WireKind::Slice, goName()});
    if (fresh) {
      int64_t elem = Codec<E>::describe(g);
      g.at(id).elem = elem;
    }
    return id;
  }
  static bool isEmpty(const std::vector<E>& v) { return v.empty(); }
  static void encode(Encoder& e, const std::vector<E>& v) {
    if constexpr (Number<E>) {
      detail::encodeNumbers(e, v.data(), v.size());
    } else {
      e.out.putUint(v.size());
      for (const auto& x : v) Codec<E>::encode(e, x);
    }
  }
  static bool decode(Decoder& d, const WireType* t, std::vector<E>& v) {
    uint64_t n;
    if constexpr (Number<E>) {
      if (!detail::numberElemOk<E>(d, t) || !d.readCount(n, 1, "slice")) return false;
      v.resize(n);
      return detail::decodeNumbers(d, v.data(), n);
    } else {
      if (t->kind != WireKind::Slice) return d.failMismatch(t, "a list");
      const WireType* elem = d.elemOf(t);
      if (!elem || !d.readCount(n, 1, "slice")) return false;
      // Grown as elements arrive: each takes at least one byte of input, but may be far
      // larger in memory than that, so the count alone does not size the allocation.
      v.clear();
      v.reserve(std::min<uint64_t>(n, 1024));
      for (uint64_t i = 0; i < n; ++i) {
        if (!Codec<E>::decode(d, elem, v.emplace_back())) return false;
      }
      return true;
    }
  }
};

template <class K, class V>
struct Codec<std::map<K, V>> {
  static std::string goName() { return "map[" + elemNameOf<K>() + "]" + elemNameOf<V>(); }
  static int64_t describe(TypeGraph& g) {
    auto [id, fresh] = g.add(typeKey<std::map<K, V>>(), WireType{WireKind::Map, goName()});
    if (fresh) {
      int64_t key = Codec<K>::describe(g);
      int64_t elem = Codec<V>::describe(g);
      g.at(id).key = key;
      g.at(id).elem = elem;
    }
    return id;
  }
  // Maps are always sent, even empty: an empty map is present, not absent.
  static bool isEmpty(const std::map<K, V>&) { return false; }
  static void encode(Encoder& e, const std::map<K, V>& m) {
    e.out.putUint(m.size());
    for (const auto& [k, v] : m) {
      Codec<K>::encode(e, k);
      Codec<V>::encode(e, v);
    }
  }
  static bool decode(Decoder& d, const WireType* t, std::map<K, V>& m) {
    if (t->kind != WireKind::Map) return d.failMismatch(t, "a map");
    const WireType* wt = t;
    const WireType* kt = d.keyOf(wt);
    const WireType* vt = d.elemOf(wt);
    uint64_t n;
    if (!kt || !vt || !d.readCount(n, 2, "map")) return false;
    for (uint64_t i = 0; i < n; ++i) {
      K k{};
      V v{};
      if (!Codec<K>::decode(d, kt, k) || !Codec<V>::decode(d, vt, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
};

// A node's attributes: the same wire type as a map of texts.
template <>
struct Codec<AttributeMap> {
  static std::string goName() { return "map[string]string"; }
  static int64_t describe(TypeGraph& g) { return Codec<std::map<std::string, std::string>>::describe(g); }
  static bool isEmpty(const AttributeMap&) { return false; }  // sent even when empty, as maps are
  static void encode(Encoder& e, const AttributeMap& m) {
    e.out.putUint(m.size());
    for (const auto& [k, v] : m) {
      e.out.putString(k);
      e.out.putString(v);
    }
  }
  static bool decode(Decoder& d, const WireType* t, AttributeMap& m) {
    if (t->kind != WireKind::Map) return d.failMismatch(t, "a map");
    const WireType* kt = d.keyOf(t);
    const WireType* vt = d.elemOf(t);
    uint64_t n;
    if (!kt || !vt || !d.readCount(n, 2, "map")) return false;
    m.reserve(std::min<uint64_t>(n, 64));
    for (uint64_t i = 0; i < n; ++i) {
      std::string k, v;
      if (!Codec<std::string>::decode(d, kt, k) || !Codec<std::string>::decode(d, vt, v)) return false;
      m.insert_or_assign(std::move(k), std::move(v));
    }
    return true;
  }
};

// ---- records

template <Record T>
struct Codec<T> {
  using Fields = decltype(RecordInfo<T>::fields());
  static constexpr size_t N = std::tuple_size_v<Fields>;
  template <size_t I>
  using FieldType = std::remove_cvref_t<decltype(std::get<I>(RecordInfo<T>::fields()).get(std::declval<T&>()))>;

  static std::string elemName() { return RecordInfo<T>::elemName; }

  static int64_t describe(TypeGraph& g) {
    auto [id, fresh] = g.add(typeKey<T>(), WireType{WireKind::Struct, RecordInfo<T>::name});
    if (fresh) describeFields(g, id, std::make_index_sequence<N>());
    return id;
  }
  static bool isEmpty(const T&) { return false; }  // records are always sent

  static void encode(Encoder& e, const T& v) {
    encodeFields(e, v, std::make_index_sequence<N>());
    e.out.putByte(0);
  }

  static bool decode(Decoder& d, const WireType* t, T& v) {
    if (t->kind != WireKind::Struct) return d.failMismatch(t, RecordInfo<T>::name);
    const StructPlan* plan = planFor(d, t);
    if (!plan || !d.enter()) return false;
    static constexpr auto decoders = makeDecoders(std::make_index_sequence<N>());
    int64_t field = -1;
    const int64_t last = static_cast<int64_t>(plan->fields.size()) - 1;
    for (;;) {
      uint64_t delta;
      if (!d.readUint(delta)) return false;
      if (delta == 0) break;
      if (delta > static_cast<uint64_t>(last - field)) return d.fail("gob: field number out of range");
      field += static_cast<int64_t>(delta);
      const FieldPlan& fp = plan->fields[field];
      bool ok = fp.local < 0 ? d.skip(fp.type) : decoders[fp.local](d, fp.type, v);
      if (!ok) return false;
    }
    d.leave();
    return true;
  }

 private:
  using DecodeFn = bool (*)(Decoder&, const WireType*, T&);

  template <size_t... I>
  static void describeFields(TypeGraph& g, int64_t id, std::index_sequence<I...>) {
    std::vector<WireField> fields;
    auto add = [&](const char* name, int64_t fieldId) { fields.push_back({name, fieldId}); };
    (add(std::get<I>(RecordInfo<T>::fields()).name, Codec<FieldType<I>>::describe(g)), ...);
    g.at(id).fields = std::move(fields);
  }

  template <size_t... I>
  static void encodeFields(Encoder& e, const T& v, std::index_sequence<I...>) {
    int64_t last = -1;
    auto one = [&](auto index, const auto& value) {
      using F = std::remove_cvref_t<decltype(value)>;
      if (Codec<F>::isEmpty(value)) return;
      e.out.putUint(static_cast<uint64_t>(static_cast<int64_t>(decltype(index)::value) - last));
      last = decltype(index)::value;
      Codec<F>::encode(e, value);
    };
    (one(std::integral_constant<int64_t, I>(), std::get<I>(RecordInfo<T>::fields()).get(v)), ...);
  }

  template <size_t I>
  static bool decodeField(Decoder& d, const WireType* t, T& v) {
    return Codec<FieldType<I>>::decode(d, t, std::get<I>(RecordInfo<T>::fields()).get(v));
  }
  template <size_t... I>
  static constexpr std::array<DecodeFn, N> makeDecoders(std::index_sequence<I...>) {
    return {&decodeField<I>...};
  }

  // Matches the stored fields to ours by name, once per stored type.
  static const StructPlan* planFor(Decoder& d, const WireType* t) {
    for (const auto& p : t->plans) {
      if (p.localTag == typeKey<T>()) return &p;
    }
    StructPlan plan{typeKey<T>(), std::vector<FieldPlan>(t->fields.size())};
    for (size_t i = 0; i < t->fields.size(); ++i) {
      plan.fields[i].type = d.resolve(t->fields[i].id);
      if (!plan.fields[i].type) return nullptr;
      plan.fields[i].local = localIndex(t->fields[i].name, std::make_index_sequence<N>());
    }
    t->plans.push_back(std::move(plan));
    return &t->plans.back();
  }
  template <size_t... I>
  static int localIndex(const std::string& name, std::index_sequence<I...>) {
    int found = -1;
    ((found < 0 && name == std::get<I>(RecordInfo<T>::fields()).name ? (found = static_cast<int>(I)) : 0), ...);
    return found;
  }
};

// ---- whole streams

// The description messages of T's types, built once per process.
template <class T>
std::span<const uint8_t> typeMessages() {
  static const Buffer bytes = [] {
    TypeGraph g;
    Codec<T>::describe(g);
    Buffer b;
    for (const auto& t : g.types()) writeTypeMessage(b, t);
    return b;
  }();
  return bytes.bytes();
}

template <class T>
int64_t typeIdOf() {
  static const int64_t id = [] {
    TypeGraph g;
    return Codec<T>::describe(g);
  }();
  return id;
}

// Encodes one record as a complete stream into `out` (cleared first). Fails only when a
// list holds an absent element.
template <Record T>
Error Encode(const T& value, Buffer& out) {
  Encoder e;
  e.out = std::move(out);
  e.out.clear();
  auto types = typeMessages<T>();
  e.out.append(types);
  // Room for the value message's length, written once the body is known.
  size_t slot = e.out.end();
  e.out.reserve(9);
  e.out.commit(9);
  e.out.putInt(typeIdOf<T>());
  Codec<T>::encode(e, value);
  uint8_t len[9];
  size_t n = Buffer::storeUint(len, e.out.end() - slot - 9);
  // Put the length right before the body and slide the type messages up to meet it.
  size_t shift = 9 - n;
  std::memcpy(e.out.at(slot + shift), len, n);
  std::memmove(e.out.at(shift), e.out.at(0), types.size());
  e.out.setStart(shift);
  out = std::move(e.out);
  return e.err;
}

// Decodes a complete stream holding one value into `value`, which should be freshly made.
template <Record T>
Error Decode(std::span<const uint8_t> data, T& value) {
  Decoder d(data);
  const WireType* t = d.readToValue();
  if (t && Codec<T>::decode(d, t, value)) d.finish();
  return d.error();
}

}  // namespace vyr::gob
