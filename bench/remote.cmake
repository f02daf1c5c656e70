# Push (archive, chunk stream, HTTP chunk store) and extraction (HTTP chunk store, UnTarIndex)
# of a generated tree against an in-process object server on loopback.
add_executable(remote_bench ${CMAKE_CURRENT_LIST_DIR}/remote_bench.cpp
                            ${PROJECT_SOURCE_DIR}/tests/remote/object_server.cpp)
target_include_directories(remote_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/remote)
target_link_libraries(remote_bench PRIVATE benchmark::benchmark qel_remote qel_settings qel_warnings
                                           PkgConfig::HTTPLIB)
