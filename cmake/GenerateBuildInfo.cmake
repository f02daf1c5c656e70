# Run at build time (cmake -P) to fix GitHash and BuildTime into a source file.
# Inputs: SRC_DIR, OUT_FILE, VERSION. The file is rewritten only when the commit changes, so an
# unchanged checkout does not relink on every build; BuildTime is the time of that rewrite.
execute_process(
  COMMAND git -C "${SRC_DIR}" rev-parse --verify HEAD
  OUTPUT_VARIABLE git_hash
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT git_hash MATCHES "^[0-9a-f]+$")
  # Not built from a git checkout (a source tarball): forty zeros say "no commit known".
  set(git_hash "0000000000000000000000000000000000000000")
endif()

if(EXISTS "${OUT_FILE}")
  file(READ "${OUT_FILE}" old)
  if(old MATCHES "GitHash = \"${git_hash}\"" AND old MATCHES "Version = \"${VERSION}\"")
    return()
  endif()
endif()

execute_process(COMMAND date "+%Y-%m-%dT%H:%M:%S%z" OUTPUT_VARIABLE build_time
                OUTPUT_STRIP_TRAILING_WHITESPACE)
file(WRITE "${OUT_FILE}.tmp"
"// Generated at build time; do not edit.\n#include \"qel/app/build_values.hpp\"\n\nnamespace qel::app {\n\nconst char* const Version = \"${VERSION}\";\nconst char* const GitHash = \"${git_hash}\";\nconst char* const BuildTime = \"${build_time}\";\n\n}  // namespace qel::app\n")
file(RENAME "${OUT_FILE}.tmp" "${OUT_FILE}")
