#include "plugins/import_loop.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/channel.h"
#include "common/import_exchange.h"
#include "common/log.h"
#include "common/text.h"

namespace vyr {

namespace fs = std::filesystem;

std::string fileExtension(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : base.substr(dot + 1);
}

namespace {

// Closes the wrapper's open model when an import ends, whatever its outcome.
struct ModelCloser {
  ImportWrapper& wrap;
  ~ModelCloser() { wrap.CloseModel(); }
};

// Runs the steps in order while the import is not stopped; the first error ends the import.
Error runUnlessStopped(const UpdateProgress& progress, std::initializer_list<std::function<Error()>> steps) {
  for (const auto& step : steps) {
    if (progress.IsStopped()) break;
    if (Error e = step()) return e;
  }
  return {};
}

// The cache files are written after the plugin's last report: their writing moves the progress
// through what the plugin left of the bar, and its end is the import's end (1).
class WritingProgress {
 public:
  explicit WritingProgress(UpdateProgress& progress) : progress_(progress), from_(progress.Value()) {}
  // `share` (0..1) of the writing is done.
  Error Done(double share) {
    const double value = from_ + share * (1.0 - from_);
    if (value > progress_.Value()) progress_.Update(static_cast<float>(value));
    return {};
  }

 private:
  UpdateProgress& progress_;
  double from_;
};

// Clears a cache object. Nothing to clear (a first build, a key no file can have) is no news;
// anything else is logged, and the build goes on: its files replace the old ones.
void clearObject(CachedObjectStore& cache, const ObjectStoreUuid& key, const char* what) {
  Error err = cache.ClearCachedObject(key);
  if (err.ok() || err.is(ErrorKind::NotFound) || err.is(ErrorKind::CacheObjectNotExists)) return;
  log::warning(what, {{"Uuid", key.Uuid}, {"Error", err}});
}

uint64_t triangles(const Representation& rep) {
  uint64_t n = 0;
  for (const Geometry& g : rep.Geoms)
    for (const Face& f : g.Faces) n += f.Size / 3;
  return n;
}

// The representations stay within the triangles one import may write.
Error checkTriangles(uint64_t count, uint64_t limit) {
  if (limit == 0 || count <= limit) return {};
  return Error::other(ExpansionRefusal(limit, "triangles"));
}

constexpr const char* kAloneFolderPrefix = ".import-";

// Folders of uploads whose import process is gone (ended by a limit or a crash): the folder's
// name holds the process id.
void removeOrphanedAloneFolders(const std::string& uploadDir) {
  std::error_code ec;
  for (fs::directory_iterator it(uploadDir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kAloneFolderPrefix, 0) != 0) continue;
    const long pid = std::atol(name.c_str() + std::strlen(kAloneFolderPrefix));
    if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// An upload imported from a folder of its own (a hard link, or a copy where links fail), which
// goes with the object.
class AloneCopy {
 public:
  AloneCopy(const std::string& file, const std::string& uploadDir) {
    removeOrphanedAloneFolders(uploadDir);
    std::string folder = uploadDir + "/" + kAloneFolderPrefix + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
      error_ = Error::other("Cannot make a folder for the upload " + file + ": " + std::strerror(errno));
      return;
    }
    folder_ = folder;
    path_ = folder + "/" + fs::path(file).filename().string();
    std::error_code ec;
    if (::link(file.c_str(), path_.c_str()) != 0 && !fs::copy_file(file, path_, ec)) {
      error_ = Error::other("Cannot copy the upload " + file + ": " + ec.message());
    }
  }
  ~AloneCopy() {
    std::error_code ec;
    if (!folder_.empty()) fs::remove_all(folder_, ec);
  }
  AloneCopy(const AloneCopy&) = delete;
  AloneCopy& operator=(const AloneCopy&) = delete;

  const Error& error() const { return error_; }
  const std::string& path() const { return path_; }

 private:
  std::string folder_, path_;
  Error error_;
};

// An upload lies in the upload directory or in a folder of its own there.
bool isUpload(const std::string& file, const std::string& uploadDir) {
  if (uploadDir.empty()) return false;
  std::error_code ec;
  const fs::path folder = fs::weakly_canonical(fs::path(file).parent_path(), ec);
  if (ec) return false;
  const fs::path uploads = fs::weakly_canonical(uploadDir, ec);
  return !ec && (folder == uploads || folder.parent_path() == uploads);
}

}  // namespace

std::string ExpansionRefusal(uint64_t limit, const std::string& what) {
  return "The model expands to more than " + std::to_string(limit) + " " + what;
}

Error importer::ProcessModel(const std::string& path, CachedObjectWriter& writer, UpdateProgress& progress,
                             const ImportLoopOptions& options) {
  triangles_ = 0;
  auto opened = wrap_->OpenModel(path, false, options.maxNodes, &progress);
  if (!opened.ok()) return opened.error();
  ModelCloser closer{*wrap_};
  MaterialsList materials;
  RepresentationsList& reps = *opened->reps;
  const Model& model = *opened->model;
  std::optional<WritingProgress> writing;
  Error err = runUnlessStopped(progress, {
      [&] {
        Error e = wrap_->BuildRepresentations(reps, materials, model, progress);
        if (!e) log::trace("BuildRepresentations completed", {{"File", path}, {"Represenatiton count", reps.Length()}});
        return e;
      },
      [&] {
        uint64_t count = 0;
        reps.VisitRepresentations([&](Representation* rep) {
          if (rep) count += triangles(*rep);
        });
        triangles_ = count;
        return checkTriangles(count, options.maxTriangles);
      },
      [&] {
        writing.emplace(progress);
        return writer.PushReps(reps);
      },
      [&] { return writing->Done(0.8); },
      [&] { return writer.PushMaterials(materials); },
      [&] { return writer.PushModel(model); },
      [&] { return writing->Done(1); },
  });
  return err;  // on failure the caller clears what the writer wrote (see handle)
}

Error importer::ProcessGeometry(const std::string& path, const std::string& geomUuid, CachedObjectWriter& writer,
                                UpdateProgress& progress, const ImportLoopOptions& options) {
  triangles_ = 0;
  auto opened = wrap_->OpenModel(path, true, options.maxNodes, &progress);
  if (!opened.ok()) return opened.error();
  ModelCloser closer{*wrap_};
  MaterialsList materials;
  auto rep = CreateRep(geomUuid);
  std::optional<WritingProgress> writing;
  Error err = runUnlessStopped(progress, {
      [&] { return wrap_->BuildMergedRepresentation(*rep, materials, *opened->model, progress); },
      [&] {
        triangles_ = triangles(*rep);
        return checkTriangles(triangles_, options.maxTriangles);
      },
      [&] {
        writing.emplace(progress);
        return writer.PushRep(*rep);
      },
      [&] { return writing->Done(0.8); },
      [&] { return writer.PushMaterials(materials); },
      [&] { return writing->Done(1); },
  });
  if (err) writer.RemoveRep(rep->Uuid);
  return err;
}

Error ImportPluginLoop::configure(const std::vector<PluginConfig>& plugins) {
  importers.clear();
  int count = 0;
  for (const PluginConfig& p : plugins) {
    auto wrapper = ImportWrapper::InitImportPlugin(p.LibPath, p.Attrs);
    if (!wrapper.ok()) {
      // The cause stays in the log; the answer to every build is the plain text below.
      log::warning("Initialize plugin has been failed.", {{"Error", wrapper.error()}, {"Plugin", p.LibPath}});
      continue;
    }
    PluginInfo info = (*wrapper)->GetPluginInfo();
    log::info("Plugin initialized successfully.",
              {{"Name", info.Name}, {"Version", info.Version}, {"Description", info.Description}});
    auto imp = std::make_shared<importer>(std::shared_ptr<ImportWrapper>(std::move(*wrapper)));
    for (const std::string& ext : p.Extensions) {
      importers[ext] = imp;
      ++count;
    }
  }
  if (count == 0) return Error::other("Import plugins not found.");
  return {};
}

std::shared_ptr<importer> ImportPluginLoop::importerFor(const std::string& path) const {
  const std::string ext = fileExtension(path);
  if (!ext.empty()) {
    if (auto it = importers.find(ext); it != importers.end()) return it->second;
    if (auto it = importers.find(LowerAscii(ext)); it != importers.end()) return it->second;
  }
  return nullptr;
}

ImportResponse ImportPluginLoop::handle(const ImportRequest& request,
                                        const std::function<void(const ImportResponse&)>& send) {
  ImportResponse refusal;
  if (!refusal_.empty()) {
    refusal.Error = refusal_;
    return refusal;
  }
  std::shared_ptr<importer> imp = importerFor(request.SourceFile);
  if (!imp) {
    refusal.Error = "Unknown extension.";
    return refusal;
  }
  std::unique_ptr<CachedObjectWriter> writer = CacheModel->CreateWriter(request.ObjectStoreUuid);
  if (!writer) {
    refusal.Error = "Could not create cache writer.";
    return refusal;
  }
  // The build replaces the object: what an earlier build left (found through the model's list of
  // representations even when the model file does not decode) goes first.
  clearObject(*CacheModel, request.ObjectStoreUuid, "Cache object could not be cleared before its build");

  std::optional<AloneCopy> alone;
  std::string source = request.SourceFile;
  if (isUpload(source, options_.uploadDir)) {
    alone.emplace(source, options_.uploadDir);
    if (alone->error()) {
      refusal.Error = alone->error().message();
      return refusal;
    }
    source = alone->path();
  }

  Channel<float> values;
  UpdateProgress sink(&values);
  struct Running {  // Finish may stop this import while it runs
    ImportPluginLoop& loop;
    Running(ImportPluginLoop& l, UpdateProgress& sink) : loop(l) {
      std::lock_guard lock(loop.finishMu_);
      loop.running_ = &sink;
    }
    ~Running() {
      std::lock_guard lock(loop.finishMu_);
      loop.running_ = nullptr;
    }
  } running(*this, sink);
  std::thread forwarder([&] {
    while (auto v = values.recv()) {
      ImportResponse progress;
      progress.Progress = *v;
      send(progress);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  Error err = request.ObjectStoreUuid.ObjectType == kCacheModel
                  ? imp->ProcessModel(source, *writer, sink, options_)
                  : imp->ProcessGeometry(source, request.ObjectStoreUuid.Uuid, *writer, sink, options_);
  values.close();
  forwarder.join();
  // A model build that failed or was stopped leaves no model file; its geometry and its list of
  // representations belong to nothing and go too.
  if ((err || sink.IsStopped()) && request.ObjectStoreUuid.ObjectType == kCacheModel) {
    clearObject(*CacheModel, request.ObjectStoreUuid, "Files of a failed build could not be removed");
  }
  ImportResponse final;
  final.Completed = !sink.IsStopped();
  final.Error = err ? err.message() : "";
  final.Progress = sink.Value();
  if (!err && final.Completed) final.Triangles = imp->writtenTriangles();
  final.Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  // An import that failed with an empty text still failed: say so rather than report success.
  if (err && final.Error.empty()) final.Error = "Import failed: the plugin gave no error text";
  return final;
}

Error ImportPluginLoop::main(Reader in, Writer out, std::shared_ptr<ExitWatcher> watcher) {
  if (inHook_) in = inHook_;
  if (outHook_) out = outHook_;
  if (!CacheModel) return Error::other("Import plugin has no cache.");

  Channel<ImportRequest> requests;
  Channel<ImportResponse> responses(64);
  std::thread reader([&requests, in] {
    JsonValueSplitter splitter;
    char buf[65536];
    for (size_t n; (n = in(buf, sizeof buf)) > 0;) {
      splitter.feed(std::string_view(buf, n));
      for (std::string value; splitter.next(value);) {
        auto request = DecodeRequest(value);
        if (!request.ok() || !requests.send(std::move(*request))) {
          requests.close();
          return;
        }
      }
    }
    requests.close();
  });
  std::thread writer([&responses, out] {
    while (auto r = responses.recv()) out(EncodeResponse(*r));
  });
  if (watcher) {
    std::thread([this, watcher] {
      watcher->wait();
      if (watcher->isRequestExit()) Finish(kImportFinishGrace);
    }).detach();
  }
  std::thread finisher([this, &requests] { finishWhenAsked(requests); });
  auto send = [&responses](const ImportResponse& r) { responses.send(r); };
  while (auto request = requests.recv()) send(handle(*request, send));
  {
    std::lock_guard lock(finishMu_);
    ended_ = true;
  }
  finishCv_.notify_all();
  finisher.join();
  responses.close();
  writer.join();
  reader.detach();  // it ends with the input, or with the process
  return {};
}

void ImportPluginLoop::Finish(std::chrono::milliseconds grace) {
  std::lock_guard lock(finishMu_);
  if (finishing_) return;
  finishing_ = true;
  grace_ = grace;
  finishCv_.notify_all();
}

void ImportPluginLoop::finishWhenAsked(Channel<ImportRequest>& requests) {
  std::unique_lock lock(finishMu_);
  finishCv_.wait(lock, [this] { return finishing_ || ended_; });
  if (ended_) return;
  // The reader may sit in a blocking read; ending the request queue is what stops the loop.
  requests.close();
  if (finishCv_.wait_for(lock, grace_, [this] { return ended_; })) return;
  if (running_) {
    log::warning("The running import is stopped: it did not end in time",
                 {{"Grace", std::to_string(grace_.count()) + "ms"}});
    running_->Stop();
  }
}

Error Exec(ImportPluginLoop& loop, const std::vector<PluginConfig>& plugins, std::shared_ptr<ExitWatcher> watcher,
           bool serveFailure) {
  Error failure = loop.configure(plugins);
  if (failure && !serveFailure) return failure;
  if (failure) loop.RefuseAll(failure.message());
  auto in = [](char* buf, size_t n) -> size_t {
    for (;;) {
      ssize_t r = ::read(STDIN_FILENO, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  };
  auto out = [](const std::string& line) {
    for (size_t off = 0; off < line.size();) {
      ssize_t w = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        log::error(std::string("write response: ") + std::strerror(errno));
        return;
      }
      off += w;
    }
  };
  Error err = loop.main(in, out, std::move(watcher));
  return failure ? failure : err;
}

}  // namespace vyr
