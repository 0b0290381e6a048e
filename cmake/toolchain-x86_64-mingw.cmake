# 64-bit Windows: the same sources, for machines whose processor runs no 32-bit code (wine then
# runs only 64-bit programs), and for a 64-bit build of the program.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TRIVEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(TRIVEX_WINE_NAMES wine64 wine)
include(${CMAKE_CURRENT_LIST_DIR}/MingwToolchain.cmake)
