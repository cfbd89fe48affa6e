// The configuration records of the whole process, as plain values. The file format and its
// loading live in the app; every subsystem receives its own read-only copy of the part it needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/values.h"

namespace vyr {

struct CacheConfig {
  std::string Directory = "./cache";
  int GeometryDirectoryLevels = 2;
};

struct DemoModelCfg {
  std::string UUID;
  ModelStoreURL URL;
};

// Several replicas of the service on one shared cache directory, coordinated through Redis. An
// empty Redis address keeps the service a single node that needs nothing else.
struct ClusterConfig {
  // redis://host:port/db (port 6379 and db 0 when left out), unix:///path/redis.sock[?db=n] or
  // a socket path beginning with "/".
  std::string Redis;
  std::string Node;      // this replica's name in logs and build records; empty: the host name
  int LeaseMs = 10000;   // a build whose replica stops renewing it is taken over after this long
  int ImportProcesses = 0;  // import processes of this replica; 0: the single node's 24
  int RedisConnections = 4;  // commands to Redis sent side by side (subscriptions have their own)
};

// Bounds on one import, so that a small hostile file cannot hold an import process for good.
// 0 turns a bound off.
struct ImportConfig {
  uint64_t MaxNodes = 1000000;       // nodes a model's tree expands into (instances placed again and again)
  uint64_t MaxTriangles = 50000000;  // triangles of the representations one import writes
  uint64_t TimeLimitSeconds = 3600;  // time of one import
  uint64_t MaxMemoryMB = 8192;       // resident memory of an import process (MiB)
};

// Workspaces kept beyond their sessions: a link to a workspace opens it again, with its models,
// after it expired or the service restarted, until it has not been used for KeepDays.
struct WorkspacesConfig {
  bool Keep = false;
  uint64_t KeepDays = 30;  // 0: kept for good
};

// The service core's section (top-level keys of the file).
struct MetricsConfig {
  bool Enabled = true;  // off: /metrics answers 404 and no metric is kept
};

struct ServiceConfig {
  CacheConfig Cache;
  ClusterConfig Cluster;
  ImportConfig Import;
  std::string CachingMode = "auto";  // the effective mode comes from the command line
  std::string LocalStoreDir = "~/models";
  std::vector<DemoModelCfg> DemoModels;
  // Live workspaces (opened through either front, demonstrations included); past it opening
  // another is refused until some expire. 0: no cap.
  uint64_t MaxWorkspaces = 20000;
  WorkspacesConfig Workspaces;
};

struct TLSConfig {
  std::string KeyPath;
  std::string CertPath;
};

struct RpcApiConfig {
  std::string Host = "0.0.0.0";
  std::string Port = "12345";
  std::vector<std::string> CORS;
  TLSConfig TLS;
  std::string AuthHeader;  // empty means "Authorization"
  // InitWorkspace attaches any live workspace named by its uuid, not only demonstration ones,
  // so viewers holding a workspace uuid can look at it together.
  bool ShareWorkspaces = false;
  // Open network connections to the listener from one client address (an IPv6 client: its
  // /64); more are closed at once. 0: only the listener's own 4096.
  uint64_t MaxConnectionsPerAddress = 512;
  // Live connections made by Init (viewer sessions), in all and from one client address; past
  // either Init answers RESOURCE_EXHAUSTED. 0: no cap.
  uint64_t MaxSessions = 20000;
  uint64_t MaxSessionsPerAddress = 10000;
  // Request bytes and unsent answer bytes (geometry streams whose clients read slowly) the
  // listener holds in all; past it new streams answer RESOURCE_EXHAUSTED.
  uint64_t MaxBufferBytes = 256ull << 20;
};

struct RestApiConfig {
  std::string Host = "127.0.0.1";
  std::string Port = "12344";
  // Larger request bodies are refused (413) before anything is written; 256 MiB carries a
  // 190 MB file in base64.
  uint64_t MaxBodyBytes = 256ull << 20;
  // Request bytes the REST listener holds in memory at once (bodies being read, until their
  // operations let go); past it requests are answered 503 with Retry-After. Uploads stream into
  // their files and hold little of it. Never less than one request at the body limit.
  uint64_t MaxBufferBytes = 256ull << 20;
  // When set, requests must carry "Authorization: Bearer <Token>" (OPTIONS preflights and
  // /swagger.json excepted). Never logged.
  std::string Token;
  // Origins whose pages may call the API, compared ignoring letter case; empty: every origin.
  std::vector<std::string> CORS;
  // Open network connections to the REST listener from one client address; 0: no cap of its own.
  uint64_t MaxConnectionsPerAddress = 512;
};

struct PluginConfig {
  std::string LibPath;
  std::vector<Attribute> Attrs;
  std::vector<std::string> Extensions;
};

struct Config : ServiceConfig {
  RpcApiConfig Connection;
  RestApiConfig Api;
  std::vector<PluginConfig> Plugins;
  MetricsConfig Metrics;
};

}  // namespace vyr
