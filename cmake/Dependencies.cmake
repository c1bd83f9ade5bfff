# Every library the system links comes from the distribution (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# cpp-httplib is a compiled library on Debian: its pkg-config flags select the same
# configuration (OpenSSL, zlib, brotli) that the library was built with.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
include(HttplibSeries)
zelvor_check_httplib_series("${HTTPLIB_VERSION}")
pkg_check_modules(JSONC REQUIRED IMPORTED_TARGET json-c)
pkg_check_modules(LWS REQUIRED IMPORTED_TARGET libwebsockets)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)

find_path(ARGS_INCLUDE_DIR args.hxx REQUIRED)
add_library(zelvor_args INTERFACE)
target_include_directories(zelvor_args SYSTEM INTERFACE ${ARGS_INCLUDE_DIR})

find_program(NODE_PROGRAM node)
