// Posted XML actions: a small envelope names a handler in its header and carries data or a method
// call in its body; the answer is an envelope with the handler's output, "<success/>" or a fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class CZorOStream;
class CNamedParamTable;
namespace pugi {
class xml_node;
}

enum : int32_t {
    XML_FAULT_NOT_WELL_FORMED = 1,
    XML_FAULT_NO_HEADER = 2,
    XML_FAULT_NO_HANDLER = 3,
    XML_FAULT_NO_PRODUCT = 0x10001,
    XML_FAULT_SENSOR_UNNAMED = 0x20000,
    XML_FAULT_NO_SENSOR = 0x20001,
    XML_FAULT_NO_SENSOR_PARAMS = 0x20002,
    XML_FAULT_REG_NO_BODY = 0x40000,
    XML_FAULT_REG_NO_METHOD = 0x40001,
    XML_FAULT_REG_MISSING = 0x40002,
    XML_FAULT_REG_BAD = 0x40003,
};

// Bodies larger than this are answered as not well-formed and only this much goes to the debug file.
constexpr size_t XML_MAX_POSTED_BODY = 64 * 1024;
constexpr const char* XML_BAD_BODY_FILE = "dbg_badXml.xml";

// Writes the whole answer: the header line, the blank line and the envelope. A text marked
// oversized was cut at the bound and is answered as not well-formed.
void HandlePostedXml(const char* text, size_t length, CZorOStream& out, bool oversized = false);

// The terminal right a posted envelope needs for the change it asks for; 0 for reads and for
// bodies that are not well-formed (they change nothing).
uint32_t RequiredPostedXmlRight(const char* text, size_t length);
// Every right some posted envelope may need.
uint32_t PostedXmlRights();

// Typed register values as text, shared with the register control: "UINT8" … "INT32",
// "FLOAT32", "FLOAT64". 0, or -1 for an unknown type or a refused read (the text then holds the
// value 0, or nothing for an unknown type).
int ReadRegisterAsText(int32_t index, const char* type, std::string* text);
// 0, or -1 for an unknown type or a write register memory refuses.
int WriteRegisterFromText(int32_t index, const char* type, const char* text);

// Sets the fields named by the elements from first on (and its following siblings); nested
// records recurse. The count of elements that set nothing.
int ReadNamedParamsXml(const CNamedParamTable& table, const pugi::xml_node& first, void* object);

// Where the debug copy of a malformed body goes (tests); empty: the emulator home.
void SetPostedXmlDebugFolder(const char* folder);
