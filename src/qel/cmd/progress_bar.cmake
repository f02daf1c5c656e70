# The progress bar of downloads; its own library so the extraction tests can use it without the
# command line.
qel_library(qel_progress SOURCES ${CMAKE_CURRENT_LIST_DIR}/progress_bar.cpp PUBLIC_DEPS qel_base)
