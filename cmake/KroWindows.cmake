# Windows build: third-party code built from Debian's sources with the same
# compiler as the library.
if(MINGW)
  # The C99 printf family (%zu, %lld) instead of the old runtime's.
  add_compile_definitions(__USE_MINGW_ANSI_STDIO=1)
  # Applications and tests need neither libstdc++, libgcc nor winpthread
  # DLLs beside them.
  add_link_options(-static -static-libgcc -static-libstdc++)
endif()

# cJSON from the unpacked Debian source package (the same version as the
# Linux libcjson package, with Debian's patches applied).
set(KRO_CJSON_SOURCE_DIR "" CACHE PATH "Unpacked cjson source tree (dpkg-source -x)")
if(NOT EXISTS "${KRO_CJSON_SOURCE_DIR}/cJSON.c")
  message(FATAL_ERROR "KRO_CJSON_SOURCE_DIR must name an unpacked cjson source tree "
                      "(scripts/cjson_source.sh prints one)")
endif()
# The headers are included as <cjson/cJSON.h>, as from the Linux package.
configure_file(${KRO_CJSON_SOURCE_DIR}/cJSON.h ${CMAKE_BINARY_DIR}/cjson-include/cjson/cJSON.h COPYONLY)
add_library(kro_cjson STATIC ${KRO_CJSON_SOURCE_DIR}/cJSON.c)
target_include_directories(kro_cjson PUBLIC ${CMAKE_BINARY_DIR}/cjson-include)
# Linked into the DLL, never exported from it.
target_compile_definitions(kro_cjson PUBLIC CJSON_HIDE_SYMBOLS)
target_compile_options(kro_cjson PRIVATE -w)
add_library(PkgConfig::CJSON ALIAS kro_cjson)

if(KRO_BUILD_TESTS)
  set(KRO_GTEST_SOURCE_DIR /usr/src/googletest/googletest CACHE PATH "GoogleTest sources")
  add_library(kro_gtest STATIC ${KRO_GTEST_SOURCE_DIR}/src/gtest-all.cc)
  target_include_directories(kro_gtest PUBLIC ${KRO_GTEST_SOURCE_DIR}/include PRIVATE ${KRO_GTEST_SOURCE_DIR})
  target_link_libraries(kro_gtest PUBLIC Threads::Threads)
  add_library(kro_gtest_main STATIC ${KRO_GTEST_SOURCE_DIR}/src/gtest_main.cc)
  target_link_libraries(kro_gtest_main PUBLIC kro_gtest)
  add_library(GTest::gtest ALIAS kro_gtest)
  add_library(GTest::gtest_main ALIAS kro_gtest_main)
endif()

# The DLL beside the executables, as an application ships it.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
