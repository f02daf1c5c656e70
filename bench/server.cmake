# qel-server under load: requests per second for chunk HEAD and GET of 64 KiB objects with ten
# concurrent keep-alive clients on loopback, and the server process's peak memory.
if(TARGET qel-server)
  add_executable(server_bench ${CMAKE_CURRENT_LIST_DIR}/server_bench.cpp)
  target_link_libraries(server_bench PRIVATE benchmark::benchmark qel_chunk qel_settings
                                             qel_warnings PkgConfig::HTTPLIB)
  target_compile_definitions(server_bench PRIVATE QEL_SERVER_PROGRAM="$<TARGET_FILE:qel-server>")
  add_dependencies(server_bench qel-server)
endif()

# Storing 64 KiB objects from ten threads: CPU and wall time per GB and peak memory of the object
# store against the one-file-per-object store of earlier versions.
if(TARGET qel_server_lib)
  add_executable(object_store_bench ${CMAKE_CURRENT_LIST_DIR}/object_store_bench.cpp)
  target_link_libraries(object_store_bench PRIVATE qel_server_lib qel_settings qel_warnings)
endif()

# The catalogue under many pushes and clones at once: SQLite, and PostgreSQL when
# QEL_BENCH_DATABASE_URL names a database.
if(TARGET qel_server_lib)
  add_executable(meta_store_bench ${CMAKE_CURRENT_LIST_DIR}/meta_store_bench.cpp)
  target_link_libraries(meta_store_bench PRIVATE qel_server_lib qel_settings qel_warnings)
endif()
