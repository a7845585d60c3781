# One library per subsystem folder, so that a subsystem builds and is tested
# on its own. Each folder's CMakeLists.txt names its sources: the portable
# ones, and the ones of each platform (one file per platform behind each small
# interface).
#
#   kro_add_unit(<name> SOURCES <portable files>
#                [POSIX_SOURCES <files>] [WIN32_SOURCES <files>]
#                [DEPS <lower units>] [LIBS <other libraries>]
#                [POSIX_LIBS <libraries>] [WIN32_LIBS <libraries>])
#
# gives two targets from one compilation:
#   <name>_objects  OBJECT library: the shared library is made of these;
#   <name>          STATIC library of the same objects, linked with the static
#                   libraries of its DEPS, for tests and tools.
# DEPS say which units this one uses; a unit that includes a header of
# another unit must name it here, or its headers are not found.
function(kro_add_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;POSIX_SOURCES;WIN32_SOURCES;DEPS;LIBS;POSIX_LIBS;WIN32_LIBS" ${ARGN})
  if(U_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "kro_add_unit(${name}): unknown arguments ${U_UNPARSED_ARGUMENTS}")
  endif()
  set(_srcs ${U_SOURCES})
  set(_libs ${U_LIBS})
  if(WIN32)
    list(APPEND _srcs ${U_WIN32_SOURCES})
    list(APPEND _libs ${U_WIN32_LIBS})
  else()
    list(APPEND _srcs ${U_POSIX_SOURCES})
    list(APPEND _libs ${U_POSIX_LIBS})
  endif()
  if(NOT _srcs)
    message(FATAL_ERROR "kro_add_unit(${name}): no sources")
  endif()
  list(TRANSFORM _srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  foreach(f IN LISTS _srcs)
    if(NOT EXISTS ${f})
      message(FATAL_ERROR "kro_add_unit(${name}): ${f} does not exist")
    endif()
  endforeach()

  add_library(${name}_objects OBJECT ${_srcs})
  target_include_directories(${name}_objects PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  # Library code defines the exported functions; everything that links the
  # library (tools, examples, tests) sees them as imported.
  target_compile_definitions(${name}_objects PRIVATE KRO_SDK_BUILD)
  target_compile_options(${name}_objects PRIVATE ${KRO_WARNINGS})
  foreach(d IN LISTS U_DEPS)
    if(NOT TARGET ${d}_objects)
      message(FATAL_ERROR "kro_add_unit(${name}): ${d} is not a unit defined before it")
    endif()
  endforeach()
  set(_dep_objects ${U_DEPS})
  list(TRANSFORM _dep_objects APPEND _objects)
  # Only the usage requirements (include folders, libraries) of the lower
  # units; their objects go into the shared library on their own.
  target_link_libraries(${name}_objects PUBLIC ${_dep_objects} ${_libs})

  add_library(${name} STATIC $<TARGET_OBJECTS:${name}_objects>)
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${U_DEPS} ${_libs})
  set_property(GLOBAL APPEND PROPERTY KRO_UNITS ${name})
endfunction()

# GoogleTest and the standard headers the tests share, parsed once for all
# test programs: otherwise they take about a second of every test file's
# build, in each of the test command's configurations.
function(kro_test_precompiled_headers name)
  if(NOT TARGET kro_test_pch)
    add_executable(kro_test_pch ${PROJECT_SOURCE_DIR}/tests/support/precompiled_anchor.cpp)
    target_link_libraries(kro_test_pch PRIVATE GTest::gtest GTest::gtest_main)
    target_precompile_headers(kro_test_pch PRIVATE <gtest/gtest.h> <algorithm> <atomic> <chrono> <cmath>
                              <cstring> <mutex> <string> <thread> <vector>)
  endif()
  target_precompile_headers(${name} REUSE_FROM kro_test_pch)
endfunction()

# A test executable from the given sources, linked with gtest_main and the
# given libraries; INCLUDES are the folders of its own helpers (tests/support
# is always searched). Extra ctest properties follow PROPERTIES.
function(kro_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;INCLUDES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_SOURCES)
    message(FATAL_ERROR "kro_add_test(${name}): no sources")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${T_INCLUDES} ${PROJECT_SOURCE_DIR}/tests/support)
  kro_test_precompiled_headers(${name})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${T_PROPERTIES})
endfunction()

# A test executable from every .cpp of a folder (see kro_add_test).
function(kro_add_test_dir name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    message(FATAL_ERROR "kro_add_test_dir(${name}): no tests in ${dir}")
  endif()
  kro_add_test(${name} SOURCES ${_srcs} INCLUDES ${dir} ${ARGN})
endfunction()
