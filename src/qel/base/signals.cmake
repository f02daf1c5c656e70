# Interrupt handling of the process: SIGINT and SIGTERM cancel the root context.
qel_library(qel_signals SOURCES ${CMAKE_CURRENT_LIST_DIR}/signals.cpp PUBLIC_DEPS qel_base)
