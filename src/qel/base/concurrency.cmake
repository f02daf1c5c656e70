# Queues, pipes and task groups: the one toolkit every transfer uses.
qel_library(qel_concurrency SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe.cpp
            ${CMAKE_CURRENT_LIST_DIR}/task_group.cpp PUBLIC_DEPS qel_base)
