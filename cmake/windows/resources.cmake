# serwer-echo.exe's resources, from one place: the version from project(), the description from
# project(DESCRIPTION), the company from CPack's vendor and the copyright from LICENSE's
# "Copyright (c) YEAR NAME" line. serwer-echo.rc.in (a version resource and the manifest) and
# serwer-echo.exe.manifest.in are written out here and compiled by mingw-w64's windres (CMake's RC
# language, the compiler the toolchain file names). Only in the Windows build; the program's
# imports, subsystem and code page stay as they are (a resource links no library).
enable_language(RC)

file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE SERWER_ECHO_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)
if(NOT SERWER_ECHO_COPYRIGHT)
    message(FATAL_ERROR "LICENSE has no line starting with 'Copyright '")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

# The version in four numbers, as Windows shows it: 1.0.0 is 1.0.0.0.
set(SERWER_ECHO_VERSION_NUMBERS "")
foreach(part MAJOR MINOR PATCH TWEAK)
    if("${PROJECT_VERSION_${part}}" STREQUAL "")
        list(APPEND SERWER_ECHO_VERSION_NUMBERS 0)
    else()
        list(APPEND SERWER_ECHO_VERSION_NUMBERS ${PROJECT_VERSION_${part}})
    endif()
endforeach()
list(JOIN SERWER_ECHO_VERSION_NUMBERS "," SERWER_ECHO_FILEVERSION)
list(JOIN SERWER_ECHO_VERSION_NUMBERS "." SERWER_ECHO_FILEVERSION_TEXT)

set(SERWER_ECHO_MANIFEST ${PROJECT_BINARY_DIR}/serwer-echo.exe.manifest)
configure_file(${CMAKE_CURRENT_LIST_DIR}/serwer-echo.exe.manifest.in ${SERWER_ECHO_MANIFEST} @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/serwer-echo.rc.in ${PROJECT_BINARY_DIR}/serwer-echo.rc @ONLY)
target_sources(serwer-echo PRIVATE ${PROJECT_BINARY_DIR}/serwer-echo.rc)
# windres reads the manifest when it compiles the .rc: a changed manifest compiles it again.
set_source_files_properties(${PROJECT_BINARY_DIR}/serwer-echo.rc PROPERTIES
    OBJECT_DEPENDS ${SERWER_ECHO_MANIFEST})
