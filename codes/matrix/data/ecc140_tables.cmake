# Writes the ECC 000-140 fixed tables as C++ arrays from the two data files beside this script, and
# stops the build when the data is not what the decoder relies on: every size's order a permutation of
# 0 .. (size - 2)^2 - 1, the 9 x 9 order starting 2, 45, 10, 38, 24, 21, 1, 12, 40, 26, and 277 random
# bytes (enough for the 47 x 47 data region of the largest symbol).
# Run as: cmake -DORDER=<module_order.txt> -DRANDOM=<master_random_stream.txt> -DOUT=<file> -P <this>

file(STRINGS "${ORDER}" lines REGEX "^[0-9]")
set(body "")
set(pointers "")
set(expected_size 9)
foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    string(REGEX REPLACE "[ \t]+" ";" numbers "${line}")
    list(POP_FRONT numbers size)
    if(NOT size EQUAL expected_size)
        message(FATAL_ERROR "${ORDER}: size ${size} where ${expected_size} was due")
    endif()
    math(EXPR count "(${size} - 2) * (${size} - 2)")
    list(LENGTH numbers have)
    if(NOT have EQUAL count)
        message(FATAL_ERROR "${ORDER}: ${size} x ${size} holds ${have} entries, not ${count}")
    endif()
    # A permutation: sorted, the entries are exactly 0 .. count - 1.
    set(sorted ${numbers})
    list(SORT sorted COMPARE NATURAL)
    math(EXPR last "${count} - 1")
    set(range "")
    foreach(i RANGE 0 ${last})
        list(APPEND range ${i})
    endforeach()
    if(NOT sorted STREQUAL range)
        message(FATAL_ERROR "${ORDER}: the ${size} x ${size} order is not a permutation of 0..${last}")
    endif()
    if(size EQUAL 9)
        list(SUBLIST numbers 0 10 prefix)
        if(NOT prefix STREQUAL "2;45;10;38;24;21;1;12;40;26")
            message(FATAL_ERROR "${ORDER}: the 9 x 9 order starts ${prefix}")
        endif()
    endif()
    string(REPLACE ";" ", " values "${numbers}")
    string(APPEND body "constexpr int16_t kOrder${size}[] = {${values}};\n")
    string(APPEND pointers "kOrder${size}, ")
    math(EXPR expected_size "${size} + 2")
endforeach()
if(NOT expected_size EQUAL 51)
    message(FATAL_ERROR "${ORDER}: the sizes end before 49 x 49")
endif()

file(STRINGS "${RANDOM}" random_lines REGEX "^[0-9a-fA-F]")
string(JOIN " " random_text ${random_lines})
string(REGEX MATCHALL "[0-9a-fA-F]+" random_bytes "${random_text}")
list(LENGTH random_bytes random_count)
if(NOT random_count EQUAL 277)
    message(FATAL_ERROR "${RANDOM}: ${random_count} bytes, not 277")
endif()
set(random_values "")
foreach(byte IN LISTS random_bytes)
    string(LENGTH "${byte}" digits)
    if(NOT digits EQUAL 2)
        message(FATAL_ERROR "${RANDOM}: '${byte}' is not one byte")
    endif()
    string(APPEND random_values "0x${byte}, ")
endforeach()

file(WRITE "${OUT}.tmp"
    "// Generated from codes/matrix/data by ecc140_tables.cmake: module orders (0-based stream bits) and\n"
    "// the master random stream.\n"
    "${body}"
    "constexpr const int16_t* kOrders[21] = {${pointers}};\n"
    "constexpr uint8_t kRandom[277] = {${random_values}};\n")
# Only a changed table rebuilds what includes it.
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
