# The configure step's cpp-httplib rule on a table of versions: the series is taken whole (a
# distribution's security update must not break the build), any other series refused.
set(cases
    "0.11.0:accept" "0.11.4:accept" "0.11.17:accept"
    "0.10.9:refuse" "0.12.0:refuse" "0.110.1:refuse" "1.11.4:refuse" "garbage:refuse")
set(failures 0)
foreach(case IN LISTS cases)
    string(REPLACE ":" ";" parts "${case}")
    list(GET parts 0 version)
    list(GET parts 1 expected)
    execute_process(
        COMMAND ${CMAKE_COMMAND} -DVERSION=${version} -P
                ${CMAKE_CURRENT_LIST_DIR}/httplib_series_test.cmake
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(result EQUAL 0)
        set(got accept)
    else()
        set(got refuse)
    endif()
    if(NOT got STREQUAL expected)
        message(SEND_ERROR "cpp-httplib ${version}: ${got}ed, expected to ${expected}\n${err}")
        math(EXPR failures "${failures} + 1")
    elseif(got STREQUAL refuse AND NOT err MATCHES "0\\.11\\.x")
        message(SEND_ERROR "cpp-httplib ${version}: the refusal does not name the series\n${err}")
        math(EXPR failures "${failures} + 1")
    endif()
endforeach()
if(failures GREATER 0)
    message(FATAL_ERROR "${failures} case(s) failed")
endif()
