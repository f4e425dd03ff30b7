# Run after soapcpp2 on the generated serializers (cmake -DFILE=<soapC.cpp> -P ...): the converters
# from text to an enumeration refuse numbers outside the enumeration's range; the service keeps
# any number a client sends, so the range test goes and only a text that is no number is refused.
file(READ "${FILE}" text)
string(REGEX REPLACE "soap_s2int\\(soap, s, &n\\) \\|\\| n < -?[0-9]+ \\|\\| n > -?[0-9]+\\)" "soap_s2int(soap, s, &n))"
       relaxed "${text}")
string(REGEX MATCHALL "soap_s2int\\(soap, s, &n\\)\\)" found "${relaxed}")
list(LENGTH found count)
if(NOT count EQUAL 9)
    message(FATAL_ERROR "relax_enum_ranges: expected 9 enumeration converters, found ${count}")
endif()
file(WRITE "${FILE}" "${relaxed}")
