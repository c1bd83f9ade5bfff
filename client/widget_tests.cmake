# Widget tests: the screens and controls, driven by objectName on the offscreen platform; the
# roads run against the loopback fake cloud and the fake daemon library.
find_package(Qt6 REQUIRED COMPONENTS Test)
file(GLOB client_widget_test_sources CONFIGURE_DEPENDS tests/widgets/*_test.cpp)
zelvor_add_gtest(client_widget_tests COMPONENT client
    SOURCES ${client_widget_test_sources} tests/support/client_test_env.cpp
        tests/widgets/road_fixture.cpp tests/support/fake_cloud.cpp
    LIBS zelvor_client_ui zelvor_fake_zelvord PkgConfig::HTTPLIB OpenSSL::Crypto Qt6::Test)
target_include_directories(client_widget_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/widgets ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_compile_definitions(client_widget_tests PRIVATE ZELVOR_TEST_WIDGETS
    ZELVOR_FAKE_ZELVORD="$<TARGET_FILE:zelvor_fake_zelvord>")

# The account and multi-factor screens against the loopback fake cloud and the fake daemon
# library, offscreen.
file(GLOB client_account_test_sources CONFIGURE_DEPENDS tests/accounts/*_test.cpp)
zelvor_add_gtest(client_account_tests COMPONENT client
    SOURCES ${client_account_test_sources} tests/support/client_test_env.cpp
        tests/support/fake_cloud.cpp
    LIBS zelvor_client_ui zelvor_fake_zelvord PkgConfig::HTTPLIB Qt6::Test)
target_include_directories(client_account_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/accounts ${CMAKE_CURRENT_SOURCE_DIR}/tests/widgets
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_compile_definitions(client_account_tests PRIVATE ZELVOR_TEST_WIDGETS
    ZELVOR_FAKE_ZELVORD="$<TARGET_FILE:zelvor_fake_zelvord>")

# Single sign-on in the real web view window under Xvfb, against a loopback identity provider;
# the account screens' pictures; and every account road through the program's shell against the
# local cloud.
zelvor_add_gtest(client_sso_xvfb_tests COMPONENT client
    SOURCES tests/xvfb/sso_web_view_test.cpp tests/xvfb/account_screenshots_test.cpp
        tests/xvfb/account_roads_test.cpp
        tests/support/client_test_env.cpp tests/support/layout_checks.cpp
        tests/support/fake_cloud.cpp
    LIBS zelvor_client_webview zelvor_fake_zelvord zelvor_local_cloud zelvor_process
        PkgConfig::HTTPLIB Qt6::Test)
target_include_directories(client_sso_xvfb_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/accounts ${CMAKE_CURRENT_SOURCE_DIR}/tests/widgets
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/support)
target_compile_definitions(client_sso_xvfb_tests PRIVATE ZELVOR_TEST_WIDGETS ZELVOR_TEST_XVFB
    ZELVOR_FAKE_ZELVORD="$<TARGET_FILE:zelvor_fake_zelvord>"
    ZELVOR_CLOUD_TLS_SCRIPT="${CMAKE_SOURCE_DIR}/scripts/lib/make_cloud_tls.sh")
if(ZELVOR_SANITIZE)
    target_compile_definitions(client_sso_xvfb_tests PRIVATE ZELVOR_SANITIZED_BUILD)
endif()
