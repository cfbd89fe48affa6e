# vyr_add_test(NAME name [SINGLE_THREADED] SOURCES a.cpp ... LIBS lib ...)
# A GoogleTest executable whose cases CTest lists one by one. SINGLE_THREADED suites start no
# threads: the ThreadSanitizer build (CMAKE_BUILD_TYPE Tsan) leaves them out.
function(vyr_add_test)
  cmake_parse_arguments(T "SINGLE_THREADED" "NAME" "SOURCES;LIBS" ${ARGN})
  if(T_SINGLE_THREADED AND CMAKE_BUILD_TYPE STREQUAL "Tsan")
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  # Listing the cases runs the executable; on a loaded machine its start alone may take longer
  # than CMake's default of 5 s.
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    # Two properties, one variable each: a list value would lose its separator on the way.
    PROPERTIES TIMEOUT ${VYR_TEST_TIMEOUT}
               ENVIRONMENT "VYR_BUILD_DIR=${CMAKE_BINARY_DIR}"
               ENVIRONMENT_MODIFICATION "VYR_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()
