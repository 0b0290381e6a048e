# Qt for the target of a cross build, at TRIVEX_QT_WIN_PREFIX, with the build machine's host tools:
# what Qt's own qt.toolchain.cmake adds to the project's toolchain, without changing the preset's
# toolchain file.
list(PREPEND CMAKE_FIND_ROOT_PATH ${TRIVEX_QT_WIN_PREFIX})
list(PREPEND CMAKE_PREFIX_PATH ${TRIVEX_QT_WIN_PREFIX}/lib/cmake)

file(GLOB trivex_host_qt_dirs LIST_DIRECTORIES true /usr/lib/*-linux-gnu/cmake/Qt6CoreTools)
list(FILTER trivex_host_qt_dirs INCLUDE REGEX "/usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}")
if(NOT trivex_host_qt_dirs)
    message(FATAL_ERROR "The host tools of Qt 6 (qt6-base-dev-tools) are missing")
endif()
list(GET trivex_host_qt_dirs 0 trivex_host_qt_dir)
get_filename_component(trivex_host_qt_cmake_dir ${trivex_host_qt_dir} DIRECTORY)
set(QT_HOST_PATH /usr CACHE PATH "Prefix of the build machine's Qt host tools")
set(QT_HOST_PATH_CMAKE_DIR ${trivex_host_qt_cmake_dir} CACHE PATH "CMake folder of the host tools")

# The host rcc compresses with zstd by default; the target's QtCore reads no zstd.
set(CMAKE_AUTORCC_OPTIONS --no-zstd)

# The help document is rendered by a Qt program that runs on the build machine: the native build's.
set(TRIVEX_HOST_HELPPDF ${PROJECT_SOURCE_DIR}/build/docs/helppdf CACHE FILEPATH
    "helppdf of a native build (cmake --build --preset default --target helppdf)")

# What the program needs beside it at run time: the Qt libraries, the windows platform plugin, the
# styles, and the compiler's runtime, which the Qt libraries link dynamically.
set(TRIVEX_QT_WIN_RUNTIME_DIRS ${TRIVEX_QT_WIN_PREFIX}/bin)
set(TRIVEX_MINGW_RUNTIME_DLLS)
foreach(name libstdc++-6.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
        OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${found}" AND EXISTS "${found}")
        get_filename_component(found ${found} REALPATH)
        list(APPEND TRIVEX_MINGW_RUNTIME_DLLS ${found})
    endif()
endforeach()
list(REMOVE_DUPLICATES TRIVEX_MINGW_RUNTIME_DLLS)
foreach(dll ${TRIVEX_MINGW_RUNTIME_DLLS})
    get_filename_component(dir ${dll} DIRECTORY)
    list(APPEND TRIVEX_QT_WIN_RUNTIME_DIRS ${dir})
endforeach()
list(REMOVE_DUPLICATES TRIVEX_QT_WIN_RUNTIME_DIRS)
