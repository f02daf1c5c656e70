# The transfer commands push, clone, pull and reset, and the download routine they share.
target_sources(
  qel_cmd
  PRIVATE ${CMAKE_CURRENT_LIST_DIR}/push.cpp ${CMAKE_CURRENT_LIST_DIR}/clone.cpp
          ${CMAKE_CURRENT_LIST_DIR}/download_impl.cpp ${CMAKE_CURRENT_LIST_DIR}/pull.cpp
          ${CMAKE_CURRENT_LIST_DIR}/reset.cpp)
target_link_libraries(qel_cmd PRIVATE qel_client qel_castore qel_remote qel_fs qel_chunk
                                      qel_concurrency qel_progress qel_util qel_manifest)
