/*
 * Collects the names a store lists while comparing each listed size with the one Size reports, so
 * a test that compares listings also checks both lookups agree.
 */
#include "object_listing.hpp"

#include <gtest/gtest.h>

namespace qel::server::testing {

std::vector<std::string> Listed(const ObjectStore& store, std::string_view prefix) {
  std::vector<std::string> names;
  auto r = store.List(prefix, [&](std::string_view name, uint64_t size) -> Result<void> {
    auto stored = store.Size(std::string(name));
    EXPECT_TRUE(stored.has_value() && *stored == size) << name;
    names.emplace_back(name);
    return {};
  });
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return names;
}

}  // namespace qel::server::testing
