# Cutting throughput with the push settings, and per-chunk identity and compression costs.
add_executable(chunk_bench ${CMAKE_CURRENT_LIST_DIR}/chunk_bench.cpp)
target_link_libraries(chunk_bench PRIVATE benchmark::benchmark qel_chunk qel_settings qel_warnings)
