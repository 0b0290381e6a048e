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

# CPack's template, patched: each text replaced must be there, so that a template of another shape
# stops the configuration instead of bringing its English back into the installer.
file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in trivex_nsis_template)
function(trivex_nsis_patch old new)
    string(FIND "${trivex_nsis_template}" "${old}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "CPack's NSIS template has no \"${old}\"")
    endif()
    string(REPLACE "${old}" "${new}" trivex_nsis_template "${trivex_nsis_template}")
    set(trivex_nsis_template "${trivex_nsis_template}" PARENT_SCOPE)
endfunction()

# The installer's own processor: a 64-bit installer runs where wine has no 32-bit side, and it
# writes the registry's 64-bit view, where Windows lists a 64-bit program. Before anything else:
# the script's paths ($PROGRAMFILES64 in InstallDir) are compiled for the target in force where
# they appear.
trivex_nsis_patch("; CPack install script" "Target ${trivex_nsis_target}\n; CPack install script")
# Its uninstaller removes its key below the vendor's, and here the vendor's key it made too.
set(trivex_nsis_own_key [[  DeleteRegKey SHCTX "Software\@CPACK_PACKAGE_VENDOR@\@CPACK_PACKAGE_INSTALL_REGISTRY_KEY@"]])
trivex_nsis_patch("${trivex_nsis_own_key}"
    "${trivex_nsis_own_key}\n  DeleteRegKey /ifempty SHCTX \"Software\\@CPACK_PACKAGE_VENDOR@\"")

# Czech only, as the program: the pages, the buttons and the uninstaller in Czech whatever the
# language of the system, and the template's own messages in the same words.
string(REGEX REPLACE "(  !insertmacro MUI_LANGUAGE \"[A-Za-z]+\"[^\n]*\n)+"
    "  !insertmacro MUI_LANGUAGE \"Czech\"\n" trivex_nsis_template "${trivex_nsis_template}")
string(REGEX MATCHALL "MUI_LANGUAGE \"[A-Za-z]+\"" trivex_nsis_languages "${trivex_nsis_template}")
if(NOT trivex_nsis_languages STREQUAL "MUI_LANGUAGE \"Czech\"")
    message(FATAL_ERROR "CPack's NSIS template still has other languages: ${trivex_nsis_languages}")
endif()
trivex_nsis_patch([["@CPACK_NSIS_PACKAGE_NAME@ is already installed. $\n$\nDo you want to uninstall the old version before installing the new one?"]]
    [["Program @CPACK_NSIS_PACKAGE_NAME@ je již nainstalován.$\n$\nOdinstalovat starou verzi před instalací nové?"]])
trivex_nsis_patch([["Uninstall failed."]] [["Odinstalace staré verze se nezdařila."]])
trivex_nsis_patch([[DetailPrint "Set install registry entry: '$1' to '$0'"]]
    [[DetailPrint "Zápis do registru: $1 = $0"]])
trivex_nsis_patch([[\Uninstall.lnk"]] [[\Odinstalovat.lnk"]])
# The line under every page names the program rather than the tool that made the installer
# (CPack's own setting adds a /TRIM option that makensis has only on Windows).
trivex_nsis_patch("@CPACK_NSIS_BRANDING_TEXT_CODE@" "BrandingText \"Trivex ${PROJECT_VERSION}\"")
# makensis takes a script that starts with a UTF-8 byte order mark for UTF-8 whatever the build
# machine's code page is; CPack's configuring of the template into project.nsi keeps the mark.
string(ASCII 239 187 191 trivex_utf8_bom)
string(FIND "${trivex_nsis_template}" "${trivex_utf8_bom}" trivex_nsis_bom_at)
if(NOT trivex_nsis_bom_at EQUAL 0)
    string(PREPEND trivex_nsis_template "${trivex_utf8_bom}")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/nsis/NSIS.template.in "${trivex_nsis_template}")
set(CPACK_MODULE_PATH ${CMAKE_CURRENT_BINARY_DIR}/nsis)

set(CPACK_GENERATOR NSIS)
set(CPACK_PACKAGE_NAME trivex)
set(CPACK_PACKAGE_VENDOR Trivex)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configure and watch QX-7140C, QX-7145C and QX-7146C I/O modules")
set(CPACK_PACKAGE_FILE_NAME trivex-${PROJECT_VERSION}-win${trivex_win_bits})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Trivex)
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY Trivex)
# The licence page shows the package's copyright note in the installer's language; the byte order
# mark tells the Unicode installer that the text is UTF-8.
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/installer-licence.txt)
set(CPACK_NSIS_PACKAGE_NAME Trivex)
set(CPACK_NSIS_DISPLAY_NAME "Trivex ${PROJECT_VERSION}")
set(CPACK_NSIS_INSTALLED_ICON_NAME trivex.exe)
# The program sits at the top of its folder, where it loads its driver libraries from.
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_PACKAGE_EXECUTABLES trivex Trivex)
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
