/*
 * Builds the routing table from the flattened OpenAPI document and matches requests against it.
 * The constructor makes one Route per method of each path. Each route gets the base path
 * prepended, the template split into segments, and the path item's parameters merged with the
 * operation's. match compares the request's segments with each template and picks the most literal
 * matching one. It then collects every method declared on that template and chooses the route for
 * the request's method. cleanPath normalises templates the same way callers normalise request
 * paths.
 */
#include "api/rest/router.h"

#include <algorithm>

#include "api/rest/openapi_document.h"
#include "common/text.h"

namespace vyr::rest {
namespace {

// Empty segments are dropped, so "/a//b/" gives ["a", "b"] and "/" gives none.
std::vector<std::string> splitSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<std::string> stringList(const nlohmann::json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    for (const auto& v : j) {
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
  return out;
}

bool isParam(const std::string& segment) {
  // "{}" has size 2, so it is a literal, not a parameter.
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

constexpr const char* kMethods[] = {"get", "put", "post", "delete", "options", "head", "patch"};

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t i = 0;
  // The <= lets the text after the final slash be taken as the last segment. For example,
  // "/a/./b/../c//" keeps "a", keeps "b", drops "b" at "..", then keeps "c", giving "/a/c";
  // "/../x" gives "/x".
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!seg.empty() && seg != ".") {
      kept.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  return out.empty() ? "/" : out;
}

Router::Router(const nlohmann::json& doc) {
  const std::string base = doc.value("basePath", "");
  const auto globalConsumes = stringList(doc.value("consumes", nlohmann::json::array()));
  const auto globalProduces = stringList(doc.value("produces", nlohmann::json::array()));
  for (const auto& [path, item] : doc.at("paths").items()) {
    std::vector<nlohmann::json> shared;
    if (item.contains("parameters")) {
      // Path-item parameters are resolved once and copied into each of the item's operations.
      for (const auto& p : item["parameters"]) shared.push_back(resolveRef(doc, p));
    }
    for (const char* m : kMethods) {
      if (!item.contains(m)) continue;
      const auto& op = item[m];
      Route r;
      r.method = m;
      // The document's method keys are lower case, but routes store them upper case, so match
      // expects an upper-case method.
      r.method = UpperAscii(r.method);
      r.path = base + path;
      r.segments = splitSegments(cleanPath(r.path));
      r.operationId = op.value("operationId", "");
      r.parameters = shared;
      if (op.contains("parameters")) {
        for (const auto& raw : op["parameters"]) {
          const auto& p = resolveRef(doc, raw);
          // An operation's parameter replaces the path item's of the same name and place.
          std::erase_if(r.parameters, [&](const nlohmann::json& q) {
            return q.value("name", "") == p.value("name", "") && q.value("in", "") == p.value("in", "");
          });
          r.parameters.push_back(p);
        }
      }
      // An operation's own consumes or produces replaces the global list outright, even when it is
      // empty.
      r.consumes = op.contains("consumes") ? stringList(op["consumes"]) : globalConsumes;
      r.produces = op.contains("produces") ? stringList(op["produces"]) : globalProduces;
      r.responses = op.value("responses", nlohmann::json::object());
      routes_.push_back(std::move(r));
    }
  }
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  const auto segments = splitSegments(path);
  // The best path: literal segments win over parameters, from the left.
  const std::vector<std::string>* best = nullptr;
  // Compares two templates of the same length position by position from the left. The first
  // position where only one is literal decides for that one, and a tie returns false, so the
  // earlier route keeps its place. For "/stores/current", the template "/stores/current" beats
  // "/stores/{id}" at the second segment.
  auto better = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (size_t i = 0; i < a.size(); ++i) {
      bool la = !isParam(a[i]), lb = !isParam(b[i]);
      if (la != lb) return la;
    }
    return false;
  };
  for (const Route& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      ok = isParam(r.segments[i]) || r.segments[i] == segments[i];
    }
    if (ok && (!best || better(r.segments, *best))) best = &r.segments;
  }
  if (!best) return m;
  m.pathKnown = true;
  const Route* get = nullptr;
  for (const Route& r : routes_) {
    // Every route with the same template contributes its method, so allowed lists all methods of
    // the path for a 405 answer.
    if (r.segments != *best) continue;
    m.allowed.push_back(r.method);
    if (r.method == method) m.route = &r;
    if (r.method == "GET") get = &r;
  }
  std::sort(m.allowed.begin(), m.allowed.end());
  // HEAD takes the GET route only when no HEAD operation is declared, and "HEAD" is not added to
  // allowed.
  if (!m.route && method == "HEAD") m.route = get;
  if (m.route) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const std::string& s = m.route->segments[i];
      // Parameter names come from the chosen template with the braces stripped; the values are the
      // request's raw segments.
      if (isParam(s)) m.pathParams[s.substr(1, s.size() - 2)] = segments[i];
    }
  }
  return m;
}

}  // namespace vyr::rest
