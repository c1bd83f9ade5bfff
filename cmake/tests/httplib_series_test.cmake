# cmake -DVERSION=<x.y.z> -P httplib_series_test.cmake: the configure step's check alone.
include(${CMAKE_CURRENT_LIST_DIR}/../HttplibSeries.cmake)
zelvor_check_httplib_series("${VERSION}")
