# Post-quantum schemes from the PQClean sources that scripts/setup fetched and verified.
# Each scheme has its own params.h, so each is an object library of its own; together with
# the shared FIPS 202 code and our random source they form one static library, pqclean.
if(NOT ZELVOR_PQCLEAN_DIR)
    if(DEFINED ENV{ZELVOR_CACHE})
        set(_cache $ENV{ZELVOR_CACHE})
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(_cache $ENV{XDG_CACHE_HOME}/zelvor)
    else()
        set(_cache $ENV{HOME}/.cache/zelvor)
    endif()
    set(ZELVOR_PQCLEAN_DIR ${_cache}/pqclean-0.8.1 CACHE PATH "" FORCE)
endif()
set(PQCLEAN_ROOT ${ZELVOR_PQCLEAN_DIR}/deps/PQClean)
if(NOT EXISTS ${ZELVOR_PQCLEAN_DIR}/.verified OR NOT EXISTS ${PQCLEAN_ROOT}/common/fips202.c)
    message(FATAL_ERROR "PQClean sources not found in ${ZELVOR_PQCLEAN_DIR}; run scripts/setup")
endif()

set(PQCLEAN_KEMS ml-kem-768 ml-kem-1024)
set(PQCLEAN_SIGNS ml-dsa-44 ml-dsa-65 ml-dsa-87 falcon-512 falcon-1024)

add_library(pqclean STATIC
    ${PQCLEAN_ROOT}/common/fips202.c
    ${CMAKE_CURRENT_LIST_DIR}/pqclean_randombytes.c)
target_include_directories(pqclean SYSTEM PUBLIC ${PQCLEAN_ROOT}/common)
target_link_libraries(pqclean PRIVATE OpenSSL::Crypto)
set_target_properties(pqclean PROPERTIES C_STANDARD 99 C_VISIBILITY_PRESET hidden)

function(_pqclean_scheme kind name)
    set(dir ${PQCLEAN_ROOT}/${kind}/${name}/clean)
    file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.c)
    string(REPLACE "-" "_" target pqclean_${name})
    add_library(${target} OBJECT ${srcs})
    target_include_directories(${target} PRIVATE ${dir} ${PQCLEAN_ROOT}/common)
    set_target_properties(${target} PROPERTIES C_STANDARD 99 C_VISIBILITY_PRESET hidden)
    target_sources(pqclean PRIVATE $<TARGET_OBJECTS:${target}>)
    # api.h of each scheme is reached as <scheme>/api.h from the include root below.
endfunction()
foreach(s IN LISTS PQCLEAN_KEMS)
    _pqclean_scheme(crypto_kem ${s})
endforeach()
foreach(s IN LISTS PQCLEAN_SIGNS)
    _pqclean_scheme(crypto_sign ${s})
endforeach()

# Callers include e.g. <crypto_kem/ml-kem-768/clean/api.h>.
target_include_directories(pqclean SYSTEM PUBLIC ${PQCLEAN_ROOT})
