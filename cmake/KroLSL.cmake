# liblsl for `kro stream`. Defines the target KroLSL::lsl and sets KRO_HAVE_LSL
# when a liblsl is found, in this order:
#   1. an installed liblsl (find_package(LSL); on Windows the upstream release
#      zip, on Linux a package or `cmake --install` of the source);
#   2. the pinned source release from a local archive, KRO_LSL_ARCHIVE (by
#      default the copy in ../shared/third_party beside the checkout);
#   3. the same release fetched from the upstream repository at its tag, when
#      KRO_LSL_FETCH is on (needs internet access).
# The pinned source is built as a separate CMake project at build time, with
# its own flags, into ${CMAKE_BINARY_DIR}/_deps/liblsl-install; it is built
# only when a target that needs it is. Only the tool links it: the SDK
# library never depends on liblsl.
include_guard(GLOBAL)

set(KRO_LSL_VERSION 1.16.2)
set(KRO_LSL_TAG v1.16.2)
set(KRO_LSL_COMMIT 6ca188c266c21f7228dc67077303fa6abaf2e8be)
set(KRO_LSL_SHA256 93c98278ac37fa69a311d74d7ed7bf9368007106b4f26a42f1becf86a42373ed)
set(KRO_LSL_ARCHIVE "${PROJECT_SOURCE_DIR}/../shared/third_party/liblsl-${KRO_LSL_VERSION}.tar.gz"
    CACHE FILEPATH "Source archive of liblsl ${KRO_LSL_VERSION} built when no installed liblsl is found")
option(KRO_LSL_FETCH "Fetch liblsl ${KRO_LSL_TAG} from its upstream repository when neither an installed liblsl nor KRO_LSL_ARCHIVE is found" OFF)

set(KRO_HAVE_LSL OFF)
if(NOT KRO_WITH_LSL)
  message(STATUS "liblsl: off (KRO_WITH_LSL=OFF); 'kro stream' is not built")
  return()
endif()

find_package(LSL QUIET)
if(LSL_FOUND AND TARGET LSL::lsl)
  add_library(KroLSL::lsl ALIAS LSL::lsl)
  set(KRO_HAVE_LSL ON)
  message(STATUS "liblsl: installed copy (${LSL_DIR})")
  return()
endif()

get_filename_component(_kro_lsl_archive "${KRO_LSL_ARCHIVE}" ABSOLUTE)
if(EXISTS "${_kro_lsl_archive}")
  set(_kro_lsl_source URL "${_kro_lsl_archive}" URL_HASH SHA256=${KRO_LSL_SHA256})
  set(_kro_lsl_from "source archive ${_kro_lsl_archive}")
elseif(KRO_LSL_FETCH)
  set(_kro_lsl_source GIT_REPOSITORY https://github.com/sccn/liblsl.git GIT_TAG ${KRO_LSL_COMMIT})
  set(_kro_lsl_from "upstream repository at ${KRO_LSL_TAG}")
else()
  message(WARNING "liblsl not found: no installed liblsl (LSL_DIR), no archive at ${KRO_LSL_ARCHIVE} "
                  "(set KRO_LSL_ARCHIVE) and KRO_LSL_FETCH is off; 'kro stream' is not built")
  return()
endif()

include(ExternalProject)
set(_kro_lsl_prefix ${CMAKE_BINARY_DIR}/_deps/liblsl)
set(_kro_lsl_install ${CMAKE_BINARY_DIR}/_deps/liblsl-install)
set(_kro_lsl_args
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=${_kro_lsl_install}
    -DCMAKE_INSTALL_LIBDIR=lib
    -DLSL_UNITTESTS=OFF -DLSL_BUILD_EXAMPLES=OFF -DLSL_TOOLS=OFF)
foreach(_v CMAKE_C_COMPILER CMAKE_CXX_COMPILER CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER)
  if(${_v})
    list(APPEND _kro_lsl_args -D${_v}=${${_v}})
  endif()
endforeach()
if(CMAKE_TOOLCHAIN_FILE)
  # The separate project runs in another folder: a relative path would miss.
  get_filename_component(_kro_lsl_toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR "${PROJECT_SOURCE_DIR}")
  list(APPEND _kro_lsl_args -DCMAKE_TOOLCHAIN_FILE=${_kro_lsl_toolchain})
endif()
if(MINGW)
  # The DLL ships beside kro.exe alone: the compiler's runtime (libstdc++,
  # libgcc, winpthread) goes inside it. Link-time optimisation is left out
  # to keep the cross-build short.
  list(APPEND _kro_lsl_args "-DCMAKE_SHARED_LINKER_FLAGS=-static -static-libgcc -static-libstdc++"
       -DLSL_OPTIMIZATIONS=OFF)
endif()

if(WIN32)
  set(_kro_lsl_lib ${_kro_lsl_install}/bin/liblsl.dll)
  set(_kro_lsl_implib ${_kro_lsl_install}/lib/liblsl.dll.a)
  set(_kro_lsl_byproducts ${_kro_lsl_implib})
else()
  set(_kro_lsl_lib ${_kro_lsl_install}/lib/liblsl.so)
  set(_kro_lsl_byproducts ${_kro_lsl_lib})
endif()

ExternalProject_Add(kro_liblsl
  ${_kro_lsl_source}
  PREFIX ${_kro_lsl_prefix}
  CMAKE_ARGS ${_kro_lsl_args}
  BUILD_BYPRODUCTS ${_kro_lsl_byproducts}
  EXCLUDE_FROM_ALL TRUE
  LOG_CONFIGURE TRUE LOG_BUILD TRUE LOG_INSTALL TRUE LOG_OUTPUT_ON_FAILURE TRUE)

# The imported target points at files that exist once kro_liblsl has run.
file(MAKE_DIRECTORY ${_kro_lsl_install}/include)
add_library(KroLSL::lsl SHARED IMPORTED GLOBAL)
set_target_properties(KroLSL::lsl PROPERTIES
  IMPORTED_LOCATION ${_kro_lsl_lib}
  INTERFACE_INCLUDE_DIRECTORIES ${_kro_lsl_install}/include)
if(WIN32)
  set_target_properties(KroLSL::lsl PROPERTIES IMPORTED_IMPLIB ${_kro_lsl_implib})
endif()
add_dependencies(KroLSL::lsl kro_liblsl)
set(KRO_HAVE_LSL ON)
set(KRO_LSL_RUNTIME ${_kro_lsl_lib})
message(STATUS "liblsl: ${KRO_LSL_VERSION} built from the ${_kro_lsl_from}")
