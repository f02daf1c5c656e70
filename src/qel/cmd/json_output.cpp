/*
 * Turns the records of the query commands into JSON objects and writes finished documents to
 * standard output. The record functions return an object rather than text, so that a caller can
 * add keys to it, as `info --detail` does, or place it in a listing. PrintJSON takes the final
 * text.
 */
#include "qel/cmd/json_output.hpp"

#include <cstdio>

#include <CLI/CLI.hpp>

namespace qel::cmd {

void AddJSONOption(CLI::App& app, bool& json) {
  app.add_flag("--json", json, "print the result as one JSON document");
}

util::JSONObject RepositoryJSON(const client::Repository& r) {
  util::JSONObject o;
  // The keys are what readers of the output rely on, so they stay as they are even if a member is
  // renamed.
  o.Uint("id", r.ID)
      .Text("name", r.Name())
      .Text("domain", r.Domain)
      .Text("business", r.Business)
      .Text("project", r.Project)
      .Text("git", r.Git)
      .Text("description", r.Description)
      .Int("created_at", r.CreatedAt)
      .Int("updated_at", r.UpdatedAt);
  return o;
}

util::JSONObject VersionJSON(const client::Version& v) {
  util::JSONObject o;
  o.Text("v", v.V)
      .Text("system", v.System)
      .Text("git_hash", v.GitHash)
      .Int("build_time", v.BuildTime)
      .Int("commit_time", v.CommitTime)
      .Text("description", v.Description);
  return o;
}

util::JSONObject RepositoryVersionJSON(const client::RepositoryVersion& rv) {
  util::JSONObject o;
  o.Text("id", rv.ID)
      .Text("full_name", rv.FullName)
      .Text("branch", rv.Branch)
      .Text("version", rv.Version)
      .Text("system", rv.System)
      .Text("git_hash", rv.GitHash)
      .Text("description", rv.Description)
      .Text("status", rv.Status)
      .Int("created_at", rv.CreatedAt)
      .Int("updated_at", rv.UpdatedAt);
  return o;
}

util::JSONObject ManifestJSON(const manifest::Manifest& m) {
  util::JSONObject o;
  o.Text("name", m.Name)
      .Text("branch", m.Branch)
      .Text("version", m.Version)
      .Text("system", m.System)
      .Text("git_hash", m.GitHash)
      .Int("build_time", m.BuildTime)
      .Text("description", m.Description);
  return o;
}

std::string ErrorJSON(std::string_view message) {
  // Text rather than Raw, because the message is plain text and not finished JSON.
  return util::JSONObject().Text("error", message).String();
}

void PrintJSON(const std::string& document) {
  // Joined first so that a single write carries the document together with its line break.
  std::string line = document + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qel::cmd
