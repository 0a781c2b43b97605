# One helper per kind of target, so that each folder's CMakeLists.txt is a short
# declaration of its library, its sources and the libraries it links: that list is
# the architecture, and a lower layer never links an upper one.

# velmar_library(NAME <name> SRCS <files...> [DEPS <libs...>])
# With VELMAR_SHARED (the test build) each library is a shared object, so that
# the several hundred test programs share one copy of it instead of carrying
# their own.
function(velmar_library)
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS" ${ARGN})
  if(VELMAR_SHARED)
    add_library(${V_NAME} SHARED ${V_SRCS})
  else()
    add_library(${V_NAME} STATIC ${V_SRCS})
  endif()
  target_link_libraries(${V_NAME} PUBLIC ${V_DEPS})
endfunction()

# velmar_test(NAME <name> SRCS <files...> [DEPS <libs...>] [PROPERTIES <ctest properties...>])
# A GoogleTest binary whose cases ctest discovers one by one; PROPERTIES go
# to every discovered case (set_tests_properties on a list of cases cannot:
# the cases are known only once the binary is built). The cases are listed when
# ctest runs, not at build time: the build never starts a test binary, so a
# loaded machine cannot break it; the listing gets 5 minutes.
function(velmar_test)
  if(NOT VELMAR_TESTS)
    return()
  endif()
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS;PROPERTIES" ${ARGN})
  add_executable(${V_NAME} ${V_SRCS})
  target_link_libraries(${V_NAME} PRIVATE ${V_DEPS} GTest::gmock GTest::gtest_main)
  if(V_PROPERTIES)
    gtest_discover_tests(${V_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300 PROPERTIES ${V_PROPERTIES})
  else()
    gtest_discover_tests(${V_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300)
  endif()
endfunction()

# velmar_bench(NAME <name> SRCS <files...> [DEPS <libs...>])
function(velmar_bench)
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS" ${ARGN})
  add_executable(${V_NAME} ${V_SRCS})
  target_link_libraries(${V_NAME} PRIVATE ${V_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VELMAR_BENCHES ${V_NAME})
endfunction()

# velmar_fuzz(NAME <name> SRCS <files...> [DEPS <libs...>])
# With VELMAR_FUZZ, a libFuzzer binary. In a test build, the same target linked with
# the plain corpus driver instead and registered with ctest over its checked-in corpus
# folder fuzz/corpus/<name>, so seeds and past crash inputs are replayed by every run.
function(velmar_fuzz)
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS" ${ARGN})
  if(VELMAR_FUZZ)
    add_executable(${V_NAME} ${V_SRCS})
    target_link_libraries(${V_NAME} PRIVATE ${V_DEPS})
    target_link_options(${V_NAME} PRIVATE -fsanitize=fuzzer)
  elseif(VELMAR_TESTS)
    add_executable(${V_NAME}_corpus ${V_SRCS})
    target_link_libraries(${V_NAME}_corpus PRIVATE ${V_DEPS} velmar_corpus_driver)
    add_test(NAME FuzzCorpus.${V_NAME}
             COMMAND ${V_NAME}_corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${V_NAME})
  endif()
endfunction()

# velmar_program_test(NAME <name> SRCS <files...> [DEPS <libs...>])
# A test that starts the real velmardb and velmardb-cli programs: both are built
# first, their paths are compiled in as VELMARDB_PATH and VELMARDB_CLI_PATH, and
# the program-starting helpers of tests/server are on the include path.
function(velmar_program_test)
  if(NOT VELMAR_TESTS OR NOT TARGET velmardb OR NOT TARGET velmardb-cli)
    return()
  endif()
  cmake_parse_arguments(V "" "NAME" "SRCS;DEPS" ${ARGN})
  velmar_test(NAME ${V_NAME} SRCS ${V_SRCS} DEPS ${V_DEPS})
  add_dependencies(${V_NAME} velmardb velmardb-cli)
  target_include_directories(${V_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/server)
  target_compile_definitions(${V_NAME} PRIVATE VELMARDB_PATH="$<TARGET_FILE:velmardb>"
                             VELMARDB_CLI_PATH="$<TARGET_FILE:velmardb-cli>")
endfunction()
