# One static library per folder:
#   morvantis_layer(<name> DEPS <targets...> [EXCLUDE <sub-folders...>])
# Sources are every .cpp under the folder except tests/ and the EXCLUDE
# sub-folders (e.g. a program's main); the folder's tests (tests/*.cpp) form
# one GoogleTest program registered with ctest. Nothing registers from a static object (the
# program is composed by ComposeProgram() in program/), so every library links as a plain archive.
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
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${L_DEPS})
    set_property(GLOBAL APPEND PROPERTY MORVANTIS_LAYERS ${target})

    if(BUILD_TESTING)
        file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
        if(tests)
            add_executable(${target}_tests ${tests})
            target_link_libraries(${target}_tests PRIVATE ${target} ${L_TEST_DEPS} GTest::gtest_main GTest::gmock)
            gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                PROPERTIES TIMEOUT 120 LABELS ${name})
        endif()
    endif()
endfunction()
