// Routing by the OpenAPI document: the cleaned request path and the method select an
// operation; its parameters, consumed and produced types come from the document.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vyr::rest {

struct Route {
  std::string method;                  // upper case
  std::string path;                    // base path + the document's path, as written
  std::vector<std::string> segments;   // of the cleaned path; "{name}" for a path parameter
  std::string operationId;
  std::vector<nlohmann::json> parameters;  // resolved; the path item's, then the operation's (by name and place)
  std::vector<std::string> consumes;
  std::vector<std::string> produces;
  nlohmann::json responses;
};

struct RouteMatch {
  const Route* route = nullptr;                  // null: see pathKnown
  bool pathKnown = false;                        // some operation has this path (405 rather than 404)
  std::vector<std::string> allowed;              // methods of the path, sorted
  std::map<std::string, std::string> pathParams; // raw (still percent-encoded) segments by name
};

// Removes repeated and trailing slashes and resolves "." and ".." segments (never above the
// root). The result starts with a slash. Percent-encoded bytes are left as they are.
std::string cleanPath(std::string_view path);

class Router {
 public:
  // `doc` is the flattened document; it must outlive the router.
  explicit Router(const nlohmann::json& doc);

  // `path` cleaned, still percent-encoded. HEAD falls back to GET.
  RouteMatch match(std::string_view method, std::string_view path) const;
  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace vyr::rest
