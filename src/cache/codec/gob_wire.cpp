// Stream grammar (one cache file):
//   stream   := message*            each message: uint(length) body[length]
//   body     := int(-id) wireType   a type description
//             | int(id) value       the one value; nothing follows it
//   wireType := struct{ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT, TextMarshalerT}
//   record   := (uint(field delta) fieldValue)* 00
#include "cache/codec/gob_wire.h"

#include <algorithm>

namespace vyr::gob {

namespace {

const WireType kPredefined[] = {
    {WireKind::Bool, "bool", tBool},          {WireKind::Int, "int", tInt},
    {WireKind::Uint, "uint", tUint},          {WireKind::Float, "float", tFloat},
    {WireKind::Bytes, "bytes", tBytes},       {WireKind::String, "string", tString},
    {WireKind::Complex, "complex", tComplex}, {WireKind::Interface, "interface", tInterface},
};

// Gives the kind's word for the type-mismatch messages built by failMismatch; the final return
// covers a kind value outside the enumeration.
const char* kindName(WireKind k) {
  switch (k) {
    case WireKind::Bool: return "bool";
    case WireKind::Int: return "int";
    case WireKind::Uint: return "uint";
    case WireKind::Float: return "float";
    case WireKind::Bytes: return "bytes";
    case WireKind::String: return "string";
    case WireKind::Complex: return "complex";
    case WireKind::Interface: return "interface";
    case WireKind::Array: return "array";
    case WireKind::Slice: return "slice";
    case WireKind::Struct: return "struct";
    case WireKind::Map: return "map";
    case WireKind::Opaque: return "encoded value";
  }
  return "?";
}

}  // namespace

// Answers only for the predefined ids and yields null for any other, so resolve goes on to the
// received descriptions; entry id − 1 is read, so the table above must stay in id order starting
// at tBool.
const WireType* predefinedType(int64_t id) {
  return id >= tBool && id <= tInterface ? &kPredefined[id - 1] : nullptr;
}

void Buffer::grow(size_t n) {
  // Doubles the capacity, but grows at least to fit n more bytes and never below 256: with
  // capacity 256, size 250 and n 20, the new capacity is max(512, 270, 256) = 512. Only the used
  // bytes are copied.
  size_t cap = std::max<size_t>({cap_ * 2, size_ + n, 256});
  std::unique_ptr<uint8_t[]> next(new uint8_t[cap]);
  if (size_) std::memcpy(next.get(), buf_.get(), size_);
  buf_ = std::move(next);
  cap_ = cap;
}

// ---- primitive reads

bool Decoder::readUintSlow(uint64_t& u) {
  // A byte below 0x80 is the value itself; otherwise 256 − byte counts the big-endian bytes that
  // follow, so 0xFE 0x01 0x00 reads as 256.
  if (p_ >= msgEnd_) return failTruncated();
  uint8_t b = *p_++;
  if (b < 0x80) {
    u = b;
    return true;
  }
  unsigned n = 256u - b;
  // Nine or more following bytes cannot fit in 64 bits.
  if (n > 8) return fail("gob: encoded unsigned integer out of range");
  if (static_cast<size_t>(msgEnd_ - p_) < n) return failTruncated();
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | p_[i];
  p_ += n;
  u = v;
  return true;
}

bool Decoder::readCount(uint64_t& n, uint64_t minBytes, const char* what) {
  if (!readUint(n)) return false;
  // Each element takes at least minBytes of input, so a count the rest of the message cannot hold
  // is refused before anything is allocated: with 10 bytes left and minBytes 2, at most 5 entries
  // pass.
  if (n > static_cast<uint64_t>(msgEnd_ - p_) / minBytes) {
    return fail(std::string("gob: ") + what + " too big: " + std::to_string(n) + " elements");
  }
  return true;
}

bool Decoder::readString(std::string& s) {
  uint64_t n;
  if (!readUint(n)) return false;
  // The text must lie wholly inside the current message.
  if (n > static_cast<uint64_t>(msgEnd_ - p_)) return failTruncated();
  s.assign(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  return true;
}

bool Decoder::skipBytes(uint64_t n) {
  if (n > static_cast<uint64_t>(msgEnd_ - p_)) return failTruncated();
  p_ += n;
  return true;
}

bool Decoder::failMismatch(const WireType* t, const char* ours) {
  return fail(std::string("gob: type mismatch: stored ") + kindName(t->kind) + " " + t->name + " cannot be read as " +
              ours);
}

// ---- types

const WireType* Decoder::resolve(int64_t id) {
  // Predefined ids come first, then the descriptions received in this stream; an unknown id
  // records an error and returns null for the caller to stop on.
  if (const WireType* t = predefinedType(id)) return t;
  auto it = types_.find(id);
  if (it != types_.end()) return it->second.get();
  fail("gob: unknown type id " + std::to_string(id));
  return nullptr;
}

const WireType* Decoder::elemOf(const WireType* t) {
  // The resolved element type is cached on the description, so it is looked up once per type; when
  // resolve fails the cache stays null and the error is already set.
  if (!t->elemType) t->elemType = resolve(t->elem);
  return t->elemType;
}

const WireType* Decoder::keyOf(const WireType* t) {
  if (!t->keyType) t->keyType = resolve(t->key);
  return t->keyType;
}

namespace {

// Walks the field deltas of one record, calling onField(fieldNumber) for each present field.
template <class F>
bool readFields(Decoder& d, int maxField, F&& onField) {
  // Field numbers advance by deltas from −1, and a zero delta ends the record. With maxField 1, a
  // first delta of 2 reaches field 1 while 3 is refused.
  int64_t field = -1;
  for (;;) {
    uint64_t delta;
    if (!d.readUint(delta)) return false;
    if (delta == 0) return true;
    if (delta > static_cast<uint64_t>(maxField - field)) return d.fail("gob: bad field number in type description");
    field += static_cast<int64_t>(delta);
    if (!onField(static_cast<int>(field))) return false;
  }
}

bool readCommon(Decoder& d, WireType& t) {
  // Field 0 of the common part is the name and field 1 is the id.
  return readFields(d, 1, [&](int f) { return f == 0 ? d.readString(t.name) : d.readInt(t.id); });
}

}  // namespace

bool Decoder::readTypeDescription(int64_t id) {
  // Ids below firstUserId are reserved for predefined types, and each id may be described only
  // once per stream.
  if (id < firstUserId || types_.count(id)) return fail("gob: duplicate type received");
  auto t = std::make_unique<WireType>();
  int kinds = 0;
  // Fields 0 to 3 are the array, slice, struct and map forms; 4 to 6 are the self-encoded forms,
  // all read as opaque.
  bool ok = readFields(*this, 6, [&](int f) {
    ++kinds;
    switch (f) {
      case 0:  // array
        t->kind = WireKind::Array;
        return readFields(*this, 2, [&](int g) {
          return g == 0 ? readCommon(*this, *t) : g == 1 ? readInt(t->elem) : readInt(t->len);
        });
      case 1:  // slice
        t->kind = WireKind::Slice;
        return readFields(*this, 1, [&](int g) { return g == 0 ? readCommon(*this, *t) : readInt(t->elem); });
      case 2:  // struct
        t->kind = WireKind::Struct;
        return readFields(*this, 1, [&](int g) {
          if (g == 0) return readCommon(*this, *t);
          uint64_t n;
          if (!readCount(n, 1, "field list")) return false;
          t->fields.resize(n);
          for (auto& field : t->fields) {
            if (!readFields(*this, 1, [&](int h) { return h == 0 ? readString(field.name) : readInt(field.id); })) {
              return false;
            }
          }
          return true;
        });
      case 3:  // map
        t->kind = WireKind::Map;
        return readFields(*this, 2, [&](int g) {
          return g == 0 ? readCommon(*this, *t) : g == 1 ? readInt(t->key) : readInt(t->elem);
        });
      default:  // values with their own encoders: a byte count and opaque bytes
        t->kind = WireKind::Opaque;
        return readFields(*this, 0, [&](int) { return readCommon(*this, *t); });
    }
  });
  if (!ok) return false;
  // Each present kind field overwrites t->kind, so a description naming two kinds is refused here.
  if (kinds != 1) return fail("gob: type description must describe exactly one type");
  // A description must fill its message exactly.
  if (p_ != msgEnd_) return fail("gob: extra data in buffer");
  t->id = id;
  order_.push_back(t.get());
  types_[id] = std::move(t);
  return true;
}

// Reads messages in order, storing each type description, until one carries a non-negative id;
// that type is returned with the position at the start of the value's body. Empty messages are
// skipped.
const WireType* Decoder::readToValue() {
  bool first = true;
  while (err_.ok()) {
    if (p_ == end_) {
      // An empty stream reports plain EOF, while a stream that ends after its descriptions reports
      // unexpected EOF.
      fail(first ? "EOF" : "unexpected EOF");
      return nullptr;
    }
    first = false;
    // The limit is widened to the whole input so that the length prefix itself can be read.
    msgEnd_ = end_;
    uint64_t len;
    if (!readUint(len)) return nullptr;
    if (len > static_cast<uint64_t>(end_ - p_)) {
      failTruncated();
      return nullptr;
    }
    msgEnd_ = p_ + len;
    if (len == 0) continue;
    int64_t id;
    if (!readInt(id)) return nullptr;
    if (id >= 0) {
      const WireType* t = resolve(id);
      // Only a record can be the top-level value.
      if (t && t->kind != WireKind::Struct) {
        failMismatch(t, "a record");
        return nullptr;
      }
      return t;
    }
    // Negating INT64_MIN does not fit in int64_t, so that id is refused before it is negated.
    if (id == INT64_MIN) {
      fail("gob: bad type id");
      return nullptr;
    }
    if (!readTypeDescription(-id)) return nullptr;
  }
  return nullptr;
}

bool Decoder::finish() {
  // The value must use up its own message, and that message must be the last in the stream.
  if (p_ != msgEnd_) return fail("gob: extra data in buffer");
  if (p_ != end_) return fail("gob: extra data after the value");
  return true;
}

// ---- skipping values of types we do not read

bool Decoder::skip(const WireType* t) {
  // A null type means resolve has already failed and set the error.
  if (!t) return false;
  uint64_t u, n;
  switch (t->kind) {
    case WireKind::Bool:
    case WireKind::Int:
    case WireKind::Uint:
    case WireKind::Float:
      return readUint(u);
    case WireKind::Complex:
      // A complex value is two floats, each stored as an unsigned integer.
      return readUint(u) && readUint(u);
    case WireKind::Bytes:
    case WireKind::String:
    case WireKind::Opaque:
      return readUint(n) && skipBytes(n);
    case WireKind::Interface:
      return fail("gob: interface values are not supported");
    default:
      break;
  }
  // Nesting of composite values is bounded by enter, and leave runs on both the success and the
  // failure path.
  if (!enter()) return false;
  const WireType* wt = t;
  bool ok = true;
  switch (t->kind) {
    case WireKind::Array:
    case WireKind::Slice: {
      const WireType* elem = elemOf(wt);
      ok = elem && readCount(n, 1, "slice");
      // An array must carry exactly its declared length.
      if (ok && t->kind == WireKind::Array && n != static_cast<uint64_t>(t->len)) ok = fail("gob: length mismatch in array");
      for (uint64_t i = 0; ok && i < n; ++i) ok = skip(elem);
      break;
    }
    case WireKind::Map: {
      const WireType* key = keyOf(wt);
      const WireType* elem = elemOf(wt);
      ok = key && elem && readCount(n, 2, "map");
      for (uint64_t i = 0; ok && i < n; ++i) ok = skip(key) && skip(elem);
      break;
    }
    case WireKind::Struct:
      // An empty field list makes maxField −1, so any present field in such a record is refused.
      ok = readFields(*this, static_cast<int>(t->fields.size()) - 1, [&](int f) { return skip(resolve(t->fields[f].id)); });
      break;
    default:
      break;
  }
  leave();
  return ok;
}

// ---- writing descriptions

namespace {

void putCommon(Buffer& b, const WireType& t) {
  int64_t last = -1;
  if (!t.name.empty()) {
    b.putUint(1);
    b.putString(t.name);
    last = 0;
  }
  // The id is field 1, so its delta is 2 when no name was written and 1 after the name at field 0.
  b.putUint(static_cast<uint64_t>(1 - last));
  b.putInt(t.id);
  b.putByte(0);
}

}  // namespace

void writeTypeMessage(Buffer& out, const WireType& t) {
  Buffer body;
  // Negating the id marks the message as a description rather than a value.
  body.putInt(-t.id);
  switch (t.kind) {
    case WireKind::Slice:
      // From field −1, deltas 1 to 4 select the array, slice, struct and map forms; each inner
      // field that follows is written with delta 1.
      body.putUint(2);
      body.putUint(1), putCommon(body, t);
      body.putUint(1), body.putInt(t.elem);
      break;
    case WireKind::Map:
      body.putUint(4);
      body.putUint(1), putCommon(body, t);
      body.putUint(1), body.putInt(t.key);
      body.putUint(1), body.putInt(t.elem);
      break;
    case WireKind::Array:
      body.putUint(1);
      body.putUint(1), putCommon(body, t);
      body.putUint(1), body.putInt(t.elem);
      // A zero length is left out, as zero fields are.
      if (t.len) body.putUint(1), body.putInt(t.len);
      break;
    default:  // struct
      body.putUint(3);
      body.putUint(1), putCommon(body, t);
      // An empty field list is left out, so the list field is absent rather than counted as zero.
      if (!t.fields.empty()) {
        body.putUint(1);
        body.putUint(t.fields.size());
        for (const auto& f : t.fields) {
          int64_t last = -1;
          if (!f.name.empty()) body.putUint(1), body.putString(f.name), last = 0;
          body.putUint(static_cast<uint64_t>(1 - last)), body.putInt(f.id);
          body.putByte(0);
        }
      }
      break;
  }
  body.putByte(0);  // end of the kind's record
  body.putByte(0);  // end of the wire type
  // The body is built apart because its length has to be written before it.
  out.putUint(body.size());
  out.append(body.bytes());
}

}  // namespace vyr::gob
