# Whole-command benchmark: bench/e2e/run.sh drives the built qel and qel-server over generated
# trees and compares with tar and zstd. These two helpers generate the trees and measure what two
# cores can hash and compress.
add_executable(qel_e2e_datagen ${CMAKE_CURRENT_LIST_DIR}/e2e/datagen.cpp)
target_link_libraries(qel_e2e_datagen PRIVATE qel_settings qel_warnings)
add_executable(qel_e2e_hashcompress ${CMAKE_CURRENT_LIST_DIR}/e2e/hashcompress.cpp)
target_link_libraries(qel_e2e_hashcompress PRIVATE qel_chunk qel_settings qel_warnings)
