# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix thread model: std::thread needs
# it). The static libraries come from scripts/windows-deps.sh; scripts/build.sh --windows passes their
# folder as ORVIK_WINDOWS_PREFIX.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ORVIK_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVIK_MINGW_TRIPLE}-windres)

if(NOT ORVIK_WINDOWS_PREFIX)
  message(FATAL_ERROR "set ORVIK_WINDOWS_PREFIX to the folder scripts/windows-deps.sh --prefix prints")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVIK_WINDOWS_PREFIX)

# Libraries, headers and packages from the prefix and MinGW's own folder; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH ${ORVIK_WINDOWS_PREFIX} /usr/${ORVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} ${ORVIK_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest and googletest's test listing run the executables under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# Static executables: Wine (and a Windows machine) would not find MinGW's runtime DLLs (c0000135).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
