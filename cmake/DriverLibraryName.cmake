# trivex_driver_library_name(<target> <prefix>): names a driver library's file as the program asks
# for it on this platform. On Windows that is exactly "<PREFIX>.DLL", exporting the stdcall entry
# points without their "@<bytes>" decoration, which a caller binding by the plain name would not find.
function(trivex_driver_library_name target prefix)
    if(WIN32)
        set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".DLL" OUTPUT_NAME ${prefix})
        if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND NOT MSVC)
            target_link_options(${target} PRIVATE -Wl,--kill-at)
        endif()
    else()
        set_target_properties(${target} PROPERTIES PREFIX "lib" OUTPUT_NAME ${prefix})
    endif()
endfunction()
