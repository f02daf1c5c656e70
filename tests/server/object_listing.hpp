#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "server/object_store.hpp"

namespace qel::server::testing {

// The names `store` lists under `prefix`, in the order it lists them. Each listed size must be
// the one Size reports for the name, and the listing must not fail (both checked as test
// expectations).
std::vector<std::string> Listed(const ObjectStore& store, std::string_view prefix);

}  // namespace qel::server::testing
