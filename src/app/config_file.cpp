/*
 * Decodes the JSON configuration over a default Config and then completes its paths.
 * decodeConfigJson parses without exceptions and lower-cases every member key, so names match in
 * any case. Each known key goes to a typed Decoder method; unknown keys are ignored, and a wrongly
 * typed value leaves its field as it was. The Decoder keeps only the first type error as text,
 * which loadConfig logs while the other values still apply. loadConfig then expands environment
 * variables in plugin attributes and makes directories absolute against the config file's
 * directory.
 */
#include "app/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <limits>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/log.h"
#include "common/paths.h"
#include "common/text.h"

namespace vyr {
namespace {

using Json = nlohmann::ordered_json;

// Collects the first type mismatch while the decoding goes on, as the file format promises:
// a wrongly typed value is skipped and the remaining keys still apply.
class Decoder {
 public:
  // Empty as long as every decoded value had the expected type.
  const std::string& firstError() const { return firstError_; }

  // Only the first mismatch is kept. For example, a value of 5 for Cache.Directory gives "json:
  // cannot unmarshal number into field Cache.Directory of type string".
  void mismatch(const Json& value, const std::string& field, const char* expected) {
    if (firstError_.empty()) {
      firstError_ = std::string("json: cannot unmarshal ") + kindOf(value) + " into field " + field +
                    " of type " + expected;
    }
  }

  // A null leaves the current value in place, as in every method here. No other kind is converted,
  // so a number never becomes text.
  void string(const Json& j, const std::string& field, std::string& out) {
    if (j.is_null()) return;
    if (j.is_string()) {
      out = j.get<std::string>();
    } else {
      mismatch(j, field, "string");
    }
  }

  // Only JSON true and false are taken; the text "true" is a mismatch.
  void boolean(const Json& j, const std::string& field, bool& out) {
    if (j.is_null()) return;
    if (j.is_boolean()) {
      out = j.get<bool>();
    } else {
      mismatch(j, field, "bool");
    }
  }

  // A whole number within int's range; anything else (4294967298 included) is a mismatch rather
  // than a value wrapped into range.
  void integer(const Json& j, const std::string& field, int& out) {
    if (j.is_null()) return;
    constexpr int kMin = std::numeric_limits<int>::min(), kMax = std::numeric_limits<int>::max();
    if (j.is_number_unsigned()) {
      // Unsigned values above int's maximum fall through to the mismatch, for example 4294967298.
      if (j.get<uint64_t>() <= static_cast<uint64_t>(kMax)) return void(out = static_cast<int>(j.get<uint64_t>()));
    } else if (j.is_number_integer()) {
      const int64_t v = j.get<int64_t>();
      // Signed values are range-checked before narrowing: -5 passes, -3000000000 becomes a
      // mismatch.
      if (v >= kMin && v <= kMax) return void(out = static_cast<int>(v));
    } else if (j.is_number_float()) {
      const double v = j.get<double>();
      // A float counts only if it is finite, in range and whole. 3.0 gives 3, while 3.5, NaN and
      // 1e10 are mismatches.
      if (std::isfinite(v) && v >= kMin && v <= kMax && v == std::trunc(v)) return void(out = static_cast<int>(v));
    }
    mismatch(j, field, "int");
  }

  // A non-negative integer (byte counts).
  void size(const Json& j, const std::string& field, uint64_t& out) {
    if (j.is_null()) return;
    // Negative integers fail this test and end as mismatches, so -1 never wraps to a huge count.
    if (j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0)) {
      out = j.get<uint64_t>();
    } else if (j.is_number_float() && j.get<double>() >= 0 && j.get<double>() < 1.8e19 &&
               j.get<double>() == static_cast<double>(static_cast<uint64_t>(j.get<double>()))) {
      out = static_cast<uint64_t>(j.get<double>());
    } else {
      mismatch(j, field, "uint64");
    }
  }

  // Decodes each element with fn into a fresh value; a JSON array replaces the list.
  template <class T, class Fn>
  void list(const Json& j, const std::string& field, std::vector<T>& out, Fn fn) {
    if (j.is_null()) return;
    if (!j.is_array()) {
      mismatch(j, field, "list");
      return;
    }
    // A present array replaces the earlier list entirely rather than adding to it. A wrongly typed
    // element is recorded as a mismatch yet still pushed as T{}, so ["a", 1] gives {"a", ""}.
    out.clear();
    for (const Json& item : j) {
      T value{};
      fn(item, value);
      out.push_back(std::move(value));
    }
  }

  // Calls fn(lowerKey, value) for each member; a non-object is a mismatch.
  template <class Fn>
  void object(const Json& j, const std::string& field, Fn fn) {
    if (j.is_null()) return;
    if (!j.is_object()) {
      mismatch(j, field, "object");
      return;
    }
    // Keys are lowered before matching, so "Port" and "port" reach the same field. The ordered
    // JSON keeps file order, so when both spellings appear, the later one wins.
    for (auto it = j.begin(); it != j.end(); ++it) fn(LowerAscii(it.key()), it.value());
  }

 private:
  // Names the JSON kind used in the error text; any kind not listed is reported as "null".
  static const char* kindOf(const Json& j) {
    if (j.is_string()) return "string";
    if (j.is_number()) return "number";
    if (j.is_boolean()) return "bool";
    if (j.is_array()) return "array";
    if (j.is_object()) return "object";
    return "null";
  }

  std::string firstError_;
};

void decodeStoreUrl(Decoder& d, const Json& j, ModelStoreURL& url) {
  // Only the lowered keys "store" and "path" are read; any other member is ignored.
  d.object(j, "DemoModels.URL", [&](const std::string& key, const Json& v) {
    if (key == "store") d.string(v, "DemoModels.URL.Store", url.Store);
    if (key == "path") d.string(v, "DemoModels.URL.Path", url.Path);
  });
}

// Handles every top-level key other than connection, api and plugins. A key matched by none of the
// branches is ignored without an error.
void decodeService(Decoder& d, const std::string& key, const Json& v, Config& cfg) {
  if (key == "cache") {
    d.object(v, "Cache", [&](const std::string& k, const Json& x) {
      if (k == "directory") d.string(x, "Cache.Directory", cfg.Cache.Directory);
      if (k == "geometrydirectorylevels") {
        d.integer(x, "Cache.GeometryDirectoryLevels", cfg.Cache.GeometryDirectoryLevels);
      }
    });
  } else if (key == "cluster") {
    d.object(v, "Cluster", [&](const std::string& k, const Json& x) {
      if (k == "redis") d.string(x, "Cluster.Redis", cfg.Cluster.Redis);
      if (k == "node") d.string(x, "Cluster.Node", cfg.Cluster.Node);
      if (k == "leasems") d.integer(x, "Cluster.LeaseMs", cfg.Cluster.LeaseMs);
      if (k == "importprocesses") d.integer(x, "Cluster.ImportProcesses", cfg.Cluster.ImportProcesses);
      if (k == "redisconnections") d.integer(x, "Cluster.RedisConnections", cfg.Cluster.RedisConnections);
    });
  } else if (key == "import") {
    d.object(v, "Import", [&](const std::string& k, const Json& x) {
      if (k == "maxnodes") d.size(x, "Import.MaxNodes", cfg.Import.MaxNodes);
      if (k == "maxtriangles") d.size(x, "Import.MaxTriangles", cfg.Import.MaxTriangles);
      if (k == "timelimitseconds") d.size(x, "Import.TimeLimitSeconds", cfg.Import.TimeLimitSeconds);
      if (k == "maxmemorymb") d.size(x, "Import.MaxMemoryMB", cfg.Import.MaxMemoryMB);
    });
  } else if (key == "metrics") {
    d.object(v, "Metrics", [&](const std::string& k, const Json& x) {
      if (k == "enabled") d.boolean(x, "Metrics.Enabled", cfg.Metrics.Enabled);
    });
  } else if (key == "workspaces") {
    d.object(v, "Workspaces", [&](const std::string& k, const Json& x) {
      if (k == "keep") d.boolean(x, "Workspaces.Keep", cfg.Workspaces.Keep);
      if (k == "keepdays") d.size(x, "Workspaces.KeepDays", cfg.Workspaces.KeepDays);
    });
  } else if (key == "maxworkspaces") {
    d.size(v, "MaxWorkspaces", cfg.MaxWorkspaces);
  } else if (key == "cachingmode") {
    d.string(v, "CachingMode", cfg.CachingMode);
  } else if (key == "localstoredir") {
    d.string(v, "LocalStoreDir", cfg.LocalStoreDir);
  } else if (key == "demomodels") {
    // Each element must be an object. A non-object element is a mismatch and leaves a default
    // DemoModelCfg in the list.
    d.list(v, "DemoModels", cfg.DemoModels, [&](const Json& item, DemoModelCfg& m) {
      d.object(item, "DemoModels", [&](const std::string& k, const Json& x) {
        if (k == "uuid") d.string(x, "DemoModels.UUID", m.UUID);
        if (k == "url") decodeStoreUrl(d, x, m.URL);
      });
    });
  }
}

void decodeConnection(Decoder& d, const Json& v, RpcApiConfig& c) {
  // CORS follows the list rule, so a given array replaces the whole list. An element that is not a
  // string leaves an empty origin in its place.
  d.object(v, "Connection", [&](const std::string& k, const Json& x) {
    if (k == "host") d.string(x, "Connection.Host", c.Host);
    if (k == "port") d.string(x, "Connection.Port", c.Port);
    if (k == "authheader") d.string(x, "Connection.AuthHeader", c.AuthHeader);
    if (k == "shareworkspaces") d.boolean(x, "Connection.ShareWorkspaces", c.ShareWorkspaces);
    if (k == "maxconnectionsperaddress") {
      d.size(x, "Connection.MaxConnectionsPerAddress", c.MaxConnectionsPerAddress);
    }
    if (k == "maxsessions") d.size(x, "Connection.MaxSessions", c.MaxSessions);
    if (k == "maxsessionsperaddress") d.size(x, "Connection.MaxSessionsPerAddress", c.MaxSessionsPerAddress);
    if (k == "maxbufferbytes") d.size(x, "Connection.MaxBufferBytes", c.MaxBufferBytes);
    if (k == "cors") {
      d.list(x, "Connection.CORS", c.CORS, [&](const Json& item, std::string& s) { d.string(item, "Connection.CORS", s); });
    }
    if (k == "tls") {
      d.object(x, "Connection.TLS", [&](const std::string& tk, const Json& tv) {
        if (tk == "keypath") d.string(tv, "Connection.TLS.KeyPath", c.TLS.KeyPath);
        if (tk == "certpath") d.string(tv, "Connection.TLS.CertPath", c.TLS.CertPath);
      });
    }
  });
}

// Decodes one plugin entry. decodeConfigJson calls it for each element of the Plugins array, so
// each entry starts from a default PluginConfig.
void decodePlugin(Decoder& d, const Json& v, PluginConfig& p) {
  d.object(v, "Plugins", [&](const std::string& k, const Json& x) {
    if (k == "libpath") d.string(x, "Plugins.LibPath", p.LibPath);
    if (k == "extensions") {
      d.list(x, "Plugins.Extensions", p.Extensions, [&](const Json& item, std::string& s) {
        d.string(item, "Plugins.Extensions", s);
      });
    }
    if (k == "attrs") {
      d.list(x, "Plugins.Attrs", p.Attrs, [&](const Json& item, Attribute& a) {
        d.object(item, "Plugins.Attrs", [&](const std::string& ak, const Json& av) {
          if (ak == "key") d.string(av, "Plugins.Attrs.Key", a.Key);
          if (ak == "value") d.string(av, "Plugins.Attrs.Value", a.Value);
        });
      });
    }
  });
}

// Splits at the last '/': "/etc/vyr/config.json" gives "/etc/vyr", "/config.json" gives "/", and
// "config.json" gives ".". Backslashes are not separators.
std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Reads the whole file in binary mode. An empty file yields empty text, which decodeConfigJson
// then reports as invalid JSON.
bool readFile(const std::string& path, std::string& out, std::string& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = "open " + path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    err = "read " + path + ": " + std::strerror(errno);
    return false;
  }
  out = ss.str();
  return true;
}

// Runs after decoding, even when no file was read. Environment variables in plugin attribute
// values are expanded first. Then the cache and local store directories are made absolute against
// base, the config file's directory.
void completePaths(Config& cfg, const std::string& base) {
  for (PluginConfig& p : cfg.Plugins) {
    for (Attribute& a : p.Attrs) a.Value = ExpandEnv(a.Value);
  }
  cfg.Cache.Directory = AbsDirectory(NormalizeSystemPath(cfg.Cache.Directory), base).path;
  cfg.LocalStoreDir = AbsDirectory(NormalizeSystemPath(cfg.LocalStoreDir), base).path;
  for (PluginConfig& p : cfg.Plugins) {
    // A LibPath not starting with '/' is taken relative to base; an empty one is passed to
    // AbsDirectory as well.
    if (p.LibPath.empty() || p.LibPath[0] != '/') p.LibPath = AbsDirectory(p.LibPath, base).path;
  }
  log::trace("Setting cache directory", {{"Path", cfg.Cache.Directory}});
  log::trace("Setting local store directory", {{"Path", cfg.LocalStoreDir}});
  for (std::string* tls : {&cfg.Connection.TLS.KeyPath, &cfg.Connection.TLS.CertPath}) {
    // TLS paths go through AbsPath with no base, unlike the directories above; empty ones stay
    // empty.
    if (!tls->empty() && (*tls)[0] != '/') *tls = AbsPath(*tls).path;
  }
}

}  // namespace

std::string decodeConfigJson(const std::string& text, Config& cfg) {
  // With exceptions turned off, a syntax error yields a discarded value instead of a throw. It is
  // answered with a fixed message, and cfg is left untouched.
  Json root = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return "invalid JSON in configuration";
  Decoder d;
  // A root that is not an object is a mismatch on "Config" and sets nothing.
  d.object(root, "Config", [&](const std::string& key, const Json& v) {
    if (key == "connection") {
      decodeConnection(d, v, cfg.Connection);
    } else if (key == "api") {
      d.object(v, "Api", [&](const std::string& k, const Json& x) {
        if (k == "host") d.string(x, "Api.Host", cfg.Api.Host);
        if (k == "port") d.string(x, "Api.Port", cfg.Api.Port);
        if (k == "maxbodybytes") d.size(x, "Api.MaxBodyBytes", cfg.Api.MaxBodyBytes);
        if (k == "maxbufferbytes") d.size(x, "Api.MaxBufferBytes", cfg.Api.MaxBufferBytes);
        if (k == "token") d.string(x, "Api.Token", cfg.Api.Token);
        if (k == "cors") {
          d.list(x, "Api.CORS", cfg.Api.CORS, [&](const Json& item, std::string& s) { d.string(item, "Api.CORS", s); });
        }
        if (k == "maxconnectionsperaddress") {
          d.size(x, "Api.MaxConnectionsPerAddress", cfg.Api.MaxConnectionsPerAddress);
        }
      });
    } else if (key == "plugins") {
      d.list(v, "Plugins", cfg.Plugins, [&](const Json& item, PluginConfig& p) { decodePlugin(d, item, p); });
    } else {
      decodeService(d, key, v, cfg);
    }
  });
  // cfg keeps every value that decoded, both before and after the first error; only the text of
  // that first error is returned.
  return d.firstError();
}

Config loadConfig(const std::string& path) {
  Config cfg;
  std::string base;
  // An empty path reads nothing: the defaults are kept and completed against an empty base.
  if (!path.empty()) {
    std::string file = AbsDirectory(NormalizeSystemPath(path), "").path;
    log::trace("Reading config file", {{"Path", file}});
    // base is the directory of the resolved file name. Relative directories in the file are
    // completed against it, not against the given path.
    base = directoryOf(file);
    std::string text, err;
    if (!readFile(file, text, err)) {
      log::warning("Could not read config", {{"Error", err}, {"File", file}});
    } else if (std::string decodeErr = decodeConfigJson(text, cfg); !decodeErr.empty()) {
      log::warning("Could not Unmarshal config", {{"Error", decodeErr}, {"File", file}});
    }
  }
  completePaths(cfg, base);
  return cfg;
}

bool isConfigAvailable(const std::string& path) {
  // Availability means the file can be opened for reading right now. The descriptor is closed at
  // once, and O_CLOEXEC keeps it from reaching a child started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string getDefaultConfigPath() {
  // The relative "./config.json" is checked first, against the working directory, and returned
  // unchanged. Callers that need an absolute path, such as fillArgsListForInstall, resolve it
  // themselves.
  for (const char* candidate : {"./config.json", "/etc/vyrservice/config.json"}) {
    if (isConfigAvailable(candidate)) return candidate;
  }
  return "";
}

}  // namespace vyr
