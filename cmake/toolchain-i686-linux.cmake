# 32-bit x86 Linux, for the driver libraries' own code and calling convention on 32 bits (32-bit
# pointers, long and time_t; stdcall entry points). Debian's cross compiler; the programs run under
# qemu-i386 on the machine's own i386 C and C++ runtime (libc6-i386, lib32stdc++6).
# TRIVEX_I386_SYSROOT holds what the cross toolchain lacks (libserialport), unpacked, not installed.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRIVEX_I386_SYSROOT)
set(CMAKE_FIND_ROOT_PATH /usr/i686-linux-gnu ${TRIVEX_I386_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(TRIVEX_I386_SYSROOT)
    set(ENV{PKG_CONFIG_LIBDIR} ${TRIVEX_I386_SYSROOT}/usr/lib/i386-linux-gnu/pkgconfig)
    set(ENV{PKG_CONFIG_SYSROOT_DIR} ${TRIVEX_I386_SYSROOT})
endif()

# No -L: the cross toolchain's loader would read the machine's loader cache and mix two C libraries.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(TRIVEX_QEMU_I386 qemu-i386 NO_CACHE)
    if(TRIVEX_QEMU_I386)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${TRIVEX_QEMU_I386})
        if(TRIVEX_I386_SYSROOT)
            list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E
                 LD_LIBRARY_PATH=${TRIVEX_I386_SYSROOT}/usr/lib/i386-linux-gnu)
        endif()
    endif()
endif()
