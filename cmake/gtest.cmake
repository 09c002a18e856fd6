# GoogleTest from Debian. Natively the installed library is used; a cross build compiles
# Debian's GoogleTest sources (/usr/src/googletest, from libgtest-dev) with its own compiler.
if(CMAKE_CROSSCOMPILING)
  set(_gtest_src /usr/src/googletest/googletest)
  add_library(vantor_gtest STATIC ${_gtest_src}/src/gtest-all.cc ${_gtest_src}/src/gtest_main.cc)
  target_include_directories(vantor_gtest SYSTEM PUBLIC ${_gtest_src}/include)
  target_include_directories(vantor_gtest PRIVATE ${_gtest_src})
  target_link_libraries(vantor_gtest PUBLIC vantor_options)
  target_compile_options(vantor_gtest PRIVATE -w)
else()
  find_package(GTest REQUIRED)
  add_library(vantor_gtest INTERFACE)
  target_link_libraries(vantor_gtest INTERFACE GTest::gtest GTest::gtest_main)
endif()
