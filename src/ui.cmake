# What every window shares (the form base, the message box, the desktop's opener), below the windows
# that include it, so that no folder of src/ includes one that includes it back.
trivex_sources(forms_sources forms)
add_library(trivex_forms STATIC ${forms_sources})
set_target_properties(trivex_forms PROPERTIES AUTOMOC ON)
target_include_directories(trivex_forms PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trivex_forms PUBLIC Qt6::Widgets)

# Qt windows (one class per unit, each with its Designer form) and the program itself.
trivex_sources(ui_sources app connection settings monitors)
file(GLOB ui_forms CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/app/*.ui ${CMAKE_CURRENT_SOURCE_DIR}/connection/*.ui
    ${CMAKE_CURRENT_SOURCE_DIR}/settings/*.ui ${CMAKE_CURRENT_SOURCE_DIR}/monitors/*.ui)
file(GLOB ui_resources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/app/*.qrc)

add_library(trivex_ui STATIC ${ui_sources} ${ui_forms} ${ui_resources})
set_target_properties(trivex_ui PROPERTIES AUTOMOC ON AUTOUIC ON AUTORCC ON)
target_include_directories(trivex_ui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(trivex_ui PUBLIC trivex_forms trivex_core Qt6::Widgets)

if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/Trivex.cpp)
    add_executable(trivex Trivex.cpp)
    target_link_libraries(trivex PRIVATE trivex_ui)
    if(WIN32)
        # A desktop program: no console window beside it.
        set_target_properties(trivex PROPERTIES WIN32_EXECUTABLE ON)
    endif()
    install(TARGETS trivex RUNTIME DESTINATION ${TRIVEX_INSTALL_DIR})
endif()

if(WIN32 AND TRIVEX_QT_WIN_PREFIX)
    include(${PROJECT_SOURCE_DIR}/cmake/QtWinDeploy.cmake)
endif()
