# torvaline_add_test(NAME <name> LABEL <subsystem> SOURCES <files...> LIBS <targets...>
#                    [XVFB] [ENV <VAR=value...>] [ASAN_OPTIONS <option=value...>]
#                    [LSAN_OPTIONS <option=value...>])
# Builds a QtTest executable and registers it with ctest on the offscreen platform, or with
# XVFB on a private Xvfb display (xcb platform); ENV adds to the test's environment.
# ASAN_OPTIONS adds to the address sanitizer's options of a sanitized build (scripts/sanitize),
# for reports from inside a third-party library the test loads; other builds ignore them.
# LSAN_OPTIONS adds to the leak checker's options the same way (a later suppressions= takes the
# place of the run's own file); a suppression file is named in TORVALINE_SANITIZER_SUPPRESSIONS,
# the folder scripts/sanitize reads them from. TORVALINE_SANITIZER_ENVIRONMENT (VAR=value list,
# set by scripts/sanitize) is every test's sanitizer environment, so a plain ctest in that build
# runs as the script does; there a first test checks that the suppression copy is still there.
# Every test gets a private runtime folder of the build's, so none reaches the session's own
# and none warns where the session has none.
set(TORVALINE_SANITIZER_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/scripts/sanitizers CACHE PATH
    "Folder of the sanitizer suppression files, one every test's user may read")
set(TORVALINE_SANITIZER_ENVIRONMENT "" CACHE STRING
    "Environment (VAR=value list) of every test in a sanitized build, set by scripts/sanitize")
if(TORVALINE_SANITIZER_ENVIRONMENT)
  # The copy lies in a temporary folder; where it has gone, every test would fail on it.
  add_test(NAME sanitizer_suppressions COMMAND sh -c
    "test -r \"$1/lsan.supp\" || { echo \"Suppression files missing in $1: run the tests through scripts/sanitize, one test as scripts/sanitize -R NAME\"; exit 1; }"
    sh ${TORVALINE_SANITIZER_SUPPRESSIONS})
  set_tests_properties(sanitizer_suppressions PROPERTIES FIXTURES_SETUP sanitizer_suppressions)
endif()
set(TORVALINE_TEST_RUNTIME_DIR ${CMAKE_BINARY_DIR}/test-runtime)
file(MAKE_DIRECTORY ${TORVALINE_TEST_RUNTIME_DIR})
file(CHMOD ${TORVALINE_TEST_RUNTIME_DIR} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
function(torvaline_add_test)
  cmake_parse_arguments(T "XVFB" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV;ASAN_OPTIONS;LSAN_OPTIONS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE torvaline_testsupport Qt6::Test ${T_LIBS})
  if(T_XVFB)
    add_test(NAME ${T_NAME} COMMAND ${CMAKE_SOURCE_DIR}/tests/support/with-xvfb.sh $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # QtTest ends a test function after 300 s of its own; a test allowed longer gets its limit.
  math(EXPR T_FUNCTION_TIMEOUT_MS "${T_TIMEOUT} * 1000")
  set_tests_properties(${T_NAME} PROPERTIES
    LABELS "${T_LABEL}"
    TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;TZ=UTC;LC_ALL=C;TORVALINE_KEYRING=off;XDG_RUNTIME_DIR=${TORVALINE_TEST_RUNTIME_DIR};QTEST_FUNCTION_TIMEOUT=${T_FUNCTION_TIMEOUT_MS};${T_ENV}")
  if(TORVALINE_SANITIZER_ENVIRONMENT)
    set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT ${TORVALINE_SANITIZER_ENVIRONMENT})
    set_tests_properties(${T_NAME} PROPERTIES FIXTURES_REQUIRED sanitizer_suppressions)
  endif()
  foreach(sanitizer ASAN LSAN)
    foreach(option IN LISTS T_${sanitizer}_OPTIONS)
      set_property(TEST ${T_NAME} APPEND PROPERTY ENVIRONMENT_MODIFICATION "${sanitizer}_OPTIONS=string_append::${option}")
    endforeach()
  endforeach()
endfunction()
