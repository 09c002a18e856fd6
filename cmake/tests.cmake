# Registers the unit tests and the process-level tests with CTest.
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  add_test(NAME unit COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:vantor_tests>)
else()
  add_test(NAME unit COMMAND $<TARGET_FILE:vantor_tests>)
endif()
set_tests_properties(unit PROPERTIES TIMEOUT 900)

# Process-level tests drive the built binary through real sockets on loopback.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND)
  file(GLOB _e2e CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/test_*.py)
  foreach(t IN LISTS _e2e)
    get_filename_component(_name ${t} NAME_WE)
    add_test(NAME e2e_${_name}
      COMMAND ${Python3_EXECUTABLE} ${t} --binary $<TARGET_FILE:vantor>
              --emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
    set_tests_properties(e2e_${_name} PROPERTIES TIMEOUT 900)
  endforeach()
  # A short soak in every native run; longer ones are run by hand (tests/soak.py --seconds N).
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME soak_short
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/soak.py --binary $<TARGET_FILE:vantor>
              --seconds 20)
    set_tests_properties(soak_short PROPERTIES TIMEOUT 600)
  endif()
endif()

# Sanitizer builds stop at the first report, and their tests say so in their output.
get_property(_tests DIRECTORY PROPERTY TESTS)
if("thread" IN_LIST VANTOR_SANITIZE)
  set_tests_properties(${_tests} PROPERTIES
    ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
elseif(VANTOR_SANITIZE)
  set_tests_properties(${_tests} PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endif()
