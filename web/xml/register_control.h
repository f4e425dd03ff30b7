// Control requests on registers: a POST with a SOAPACTION header, on any path, carrying a SOAP
// envelope with the action "RegisterRead" or "RegisterWrite" of the service "urn:registers". The
// answer is the control response or the error envelope of the UPnP device architecture.
#pragma once

#include <cstdint>
#include <string>

class CHttpConnection;
struct CWebRequest;
namespace pugi {
class xml_document;
}

constexpr int REG_ACTION_ERROR_TEXT = 180;

// 0 or an error code with its text; the value text in *result on success.
int SoapRegisterRead(const pugi::xml_document& request, std::string* result, std::string* error);
int SoapRegisterWrite(const pugi::xml_document& request, std::string* result, std::string* error);

// The whole answer for a control body: HTTP status (200 or 500) and the envelope. A write needs
// the terminal's register right, checked by the caller.
int AnswerRegisterAction(const char* body, size_t length, std::string* envelope);
// The action a body names, empty when none (the caller checks rights by it).
std::string RegisterActionName(const char* body, size_t length);

void HandleRegisterControlRequest(CWebRequest& request, CHttpConnection& connection);
