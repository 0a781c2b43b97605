# Writes the build-information header of the shell's .version report: the source
# tree's git revision and whether the working tree differs from it. Run at every
# build; the header is replaced only when its text changes, so nothing rebuilds
# while the tree's state stays the same.
#   cmake -DSOURCE_DIR=<tree> -DOUT=<header> -P build_info.cmake
set(revision "")
set(modified "false")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE revision OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR NOT revision MATCHES "^[0-9a-f]+$")
    set(revision "")
  endif()
  if(NOT revision STREQUAL "")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
                    OUTPUT_VARIABLE status RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0 AND NOT status STREQUAL "")
      set(modified "true")
    endif()
  endif()
endif()
set(text "// Generated at build time by src/repl/build_info.cmake.
#define VELMAR_MODULE_PATH \"velmardb\"
#define VELMAR_MODULE_VERSION \"(devel)\"
#define VELMAR_VCS_REVISION \"${revision}\"
#define VELMAR_VCS_MODIFIED \"${modified}\"
")
set(old "")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
