# One static library per subsystem folder, so that a subsystem builds and is
# tested on its own. The portable sources of a folder are taken; files with a
# platform suffix (_posix, _linux, _libserialport, _win32, _setupapi) are
# left to the per-platform lists of src/CMakeLists.txt.
set(KRO_PLATFORM_FILE_REGEX "_(posix|linux|libserialport|win32|setupapi)\\.(cpp|c)$")
function(kro_add_unit name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "${KRO_PLATFORM_FILE_REGEX}")
  if(NOT _srcs)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_include_directories(${name} PUBLIC ${dir} ${PROJECT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARGN})
  # Library code defines the exported functions; everything that links the
  # library (tools, examples, tests) sees them as imported.
  target_compile_definitions(${name} PRIVATE KRO_SDK_BUILD)
endfunction()

# A test executable from every .cpp of a folder, linked with gtest_main and
# the given libraries. Extra ctest properties follow PROPERTIES.
function(kro_add_test_dir name dir)
  cmake_parse_arguments(T "" "" "LIBS;PROPERTIES" ${ARGN})
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/tests/support)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${T_PROPERTIES})
endfunction()
