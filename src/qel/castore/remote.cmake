# HTTP object, chunk and index stores; the chunk stream of a push; extraction from an index.
qel_library(
  qel_remote
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/url.cpp
          ${CMAKE_CURRENT_LIST_DIR}/store.cpp
          ${CMAKE_CURRENT_LIST_DIR}/remotehttp.cpp
          ${CMAKE_CURRENT_LIST_DIR}/remotehttpindex.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chunkstorage.cpp
          ${CMAKE_CURRENT_LIST_DIR}/untarindex.cpp
  PUBLIC_DEPS qel_chunk qel_format qel_fs qel_concurrency qel_http)
