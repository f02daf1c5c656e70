#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qel/client/repo.hpp"
#include "qel/client/version.hpp"
#include "qel/manifest/manifest.hpp"
#include "qel/util/json.hpp"

namespace CLI {
class App;
}

// The machine-readable output of the query commands (--json): one compact JSON document on
// standard output, its records under the metadata service's own keys. While a command writes a
// document the logger sends every other line to standard error (log::SetJSONOutput), so standard
// output holds the document alone; a failed command's document is {"error": <message>}.
namespace qel::cmd {

// Binds --json to `json`. The root command switches the logger to JSON output mode when a
// command's --json was given, before the configuration is read.
void AddJSONOption(CLI::App& app, bool& json);

// "id", "name" (<domain>.<biz>.<project>), "domain", "business", "project", "git",
// "description", "created_at", "updated_at"; times in seconds since the Unix epoch.
util::JSONObject RepositoryJSON(const client::Repository& r);

// "v", "system", "git_hash", "build_time", "commit_time", "description".
util::JSONObject VersionJSON(const client::Version& v);

// "id", "full_name", "branch", "version", "system", "git_hash", "description", "status",
// "created_at", "updated_at".
util::JSONObject RepositoryVersionJSON(const client::RepositoryVersion& rv);

// The manifest under the keys of its file: "name", "branch", "version", "system", "git_hash",
// "build_time", "description".
util::JSONObject ManifestJSON(const manifest::Manifest& m);

// {"<key>": [each of `items` as `encode` gives it]}; no items give an empty array.
template <class T, class Encode>
std::string ListingJSON(std::string_view key, const std::vector<T>& items, Encode encode) {
  std::vector<std::string> elements;
  elements.reserve(items.size());
  for (const T& item : items) {
    elements.push_back(encode(item).String());
  }
  return util::JSONObject().Raw(key, util::JSONArray(elements)).String();
}

// The document of a failed command: {"error": message}.
std::string ErrorJSON(std::string_view message);

// Writes `document` and a line break to standard output.
void PrintJSON(const std::string& document);

}  // namespace qel::cmd
