# Chunker, chunks and their identities, storage form (Zstandard, SHA-512/256).
qel_library(
  qel_chunk
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chunker.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chunk.cpp
          ${CMAKE_CURRENT_LIST_DIR}/digest.cpp
          ${CMAKE_CURRENT_LIST_DIR}/compress.cpp
          ${CMAKE_CURRENT_LIST_DIR}/coverter.cpp
  PUBLIC_DEPS qel_base
  PRIVATE_DEPS OpenSSL::Crypto PkgConfig::ZSTD)
