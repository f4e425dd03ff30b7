# Run after soapcpp2 on the generated serializers (cmake -DFILE=<soapC.cpp> -DSTUB=<soapStub.h> -P
# ...): the converters from text to an enumeration refuse numbers outside the enumeration's range;
# the service keeps any number a client sends, so the range test goes and only a text that is no
# number is refused. soapcpp2 also drops the enumerations' fixed underlying type, without which a
# kept number outside an enumeration's values cannot be held in it: the type is put back.
file(READ "${FILE}" text)
string(REGEX REPLACE "soap_s2int\\(soap, s, &n\\) \\|\\| n < -?[0-9]+ \\|\\| n > -?[0-9]+\\)" "soap_s2int(soap, s, &n))"
       relaxed "${text}")
string(REGEX MATCHALL "soap_s2int\\(soap, s, &n\\)\\)" found "${relaxed}")
list(LENGTH found count)
if(NOT count EQUAL 9)
    message(FATAL_ERROR "relax_enum_ranges: expected 9 enumeration converters, found ${count}")
endif()
file(WRITE "${FILE}" "${relaxed}")

file(READ "${STUB}" stub)
string(REGEX REPLACE "enum (ZOR__[A-Za-z]+) {" "enum \\1 : int {" typed "${stub}")
string(REGEX MATCHALL "enum ZOR__[A-Za-z]+ : int {" found "${typed}")
list(LENGTH found count)
if(NOT count EQUAL 9)
    message(FATAL_ERROR "relax_enum_ranges: expected 9 enumerations in the stub, found ${count}")
endif()
file(WRITE "${STUB}" "${typed}")
