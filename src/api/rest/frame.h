// The request pipeline of the REST API, from the outside in: cross-origin layer, the document at
// /swagger.json, the files of the documentation and viewer pages, the bearer token, the body
// limit, the router, content negotiation, binding and validation, and the operation, which runs
// on a worker pool off the network threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/rest/openapi_document.h"
#include "api/rest/ops_endpoints.h"
#include "api/rest/operations.h"
#include "api/rest/router.h"
#include "net/http.h"

namespace vyr {
class Executor;
}

namespace vyr::rest {

struct FrameSettings {
  std::string token;                      // empty: no authentication
  // Origins whose pages may read the answers, compared ignoring letter case; empty: every
  // origin, answered "*".
  std::vector<std::string> corsOrigins;
  uint64_t maxBodyBytes = 256ull << 20;   // the listener marks larger bodies; answered 413
  size_t workers = 16;                    // threads that run operations
  std::string viewerConfig;               // the body of /viewer/config.json
  ReadinessChecks readiness;              // what /readyz checks
  // Operations answered on the network thread that read the request, without the hop to a
  // worker and back: only those that touch nothing but memory under short locks and give small
  // answers. Everything else (bodies, file I/O, builds, model trees, the cluster's
  // coordination) runs on the workers.
  std::set<std::string> inlineOperations = {"getInfo", "getWorkspaceInfo"};
};

class RestFrame {
 public:
  RestFrame(OpenApiDocumentPtr doc, OperationTable operations, FrameSettings settings);
  ~RestFrame();  // waits for the operations in progress
  RestFrame(const RestFrame&) = delete;
  RestFrame& operator=(const RestFrame&) = delete;

  void handle(net::RequestPtr request, net::ResponsePtr response);
  // For a client that waits before sending its body (Expect: 100-continue): false, after
  // answering, when the header alone already refuses the request (token, route, media type).
  bool admitBody(const net::RequestPtr& request, const net::ResponsePtr& response);
  // For the listener's BodyStreamer: a sink for the large bodies of the upload operations that
  // the frame will admit (token, route, media type); null for every other request.
  net::BodySinkPtr streamBody(const net::Request& head);

  const Router& router() const { return router_; }
  const OperationTable& operations() const { return operations_; }

 private:
  // What the header decides; nullopt once the request has been answered.
  struct Prepared {
    const Route* route = nullptr;  // null: the metrics
    RouteMatch match;
    std::string contentType;
  };
  // `route` (when given) is set to what the request's metrics are counted under.
  std::optional<Prepared> prepare(const net::Request& request, const net::ResponsePtr& response,
                                  std::string_view* metricsRoute = nullptr);
  void dispatch(const net::RequestPtr& request, const net::ResponsePtr& response);
  // Inside a catch block: logs the exception in flight and answers 500.
  static void answerFailure(const net::Request& request, const net::ResponsePtr& response) noexcept;
  void runOperation(const Route& route, const RouteMatch& match, net::RequestPtr request,
                    net::ResponsePtr response, std::string contentType);
  bool authorized(const net::Request& request) const;
  bool consumable(const Route& route, const std::string* contentType) const;

  OpenApiDocumentPtr doc_;
  Router router_;
  OperationTable operations_;
  FrameSettings settings_;
  std::unique_ptr<Executor> workers_;
};

// The frame's error body, {"code":..,"message":..} and a line feed.
std::string errorBody(int status, const std::string& message);
// Compact JSON without HTML escaping, ending in a line feed; invalid UTF-8 is replaced.
std::string jsonText(const nlohmann::json& value);

}  // namespace vyr::rest
