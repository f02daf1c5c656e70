/*
 * Derives the chunk conversion from the Uncompressed option alone.
 */
#include "qel/castore/remote/store.hpp"

namespace qel::castore {

Converters StoreOptions::converters() const {
  if (Uncompressed) {
    // An empty set leaves the bytes plain.
    return Converters();
  }
  return CompressedConverters();
}

}  // namespace qel::castore
