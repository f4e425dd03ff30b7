# One static library per folder:
#   morvantis_layer(<name> DEPS <targets...> [EXCLUDE <sub-folders...>])
# Sources are every .cpp under the folder except tests/ and the EXCLUDE
# sub-folders (e.g. a program's main); the folder's tests (tests/*.cpp) form
# one GoogleTest program registered with ctest. Nothing registers from a static object (the
# program is composed by ComposeProgram() in program/), so every library links as a plain archive.
# What every test runs with: the peers that start worker threads (tesseract's OpenMP pool) run
# single-threaded, so that a test's time does not depend on how loaded the machine is.
set(MORVANTIS_TEST_ENVIRONMENT "OMP_THREAD_LIMIT=1" CACHE INTERNAL "")
# Time budgets that hold on a machine loaded to four times its cores, where a case takes four to
# five times its quiet time: one GoogleTest case of up to a minute quiet under the sanitizers, and
# one Python test program with its emulator starts of up to three minutes quiet. They bound a hang,
# not the expected time; a case that needs more is split (a table into one case per row).
# ctest slots a test takes: one that computes all along takes two, an end-to-end test, which mostly
# waits for the emulator and its peers, one. ./test.sh gives ctest two slots a core, so those waits
# overlap other tests without more computing tests at once than cores.
set(MORVANTIS_CPU_TEST_SLOTS 2 CACHE INTERNAL "")
set(MORVANTIS_UNIT_TEST_TIMEOUT 300 CACHE INTERNAL "")
set(MORVANTIS_PROGRAM_TEST_TIMEOUT 900 CACHE INTERNAL "")

# The standard headers nearly every file includes, parsed once per library and test program
# instead of once per file: most of a test file's compile time is spent in them and GoogleTest's.
set(MORVANTIS_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <map>
    <memory> <mutex> <new> <random> <sstream> <string> <thread> <utility> <vector>
    CACHE INTERNAL "")

# Precompiles the shared headers (and the extra ones named) for a target's C++ sources; TEST for
# a test program.
function(morvantis_precompile target)
    cmake_parse_arguments(P "TEST" "" "" ${ARGN})
    if(MORVANTIS_PCH_ACTIVE OR (P_TEST AND MORVANTIS_TEST_PCH_ACTIVE))
        set(headers)
        foreach(header IN LISTS MORVANTIS_PCH_HEADERS P_UNPARSED_ARGUMENTS)
            # The closing bracket would end the generator expression.
            string(REPLACE ">" "$<ANGLE-R>" header "${header}")
            list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
        endforeach()
        target_precompile_headers(${target} PRIVATE ${headers})
    endif()
endfunction()

# A test program's own code: in an optimised build only the code under test is optimised as
# shipped; the tests' code takes the light level, which halves their compile time.
function(morvantis_test_program target)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-O1>)
endfunction()

function(morvantis_layer name)
    cmake_parse_arguments(L "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
        ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    foreach(sub IN ITEMS tests ${L_EXCLUDE})
        list(FILTER srcs EXCLUDE REGEX "^${sub}/")
    endforeach()
    if(NOT srcs)
        return()
    endif()
    set(target morvantis_${name})
    add_library(${target} STATIC ${srcs})
    if(MORVANTIS_LTO_ACTIVE)
        target_compile_options(${target} PRIVATE -flto=auto -ffat-lto-objects)
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${L_DEPS})
    set_property(GLOBAL APPEND PROPERTY MORVANTIS_LAYERS ${target})
    morvantis_precompile(${target})

    if(BUILD_TESTING)
        file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
        if(tests)
            add_executable(${target}_tests ${tests})
            target_link_libraries(${target}_tests PRIVATE ${target} ${L_TEST_DEPS} GTest::gtest_main GTest::gmock)
            morvantis_precompile(${target}_tests TEST <gtest/gtest.h> <gmock/gmock.h>)
            morvantis_test_program(${target}_tests)
            gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                PROPERTIES TIMEOUT ${MORVANTIS_UNIT_TEST_TIMEOUT} LABELS ${name} ENVIRONMENT "${MORVANTIS_TEST_ENVIRONMENT}"
                PROCESSORS ${MORVANTIS_CPU_TEST_SLOTS})
        endif()
    endif()
endfunction()

# A program linked whole-program from the layers' objects (see MORVANTIS_LTO).
function(morvantis_link_optimised target)
    if(MORVANTIS_LTO_ACTIVE)
        target_compile_options(${target} PRIVATE -flto=auto)
        target_link_options(${target} PRIVATE -flto=auto)
        set_property(TARGET ${target} PROPERTY MORVANTIS_WHOLE_PROGRAM ON)
    endif()
endfunction()
