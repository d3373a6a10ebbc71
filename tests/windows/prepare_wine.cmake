# Prepares what the Wine suite runs with, under WINE_DIR:
#   locale/pl_PL.UTF-8  the Polish locale, compiled here (found through LOCPATH), so that Wine's
#                       console uses code page 852 without a system-wide locale-gen;
#   prefix/             a fresh Wine prefix (wineboot -i), made once and kept.
# cmake -DWINE_DIR=... -DWINEBOOT=... -DWINESERVER=... -DLOCALEDEF=... -P prepare_wine.cmake
foreach(variable WINE_DIR WINEBOOT WINESERVER LOCALEDEF)
    if(NOT ${variable})
        message(FATAL_ERROR "prepare_wine: ${variable} is not set")
    endif()
endforeach()

set(locale_dir ${WINE_DIR}/locale/pl_PL.UTF-8)
if(NOT EXISTS ${locale_dir}/LC_CTYPE)
    file(MAKE_DIRECTORY ${WINE_DIR}/locale)
    execute_process(COMMAND ${LOCALEDEF} -i pl_PL -f UTF-8 ${locale_dir}
        RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
    # localedef returns 1 for warnings it has written the locale despite.
    if(NOT EXISTS ${locale_dir}/LC_CTYPE)
        message(FATAL_ERROR "prepare_wine: localedef failed (${result}):\n${output}")
    endif()
endif()

set(prefix ${WINE_DIR}/prefix)
set(wine_env
    WINEPREFIX=${prefix} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    LOCPATH=${WINE_DIR}/locale LANG=pl_PL.UTF-8 LC_ALL=pl_PL.UTF-8 DISPLAY= WAYLAND_DISPLAY=)
if(NOT EXISTS ${prefix}/system.reg)
    file(REMOVE_RECURSE ${prefix})
    # Wine's server outlives wineboot; its output must not hold CTest's pipe open, hence the log.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${WINEBOOT} -i
        RESULT_VARIABLE result OUTPUT_FILE ${WINE_DIR}/wineboot.log
        ERROR_FILE ${WINE_DIR}/wineboot.log TIMEOUT 300)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${wine_env} ${WINESERVER} -w
        OUTPUT_QUIET ERROR_QUIET TIMEOUT 120)
    if(NOT result EQUAL 0 OR NOT EXISTS ${prefix}/system.reg)
        file(READ ${WINE_DIR}/wineboot.log log)
        file(REMOVE_RECURSE ${prefix})
        message(FATAL_ERROR "prepare_wine: wineboot -i failed (${result}):\n${log}")
    endif()
endif()
message(STATUS "Wine prefix ${prefix}, locale ${locale_dir}")
