# Helpers for the test and benchmark targets of every component.
include(GoogleTest)

# zelvor_add_gtest(<target> COMPONENT <engine|daemon|api|client|e2e|tools>
#                  SOURCES ... [LIBS ...] [PRIVILEGED] [TIMEOUT seconds])
# ctest names become "<component>.<Suite>.<Test>". PRIVILEGED marks tests that need root
# (tun devices, routes, network namespaces): they carry the label "privileged" and skip
# themselves with a message when not run as root.
function(zelvor_add_gtest target)
    cmake_parse_arguments(T "PRIVILEGED" "COMPONENT;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_COMPONENT)
        message(FATAL_ERROR "zelvor_add_gtest(${target}): COMPONENT is required")
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${target} ${T_SOURCES})
    target_compile_options(${target} PRIVATE ${ZELVOR_WARNINGS})
    target_link_libraries(${target} PRIVATE ${T_LIBS} zelvor_test_support GTest::gmock GTest::gtest_main)
    set(labels ${T_COMPONENT})
    if(T_PRIVILEGED)
        list(APPEND labels privileged)
    endif()
    gtest_discover_tests(${target}
        TEST_PREFIX "${T_COMPONENT}."
        TEST_LIST ${target}_TESTS
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT ${T_TIMEOUT})
    # Discovery cannot pass a list-valued property through, so the labels are set by an
    # include file that ctest reads after the discovered test list.
    set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${label_file}
        "if(${target}_TESTS)\n"
        "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
endfunction()

# zelvor_add_fuzzer(<target> COMPONENT <c> SOURCES ... [LIBS ...] CORPUS <dir>... [SECONDS n])
# With clang in the sanitize build this is a libFuzzer target and its ctest fuzzes for a
# while from the seed corpus; otherwise the same entry point is driven over the corpus files
# only, so every build at least replays the seeds.
function(zelvor_add_fuzzer target)
    cmake_parse_arguments(F "" "COMPONENT;SECONDS" "SOURCES;LIBS;CORPUS" ${ARGN})
    if(NOT F_SECONDS)
        set(F_SECONDS 30)
    endif()
    add_executable(${target} ${F_SOURCES})
    target_compile_options(${target} PRIVATE ${ZELVOR_WARNINGS})
    target_link_libraries(${target} PRIVATE ${F_LIBS})
    if(ZELVOR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
        target_link_options(${target} PRIVATE -fsanitize=fuzzer)
        # New inputs go to a corpus folder of the build tree; the seeds stay untouched.
        set(work ${CMAKE_CURRENT_BINARY_DIR}/${target}-corpus)
        file(MAKE_DIRECTORY ${work})
        add_test(NAME ${F_COMPONENT}.fuzz.${target}
            COMMAND ${target} -max_total_time=${F_SECONDS} -timeout=10 -rss_limit_mb=2048
                    -artifact_prefix=${CMAKE_CURRENT_BINARY_DIR}/${target}- ${work} ${F_CORPUS})
    else()
        target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
        add_test(NAME ${F_COMPONENT}.fuzz.${target} COMMAND ${target} ${F_CORPUS})
    endif()
    set_tests_properties(${F_COMPONENT}.fuzz.${target} PROPERTIES
        LABELS "${F_COMPONENT};fuzz" TIMEOUT 600)
endfunction()

# zelvor_add_benchmark(<target> SOURCES ... [LIBS ...]): Google Benchmark programs; built
# with everything else, run by scripts/bench, never by ctest.
function(zelvor_add_benchmark target)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${target} ${B_SOURCES})
    target_compile_options(${target} PRIVATE ${ZELVOR_WARNINGS})
    target_link_libraries(${target} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
