# Names, target systems, the commit hash of a directory and JSON string escaping. libgit2 stays
# private: nothing above this library sees git types.
qel_library(qel_util SOURCES ${CMAKE_CURRENT_LIST_DIR}/util.cpp ${CMAKE_CURRENT_LIST_DIR}/json.cpp
            PUBLIC_DEPS qel_base qel_log PRIVATE_DEPS PkgConfig::LIBGIT2)
