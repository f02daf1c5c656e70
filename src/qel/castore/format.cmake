# Archive records, their encoder and decoders, and the index file format.
qel_library(
  qel_format
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/archive.cpp
          ${CMAKE_CURRENT_LIST_DIR}/format.cpp
          ${CMAKE_CURRENT_LIST_DIR}/index.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reader.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sip.cpp
          ${CMAKE_CURRENT_LIST_DIR}/types.cpp
          ${CMAKE_CURRENT_LIST_DIR}/writer.cpp
  PUBLIC_DEPS qel_base)
