/*
 * Shared helpers every REST operation uses: trace logging of the request, the 500 answer for an
 * unexpected service error, and the 503 refusal when cluster coordination fails.
 */
#include "api/rest/operations.h"

#include "common/log.h"

namespace vyr::rest {

void traceUserRequest(const net::Request& request) {
  if (!log::enabled(log::Level::Trace)) return;  // the fields copy the target
  log::trace("Rest API request", {{"Method", request.method}, {"Path", request.target}});
}

OperationResult LogInternalServiceError(const Error& error, const net::Request& request) {
  log::error(request.method + " " + request.target + " unknown internal error occured", {{"Error", error}});
  return OperationResult::empty(500);
}

std::optional<OperationResult> CoordinationRefusal(Service& service) {
  Error err = service.CheckCoordination();
  // An Error holding no failure tests false, so the operation goes on.
  if (!err) return std::nullopt;
  log::warning("Request refused: the cluster's coordination is unavailable", {{"Error", err}});
  return OperationResult::json(503, {{"code", 503}, {"message", err.message()}});
}

}  // namespace vyr::rest
