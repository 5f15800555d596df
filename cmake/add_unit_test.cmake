# add_unit_test(<name> SOURCES <files...> DEPS <targets...>)
# One GoogleTest executable per library; every TEST becomes its own ctest case.
include(GoogleTest)

function(add_unit_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
