# The Windows installer (CPack's NSIS generator, Debian's nsis): the program's folder under Program
# Files with the Qt and compiler runtime beside the executable, a Start-menu entry and an
# uninstaller. The settings (trivex.ini, kdrvports.conf) are written by the program beside the
# executable or in %APPDATA%\trivex, never by the installer, so the uninstaller, which removes only
# the files it installed and then the folder if it is empty, leaves them.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(trivex_win_bits 64)
    set(trivex_nsis_target amd64-unicode)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
else()
    set(trivex_win_bits 32)
    set(trivex_nsis_target x86-unicode)
    set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES")
endif()

# CPack's template with the installer's own processor: a 64-bit installer runs where wine has no
# 32-bit side, and it writes the registry's 64-bit view, where Windows lists a 64-bit program.
file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in trivex_nsis_template)
# Before anything else: the script's paths ($PROGRAMFILES64 in InstallDir) are compiled for the
# target in force where they appear.
string(REPLACE "; CPack install script" "Target ${trivex_nsis_target}\n; CPack install script"
    trivex_nsis_template "${trivex_nsis_template}")
# Its uninstaller removes its key below the vendor's, and here the vendor's key it made too.
set(trivex_nsis_own_key [[  DeleteRegKey SHCTX "Software\@CPACK_PACKAGE_VENDOR@\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@"]])
string(REPLACE "${trivex_nsis_own_key}"
    "${trivex_nsis_own_key}\n  DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\""
    trivex_nsis_template "${trivex_nsis_template}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/nsis/NSIS.template.in "${trivex_nsis_template}")
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_BINARY_DIR}/nsis)

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME trivex)
set(CPACK_PACKAGE_VENDOR Trivex)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configure and watch QX-7140C, QX-7145C and QX-7146C I/O modules")
set(CPACK_PACKAGE_FILE_NAME trivex-${PROJECT_VERSION}-win${trivex_win_bits})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Trivex)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Trivex)
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/copyright)
set(CPACK_NSIS_PACKAGE_NAME Trivex)
set(CPACK_NSIS_DISPLAY_NAME "Trivex ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALLED_ICON_NAME trivex.exe)
# The program sits at the top of its folder, where it loads its driver libraries from.
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_PACKAGE_EXECUTABLES trivex Trivex)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
