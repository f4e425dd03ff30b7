// What every SOAP operation shares: the rights masks, the fault texts and kinds, the copy of a
// response text into the message memory, and the rights test of the connection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct soap;
struct ZOR__StringArray;

enum : uint32_t {
    SOAP_RIGHT_SENSOR = 0x0002,
    SOAP_RIGHT_PRODUCT = 0x0008,
    SOAP_RIGHT_INSPECTION = 0x0020,
    SOAP_RIGHT_SELECT = 0x0040,
    SOAP_RIGHT_SAVE = 0x0080,
    SOAP_RIGHT_SCRIPT = 0x0400,
};

// The HTTP status an operation returns when the connection lacks its right.
constexpr int SOAP_RESULT_UNAUTHORIZED = 401;

// Fault strings of the service.
namespace soapfault {
constexpr const char* kInvalidParameter = "Invalid parameter";
constexpr const char* kNoSuchProduct = "No such product";
constexpr const char* kNoSuchSensor = "No such sensor";
constexpr const char* kSensorReferenced = "Sensor is referenced by other sensor(s)";
constexpr const char* kNoSuchScript = "No such script";
constexpr const char* kBadSensorShape = "Bad sensor shape";
constexpr const char* kOutOfMemory = "Out of memory";
constexpr const char* kUnknownError = "Unknown error";
constexpr const char* kDimeError = "Error setting DIME attachment";
constexpr const char* kCantCreateProduct = "Can't create new product";
constexpr const char* kCantDeleteProduct = "Can't delete product";
constexpr const char* kJvmError = "JVM Error";
constexpr const char* kErrorSavingProduct = "Error saving product";
} // namespace soapfault

// The fault result of the operation; the detail (may be null) is plain text.
int SoapSenderFault(soap* context, const char* text);
int SoapReceiverFault(soap* context, const char* text, const char* detail = nullptr);
int SoapReceiverFault(soap* context, const char* text, int detailNumber);

// True when the connection holds a right of the mask.
bool SoapHasRight(soap* context, uint32_t mask);

// A copy in the context's message memory; a null source gives the empty text. Null when no memory.
char* SoapStrDup(soap* context, const char* text);

// The names as a list in message memory (no array for none); false when memory ran out.
bool StringListToSoapArray(soap* context, const std::vector<std::string>& names, ZOR__StringArray& out);
