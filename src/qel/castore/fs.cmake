# The filesystem side of archiving: reading a local tree into an archive and writing one back.
qel_library(
  qel_fs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/filesystem.cpp
          ${CMAKE_CURRENT_LIST_DIR}/localfs.cpp
          ${CMAKE_CURRENT_LIST_DIR}/tar.cpp
          ${CMAKE_CURRENT_LIST_DIR}/untar.cpp
  PUBLIC_DEPS qel_format qel_concurrency)
