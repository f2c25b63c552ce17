# Compiler settings shared by every target.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

if(WIN32)
  # Windows 10 APIs; windows.h without its rarely used parts and without min/max macros; C99 printf
  # (%zu) from MinGW rather than the system runtime's. ngtcp2.h asks for WIN32, which a strict
  # -std=c++20 does not define.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX WIN32
    __USE_MINGW_ANSI_STDIO=1 ORVIK_PRINTF_FORMAT=gnu_printf)
endif()

add_library(orvik_warnings INTERFACE)
target_compile_options(orvik_warnings INTERFACE -Wall -Wextra -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 misreads Asio's coroutine frame allocator as a new/delete mismatch (GCC bug 109224).
  target_compile_options(orvik_warnings INTERFACE -Wno-mismatched-new-delete)
endif()
if(ORVIK_WERROR)
  target_compile_options(orvik_warnings INTERFACE -Werror)
endif()

if(ORVIK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# One helper so every subsystem library is declared the same way.
function(orvik_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC} PRIVATE orvik_warnings ${ARG_PRIVATE})
endfunction()

if(ORVIK_FUZZ)
  # Instrument the libraries too, so the fuzzer sees coverage inside the code under test.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
