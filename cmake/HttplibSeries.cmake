# The local API server (src/zelvordlib/api_https_server.cpp) overrides internals of
# cpp-httplib: the accepted socket's path, the task queue of the listening loop, the request
# processing and the protected server fields. They were written and tested against one release
# series; another series may change them without a compile error, so the configure step takes
# any release of that series (the distribution's security updates among them) and no other.
set(ZELVOR_HTTPLIB_SERIES "0.11")

# Fails the configure step with the reason when `version` is not of the series.
function(zelvor_check_httplib_series version)
    string(REGEX MATCH "^[0-9]+\\.[0-9]+" series "${version}")
    if(NOT series STREQUAL ZELVOR_HTTPLIB_SERIES)
        message(FATAL_ERROR
            "cpp-httplib ${version} found, but the local API server overrides internals of the "
            "${ZELVOR_HTTPLIB_SERIES} series (${ZELVOR_HTTPLIB_SERIES}.x) and was tested with it "
            "only: install cpp-httplib ${ZELVOR_HTTPLIB_SERIES}.x, or port "
            "src/zelvordlib/api_https_server.cpp to ${version} and change "
            "ZELVOR_HTTPLIB_SERIES in cmake/HttplibSeries.cmake.")
    endif()
    message(STATUS "cpp-httplib ${version}: of the ${ZELVOR_HTTPLIB_SERIES} series the local API "
                   "server was written for")
endfunction()
