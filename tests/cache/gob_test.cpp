// Codec primitives, value rules, by-name decoding and rejection of bad input.
#include "cache/codec/gob.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "cache/fscache_records.h"

namespace vyr {

// Record types for the matching tests: Wide is written, Narrow reads it back.
struct Inner {
  std::string Text;
  uint32_t Count = 0;
};
// Wide is the writing side, and its field order fixes the field numbers on the wire: Small is
// field 0, Nested field 2 and Map field 4. It holds each kind of value the codec sends: unsigned,
// string, nested record, list of records, map, float, signed and bool.
struct Wide {
  uint64_t Small = 0;
  std::string Skipped;
  Inner Nested;
  std::vector<Inner> List;
  std::map<std::string, std::string> Map;
  double Big = 0;
  int32_t Signed = 0;
  bool Flag = false;
};
// Narrow reads Wide's stream by field name, not by position. It reorders the fields, narrows Small
// to uint8, widens Signed to int64, has no Skipped or Big, and adds Missing, which no stream
// carries, so Missing keeps its initializer.
struct Narrow {
  bool Flag = false;
  uint8_t Small = 0;
  Inner Nested;
  std::vector<Inner> List;
  std::string Missing = "untouched";
  std::map<std::string, std::string> Map;
  int64_t Signed = 0;
};
// FloatOnly shares only the name Big with Wide, so decoding a Wide stream into it checks the
// double-to-float32 conversion on its own.
struct FloatOnly {
  float Big = 0;
};
// WrongType gives Small a string where Wide sends an unsigned number, and decoding has to refuse
// that as a type mismatch.
struct WrongType {
  std::string Small;
};
// Pointers lets a list hold a null element, which encoding refuses.
struct Pointers {
  std::vector<std::unique_ptr<Inner>> Items;
};
// WithBytes puts a string after the byte list, so the test can check where the raw byte block ends
// and the next field begins.
struct WithBytes {
  std::vector<uint8_t> Blob;
  std::string Text;
};
// WideNumbers writes 64-bit lists, and NarrowNumbers reads the same field names into 32-bit Array
// lists. Every element therefore goes through the range and float32 checks.
struct WideNumbers {
  std::vector<uint64_t> U;
  std::vector<double> F;
};
struct NarrowNumbers {
  Array<uint32_t> U;
  Array<float> F;
};

namespace gob {
// F(x) pairs the member's name, as text, with a lambda that returns a reference to that member of
// any record h. The decoder matches fields on that name.
#define F(name) field(#name, [](auto& h) -> auto& { return h.name; })
// Each RecordInfo lists a record's fields in wire order: a field's position in the tuple is the
// field number the encoder writes.
template <> struct RecordInfo<Inner> {
  static constexpr const char* name = "Inner";
  static constexpr const char* elemName = "test.Inner";
  static constexpr auto fields() { return std::make_tuple(F(Text), F(Count)); }
};
template <> struct RecordInfo<Wide> {
  static constexpr const char* name = "Wide";
  static constexpr const char* elemName = "test.Wide";
  static constexpr auto fields() {
    return std::make_tuple(F(Small), F(Skipped), F(Nested), F(List), F(Map), F(Big), F(Signed), F(Flag));
  }
};
template <> struct RecordInfo<Narrow> {
  static constexpr const char* name = "Narrow";
  static constexpr const char* elemName = "test.Narrow";
  static constexpr auto fields() {
    return std::make_tuple(F(Flag), F(Small), F(Nested), F(List), F(Missing), F(Map), F(Signed));
  }
};
template <> struct RecordInfo<FloatOnly> {
  static constexpr const char* name = "FloatOnly";
  static constexpr const char* elemName = "test.FloatOnly";
  static constexpr auto fields() { return std::make_tuple(F(Big)); }
};
template <> struct RecordInfo<WrongType> {
  static constexpr const char* name = "WrongType";
  static constexpr const char* elemName = "test.WrongType";
  static constexpr auto fields() { return std::make_tuple(F(Small)); }
};
template <> struct RecordInfo<Pointers> {
  static constexpr const char* name = "Pointers";
  static constexpr const char* elemName = "test.Pointers";
  static constexpr auto fields() { return std::make_tuple(F(Items)); }
};
template <> struct RecordInfo<WithBytes> {
  static constexpr const char* name = "WithBytes";
  static constexpr const char* elemName = "test.WithBytes";
  static constexpr auto fields() { return std::make_tuple(F(Blob), F(Text)); }
};
template <> struct RecordInfo<WideNumbers> {
  static constexpr const char* name = "WideNumbers";
  static constexpr const char* elemName = "test.WideNumbers";
  static constexpr auto fields() { return std::make_tuple(F(U), F(F)); }
};
template <> struct RecordInfo<NarrowNumbers> {
  static constexpr const char* name = "NarrowNumbers";
  static constexpr const char* elemName = "test.NarrowNumbers";
  static constexpr auto fields() { return std::make_tuple(F(U), F(F)); }
};
#undef F
}  // namespace gob

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const gob::Buffer& b) { return Bytes(b.bytes().begin(), b.bytes().end()); }

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Joins byte pieces in order, so a whole expected stream can be written as readable parts.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <class T>
Bytes encode(const T& v) {
  gob::Buffer b;
  Error err = gob::Encode(v, b);
  EXPECT_TRUE(err.ok()) << err.message();
  return bytesOf(b);
}

template <class T>
Error decode(const Bytes& data, T& out) {
  // Decodes a whole stream into out and returns the codec's Error, so tests can check its message.
  return gob::Decode<T>(std::span<const uint8_t>(data.data(), data.size()), out);
}

// The value body of a stream: the bytes after the last message's type id.
template <class T>
Bytes valueBody(const T& v) {
  Bytes all = encode(v);
  auto types = gob::typeMessages<T>();
  // Cuts off the type messages by their size. This relies on typeMessages<T>() giving exactly the
  // bytes the encoder writes before the value message.
  Bytes value(all.begin() + types.size(), all.end());
  gob::Decoder d(std::span<const uint8_t>(value.data(), value.size()));
  // length, then the type id 64 (FF 80): skip both.
  size_t lenBytes = value[0] < 0x80 ? 1 : 1 + (256 - value[0]);
  // A length below 0x80 takes one byte. Otherwise the first byte is the negated count of the bytes
  // that follow: 0xFF gives 256 - 255 = 1 extra byte, so lenBytes is 2.
  return Bytes(value.begin() + lenBytes + 2, value.end());
}

// Values below 128 are one byte. Larger ones start with a byte holding minus the count of
// big-endian bytes that follow: 256 is FE (two bytes) then 01 00, and the full 64-bit value takes
// F8 and eight bytes.
TEST(CacheGobPrimitives, UnsignedIntegers) {
  struct Case {
    uint64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {7, {0x07}},
      {127, {0x7F}},
      {128, {0xFF, 0x80}},
      {256, {0xFE, 0x01, 0x00}},
      {65535, {0xFE, 0xFF, 0xFF}},
      {0xFFFFFFFFFFFFFFFFull, {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    gob::Buffer b;
    b.putUint(c.v);
    EXPECT_EQ(bytesOf(b), c.want) << c.v;
  }
}

// Signed values are folded into unsigned ones before writing: n >= 0 becomes 2n and n < 0 becomes
// (~n << 1) | 1. So -1 is 1, 1 is 2, -64 is 127 (one byte), and -65 is 129, which needs FF 81.
TEST(CacheGobPrimitives, SignedIntegers) {
  struct Case {
    int64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}}, {-1, {0x01}}, {1, {0x02}}, {-65, {0xFF, 0x81}}, {64, {0xFF, 0x80}}, {-64, {0x7F}},
      {INT64_MIN, {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : cases) {
    gob::Buffer b;
    b.putInt(c.v);
    EXPECT_EQ(bytesOf(b), c.want) << c.v;
  }
}

TEST(CacheGobPrimitives, FloatsAreByteReversed) {
  struct Case {
    double v;
    Bytes want;
  } cases[] = {
      {17.0, {0xFE, 0x31, 0x40}}, {1.0, {0xFE, 0xF0, 0x3F}}, {0.0, {0x00}}, {2.0, {0x40}}, {-2.0, {0xFF, 0xC0}},
  };
  for (const auto& c : cases) {
    gob::Buffer b;
    b.putFloat(c.v);
    EXPECT_EQ(bytesOf(b), c.want) << c.v;
  }
}

// A string is its byte count followed by its bytes, so the empty string is only the count 0.
TEST(CacheGobPrimitives, Texts) {
  gob::Buffer b;
  b.putString("ab");
  b.putString("");
  EXPECT_EQ(bytesOf(b), (Bytes{0x02, 'a', 'b', 0x00}));
}

// Each sent field is introduced by the difference from the previous field number, and each record
// ends with a 0 byte. The Diffuse value 0xFF707070 takes FC and four bytes.
TEST(CacheGobValues, MaterialValueBody) {
  Material m;
  m.Uuid = "ab";
  m.Diffuse = 0xFF707070;
  m.Shininess = 1;
  EXPECT_EQ(valueBody(m), (Bytes{0x01, 0x01, 0x02, 0x61, 0x62, 0x00, 0x01, 0xFC, 0xFF, 0x70, 0x70, 0x70, 0x03, 0x01,
                                 0x00}));
}

// The first message (length 0x2A) defines type id -64, since 7F is read as signed; it refers to
// type 65 as FF 82. The second (0x17, FF 81 = -65) defines that float list. The value message
// (0x11) starts with the positive id 64 (FF 80), then holds field 0 as six floats: three 0.0 as
// single 00 bytes and three 1.0 as FE F0 3F.
TEST(CacheGobValues, GeommetaWorkedFile) {
  cache::RepMetaCache meta{{0, 0, 0, 1, 1, 1}};
  Bytes want = cat({
      {0x2A, 0x7F, 0x03, 0x01, 0x01, 0x0C}, text("repMetaCache"), {0x01, 0xFF, 0x80, 0x00, 0x01, 0x01, 0x01, 0x0B},
      text("BoundingBox"), {0x01, 0xFF, 0x82, 0x00, 0x00, 0x00},
      {0x17, 0xFF, 0x81, 0x02, 0x01, 0x01, 0x09}, text("[]float32"), {0x01, 0xFF, 0x82, 0x00, 0x01, 0x08, 0x00, 0x00},
      {0x11, 0xFF, 0x80, 0x01, 0x06, 0x00, 0x00, 0x00, 0xFE, 0xF0, 0x3F, 0xFE, 0xF0, 0x3F, 0xFE, 0xF0, 0x3F, 0x00},
  });
  EXPECT_EQ(encode(meta), want);
  cache::RepMetaCache back;
  ASSERT_TRUE(decode(want, back).ok());
  EXPECT_EQ(back.BoundingBox, meta.BoundingBox);
}

TEST(CacheGobValues, EmptyRecordIsOneByte) {
  // A record with no field to send is only its 0 end marker.
  EXPECT_EQ(valueBody(Inner{}), Bytes{0x00});
  EXPECT_EQ(valueBody(Material{}), (Bytes{0x01, 0x00, 0x00}));  // the embedded record is always sent
}

TEST(CacheGobValues, FloatListKeepsZeroElements) {
  cache::RepMetaCache meta{{1, 0, 2}};
  // Inside a list every element is sent, so 0.0 stays as a 00 byte: 01 is the field delta, 03 the
  // count, FE F0 3F is 1.0, 00 is 0.0, 40 is 2.0, and the final 00 ends the record.
  EXPECT_EQ(valueBody(meta), (Bytes{0x01, 0x03, 0xFE, 0xF0, 0x3F, 0x00, 0x40, 0x00}));
  EXPECT_EQ(valueBody(cache::RepMetaCache{}), Bytes{0x00});  // an empty list is left out
}

TEST(CacheGobValues, ByteListsAreCountedBlocks) {
  WithBytes w{{0x00, 0xFF, 0x80}, "t"};
  // The three bytes follow the count raw, so 0xFF and 0x80 take one byte each rather than the two
  // bytes an unsigned number needs.
  EXPECT_EQ(valueBody(w), (Bytes{0x01, 0x03, 0x00, 0xFF, 0x80, 0x01, 0x01, 't', 0x00}));
  WithBytes back;
  ASSERT_TRUE(decode(encode(w), back).ok());
  EXPECT_EQ(back.Blob, w.Blob);
  // Described as the predefined byte type (5), not as a list of unsigned integers.
  Bytes all = encode(w);
  Bytes withValue(all);
  gob::Decoder full(std::span<const uint8_t>(withValue.data(), withValue.size()));
  // readToValue reads the type messages up to the value. Only the record's own type is described,
  // because the byte type is predefined.
  ASSERT_NE(full.readToValue(), nullptr);
  ASSERT_EQ(full.describedTypes().size(), 1u);
  EXPECT_EQ(full.describedTypes()[0]->fields[0].id, gob::tBytes);
}

TEST(CacheGobValues, MapsListsAndNestedRecords) {
  Wide w;
  w.Nested = {"n", 0};
  w.List = {{"", 0}, {"x", 300}};
  w.Map = {{"k", ""}, {"", "v"}};
  // Field numbers start from -1, so the first delta 03 reaches field 2. Small and Skipped are zero
  // and empty, so they are not sent. The count 300 is FE 01 2C.
  Bytes body = valueBody(w);
  Bytes want = cat({
      {0x03, 0x01, 0x01, 'n', 0x00},                          // field 2: Nested {Text "n"}
      {0x01, 0x02, 0x00, 0x01, 0x01, 'x', 0x01, 0xFE, 0x01, 0x2C, 0x00},  // field 3: List, empty element kept
      {0x01, 0x02, 0x00, 0x01, 'v', 0x01, 'k', 0x00},         // field 4: Map, sorted keys, empty ones sent
      {0x00},
  });
  EXPECT_EQ(body, want);
  // An empty map is still sent (count 0); empty lists and numbers are not.
  Wide empty;
  // 03 00 is Nested sent empty, 02 00 is the map (field 4) with count 0, and the last 00 ends the
  // record.
  EXPECT_EQ(valueBody(empty), (Bytes{0x03, 0x00, 0x02, 0x00, 0x00}));
}

TEST(CacheGobValues, TypeNamesOfEveryFile) {
  // Feeds only type messages to a Decoder and collects the type names in the order they were
  // described.
  auto names = [](std::span<const uint8_t> types) {
    Bytes data(types.begin(), types.end());
    data.push_back(0x01);  // an empty message ends the scan
    data.push_back(0x80);  // ... then an incomplete value so readToValue stops
    gob::Decoder d(std::span<const uint8_t>(data.data(), data.size()));
    d.readToValue();
    std::vector<std::string> out;
    for (const auto* t : d.describedTypes()) out.push_back(t->name);
    return out;
  };
  EXPECT_EQ(names(gob::typeMessages<cache::ModelCacheOut>()),
            (std::vector<std::string>{"modelCache", "Node", "GlobalElement", "AttributesList", "map[string]string",
                                      "TransformData", "[]float32", "[]*model.Node", "[]model.RepData", "RepData",
                                      "EmbodimentNode", "[]*model.EmbodimentNode"}));
  EXPECT_EQ(names(gob::typeMessages<cache::RepCacheOut>()),
            (std::vector<std::string>{"repCache", "[]*model.Geometry", "", "[]model.GeomFloatAttribute",
                                      "GeomFloatAttribute", "[]float32", "[]model.Face", "Face", "[]uint32",
                                      "[]model.Edge", "Edge", "[]string"}));
  EXPECT_EQ(names(gob::typeMessages<cache::RepMetaCache>()), (std::vector<std::string>{"repMetaCache", "[]float32"}));
  EXPECT_EQ(names(gob::typeMessages<Material>()), (std::vector<std::string>{"Material", "GlobalElement"}));
  // Writer and reader records describe the same types.
  auto a = gob::typeMessages<cache::ModelCacheOut>();
  auto b = gob::typeMessages<cache::ModelCacheIn>();
  // Byte-for-byte equal type messages mean that a stream written from ModelCacheOut is described
  // the way ModelCacheIn expects.
  EXPECT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
}

TEST(CacheGobDecode, MatchesFieldsByNameAndSkipsUnknown) {
  Wide w;
  w.Small = 200;
  w.Skipped = "not read";
  w.Nested = {"n", 7};
  w.List = {{"a", 1}, {"b", 2}};
  w.Map = {{"k", "v"}};
  w.Big = 1.5;
  w.Signed = -70000;
  w.Flag = true;
  Narrow n;
  // Small 200 fits in uint8, and Signed -70000 goes from int32 to int64; Skipped and Big are read
  // and dropped.
  Error err = decode(encode(w), n);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(n.Flag);
  EXPECT_EQ(n.Small, 200);
  EXPECT_EQ(n.Nested.Text, "n");
  EXPECT_EQ(n.Nested.Count, 7u);
  ASSERT_EQ(n.List.size(), 2u);
  EXPECT_EQ(n.List[1].Text, "b");
  EXPECT_EQ(n.Missing, "untouched");
  EXPECT_EQ(n.Map.at("k"), "v");
  EXPECT_EQ(n.Signed, -70000);
}

TEST(CacheGobDecode, NumbersConvertWidthsAndRefuseOverflow) {
  Wide w;
  w.Small = 300;
  Narrow n;
  Error err = decode(encode(w), n);
  // 300 does not fit in the uint8 Narrow::Small, so the whole decode fails instead of wrapping.
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("out of range"), std::string::npos) << err.message();

  w.Small = 0;
  w.Big = 1e300;
  FloatOnly f;
  err = decode(encode(w), f);
  // 1e300 is beyond float32's range, but infinity below is accepted because float32 can hold it.
  EXPECT_NE(err.message().find("float32 overflow"), std::string::npos) << err.message();

  w.Big = 0.25;
  ASSERT_TRUE(decode(encode(w), f).ok());
  EXPECT_EQ(f.Big, 0.25f);
  w.Big = INFINITY;
  ASSERT_TRUE(decode(encode(w), f).ok());
  EXPECT_TRUE(std::isinf(f.Big));
}

// Arrays mixing value lengths, in every position, exercise the array fast path's length
// prediction and its hand-over to the checked path near the end of the input.
TEST(CacheGobDecode, NumberArraysOfMixedLengths) {
  // The fixed seed gives the same data on every run, and n starts at 0, so the empty list is
  // covered too.
  std::mt19937_64 rng(3);
  for (size_t n = 0; n < 70; ++n) {
    WideNumbers w;
    for (size_t i = 0; i < n; ++i) {
      // The shift is 32 to 63 bits, which leaves 32 down to 1 significant bits, so every encoded
      // length of a uint32 appears.
      w.U.push_back(rng() >> (32 + rng() % 32));  // 0 .. 2^32-1, all lengths
      // The mask clears bit 30, the highest exponent bit, so every pattern is finite and below 2
      // in magnitude.
      float f = std::bit_cast<float>(static_cast<uint32_t>(rng()) & 0xBF7FFFFF);
      if (rng() % 4 == 0) f = static_cast<float>(rng() % 300);  // short patterns
      w.F.push_back(f);
    }
    NarrowNumbers back;
    Error err = decode(encode(w), back);
    ASSERT_TRUE(err.ok()) << n << ": " << err.message();
    ASSERT_EQ(back.U.size(), n);
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(back.U[i], w.U[i]) << n << "/" << i;
      // Floats are compared as bit patterns; the float widened to double converts back exactly.
      ASSERT_EQ(std::bit_cast<uint32_t>(back.F[i]), std::bit_cast<uint32_t>(static_cast<float>(w.F[i]))) << n << "/" << i;
    }
  }
}

TEST(CacheGobDecode, NumberArraysRefuseValuesThatDoNotFit) {
  // The bad element is placed first, a little way in, and near the end of a 50-element list.
  for (size_t at : {0, 5, 40}) {
    WideNumbers w;
    w.U.assign(50, 70000);
    w.F.assign(50, 1.5);
    // 2^32 needs 33 bits, one more than uint32 holds. Below, 1e39 is above the largest float32,
    // about 3.4e38.
    w.U[at] = 1ull << 32;
    NarrowNumbers back;
    EXPECT_NE(decode(encode(w), back).message().find("out of range"), std::string::npos) << at;
    w.U[at] = 1;
    w.F[at] = 1e39;
    EXPECT_NE(decode(encode(w), back).message().find("float32 overflow"), std::string::npos) << at;
  }
}

TEST(CacheGobDecode, IncompatibleTypeFails) {
  Wide w;
  w.Small = 5;
  WrongType wt;
  Error err = decode(encode(w), wt);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("type mismatch"), std::string::npos) << err.message();
}

TEST(CacheGobDecode, NilElementInListFailsToEncode) {
  Pointers p;
  p.Items.push_back(std::make_unique<Inner>());
  p.Items.push_back(nullptr);
  gob::Buffer b;
  // A null list element makes encoding fail; the test checks only the returned Error.
  Error err = gob::Encode(p, b);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("nil element"), std::string::npos);
}

TEST(CacheGobDecode, EmptyInputIsEof) {
  Inner in;
  // Empty input reports plain EOF. Input that ends after the type messages reports unexpected EOF,
  // because the value is missing.
  EXPECT_EQ(decode(Bytes{}, in).message(), "EOF");
  // Type descriptions without a value.
  auto types = gob::typeMessages<Inner>();
  EXPECT_EQ(decode(Bytes(types.begin(), types.end()), in).message(), "unexpected EOF");
}

TEST(CacheGobDecode, EveryTruncationFails) {
  Wide w;
  w.Small = 100;
  w.Skipped = "skip me";
  w.Nested = {"n", 7};
  w.List = {{"a", 1}};
  w.Map = {{"k", "v"}};
  w.Big = 3.25;
  Bytes all = encode(w);
  // Every strict prefix, the empty one included, must fail, and so must the full stream with one
  // extra byte after it.
  for (size_t i = 0; i < all.size(); ++i) {
    // A fresh copy each time, so the sanitizer sees any read past the end.
    Bytes part(all.begin(), all.begin() + i);
    Narrow n;
    EXPECT_FALSE(decode(part, n).ok()) << "prefix " << i;
  }
  Narrow n;
  EXPECT_TRUE(decode(all, n).ok());
  Bytes longer = all;
  longer.push_back(0);
  EXPECT_FALSE(decode(longer, n).ok());
}

TEST(CacheGobDecode, HostileHeadersFail) {
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"length past the end", {0x10, 0xFF, 0x80}},
      {"uint wider than 8 bytes", {0xF7, 0x01}},
      {"value of unknown type", {0x03, 0xFF, 0x80, 0x00}},
      {"redefined predefined type", {0x05, 0x05, 0x03, 0x01, 0x00, 0x00}},
      {"type with two kinds", {0x07, 0x7F, 0x02, 0x00, 0x01, 0x00, 0x00}},
      {"field number past the fields", {0x08, 0x7F, 0x03, 0x01, 0x00, 0x00, 0x00, 0x03, 0x05}},
      {"huge slice count", {0x0C, 0x7F, 0x03, 0x01, 0x00, 0x01, 0xF8, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"value is not a record", {0x02, 0x06, 0x00}},
  };
  // Each case is a whole stream, and each must end in an error.
  for (const auto& c : cases) {
    Narrow n;
    EXPECT_FALSE(decode(c.data, n).ok()) << c.what;
  }
}

TEST(CacheGobDecode, DeepNestingIsRefused) {
  // A node tree nested far deeper than the decoder allows: each level is field 4 (Children)
  // with one element.
  gob::Buffer b;
  auto types = gob::typeMessages<Node>();
  b.append(types);
  gob::Buffer body;
  // The value message starts with type id 64 as a signed number.
  body.putInt(64);
  const int depth = 5000;
  // For each level: delta 5 (from -1 to field 4), then a list count of 1. The zero bytes below
  // close the records, and 5000 levels go past the decoder's limit.
  for (int i = 0; i < depth; ++i) body.putUint(5), body.putUint(1);
  for (int i = 0; i < depth; ++i) body.putByte(0), body.putByte(0);
  body.putByte(0);
  // The length prefix is written after the body is built, because it has to count the body's
  // bytes.
  b.putUint(body.size());
  b.append(body.bytes());
  Bytes data = bytesOf(b);
  Node n;
  Error err = decode(data, n);
  EXPECT_NE(err.message().find("nested too deeply"), std::string::npos) << err.message();
}

}  // namespace
}  // namespace vyr
