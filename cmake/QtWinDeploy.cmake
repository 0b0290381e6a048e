# What the program needs beside it on Windows, from the Qt of TRIVEX_QT_WIN_PREFIX: its Qt
# libraries, the windows platform plugin, the styles and the compiler's runtime (the Qt libraries
# link it dynamically). Qt looks for plugins in the program's own folder first, so no qt.conf is
# needed. The install rules give the installer its files; the copy in the build tree lets the
# program and the window suites run from bin/ as they are built.
set(trivex_qt_dlls $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>)
set(trivex_qt_plugins ${TRIVEX_QT_WIN_PREFIX}/plugins)
file(GLOB trivex_qt_styles ${trivex_qt_plugins}/styles/*.dll)
list(FILTER trivex_qt_styles EXCLUDE REGEX "d\\.dll$")

install(FILES ${trivex_qt_dlls} ${TRIVEX_MINGW_RUNTIME_DLLS} DESTINATION ${TRIVEX_INSTALL_DIR})
install(FILES ${trivex_qt_plugins}/platforms/qwindows.dll DESTINATION ${TRIVEX_INSTALL_DIR}/platforms)
if(trivex_qt_styles)
    install(FILES ${trivex_qt_styles} DESTINATION ${TRIVEX_INSTALL_DIR}/styles)
endif()

# The Qt and compiler runtime copied into a folder of the build tree (a target named `name`); the
# window suites also need Qt Test and the offscreen platform.
function(trivex_qt_runtime name dir)
    set(trivex_qt_plugins ${TRIVEX_QT_WIN_PREFIX}/plugins)
    file(GLOB trivex_qt_styles ${trivex_qt_plugins}/styles/*.dll)
    list(FILTER trivex_qt_styles EXCLUDE REGEX "d\\.dll$")
    set(trivex_qt_dlls $<TARGET_FILE:Qt6::Core> $<TARGET_FILE:Qt6::Gui> $<TARGET_FILE:Qt6::Widgets>)
    add_custom_target(${name} ALL
        COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/platforms ${dir}/styles
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${trivex_qt_dlls} $<TARGET_FILE:Qt6::Test>
                ${TRIVEX_MINGW_RUNTIME_DLLS} ${dir}
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${trivex_qt_plugins}/platforms/qwindows.dll
                ${trivex_qt_plugins}/platforms/qoffscreen.dll ${dir}/platforms
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${trivex_qt_styles} ${dir}/styles
        COMMENT "Copying the Qt and compiler runtime for Windows into ${dir}"
        VERBATIM)
endfunction()
trivex_qt_runtime(qt_runtime ${TRIVEX_BIN_DIR})
