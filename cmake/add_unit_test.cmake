# add_unit_test(<name> SOURCES <files...> [DEPS <targets...>]
#               [LABELS <labels...>] [COMPILE_OPTIONS <flags...>]
#               [COMPILE_DEFINITIONS <definitions...>] [CPU_PATHS])
#
# One GoogleTest executable per library; every TEST becomes its own ctest case
# carrying LABELS.
#
# LABELS concurrency marks a program whose tests run threads of their own or
# of the code under test: `make tsan` builds the target concurrency_tests,
# which holds exactly these programs, and runs their tests under
# ThreadSanitizer (ctest -L concurrency). The label is the only list there is.
#
# CPU_PATHS marks a program whose code has vector paths: each of its tests
# runs a second time as portable/<name> with CONTACTD_CPU_FEATURES=none, so
# that the portable paths run on a machine that has the vector ones too.
include(GoogleTest)

add_custom_target(concurrency_tests)

function(add_unit_test name)
  cmake_parse_arguments(arg "CPU_PATHS" ""
    "SOURCES;DEPS;LABELS;COMPILE_OPTIONS;COMPILE_DEFINITIONS" ${ARGN})
  if(arg_UNPARSED_ARGUMENTS OR NOT arg_SOURCES)
    message(FATAL_ERROR "add_unit_test(${name}): SOURCES are required; "
                        "unknown arguments: ${arg_UNPARSED_ARGUMENTS}")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_DEPS} GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${arg_COMPILE_OPTIONS})
  target_compile_definitions(${name} PRIVATE ${arg_COMPILE_DEFINITIONS})

  # Each TEST runs as a process of its own, and ThreadSanitizer waits a whole
  # second at every exit for reports from threads still running: 0.1 s of
  # that keeps the window for a late race while a run of 300 tests is not
  # five minutes longer.
  set(environment "")
  if(SANITIZE MATCHES "thread")
    set(environment ENVIRONMENT "TSAN_OPTIONS=atexit_sleep_ms=100")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120 ${environment})
  set(lists ${name}_TESTS)
  if(arg_CPU_PATHS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX portable/
      TEST_LIST ${name}_PORTABLE_TESTS
      PROPERTIES TIMEOUT 120 ENVIRONMENT CONTACTD_CPU_FEATURES=none)
    list(APPEND lists ${name}_PORTABLE_TESTS)
  endif()
  if(arg_LABELS)
    # gtest_discover_tests would split a list of labels into separate
    # properties; a script that ctest reads after the discovered tests sets
    # the whole list on each of them.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script} "")
    foreach(list IN LISTS lists)
      file(APPEND ${script}
        "if(${list})\n"
        "  set_tests_properties(\${${list}} PROPERTIES LABELS \"${arg_LABELS}\")\n"
        "endif()\n")
    endforeach()
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()

  if("concurrency" IN_LIST arg_LABELS)
    add_dependencies(concurrency_tests ${name})
  endif()
endfunction()
