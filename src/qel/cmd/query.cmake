# The query commands desc, info, list and search.
target_sources(qel_cmd PRIVATE ${CMAKE_CURRENT_LIST_DIR}/desc.cpp ${CMAKE_CURRENT_LIST_DIR}/info.cpp
                               ${CMAKE_CURRENT_LIST_DIR}/list.cpp ${CMAKE_CURRENT_LIST_DIR}/search.cpp)
target_link_libraries(qel_cmd PRIVATE qel_client qel_util qel_remote)
