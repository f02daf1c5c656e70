# Warnings for the project's own code only; third-party headers are included as system headers.
add_library(qel_warnings INTERFACE)
option(QEL_WERROR "Treat warnings as errors" OFF)

target_compile_options(
  qel_warnings
  INTERFACE -Wall
            -Wextra
            -Wpedantic
            -Wshadow
            -Wnon-virtual-dtor
            -Woverloaded-virtual
            -Wimplicit-fallthrough
            -Wformat=2
            -Wmissing-declarations
            # g++ 12 reports a false positive inside <stop_token> at -O2; keep it visible but
            # never fatal.
            $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized>)
if(QEL_WERROR)
  target_compile_options(qel_warnings INTERFACE -Werror)
endif()

# Stricter conversions for the production sources (byte offsets hide bugs); tests link only
# qel_warnings.
add_library(qel_strict_warnings INTERFACE)
target_compile_options(qel_strict_warnings INTERFACE -Wconversion -Wsign-conversion)
