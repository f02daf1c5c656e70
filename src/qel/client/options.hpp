#pragma once

#include <cstdint>
#include <map>
#include <string>

// Options handed to the metadata client.
namespace qel::client {

// Three independent maps of named values. Only the text value "Authorization" (the command's
// effective access token) is read at present. A plain value; not safe for concurrent writes.
struct ClientOptions {
  std::map<std::string, int64_t> valueInts;
  std::map<std::string, std::string> valueStrings;
  std::map<std::string, bool> valueBools;

  // Sets the text value under `key`, replacing any earlier one.
  void AddString(const std::string& key, const std::string& value);
  // The text value under `key`, or `def` when there is none.
  std::string GetString(const std::string& key, const std::string& def) const;
};

// A record with three empty maps.
ClientOptions NewClientOptions();

}  // namespace qel::client
