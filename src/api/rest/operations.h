// The REST operations as the frame calls them: each takes the parameters that the frame bound
// and validated against the OpenAPI document and returns the answer's status and body.
// The frame owns routing, negotiation, binding and the error body; operations own the rest.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/config.h"
#include "common/error.h"
#include "net/http.h"
#include "service/service.h"
#include "service/stores.h"

namespace vyr::rest {

// One call of an operation. `params` holds every parameter the document declares for it that
// the request carried or that has a default, under its declared name, already converted to its
// declared type: path, query and header parameters (integers as JSON numbers, booleans as JSON
// booleans, uuids as the client wrote them) and the body under its declared name ("data",
// "body" or "models") as parsed JSON. Fields of format byte stay base64 text, checked by the
// frame and by nothing after it: the store they go to decodes them once, into their file.
// An upload whose base64 text streamed into a file, decoded, while the body arrived: the
// operation takes this file instead of decoding the body member it stood in (see is()).
struct StreamedUpload {
  std::string marker;                // the member's parsed value starts with it
  std::unique_ptr<UploadFile> file;  // the decoded content; none when it was empty or not written
  Error writeError;                  // creating or writing the file failed
  bool diskFull = false;             // ... because the disk (or the quota) is full

  // Whether `value` (a member of the parsed body) stands for this upload.
  bool is(const nlohmann::json& value) const {
    return value.is_string() && value.get_ref<const std::string&>().rfind(marker, 0) == 0;
  }
};

struct OperationCall {
  // Method, target and headers, for traceUserRequest and error logs. Its body has been released
  // once parsed (a large upload is held once, as JSON); read the body from `params`.
  net::RequestPtr request;
  nlohmann::json params = nlohmann::json::object();
  // The upload of an operation whose body streamed (cacheModel, cacheGeometry); else null.
  std::shared_ptr<StreamedUpload> upload;

  bool has(const std::string& name) const { return params.contains(name); }
};

// The answer. Without a body only the status is sent. A string body is written as the text
// itself when the negotiated content type is text/plain, and as a JSON string otherwise.
struct OperationResult {
  int status = 200;
  std::optional<nlohmann::json> body;
  net::Headers headers;

  static OperationResult empty(int status) { return {status, std::nullopt, {}}; }
  static OperationResult json(int status, nlohmann::json body) { return {status, std::move(body), {}}; }
  static OperationResult text(int status, std::string body) { return {status, nlohmann::json(std::move(body)), {}}; }
};

// Operations may block (file I/O, the service core's locks); the frame runs them off the
// network threads, each call on a worker of its own pool.
using Operation = std::function<OperationResult(const OperationCall&)>;
// By operation id, exactly as the document names them.
using OperationTable = std::map<std::string, Operation>;

// Settings of the REST front beyond the listener's.
struct RestOptions {
  std::size_t maxBodyBytes = 256u << 20;  // Api.MaxBodyBytes
};

// cacheModel, getCache, clearCache, getEmbodiments, cacheGeometry, getGeometry, clearGeometry,
// cacheComposeModel.
void addCacheOperations(OperationTable& table, std::shared_ptr<Service> service, const RestOptions& options);
// getNodes, getNode, getParent, getStatus, getInfo, getSessionsList, getUsersList,
// getWorkspacesList, CreateWorkspace, getWorkspaceInfo, appendModels, removeModels.
void addSessionOperations(OperationTable& table, std::shared_ptr<Service> service, const RestOptions& options);

// Logs "Rest API request" at trace with the method and the request URL. Every operation calls
// it first.
void traceUserRequest(const net::Request& request);
// Logs "<method> <url> unknown internal error occured" at error with the error, and gives the
// 500 answer without a body that the operation returns.
OperationResult LogInternalServiceError(const Error& error, const net::Request& request);
// The 503 answer, with a JSON body of code and message, for an operation that needs the
// replicas' coordination while it cannot be reached; none when it can (or there is none).
std::optional<OperationResult> CoordinationRefusal(Service& service);

}  // namespace vyr::rest
