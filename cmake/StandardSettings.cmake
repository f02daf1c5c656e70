# Settings that only the project's own targets link: sanitizers and threads.
add_library(qel_settings INTERFACE)

set(QEL_SANITIZE "" CACHE STRING "Sanitizers for the project's code: empty, address, thread")
if(QEL_SANITIZE STREQUAL "address")
  target_compile_options(qel_settings INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                                                -fno-sanitize-recover=undefined)
  target_link_options(qel_settings INTERFACE -fsanitize=address,undefined)
elseif(QEL_SANITIZE STREQUAL "thread")
  target_compile_options(qel_settings INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(qel_settings INTERFACE -fsanitize=thread)
elseif(NOT QEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QEL_SANITIZE must be empty, address or thread")
endif()

find_package(Threads REQUIRED)
target_link_libraries(qel_settings INTERFACE Threads::Threads)
target_include_directories(qel_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)
