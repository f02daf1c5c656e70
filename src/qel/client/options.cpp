/*
 * Stores and looks up text values by key; a stored empty string counts as present, so the fallback
 * is returned only for an absent key.
 */
#include "qel/client/options.hpp"

namespace qel::client {

void ClientOptions::AddString(const std::string& key, const std::string& value) {
  valueStrings[key] = value;
}

std::string ClientOptions::GetString(const std::string& key, const std::string& def) const {
  auto it = valueStrings.find(key);
  return it == valueStrings.end() ? def : it->second;
}

ClientOptions NewClientOptions() { return ClientOptions{}; }

}  // namespace qel::client
