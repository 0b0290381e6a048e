# Shared part of the mingw-w64 toolchain files: Debian's cross compiler for TRIVEX_MINGW_TRIPLE,
# posix thread model (std::thread and std::mutex need it), runtime linked statically so that a DLL
# or program needs nothing beside it.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${TRIVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TRIVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TRIVEX_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${TRIVEX_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${TRIVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine: CTest starts them through it.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(TRIVEX_WINE NAMES ${TRIVEX_WINE_NAMES} PATHS /usr/lib/wine NO_CACHE)
    if(TRIVEX_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${TRIVEX_WINE})
    endif()
endif()
