# One static library per folder:
#   morvantis_layer(<name> DEPS <targets...> [EXCLUDE <sub-folders...>] [WHOLE_IN_TESTS])
# Sources are every .cpp under the folder except tests/ and the EXCLUDE
# sub-folders (e.g. a program's main); the folder's tests (tests/*.cpp) form
# one GoogleTest program registered with ctest. WHOLE_IN_TESTS links the library whole into its
# tests, for layers whose types register from static objects.
function(morvantis_layer name)
    cmake_parse_arguments(L "WHOLE_IN_TESTS" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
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
            set(under_test ${target})
            if(L_WHOLE_IN_TESTS)
                set(under_test "$<LINK_LIBRARY:WHOLE_ARCHIVE,${target}>")
            endif()
            target_link_libraries(${target}_tests PRIVATE ${under_test} ${L_TEST_DEPS} GTest::gtest_main GTest::gmock)
            gtest_discover_tests(${target}_tests DISCOVERY_MODE PRE_TEST
                WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
                PROPERTIES TIMEOUT 120 LABELS ${name})
        endif()
    endif()
endfunction()
