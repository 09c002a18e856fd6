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
endif()
