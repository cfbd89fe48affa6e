// The cache operations: building model and geometry caches (from the local store or from
// uploads), reading their state and embodiment trees, and clearing them. Builds outlive their
// requests: each is followed by a watcher that logs its failure and removes its upload.
#include <atomic>

#include "api/rest/cache_internal.h"
#include "api/rest/operations.h"
#include "common/log.h"
#include "common/text.h"
#include "common/uuid.h"
#include "service/tasks/stages.h"

namespace vyr::rest {

using json = nlohmann::json;

std::string StringMember(const json& object, const char* name) {
  if (!object.is_object()) return {};
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool BuildRunning(CachedObjectEditor& editor, const ObjectStoreUuid& key) {
  auto build = editor.GetBuild(key);
  return build && !build->HasEnded();
}

namespace {

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// Percent-decoding of a query component: "+" is a blank, "%XY" a byte.
Result<std::string> queryUnescape(const std::string& text) {
  size_t badAt = 0;
  auto decoded = PercentDecode(text, PlusSign::Blank, &badAt);
  if (!decoded) return Error::other("invalid URL escape \"" + text.substr(badAt, 3) + "\"");
  return std::move(*decoded);
}

Error unescapeError(const char* parameter, const Error& reason) {
  return Error::other(std::string("Unescaping parameter '") + parameter + "' caused an error: " + reason.message());
}

// From the last "." of the last path element to the end; empty without a dot.
std::string extensionOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

// `done`: the cache is there and no build of it is still writing. A build can report
// progress 1 before its files are written; it still reads "processing" then.
json cachedModelJson(const std::string& uuid, const std::string& url, float progress, bool done) {
  json body = json::object();
  // The build's single-precision progress, widened: 0.3 is written as 0.30000001192092896.
  // Whole numbers are written without a fraction (1, not 1.0).
  const double widened = static_cast<double>(progress);
  if (widened == static_cast<double>(static_cast<int64_t>(widened))) {
    if (progress != 0) body["progress"] = static_cast<int64_t>(widened);
  } else {
    body["progress"] = widened;
  }
  body["status"] = progress < 1 || !done ? "processing" : "successed";
  if (!url.empty()) body["url"] = url;
  if (!uuid.empty()) body["uuid"] = uuid;
  return body;
}

// A build that failed lately: "failed" with the import's error.
json failedModelJson(const std::string& uuid, const std::string& url, const std::string& message) {
  json body = {{"status", "failed"}, {"message", message}};
  if (!url.empty()) body["url"] = url;
  if (!uuid.empty()) body["uuid"] = uuid;
  return body;
}

json embodimentJson(const EmbodimentNode& node) {
  json out = json::object();
  out["children"] = json::array();
  for (const auto& child : node.Children) {
    if (child) out["children"].push_back(embodimentJson(*child));
  }
  if (!node.Id.empty()) out["id"] = node.Id;
  if (node.IsDefault) out["is_default"] = true;
  if (node.IsVariant) out["is_variant"] = true;
  if (!node.Name.empty()) out["name"] = node.Name;
  if (!node.Uuid.empty()) out["uuid"] = node.Uuid;
  return out;
}

// An upload that belongs to one request: released (file removed, registration forgotten) once,
// when its build first reports or ends.
class UploadRelease {
 public:
  UploadRelease(std::shared_ptr<IncomingModelsStore> store, std::string path, std::string file)
      : store_(std::move(store)), path_(std::move(path)), file_(std::move(file)) {}
  void operator()() {
    if (store_ && !done_.exchange(true)) store_->ReleaseUpload(path_, file_);
  }

 private:
  std::shared_ptr<IncomingModelsStore> store_;
  std::string path_, file_;
  std::atomic<bool> done_{false};
};

// The watcher of a build started by a request: releases the request's upload once the build
// reports. A failed build is logged by the building stage, with the model's URL and uuid, and
// answered by getCache (status "failed"); the client has had its 202.
StageOutputPtr watcher(std::shared_ptr<UploadRelease> release) {
  auto releaseNow = [release] {
    if (release) (*release)();
  };
  return std::make_shared<CallbackOutput>([releaseNow](StageItem) { releaseNow(); },
                                          [releaseNow](Error) { releaseNow(); }, releaseNow);
}

// Stores the upload's text (base64, checked by the frame) for `path`, holding the path while
// its build runs. The store decodes it once into its file; text that is not base64 after all
// (an in-process caller) is refused there. The error result is the answer to send.
struct Upload {
  std::shared_ptr<UploadRelease> release;
  std::optional<OperationResult> refusal;
};

Upload holdUpload(IncomingModelsStore& store, std::shared_ptr<IncomingModelsStore> owner, const std::string& content,
                  const std::string& path, const std::string& busyText, const net::Request& request) {
  auto file = store.HoldUpload(content, path);
  if (!file.ok() && file.error().is(ErrorKind::InvalidArgument)) {
    return {nullptr, OperationResult::text(400, file.error().message())};
  }
  if (!file.ok()) return {nullptr, LogInternalServiceError(file.error(), request)};
  if (!file->has_value()) return {nullptr, OperationResult::text(409, busyText)};
  return {std::make_shared<UploadRelease>(std::move(owner), path, **file), std::nullopt};
}

// The same for an upload that streamed into its file while the body arrived.
Upload holdStreamed(IncomingModelsStore& store, std::shared_ptr<IncomingModelsStore> owner, StreamedUpload& streamed,
                    const std::string& path, const std::string& busyText, const net::Request& request) {
  if (streamed.diskFull) {
    OperationResult full = OperationResult::text(503, "There is no room for the upload on the disk; send it again later");
    full.headers.push_back({"retry-after", "60"});
    log::warning("Upload refused: the disk is full", {{"Error", streamed.writeError}});
    return {nullptr, full};
  }
  if (streamed.writeError) return {nullptr, LogInternalServiceError(streamed.writeError, request)};
  if (!streamed.file) return {nullptr, LogInternalServiceError(Error::other("The upload has no file"), request)};
  auto file = store.HoldUploadFile(std::move(streamed.file), path);
  if (!file.ok()) return {nullptr, LogInternalServiceError(file.error(), request)};
  if (!file->has_value()) return {nullptr, OperationResult::text(409, busyText)};
  return {std::make_shared<UploadRelease>(std::move(owner), path, **file), std::nullopt};
}

OperationResult cacheModel(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  static const json kEmpty = json::object();
  const json* dataPtr = member(call.params, "data");
  const json& data = dataPtr ? *dataPtr : kEmpty;

  auto decoded = queryUnescape(StringMember(data, "url"));
  if (!decoded.ok()) return OperationResult::text(400, unescapeError("url", decoded.error()).message());
  auto url = InitModelStoreUrl(*decoded);
  if (!url.ok()) {
    if (url.error().is(ErrorKind::UrlFormat)) return OperationResult::text(400, url.error().message());
    return LogInternalServiceError(url.error(), *call.request);
  }
  if (Error bad = CheckPathElements(url->Path)) return OperationResult::text(400, bad.message());
  auto store = service.GetStore(url->Store);
  if (!store) return OperationResult::text(202, "");
  const std::string& path = url->Path;
  if (!store->IsCorrectPath(path)) return OperationResult::text(400, PathOutsideStoreError().message());
  const std::string storeUrl = store->Name() + "://" + path;

  // An upload is held for this request until its build reports. While the path's build runs a
  // second upload would join that build and lose its own file: it is refused.
  std::shared_ptr<UploadRelease> release;
  const json* content = member(data, "fileContent");
  if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
    const std::string& text = content->get_ref<const std::string&>();
    const bool streamed = call.upload && call.upload->is(*content);
    auto incoming = std::dynamic_pointer_cast<IncomingModelsStore>(store);
    if (!incoming) {
      // The other stores keep no files (the frame has checked the text).
      if (Error err = store->AddFile(streamed ? std::string() : text, path)) return OperationResult::text(400, err.message());
    } else {
      const std::string busy = "A build of " + storeUrl + " is running; upload it again when it has finished";
      auto known = service.GetModelUuidMap()->GetUuid(storeUrl, true);
      if (known.ok() && !known->empty() && BuildRunning(*service.GetCacheEditor(), {*known, kCacheModel})) {
        return OperationResult::text(409, busy);
      }
      Upload upload = streamed ? holdStreamed(*incoming, incoming, *call.upload, path, busy, *call.request)
                               : holdUpload(*incoming, incoming, text, path, busy, *call.request);
      if (upload.refusal) return *upload.refusal;
      release = upload.release;
    }
  }
  auto fail = [&](OperationResult result) {
    if (release) (*release)();
    return result;
  };

  auto isDir = store->IsDir(path);
  if (!isDir.ok() && isDir.error().is(ErrorKind::NotFound)) return fail(OperationResult::text(400, "Model file is not found"));
  if (!isDir.ok()) return fail(LogInternalServiceError(isDir.error(), *call.request));  // not walked as a directory
  // An incoming path that was never uploaded names nothing (and must not earn a uuid).
  if (!release && std::dynamic_pointer_cast<IncomingModelsStore>(store)) {
    auto known = store->GetModelInfo(path, kCacheModel, true);
    if (!known.ok() && known.error().is(ErrorKind::NotFound)) return OperationResult::text(400, "Model file is not found");
    if (!known.ok()) return LogInternalServiceError(known.error(), *call.request);
  }
  const bool isFile = isDir.ok() && !*isDir;

  // A file's own extension names it; a directory is walked for the request's extensions.
  std::vector<std::string> extensions;
  const std::string ext = isFile ? extensionOf(path) : std::string();
  if (!ext.empty()) {
    extensions.push_back(ext);
  } else if (const json* list = member(data, "extensions"); list && list->is_array()) {
    for (const auto& e : *list) {
      if (e.is_string()) extensions.push_back(e.get<std::string>());
    }
  }
  auto pattern = BuildExtensionsPattern(extensions);
  if (!pattern.ok()) {
    // A single file is taken whatever its extension: the pattern only filters directory walks.
    if (!isFile) return fail(OperationResult::text(400, pattern.error().message()));
    pattern = std::shared_ptr<const re2::RE2>();
  }

  std::string uuid;
  if (isFile) {
    auto created = service.GetModelUuidMap()->GetUuid(storeUrl, false);
    if (!created.ok()) return fail(LogInternalServiceError(created.error(), *call.request));
    uuid = *created;
    // A client that asks at once after the 202 must not read the failure of an earlier build.
    service.GetCacheEditor()->ForgetFailure({uuid, kCacheModel});
  }

  auto walking = std::make_shared<StoreWalkingProcess>(store, path, identityTransform(), "", *pattern);
  auto building = std::make_shared<CacheBuildingProcess>(walking, service.GetCacheEditor());
  building->setUrl(storeUrl);
  building->Run(Context::background(), service.GetExecutor(), watcher(release));
  return OperationResult::text(202, uuid);
}

// The uuid of store://path for the status and tree lookups; never creates one.
Result<std::string> lookupUuid(Service& service, const std::string& store, const std::string& path) {
  if (store == "uuid" && !IsSafeCacheKey(path)) return std::string();  // no cache can have that name
  return service.GetModelUuidMap()->GetUuid(store + "://" + path, true);
}

OperationResult lookupFailure(const Error& err, const net::Request& request) {
  if (err.is(ErrorKind::UrlFormat)) return OperationResult::json(400, err.message());
  return LogInternalServiceError(err, request);
}

// The query `store` and `path` of the status and tree lookups: the path decoded once more, and
// the uuid looked up without creating one. Holds the answer instead when that fails.
struct QueriedModel {
  std::string store, path, uuid;
  std::optional<OperationResult> refusal;
};

QueriedModel queriedModel(Service& service, const OperationCall& call) {
  QueriedModel q;
  q.store = StringMember(call.params, "store");
  auto path = queryUnescape(StringMember(call.params, "path"));
  if (!path.ok()) {
    q.refusal = OperationResult::json(400, unescapeError("path", path.error()).message());
    return q;
  }
  q.path = *path;
  if (Error bad = CheckPathElements(q.path)) {
    q.refusal = OperationResult::json(400, bad.message());
    return q;
  }
  auto uuid = lookupUuid(service, q.store, q.path);
  if (!uuid.ok()) {
    q.refusal = lookupFailure(uuid.error(), *call.request);
    return q;
  }
  q.uuid = *uuid;
  return q;
}

OperationResult getCache(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  QueriedModel q = queriedModel(service, call);
  if (q.refusal) return *q.refusal;
  const ObjectStoreUuid key{q.uuid, kCacheModel};
  auto status = service.GetCachedModelStatus(key);
  if (!status) {
    auto failure = service.GetCacheEditor()->RecentFailure(key);
    if (!failure) return OperationResult::empty(404);
    return OperationResult::json(200, failedModelJson(q.uuid, q.store + "://" + q.path, *failure));
  }
  const bool cached = service.GetCachedStore()->GetCachedObjectInfo(key).ok();
  return OperationResult::json(200, cachedModelJson(q.uuid, q.store + "://" + q.path, status->Progress, cached));
}

OperationResult clearCache(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  const json* model = member(call.params, "model");
  if (!model) return OperationResult::json(400, "model in body is required");
  auto decoded = queryUnescape(StringMember(*model, "url"));
  if (!decoded.ok()) return OperationResult::json(400, unescapeError("url", decoded.error()).message());
  auto url = InitModelStoreUrl(*decoded);
  if (!url.ok()) return lookupFailure(url.error(), *call.request);
  if (Error bad = CheckPathElements(url->Path)) return OperationResult::json(400, bad.message());
  auto uuid = lookupUuid(service, url->Store, url->Path);
  if (!uuid.ok()) return lookupFailure(uuid.error(), *call.request);
  if (Error err = service.GetCachedStore()->ClearCachedObject({*uuid, kCacheModel})) {
    if (err.is(ErrorKind::NotFound) || AssertCacheObjectNonExistsError(err)) return OperationResult::empty(404);
    return LogInternalServiceError(err, *call.request);
  }
  if (Error err = service.GetModelUuidMap()->DeleteLink(*url)) return LogInternalServiceError(err, *call.request);
  return OperationResult::empty(200);
}

OperationResult getEmbodiments(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  QueriedModel q = queriedModel(service, call);
  if (q.refusal) return *q.refusal;
  auto model = service.GetCachedStore()->CreateReader({q.uuid, kCacheModel})->PullModel();
  if (!model.ok()) {
    if (model.error().is(ErrorKind::NotFound)) return OperationResult::empty(404);
    return LogInternalServiceError(model.error(), *call.request);
  }
  if (!*model || !(*model)->EmbodimentRoot()) return OperationResult::empty(204);
  return OperationResult::json(200, embodimentJson(*(*model)->EmbodimentRoot()));
}

OperationResult cacheGeometry(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  static const json kEmpty = json::object();
  const json* bodyPtr = member(call.params, "body");
  const json& body = bodyPtr ? *bodyPtr : kEmpty;
  std::string uuid = CanonicalUuid(LowerAscii(StringMember(body, "uuid"))).value_or("");
  if (uuid.empty()) uuid = NewUuid();
  auto editor = service.GetCacheEditor();
  const std::string busy = "A build of geometry " + uuid + " is running; send it again when it has finished";
  // A second build under the same uuid would join the running one and build nothing of its own.
  if (BuildRunning(*editor, {uuid, kCacheGeometry})) return OperationResult::text(409, busy);

  std::shared_ptr<ModelsStore> store;
  std::string path;
  std::shared_ptr<UploadRelease> release;
  const json* content = member(body, "fileContent");
  if (content && content->is_string() && !content->get_ref<const std::string&>().empty()) {
    auto incoming = std::dynamic_pointer_cast<IncomingModelsStore>(service.GetStore("incoming"));
    if (!incoming) return LogInternalServiceError(Error::other("Store is not found"), *call.request);
    store = incoming;
    path = uuid;
    Upload upload = call.upload && call.upload->is(*content)
                        ? holdStreamed(*incoming, incoming, *call.upload, path, busy, *call.request)
                        : holdUpload(*incoming, incoming, content->get_ref<const std::string&>(), path, busy, *call.request);
    if (upload.refusal) return *upload.refusal;
    release = upload.release;
  } else {
    auto url = InitModelStoreUrl(StringMember(body, "url"));
    if (!url.ok()) {
      if (url.error().is(ErrorKind::UrlFormat)) return OperationResult::text(400, url.error().message());
      return LogInternalServiceError(url.error(), *call.request);
    }
    if (url->Store != "local") return OperationResult::text(400, "URL must be linked to storage 'local'");
    if (Error bad = CheckPathElements(url->Path)) return OperationResult::text(400, bad.message());
    store = service.GetStore("local");
    if (!store) return LogInternalServiceError(Error::other("Store is not found"), *call.request);
    path = url->Path;
    if (!store->IsCorrectPath(path)) return OperationResult::text(400, PathOutsideStoreError().message());
  }
  auto fail = [&](OperationResult result) {
    if (release) (*release)();
    return result;
  };

  auto info = store->GetModelInfo(path, kCacheGeometry, true);
  if (!info.ok()) {
    if (info.error().is(ErrorKind::NotFound)) return fail(OperationResult::text(400, "Model file is not found"));
    return fail(LogInternalServiceError(info.error(), *call.request));
  }
  if (!info->has_value()) return fail(OperationResult::text(400, "Path to the model names a directory, not a file"));
  ModelInfo modelInfo = **info;
  modelInfo.StoreUuid = {uuid, kCacheGeometry};

  editor->ForgetFailure(modelInfo.StoreUuid);
  auto process = std::make_shared<CacheBuildingGeometryProcess>(editor, std::move(modelInfo));
  process->Run(Context::background(), service.GetExecutor(), watcher(release));
  return OperationResult::text(202, uuid);
}

OperationResult getGeometry(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  const std::string uuid = StringMember(call.params, "geometryUUID");
  auto status = service.GetCachedGeometryStatus(LowerAscii(uuid));
  if (!status) {
    if (auto failure = service.GetCacheEditor()->RecentFailure({LowerAscii(uuid), kCacheGeometry})) {
      return OperationResult::json(200, failedModelJson("", "", *failure));
    }
    log::warning("Geometry cache not found.", {{"UUID", uuid}});
    return OperationResult::empty(404);
  }
  const bool building = BuildRunning(*service.GetCacheEditor(), {LowerAscii(uuid), kCacheGeometry});
  return OperationResult::json(200, cachedModelJson("", "", status->Progress, !building));
}

OperationResult clearGeometry(Service& service, const OperationCall& call) {
  traceUserRequest(*call.request);
  const std::string uuid = StringMember(call.params, "geometryUUID");
  if (Error err = service.GetCachedStore()->ClearCachedObject({uuid, kCacheGeometry})) {
    if (err.is(ErrorKind::NotFound)) return OperationResult::empty(404);
    return LogInternalServiceError(err, *call.request);
  }
  return OperationResult::empty(200);
}

}  // namespace

void addCacheOperations(OperationTable& table, std::shared_ptr<Service> service, const RestOptions& /*options*/) {
  auto bind = [&](const char* id, OperationResult (*op)(Service&, const OperationCall&)) {
    table[id] = [service, op](const OperationCall& call) { return op(*service, call); };
  };
  // Builds and their progress are the cluster's: without its coordination these answer 503.
  auto bindCoordinated = [&](const char* id, OperationResult (*op)(Service&, const OperationCall&)) {
    table[id] = [service, op](const OperationCall& call) {
      if (auto refusal = CoordinationRefusal(*service)) return *refusal;
      return op(*service, call);
    };
  };
  bindCoordinated("cacheModel", cacheModel);
  bindCoordinated("getCache", getCache);
  bind("clearCache", clearCache);
  bind("getEmbodiments", getEmbodiments);
  bindCoordinated("cacheGeometry", cacheGeometry);
  bindCoordinated("getGeometry", getGeometry);
  bind("clearGeometry", clearGeometry);
  bind("cacheComposeModel", cacheComposeModel);
}

}  // namespace vyr::rest
