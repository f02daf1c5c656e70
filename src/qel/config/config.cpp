/*
 * Builds the configuration by layering YAML files into one Config. Load finds the executable's
 * directory and the home directory and hands them to LoadFrom, which merges the executable's file,
 * the user's file and the --config file in that order. Each file is read into a fresh record by
 * load, has its edge file applied by mergeEdge, and only then reaches the target through
 * mergeConfig. The first two files may be missing; a file named by --config may not. At the end a
 * server address must be present.
 */
#include "qel/config/config.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "qel/base/core/io.hpp"
#include "qel/base/core/path.hpp"
#include "qel/base/http/http.hpp"
#include "qel/log/logger.hpp"
#include "qel/util/json.hpp"
#include "qel/util/util.hpp"

namespace qel::config {
namespace {

// Only "no such file" counts as missing; any other failure to look at the file lets the caller
// try to read it and report that.
bool IsMissing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// Describes an unusable value for an error message. Callers deal with null first, so the default
// case is a scalar, shown quoted: `timeout: soon` gives `cannot use "soon" as timeout`.
std::string NodeKind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "\"" + node.Scalar() + "\"";
  }
}

// A key without a value, such as `token:`, gives an empty text, which mergeConfig then treats as
// not set.
Result<std::string> TextField(const YAML::Node& value, std::string_view key) {
  if (value.IsNull()) {
    return std::string();
  }
  if (!value.IsScalar()) {
    return Errorf("yaml: cannot use {} as {}", NodeKind(value), key);
  }
  return value.Scalar();
}

// A number of milliseconds: an integer, or a number whose fraction is cut off. Quoted scalars
// are text even when they look like numbers.
Result<int64_t> TimeoutField(const YAML::Node& value) {
  if (value.IsNull()) {
    return int64_t{0};
  }
  // yaml-cpp gives quoted scalars the tag "!", so `timeout: "500"` is refused while `timeout: 500`
  // is accepted.
  if (value.IsScalar() && value.Tag() != "!") {
    int64_t whole = 0;
    // Integers are tried first because a double cannot hold every 64-bit integer exactly.
    if (YAML::convert<int64_t>::decode(value, whole)) {
      return whole;
    }
    // Reached by values such as 1500.7, which becomes 1500. Infinity and NaN decode as doubles
    // too, and isfinite turns them away.
    double number = 0;
    // 2^63 is exactly representable; every finite double below it truncates into range.
    if (YAML::convert<double>::decode(value, number) && std::isfinite(number) &&
        number < 9223372036854775808.0 && number >= -9223372036854775808.0) {
      return static_cast<int64_t>(std::trunc(number));
    }
  }
  return Errorf("yaml: cannot use {} as timeout", NodeKind(value));
}

Result<void> DecodeRecord(const std::string& text, Config& record) {
  YAML::Node root;
  // yaml-cpp reports errors by throwing; they are turned into a Result here so that callers see
  // one kind of failure.
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  // An empty file is a valid configuration that sets nothing.
  if (!root.IsDefined() || root.IsNull()) {
    return {};
  }
  if (!root.IsMap()) {
    return Errorf("yaml: cannot use {} as a configuration", NodeKind(root));
  }
  try {
    for (const auto& item : root) {
      if (!item.first.IsScalar()) {
        continue;
      }
      const std::string& key = item.first.Scalar();
      if (key == "server") {
        QEL_TRY_ASSIGN(record.ServerAddress, TextField(item.second, key));
      } else if (key == "token") {
        QEL_TRY_ASSIGN(record.Token, TextField(item.second, key));
      } else if (key == "edge") {
        QEL_TRY_ASSIGN(record.Edge, TextField(item.second, key));
      } else if (key == "timeout") {
        QEL_TRY_ASSIGN(record.Timeout, TimeoutField(item.second));
      }
    }
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  return {};
}

// Renders the configuration for the log. The token is replaced by "***" but an empty one stays
// empty, so the log still tells whether a token was in effect.
std::string ShownConfig(const Config& c) {
  return fmt::format(R"({{"server":{},"token":{},"edge":{},"timeout":{}}})",
                     util::JSONString(http::Redacted(c.ServerAddress)),
                     util::JSONString(c.Token.empty() ? "" : "***"), util::JSONString(c.Edge),
                     c.Timeout);
}

// One of the two implicit files (next to the executable, in the home directory): a missing file
// is skipped; edge files are looked up relative to `edge_base`.
Result<void> MergeImplicitFile(const std::string& file, const std::string& edge_base,
                               Config& target) {
  if (IsMissing(file)) {
    log::Verbose("load {} => Missing", file);
    return {};
  }
  // Reading into a separate record keeps `target` untouched when this file or its edge file turns
  // out to be invalid.
  Config record;
  if (!load(file, record)) {
    return Errorf("invalid configuration from {}", file);
  }
  log::Verbose("load {} => OK", file);
  if (!record.Edge.empty()) {
    // The edge file acts on this record, before the merge. If it has no token, the record's token
    // becomes empty, mergeConfig skips it, and a token from an earlier file stays in force.
    QEL_TRY(mergeEdge(JoinPath(edge_base, record.Edge), record));
  }
  mergeConfig(record, target);
  return {};
}

}  // namespace

// These three are meaningful only after discovery has filled the addresses; before that they give
// just the suffix.
std::string Config::Meta() const { return metaAddress + "/meta"; }
std::string Config::Index() const { return indexAddress + "/index"; }
std::string Config::Chunk() const { return chunkAddress + "/chunk"; }

Result<void> load(const std::string& path, Config& record) {
  QEL_TRY_ASSIGN(std::string text, ReadFileText(path));
  QEL_TRY(DecodeRecord(text, record));
  // Trimming comes before any test for emptiness, so a value made only of white space counts as
  // not set.
  record.ServerAddress = std::string(util::TrimSpace(record.ServerAddress));
  record.Token = std::string(util::TrimSpace(record.Token));
  record.Edge = std::string(util::TrimSpace(record.Edge));
  return {};
}

// Edge files do not chain: an `edge` key inside the edge file is read but not followed.
Result<void> mergeEdge(const std::string& path, Config& record) {
  log::Verbose("try merge edge {}", path);
  if (IsMissing(path)) {
    return {};
  }
  Config edge;
  if (!load(path, edge)) {
    return Errorf("invalid edge-configuration from {}", path);
  }
  record.ServerAddress = edge.ServerAddress;
  record.Token = edge.Token;
  if (edge.Timeout > 0) {
    record.Timeout = edge.Timeout;
  }
  log::Verbose("load {} => OK", path);
  return {};
}

// An empty text or a timeout of zero or less means "not set", so a later file can replace an
// earlier value but cannot clear it.
void mergeConfig(const Config& source, Config& target) {
  if (!source.ServerAddress.empty()) {
    target.ServerAddress = source.ServerAddress;
  }
  if (!source.Token.empty()) {
    target.Token = source.Token;
  }
  if (!source.Edge.empty()) {
    target.Edge = source.Edge;
  }
  if (source.Timeout > 0) {
    target.Timeout = source.Timeout;
  }
}

Result<void> LoadFrom(Config& target, const std::string& path, const std::string& execDir,
                      const std::string& home) {
  const std::string defaultPath = JoinPath(execDir, "config.yaml");
  QEL_TRY(MergeImplicitFile(defaultPath, execDir, target));
  if (!home.empty()) {
    // The edge file of the user's file is relative to the home directory, not to ~/.qel.
    QEL_TRY(MergeImplicitFile(JoinPath(home, ".qel/config.yaml"), home, target));
  }

  if (!path.empty()) {
    Config record;
    if (auto loaded = load(path, record); !loaded) {
      return Errorf("load {} fail: {}", path, loaded.error().message());
    }
    log::Verbose("load {} => OK", path);
    if (!record.Edge.empty()) {
      // Relative to the configuration file, not to the working directory: with `-c conf/a.yaml`
      // and `edge: b.yaml` the edge file is conf/b.yaml.
      QEL_TRY(mergeEdge(JoinPath(DirName(path), record.Edge), record));
    }
    mergeConfig(record, target);
  } else if (target.ServerAddress.empty()) {
    return Errorf("lost configuration, set {}, or use -c <config.yaml>", defaultPath);
  }

  // The address can be empty here only when --config was given; without it the branch above has
  // already returned.
  if (target.ServerAddress.empty()) {
    return Fail("load configuration fail: lost server");
  }
  // Removes every trailing slash, so that `host//` becomes `host` and paths can be appended with
  // their own slash.
  while (!target.ServerAddress.empty() && target.ServerAddress.back() == '/') {
    target.ServerAddress.pop_back();
  }
  log::Verbose("use configuration: {}", ShownConfig(target));
  return {};
}

Result<std::string> ExecutableDir() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      return Errorf("readlink /proc/self/exe: {}", ErrnoText(errno));
    }
    // readlink cuts a long path silently, so a completely filled buffer may hold only part of it.
    // A path of 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return DirName(buf);
}

std::string HomeDir() {
  // An empty HOME is treated like an unset one.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    return home;
  }
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r places the entry's texts in this buffer, so pw_dir is copied into the returned
  // string before the buffer goes away. A return of 0 with `found` null means that the user has no
  // entry.
  std::vector<char> buf(16 * 1024);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// An unknown executable directory is an error, while an unknown home directory only drops the
// user's file.
Result<Config> Load(const std::string& path) {
  QEL_TRY_ASSIGN(std::string execDir, ExecutableDir());
  Config config;
  QEL_TRY(LoadFrom(config, path, execDir, HomeDir()));
  return config;
}

}  // namespace qel::config
