/*
 * Implements the kit's two clients and its in-process server. makeClient returns one of two
 * clients. A NativeClient runs each call as a grpc++ GenericStub call on its own completion queue.
 * A WebClient writes each framed request to a file, runs curl, and then reads the gRPC-web frames
 * and status lines back from the saved body and headers. sampleCache builds the shared sample
 * cache under a file lock with the service executable, and Server runs a service core over that
 * cache, or over a copy of it, behind the RPC server on a loopback port.
 */
#include "rpc_kit.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "testkit.h"

namespace vyr::rpctest {

namespace fs = std::filesystem;

// Labels the parameterized test instances; "?" is reached only for a value outside the four
// enumerators.
const char* wireName(Wire w) {
  switch (w) {
    case Wire::H2c: return "h2c";
    case Wire::Tls: return "tls";
    case Wire::WebBinary: return "web";
    case Wire::WebText: return "webtext";
  }
  return "?";
}

namespace {

// Reads the whole file in binary mode by streaming its buffer into a string, so embedded NUL bytes
// are kept.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  // Parent directories are created first, so callers can write into fresh cache or temp trees.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Quotes for /bin/sh: each embedded single quote becomes '\'' (close, escaped quote, reopen), so
// it's turns into 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Returns the child's exit code, or -1 when popen fails or the child did not exit normally; output
// receives stdout and stderr together.
int runShell(const std::string& cmd, std::string* output = nullptr) {
  std::string out;
  // Merging stderr lets curl's or the service's error text reach the caller's message.
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int status = ::pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The uint8_t casts stop bytes above 0x7f from sign-extending into the high bits; the caller must
// ensure at + 4 <= s.size().
uint32_t bigEndian32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) | (uint32_t(uint8_t(s[at + 2])) << 8) |
         uint32_t(uint8_t(s[at + 3]));
}

// Builds a gRPC length-prefixed frame: one flag byte, then the length big-endian in four bytes. A
// 300-byte message (0x12C) gets the header 00 00 00 01 2C.
std::string frame(const std::string& message, uint8_t flags = 0) {
  std::string out(5, '\0');
  out[0] = static_cast<char>(flags);
  const uint32_t n = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) out[1 + i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out + message;
}

// OpenSSL's base64, piece by piece: the text form may hold several padded pieces in a row.
std::string fromBase64(const std::string& text) {
  std::string out;
  std::string clean;
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  // Decodes one four-character group at a time, because EVP_DecodeBlock reports three bytes for
  // every group, padded or not. The '=' count at the group's end is subtracted, so a group ending
  // in two '=' yields one byte. A trailing partial group is dropped, and a decode error returns
  // what was decoded so far.
  for (size_t at = 0; at + 4 <= clean.size(); at += 4) {
    unsigned char buf[3];
    int n = EVP_DecodeBlock(buf, reinterpret_cast<const unsigned char*>(clean.data() + at), 4);
    if (n < 0) return out;
    int pad = (clean[at + 3] == '=') + (clean[at + 2] == '=');
    out.append(reinterpret_cast<char*>(buf), n - pad);
  }
  return out;
}

std::string toBase64(const std::string& bytes) {
  // Four characters per started three-byte group, plus one for the NUL that EVP_EncodeBlock
  // writes; resizing to its return value drops the NUL. For 5 bytes: 4 * ((5 + 2) / 3) + 1 = 9.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n);
  return out;
}

std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '%' followed by two hex digits becomes one byte; every other character is copied
    // unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Reads "name: value" or "name:value" lines into the result's status fields.
void statusFrom(const std::string& block, CallResult& r) {
  std::istringstream in(block);
  for (std::string line; std::getline(in, line);) {
    // curl's dumped header lines end in CRLF, so the '\r' is stripped before the value is read.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    // Names are lowercased, so "Grpc-Status" in headers and "grpc-status" in trailers both match;
    // std::stoi throws on a non-numeric status.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "grpc-status") r.code = std::stoi(value);
    if (name == "grpc-message") r.message = percentDecode(value);
  }
}

// ---- grpc++ over h2c or TLS

class NativeClient : public Client {
 public:
  NativeClient(uint16_t port, const std::string& certFile, std::string prefix) : prefix_(std::move(prefix)) {
    if (certFile.empty()) {
      channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    } else {
      grpc::SslCredentialsOptions ssl;
      ssl.pem_root_certs = readFile(certFile);
      grpc::ChannelArguments args;
      args.SetSslTargetNameOverride("localhost");
      args.SetMaxReceiveMessageSize(64 << 20);
      channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::SslCredentials(ssl), args);
    }
  }

  // Unary and streaming calls share one generic bidirectional call; onMessage fires as each
  // message arrives.
  CallResult call(const std::string& method, const std::string& request, const CallOptions& o) override {
    return run(method, request, o);
  }
  CallResult stream(const std::string& method, const std::string& request, const CallOptions& o) override {
    return run(method, request, o);
  }

 private:
  // Each operation is followed by wait(), so only one event is pending at a time and the tags just
  // label operations. If StartCall fails, nothing is written or read and only Finish runs. A
  // failed Write skips WritesDone, but the reads still run.
  CallResult run(const std::string& method, const std::string& request, const CallOptions& o) {
    grpc::ClientContext ctx;
    if (o.deadline) ctx.set_deadline(std::chrono::system_clock::now() + *o.deadline);
    if (!o.token.empty()) ctx.AddMetadata(o.header, "Bearer " + o.token);
    grpc::CompletionQueue cq;
    grpc::GenericStub stub(channel_);
    // Blocks for the next completion and returns its ok flag; a false ok after Read means the
    // response stream ended or the call was cancelled.
    auto wait = [&cq] {
      void* tag;
      bool ok = false;
      cq.Next(&tag, &ok);
      return ok;
    };
    auto rw = stub.PrepareCall(&ctx, prefix_ + method, &cq);
    rw->StartCall(reinterpret_cast<void*>(1));
    CallResult result;
    if (wait()) {
      grpc::Slice slice(request);
      grpc::ByteBuffer buffer(&slice, 1);
      rw->Write(buffer, reinterpret_cast<void*>(2));
      if (wait()) {
        rw->WritesDone(reinterpret_cast<void*>(3));
        wait();
      }
      for (;;) {
        grpc::ByteBuffer in;
        rw->Read(&in, reinterpret_cast<void*>(4));
        if (!wait()) break;
        std::vector<grpc::Slice> slices;
        (void)in.Dump(&slices);
        std::string bytes;
        for (auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
        result.messages.push_back(bytes);
        // A false return cancels through the context; the next Read then fails, ending the loop,
        // and Finish reports the cancelled status.
        if (o.onMessage && !o.onMessage(bytes)) ctx.TryCancel();
      }
    }
    grpc::Status status;
    rw->Finish(&status, reinterpret_cast<void*>(5));
    wait();
    // The queue must be shut down and drained until Next returns false before it is destroyed.
    cq.Shutdown();
    void* tag;
    bool ok;
    while (cq.Next(&tag, &ok)) {
    }
    // Finish always runs, so code is set from its status even when the call never started.
    result.code = status.error_code();
    result.message = status.error_message();
    return result;
  }

  std::shared_ptr<grpc::Channel> channel_;
  std::string prefix_;
};

// ---- gRPC-web over HTTP/1.1 with curl

class WebClient : public Client {
 public:
  // Each client gets its own temp directory for the request, body and header files of its calls.
  WebClient(uint16_t port, bool text, std::string prefix)
      : port_(port), text_(text), prefix_(std::move(prefix)), dir_(net::testkit::makeTempDir()) {}

  CallResult call(const std::string& method, const std::string& request, const CallOptions& o) override {
    return run(method, request, o);
  }
  // curl returns only after the whole response, so the callbacks run afterwards over the collected
  // messages. A false return only stops further callbacks; the call is already over and cannot be
  // cancelled.
  CallResult stream(const std::string& method, const std::string& request, const CallOptions& o) override {
    CallResult r = run(method, request, o);
    if (o.onMessage) {
      for (const auto& m : r.messages) {
        if (!o.onMessage(m)) break;
      }
    }
    return r;
  }

 private:
  CallResult run(const std::string& method, const std::string& request, const CallOptions& o) {
    // The atomic counter gives each call its own files, such as 1.req, 1.body and 1.head.
    const std::string base = dir_ + "/" + std::to_string(++seq_);
    // The text wire sends the whole frame base64-encoded; the binary wire sends it unchanged.
    writeFile(base + ".req", text_ ? toBase64(frame(request)) : frame(request));
    std::string cmd = "curl -s --http1.1 -X POST -o " + shellQuote(base + ".body") + " -D " +
                      shellQuote(base + ".head") + " -H " +
                      shellQuote(std::string("content-type: ") +
                                 (text_ ? "application/grpc-web-text" : "application/grpc-web+proto")) +
                      " -H 'x-grpc-web: 1' -H 'accept: application/grpc-web-text'";
    if (!o.token.empty()) cmd += " -H " + shellQuote(o.header + ": Bearer " + o.token);
    // grpc-timeout carries the deadline in milliseconds with unit "m": the default 30s becomes
    // "30000m".
    if (o.deadline) cmd += " -H 'grpc-timeout: " + std::to_string(o.deadline->count()) + "m'";
    cmd += " --data-binary @" + shellQuote(base + ".req") + " http://127.0.0.1:" + std::to_string(port_) + prefix_ +
           method;
    CallResult r;
    std::string out;
    // A nonzero curl exit returns with code still -1 and curl's output in the message.
    if (runShell(cmd, &out) != 0) {
      r.message = "curl failed: " + out;
      return r;
    }
    std::string head = readFile(base + ".head");
    std::string body = readFile(base + ".body");
    if (text_) body = fromBase64(body);
    // Parsing the headers first leaves their status in place when the body carries no trailer
    // frame.
    statusFrom(head, r);  // a trailers-only answer has its status in the headers
    // Each frame is a 5-byte header and its payload. A frame with flag bit 0x80 carries the
    // trailers and is parsed like header lines; any other frame is a response message. Parsing
    // stops at a frame whose length runs past the body.
    for (size_t at = 0; at + 5 <= body.size();) {
      const uint8_t flags = static_cast<uint8_t>(body[at]);
      const uint32_t n = bigEndian32(body, at + 1);
      if (at + 5 + n > body.size()) break;
      std::string payload = body.substr(at + 5, n);
      if (flags & 0x80) {
        statusFrom(payload, r);
      } else {
        r.messages.push_back(std::move(payload));
      }
      at += 5 + n;
    }
    fs::remove(base + ".req");
    fs::remove(base + ".body");
    fs::remove(base + ".head");
    return r;
  }

  uint16_t port_;
  bool text_;
  std::string prefix_;
  std::string dir_;
  std::atomic<int> seq_{0};
};

}  // namespace

// Without standardPaths, native paths take "/rpc" and web paths "/wrpc", e.g.
// "/rpc/sync.SyncService/Init". H2c ignores certFile.
std::unique_ptr<Client> makeClient(Wire wire, uint16_t port, const std::string& certFile, bool standardPaths) {
  const std::string native = standardPaths ? "" : "/rpc";
  const std::string web = standardPaths ? "" : "/wrpc";
  switch (wire) {
    case Wire::H2c: return std::make_unique<NativeClient>(port, "", native);
    case Wire::Tls: return std::make_unique<NativeClient>(port, certFile, native);
    case Wire::WebBinary: return std::make_unique<WebClient>(port, false, web);
    case Wire::WebText: return std::make_unique<WebClient>(port, true, web);
  }
  return nullptr;
}

// Candidates are checked in order: VYR_SOURCE_DIR/../shared/samples, then ../../shared/samples,
// then the fixed path. The first one holding kAssembly is returned in canonical form.
std::string samplesDir() {
  const char* source = std::getenv("VYR_SOURCE_DIR");
  std::vector<std::string> candidates{"/work/shared/samples"};
  if (source) {
    candidates.insert(candidates.begin(), std::string(source) + "/../shared/samples");
    candidates.insert(candidates.begin() + 1, std::string(source) + "/../../shared/samples");
  }
  for (const auto& dir : candidates) {
    if (fs::exists(dir + "/" + kAssembly)) return fs::canonical(dir).string();
  }
  return "";
}

std::string sampleCache() {
  const char* build = std::getenv("VYR_BUILD_DIR");
  const std::string samples = samplesDir();
  if (!build || samples.empty()) return "";
  const std::string binary = std::string(build) + "/bin/vyrservice";
  const std::string plugin = std::string(build) + "/lib/libvyrimport.so";
  if (!fs::exists(binary) || !fs::exists(plugin)) return "";
  const fs::path dir = fs::path(build) / "test-data" / "rpc-samples";
  fs::create_directories(dir);
  const fs::path stamp = dir / "built";
  // The exclusive flock makes processes sharing a build tree take turns. One builds while the
  // others block, then they see a fresh stamp and skip the build. Closing the descriptor releases
  // the lock.
  int lock = ::open((dir / "lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return "";
  // Built again whenever the writer (the executable or the plugin) is newer than the cache.
  const bool fresh = fs::exists(stamp) && fs::last_write_time(stamp) > fs::last_write_time(binary) &&
                     fs::last_write_time(stamp) > fs::last_write_time(plugin);
  bool ok = fresh;
  // The old cache and stamp are removed before building, so a stamp never sits over a partial
  // cache. The stamp is written only if both samples built, and its newer mtime marks the cache
  // fresh for later runs.
  if (!fresh) {
    std::error_code ec;
    fs::remove_all(dir / "cache", ec);
    fs::remove(stamp, ec);
    const std::string config = (dir / "config.json").string();
    writeFile(config, R"({"Cache": {"Directory": ")" + (dir / "cache").string() + R"("}, "LocalStoreDir": ")" + samples +
                          R"(", "Plugins": [{"LibPath": ")" + plugin + R"(", "Extensions": ["stp", "step"]}]})");
    ok = true;
    for (const char* sample : {kAssembly, kCubeCylinder}) {
      std::string out;
      const std::string tmp = net::testkit::makeTempDir();
      // Each build gets its own TMPDIR; the config points the cache at dir/cache and the local
      // store at the samples.
      if (runShell("TMPDIR=" + shellQuote(tmp) + " " + binary + " build-cache --config=" + shellQuote(config) +
                       " --file " + shellQuote(sample),
                   &out) != 0) {
        std::fprintf(stderr, "building the sample cache of %s failed:\n%s\n", sample, out.c_str());
        ok = false;
      }
    }
    if (ok) writeFile(stamp.string(), "ok\n");
  }
  ::close(lock);
  // The result is empty when the lock could not be taken or any sample failed to build.
  return ok ? (dir / "cache").string() : "";
}

// ok_ stays false if the cache is missing, the copy fails or the service cannot be created. With
// ownCache, the cache is copied under tmp_ so tests can rewrite its files without touching the
// shared one.
Server::Server(Settings s) {
  std::string cache = sampleCache();
  if (cache.empty()) return;
  tmp_ = net::testkit::makeTempDir();
  if (s.ownCache) {
    std::error_code ec;
    fs::copy(cache, tmp_ + "/cache", fs::copy_options::recursive, ec);
    if (ec) return;
    cache = tmp_ + "/cache";
  }
  ServiceConfig sc;
  sc.Cache.Directory = cache;
  sc.LocalStoreDir = samplesDir();
  sc.CachingMode = "manual";
  sc.DemoModels = s.demos;
  ctx_ = Context::background();
  auto service = CreateService(ctx_, sc, {"stp", "step"});
  if (!service.ok()) return;
  service_ = *service;
  s.rpc.Host = "127.0.0.1";
  // Port "0" lets the OS choose a free port, which port() reads back from the running server.
  s.rpc.Port = "0";
  if (s.tls) {
    auto files = net::testkit::makeTestCertificate(tmp_);
    s.rpc.TLS = {files.keyPath, files.certPath};
    certFile_ = files.certPath;
  }
  server_ = CreateGrpcAPIServer(service_, s.rpc, s.options);
  // Start signals success with a false value. secure() must match the requested TLS, so a TLS test
  // never runs over plaintext.
  ok_ = server_ && !server_->Start() && server_->secure() == s.tls;
}

// The server gets a two-second grace to end in-flight calls before the service context is
// cancelled.
Server::~Server() {
  if (server_) server_->Stop(std::chrono::seconds(2));
  server_.reset();
  if (ctx_) ctx_->cancel();
}

std::string Server::modelUuidOf(const std::string& samplePath) {
  auto storeUuid = service_->GetModelUuidMap()->GetUuid("local://" + samplePath, true);
  if (!storeUuid.ok() || storeUuid->empty()) return "";
  auto reader = service_->GetCachedStore()->CreateReader({*storeUuid, kCacheModel});
  auto model = reader ? reader->PullModel() : Result<std::unique_ptr<Model>>(Error::other("no reader"));
  return model.ok() ? (*model)->Uuid : "";
}

std::string Server::load(const WorkspacePtr& ws, const std::string& samplePath) {
  const std::string uuid = modelUuidOf(samplePath);
  if (uuid.empty()) return "";
  // A true result from LoadModels is treated as failure; the model attaches asynchronously, so
  // WaitFor polls the workspace.
  if (service_->LoadModels(ws->UUID(), {ModelStoreURL{"local", samplePath}, "", identityTransform()})) return "";
  if (!WaitFor([&] { return ws->GetModel(uuid) != nullptr; })) return "";
  return uuid;
}

}  // namespace vyr::rpctest
