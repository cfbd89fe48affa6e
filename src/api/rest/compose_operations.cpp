// Composed models: a client sends a tree of nodes that place geometry caches it built before;
// the tree becomes a model with accumulated placements and bounding boxes, stored in the cache
// like an imported model.
#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "api/rest/cache_internal.h"
#include "common/log.h"
#include "common/matrix.h"
#include "common/uuid.h"
#include "model/model.h"

namespace vyr::rest {

using json = nlohmann::json;

namespace {

// The largest finite float is the starting extreme of an empty box, so any real coordinate lowers
// a minimum or raises a maximum.
constexpr float kMaxFloat = std::numeric_limits<float>::max();

// Boxes are six floats, minimum x, y, z then maximum x, y, z. Every minimum starts above its
// maximum, so uniting this box with any box yields exactly that box.
std::vector<float> emptyBox() { return {kMaxFloat, kMaxFloat, kMaxFloat, -kMaxFloat, -kMaxFloat, -kMaxFloat}; }

// A box is empty when any axis has its minimum above its maximum. A flat box whose bounds are
// equal on some axis counts as not empty. The box must hold six values.
bool isEmptyBox(const std::vector<float>& box) { return box[0] > box[3] || box[1] > box[4] || box[2] > box[5]; }

// Grows `box` in place to cover `other`; both must hold six values. An empty `other` leaves `box`
// as it was, since its minimums are kMaxFloat and its maximums are -kMaxFloat.
void unite(std::vector<float>& box, const std::vector<float>& other) {
  for (int i = 0; i < 3; ++i) {
    box[i] = std::min(box[i], other[i]);
    box[i + 3] = std::max(box[i + 3], other[i + 3]);
  }
}

// The box around the eight transformed corners, so rotations and mirroring keep minimum below
// maximum. An empty box stays empty.
std::vector<float> transformBoundingBox(const std::vector<float>& box, const Matrix3D& m) {
  if (isEmptyBox(box)) return box;
  std::vector<float> out = emptyBox();
  for (int corner = 0; corner < 8; ++corner) {
    // The three low bits of `corner` choose minimum or maximum on each axis. For example, corner 5
    // (binary 101) takes maximum x, minimum y and maximum z.
    Coords3D p{box[(corner & 1) ? 3 : 0], box[(corner & 2) ? 4 : 1], box[(corner & 4) ? 5 : 2]};
    p.Transform(m);
    const float xyz[3] = {static_cast<float>(p.X), static_cast<float>(p.Y), static_cast<float>(p.Z)};
    for (int i = 0; i < 3; ++i) {
      out[i] = std::min(out[i], xyz[i]);
      out[i + 3] = std::max(out[i + 3], xyz[i]);
    }
  }
  return out;
}

// Three decimal numbers separated by ";". The error is the reason alone.
Result<std::array<double, 3>> parseTriple(const std::string& text) {
  // Splitting on every ";" keeps empty pieces. "1;;2" gives three parts with an empty middle,
  // which fails below as invalid syntax, and "1;2;3;" gives four parts and fails the count.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t sep = text.find(';', start);
    parts.push_back(text.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
    if (sep == std::string::npos) break;
    start = sep + 1;
  }
  if (parts.size() != 3) return Error::other("must be 3 value");
  std::array<double, 3> values{};
  for (int i = 0; i < 3; ++i) {
    const std::string& part = parts[i];
    const char* first = part.data();
    const char* last = part.data() + part.size();
    // A leading "+" is skipped because std::from_chars accepts a minus sign but not a plus.
    // Surrounding whitespace is not skipped, so " 1" is invalid syntax.
    if (first != last && *first == '+') ++first;
    auto [end, ec] = std::from_chars(first, last, values[i]);
    if (ec == std::errc::result_out_of_range) return Error::other("parsing \"" + part + "\": value out of range");
    // Checking `end != last` rejects trailing text such as "1.5x". A piece that was only "+"
    // reaches from_chars as an empty range and fails here too.
    if (ec != std::errc() || end != last || part.empty()) return Error::other("parsing \"" + part + "\": invalid syntax");
  }
  return values;
}

// Applies scale, then rotations about the x, y and z axes in that order, then position. Each
// failure message names the member and its raw value before the parser's reason.
Result<Matrix3D> buildTransformationMatrix(const json& location) {
  Matrix3D m;
  const std::string scale = StringMember(location, "scale");
  auto s = parseTriple(scale);
  if (!s.ok()) return Error::other("Error in 'location/scale', value '" + scale + "' : " + s.error().message());
  m.Scale({(*s)[0], (*s)[1], (*s)[2]});

  const std::string rotation = StringMember(location, "rotation");
  auto r = parseTriple(rotation);
  if (!r.ok()) return Error::other("Error in 'location/rotation', value '" + rotation + "' : " + r.error().message());
  Coords3D xAxis{1, 0, 0}, yAxis{0, 1, 0}, zAxis{0, 0, 1};
  m = m.Rotate(xAxis, (*r)[0]).Rotate(yAxis, (*r)[1]).Rotate(zAxis, (*r)[2]);

  const std::string position = StringMember(location, "position");
  auto p = parseTriple(position);
  if (!p.ok()) return Error::other("Error in 'location/position', value '" + position + "' : " + p.error().message());
  m.Move({(*p)[0], (*p)[1], (*p)[2]});
  return m;
}

// Nesting of the tree under `root` (the root counts 1), walked without recursion; stops
// counting past `limit`.
int treeDepth(const json& root, int limit) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, depth);
    // The walk stops once `limit` is exceeded, so the result can fall short of the true depth. For
    // example, with limit 3 a chain of five nodes returns 4, which is still enough to fail the
    // caller's comparison.
    if (deepest > limit) break;
    // A non-object child, such as a number, counts as a level but contributes no children.
    if (!node->is_object()) continue;
    auto children = node->find("children");
    if (children == node->end() || !children->is_array()) continue;
    for (const auto& child : *children) stack.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Builds one request's node tree with a single reader that serves every geometry lookup. It keeps
// the first geometry failure so that it aborts every level of the recursion.
class ComposeBuilder {
 public:
  explicit ComposeBuilder(Service& service) : service_(service), reader_(service.GetCachedStore()->CreateReader({})) {}

  // The first geometry that could not be placed, anywhere in the tree; it fails the whole
  // request, since a model stored without that part would stay so.
  const Error& geometryError() const { return geometryError_; }

  // Recursion here is bounded only because cacheComposeModel checks treeDepth first.
  // `parentMatrix` is null for the root, which then uses its own matrix alone.
  Result<std::unique_ptr<Node>> buildComposeNode(const json& in, const Matrix3D* parentMatrix) {
    auto node = std::make_unique<Node>();
    node->Uuid = LowerAscii(StringMember(in, "uuid"));
    if (auto attrs = in.find("attrs"); attrs != in.end() && attrs->is_object()) {
      for (const auto& [key, value] : attrs->items()) {
        if (value.is_string()) node->AddAttribute(key, value.get<std::string>());
      }
    }
    // The box starts empty, so a node with no children and no representation keeps an empty box.
    node->BoundingBox = emptyBox();

    const auto location = in.find("location");
    const auto matrix = in.find("matrix");
    const bool hasLocation = location != in.end() && !location->is_null();
    const bool hasMatrix = matrix != in.end() && !matrix->is_null();
    Matrix3D own;
    if (hasLocation && hasMatrix) return Error::other("Matrix/Location are mutually exclusive, node " + node->Uuid);
    if (hasLocation) {
      auto built = buildTransformationMatrix(*location);
      if (!built.ok()) return built.error();
      own = *built;
    } else if (hasMatrix) {
      if (!matrix->is_array() || matrix->size() != 16) return Error::other("matrix must hold 16 numbers, node " + node->Uuid);
      for (size_t i = 0; i < 16; ++i) {
        if (!(*matrix)[i].is_number()) return Error::other("matrix must hold 16 numbers, node " + node->Uuid);
        // The 16 numbers are copied in index order into Matrix3D's element storage.
        own.elements[i] = (*matrix)[i].get<double>();
      }
    }
    // Children receive this accumulated matrix, so each placedBox result is already in root
    // coordinates. Parents can therefore unite child boxes without transforming them again.
    const Matrix3D accumulated = parentMatrix ? own.Multiply(*parentMatrix) : own;

    if (auto children = in.find("children"); children != in.end() && children->is_array()) {
      for (const auto& childIn : *children) {
        auto child = buildComposeNode(childIn, &accumulated);
        // This check comes before `child.ok()`. A geometry failure deep in the tree therefore
        // unwinds through every ancestor, where any other child error only skips that child.
        if (geometryError_) return geometryError_;
        if (!child.ok()) {
          log::warning("Cold not add child from JSON", {{"uuid", node->Uuid}});
          continue;
        }
        unite(node->BoundingBox, (*child)->BoundingBox);
        (*child)->ParentUuid = node->Uuid;
        node->Children.push_back(std::move(*child));
      }
    }

    // The representation is handled after the children. As a result, the placement's box below
    // covers both the child boxes and this geometry's own placed box.
    const std::string repUuid = StringMember(in, "representation");
    if (!repUuid.empty()) {
      auto box = placedBox(repUuid, accumulated);
      if (!box.ok()) {
        geometryError_ = box.error();
        return geometryError_;
      }
      unite(node->BoundingBox, *box);
      // The placement's origin is the identity, while the node's Origin carries the accumulated
      // matrix.
      const TransformMatrix identity = identityTransform();
      RepData placement;
      placement.RepUuid = repUuid;
      placement.TransformData.Origin.assign(identity.begin(), identity.end());
      placement.TransformData.BoundingBox = node->BoundingBox;
      node->RepDataList.push_back(std::move(placement));
      const TransformMatrix origin = accumulated.GetElementsFloat32();
      node->Origin.assign(origin.begin(), origin.end());
    }
    return node;
  }

 private:
  // The representation's bounding box under the accumulated placement.
  Result<std::vector<float>> placedBox(const std::string& repUuid, const Matrix3D& accumulated) {
    // A geometry that is still being built counts as not found. The request therefore ends with
    // 400 rather than placing a part that may still change.
    if (BuildRunning(*service_.GetCacheEditor(), {repUuid, kCacheGeometry})) {
      return Error(ErrorKind::GeometryNotFound, "Geom with uuid " + repUuid + " is still being built");
    }
    auto meta = reader_->PullRepMeta(repUuid);
    if (!meta.ok()) {
      // A missing geometry and any other read failure both become GeometryNotFound; only the
      // message differs.
      if (meta.error().is(ErrorKind::NotFound)) return Error::geometryNotFound(repUuid);
      return Error(ErrorKind::GeometryNotFound, "Geom with uuid " + repUuid + " cannot be read: " + meta.error().message());
    }
    // A geometry without a box (an import whose model had no root box) is placed; it only
    // adds nothing to the boxes.
    if (meta->BoundingBox.size() != 6) return emptyBox();
    return transformBoundingBox(meta->BoundingBox, accumulated);
  }

  Service& service_;
  std::unique_ptr<CachedObjectReader> reader_;
  Error geometryError_;
};

}  // namespace

// The checks run in a fixed order: the root object, the uuid's form, and the tree depth all come
// before any geometry is read. An empty uuid passes through to CreateModel unchanged.
OperationResult cacheComposeModel(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  auto data = call.params.find("data");
  const json* root = nullptr;
  if (data != call.params.end() && data->is_object()) {
    auto it = data->find("root");
    if (it != data->end() && it->is_object()) root = &*it;
  }
  if (!root) return OperationResult::text(400, "root in body is required");
  const std::string uuid = LowerAscii(StringMember(*data, "uuid"));
  // Hexadecimal digits and hyphens only, so it can name a cache file.
  if (!uuid.empty() && !LooksLikeUuid(uuid, UuidForm::HyphensAnywhere)) return OperationResult::text(400, "uuid in body must be a uuid");
  // Depth is checked before building because buildComposeNode recurses once per level.
  if (treeDepth(*root, kMaxComposeDepth) > kMaxComposeDepth) {
    return OperationResult::text(400, "The model tree is nested deeper than " + std::to_string(kMaxComposeDepth) +
                                          " levels");
  }

  ComposeBuilder builder(service);
  auto node = builder.buildComposeNode(*root, nullptr);
  // Every build failure, geometry errors included, is answered 400 with its message.
  if (!node.ok()) return OperationResult::text(400, node.error().message());
  auto model = CreateModel(std::move(*node), nullptr, uuid);
  if (!model) return OperationResult::empty(500);
  // A GeometryNotFound error from the writer is answered 400; any other write failure gets an
  // empty 500.
  if (Error err = service.GetCacheEditor()->CreateWriter({model->Uuid, kCacheModel})->PushComposeModel(*model)) {
    if (err.is(ErrorKind::GeometryNotFound)) return OperationResult::text(400, err.message());
    return OperationResult::empty(500);
  }
  log::trace("Model is added to chace.", {{"UUID", model->Uuid}});
  return OperationResult::text(200, model->Uuid);
}

}  // namespace vyr::rest
