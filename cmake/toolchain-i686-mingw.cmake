# 32-bit Windows, the program's own platform: stdcall entry points, 32-bit cells for addresses.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(TRIVEX_MINGW_TRIPLE i686-w64-mingw32)
set(TRIVEX_WINE_NAMES wine)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
