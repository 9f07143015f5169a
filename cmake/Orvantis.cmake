# Shared build settings: warnings, sanitizers, helpers for tests.

add_library(orvantis_warnings INTERFACE)
target_compile_options(orvantis_warnings INTERFACE -Wall -Wextra)
if(ORVANTIS_WERROR)
  target_compile_options(orvantis_warnings INTERFACE -Werror)
endif()

if(ORVANTIS_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Qt code handles CP949 byte strings: no silent conversions from char*.
set(ORVANTIS_QT_DEFINES QT_NO_CONTEXTLESS_CONNECT QT_NO_CAST_FROM_ASCII QT_NO_FOREACH)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

# Qt is optional for the two VAN libraries, required for everything else.
find_package(Qt6 COMPONENTS Core Network Widgets SerialPort Test)

# orvantis_add_gtest(name SOURCES ... LIBS ...): one GoogleTest executable per
# suite, discovered by CTest. Tests get a fresh temporary HOME-like folder set
# through the ORVANTIS_TEST_TMP environment variable by the test itself.
function(orvantis_add_gtest name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock orvantis_warnings)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen" LABELS "${T_LABELS}")
endfunction()

# Adds every direct subfolder of the current folder that has a CMakeLists.txt,
# so each subsystem owns its own folder under sim/, tools/, bench/, fuzz/, agent/.
function(orvantis_add_present_subdirs)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# orvantis_add_fuzzer(name SOURCES ... LIBS ...): a libFuzzer target, built
# only with -DORVANTIS_FUZZ=ON and clang. scripts/run-fuzz runs each briefly.
function(orvantis_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ORVANTIS_FUZZ)
    return()
  endif()
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
  add_dependencies(orvantis_fuzzers ${name})
endfunction()
