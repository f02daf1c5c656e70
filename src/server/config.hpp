#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qel/base/core/error.hpp"

// The server's settings: where it listens (command line) and what it serves (YAML file).
namespace qel::server {

// A host and port to listen on. `host` is a name or a literal address, IPv6 without brackets.
struct ListenAddress {
  std::string host;
  uint16_t port = 0;

  // "host:port", with an IPv6 host in brackets.
  std::string String() const;
  // True for "localhost", 127.0.0.0/8 and ::1: addresses no other machine can reach.
  bool IsLoopback() const;
  // True for 0.0.0.0 and ::, which accept connections on every interface.
  bool IsWildcard() const;
};

// Parses "host:port" or "[v6]:port"; the port is decimal 0..65535 (0: any free port). Fails with
// "invalid listen address "<text>", expected <host>:<port>".
Result<ListenAddress> ParseListenAddress(std::string_view text);

// One access token and what it may do. A pushing client needs both rights; a client that only
// fetches needs read.
struct TokenGrant {
  std::string token;
  bool read = false;
  bool write = false;
  // Names the token in the access log; empty: its position in the list ("#1" for the first).
  std::string label{};
};

// Upper bounds that keep one request from exhausting memory or disk.
struct Limits {
  // Body of a metadata request (JSON).
  uint64_t meta_body_bytes = uint64_t{64} << 10;
  // Body of an index upload: 64 MiB is an index of 1.6 million chunks, about 100 GB of data.
  uint64_t index_body_bytes = uint64_t{64} << 20;
  // Body of a chunk upload, in storage form. Chunks are cut at 256 KiB at most and Zstandard
  // grows incompressible data only slightly, so 1 MiB leaves ample room.
  uint64_t chunk_body_bytes = uint64_t{1} << 20;
  // Plain size a chunk upload may decompress to; larger bodies are refused as hostile. Sixteen
  // times the largest chunk the client cuts.
  uint64_t chunk_plain_bytes = uint64_t{4} << 20;
  // A request head (request line and header fields): its bytes and its number of fields.
  uint64_t header_bytes = uint64_t{16} << 10;
  uint64_t header_count = 100;
  // Request bodies held in memory at once, all requests together; a request whose body does not
  // fit waits until others are done (at most the body deadline, then 503). 256 MiB lets 256
  // chunk uploads or four index uploads at their limits in at a time; a body larger than this
  // still gets in, alone.
  uint64_t body_memory_bytes = uint64_t{256} << 20;
};

// A bucket of an S3-compatible service that keeps a deployment's objects.
struct S3Settings {
  std::string endpoint;  // "http(s)://host[:port]", without a trailing slash
  std::string bucket;
  std::string region = "us-east-1";
  std::string access_key;
  // Never shown in a message or a log line. From the file, else QEL_S3_SECRET_KEY.
  std::string secret_key;

  // Whether objects are kept in a bucket rather than in the data directory.
  bool Enabled() const { return !endpoint.empty(); }
};

// When the server checks its stored objects by itself (see Service::Scrub).
struct ScrubSettings {
  // Hours from the end of one scrub to the start of the next; 0: only when asked.
  uint64_t every_hours = 0;
  // Megabytes (10^6 bytes) read per second at most.
  uint64_t megabytes_per_second = 50;
};

// What a YAML configuration file sets. Every field has a usable default, so an absent file
// means: announce the server's own address, no tokens, the default limits.
struct ServerConfig {
  // Base addresses announced by /services; empty means the server's own address.
  std::string meta_address;
  std::string index_address;
  std::string chunk_address;
  std::vector<TokenGrant> tokens;
  Limits limits;
  // Read from older configuration files and ignored: connections no longer hold a thread.
  int workers = 128;
  // How long a connection may stay without traffic, between requests or within one.
  int keep_alive_seconds = 5;
  // Deadlines of a request: its head must be complete this long after the connection opened
  // or the previous reply ended, its body this long after its head.
  int header_timeout_seconds = 10;
  int body_timeout_seconds = 300;
  // Connections open at once; further ones are closed as soon as they arrive.
  int max_connections = 4096;
  // Threads that wait on the connections and serve chunk reads. One carries thousands of
  // connections; with more, libmicrohttpd at times leaves a new connection waiting until
  // other traffic wakes the thread it was given to.
  int io_threads = 1;
  // Host header values a server without tokens answers besides loopback names, for a balancer
  // or proxy in front that passes its own name on.
  std::vector<std::string> allowed_hosts;
  // One line each about keys that were accepted but no longer have an effect.
  std::vector<std::string> warnings;
  // "postgresql://user:password@host:port/database" of the catalogue shared by every server of
  // a deployment; empty: SQLite in the data directory. Contains a password: never log it as it
  // is (RedactDatabaseUrl).
  std::string database;
  // The bucket of the objects; unset: the local store in the data directory.
  S3Settings objects;
  ScrubSettings scrub;
};

// Parses a YAML configuration. `origin` names the source in messages. Fails with
// "<origin>: <reason>" for malformed YAML, unknown keys, values of the wrong type, addresses
// that are not http(s) URLs, empty or repeated tokens, unknown rights and non-positive limits.
// A `workers` key is checked as before and leaves one line in `warnings`.
Result<ServerConfig> ParseServerConfig(std::string_view yaml, std::string_view origin);

// Reads and parses the file at `path`; a read failure is "cannot read <path>: <reason>".
Result<ServerConfig> LoadServerConfig(const std::string& path);

}  // namespace qel::server
