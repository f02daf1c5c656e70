# Names, target systems and the commit hash of a directory. libgit2 stays private: nothing above
# this library sees git types.
qel_library(qel_util SOURCES ${CMAKE_CURRENT_LIST_DIR}/util.cpp PUBLIC_DEPS qel_base qel_log
            PRIVATE_DEPS PkgConfig::LIBGIT2)
