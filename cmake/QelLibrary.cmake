# qel_library(<name> SOURCES <files...> [PUBLIC_DEPS <targets...>] [PRIVATE_DEPS <targets...>])
# A static library of the project's own code: warnings, settings and include root applied.
function(qel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC qel_settings ${ARG_PUBLIC_DEPS}
                        PRIVATE qel_warnings qel_strict_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# qel_test(<name> SOURCES <files...> DEPS <targets...> [LABEL unit|e2e|stress|postgres]
#          [TEST_FILTER <gtest filter>])
# One GoogleTest binary, its cases (those TEST_FILTER selects, default all) registered with
# CTest. Calling qel_test_label(<name> <label> <filter>) afterwards gives other cases of the same
# binary another label.
function(qel_test name)
  cmake_parse_arguments(ARG "" "LABEL;TEST_FILTER" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_LABEL)
    set(ARG_LABEL unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qel_settings qel_warnings qel_test_support ${ARG_DEPS}
                                        GTest::gmock GTest::gtest GTest::gtest_main)
  if(NOT ARG_TEST_FILTER)
    set(ARG_TEST_FILTER "*")
  endif()
  qel_test_label(${name} ${ARG_LABEL} "${ARG_TEST_FILTER}")
endfunction()

function(qel_test_label name label filter)
  set(properties LABELS ${label})
  if(QEL_SANITIZE STREQUAL "thread")
    # Debian's cpp-httplib is a shared library built without ThreadSanitizer: the sanitizer
    # cannot see its atomics and reports races inside it that are not there.
    list(APPEND properties ENVIRONMENT
         "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${filter}"
                       PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
endfunction()
