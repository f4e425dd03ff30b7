/*
 * Answers SOAP control requests that read or write one register, and builds every reply envelope
 * itself. HandleRegisterControlRequest collects a bounded body, settles the access right and sends
 * the reply; AnswerRegisterAction parses the body again and passes it to SoapRegisterRead or
 * SoapRegisterWrite. These check the arguments and leave typed conversion to the helpers declared
 * in posted_xml.h. Rights must be settled before AnswerRegisterAction runs, because it performs a
 * write without asking. Failures travel as a code plus a text, and an empty text selects the
 * generic "Action Failed" reply.
 */
#include "web/xml/register_control.h"

#include "web/auth/web_auth.h"
#include "web/http/http_connection.h"
#include "web/http/http_response.h"
#include "web/http/web_request.h"
#include "web/xml/posted_xml.h"

#include "comms/register/register_memory.h"

#include <pugixml.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Applied twice: the handler uses it to stop before reading, and ParseControl covers callers that
// pass a body directly. A body of exactly 65536 bytes still passes.
constexpr size_t kMaxControlBody = 64 * 1024;
// Given to each Receive call, so it does not limit the whole body.
constexpr int kBodyWaitMs = 10000;

// Cuts at the last colon, so "u:RegisterRead" and "RegisterRead" both match whatever prefix a
// client picks. The result points into the name passed in.
const char* LocalName(const char* name) {
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

// The first element of that name (prefix ignored) in document order, with text.
bool GetActionArgument(const pugi::xml_document& doc, const char* name, std::string* value) {
    pugi::xml_node found = doc.find_node([&](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && std::strcmp(LocalName(n.name()), name) == 0;
    });
    // An element without text counts as missing, so callers may look at the first character of the
    // value.
    if (!found || !*found.child_value())
        return false;
    *value = found.child_value();
    return true;
}

// Lets a minus sign through so that "-5" reaches the caller's range check and is refused there
// with its text quoted.
bool ParseIndex(const std::string& text, long* index) {
    if (text.empty() || !(text[0] == '-' || (text[0] >= '0' && text[0] <= '9')))
        return false;
    *index = std::strtol(text.c_str(), nullptr, 10);
    return true;
}

// The buffer bounds the message: a long index text is cut so that the whole stays within 179
// characters.
std::string NotValidRegister(const std::string& index) {
    char buffer[REG_ACTION_ERROR_TEXT];
    std::snprintf(buffer, sizeof buffer, "\"%s\" is not a valid register", index.c_str());
    return buffer;
}

// Returns the Body node, where callers append their content. The node belongs to doc, which must
// outlive it.
pugi::xml_node Envelope(pugi::xml_document& doc) {
    pugi::xml_node envelope = doc.append_child("s:Envelope");
    envelope.append_attribute("xmlns:s") = "http://schemas.xmlsoap.org/soap/envelope/";
    envelope.append_attribute("s:encodingStyle") = "http://schemas.xmlsoap.org/soap/encoding/";
    return envelope.append_child("s:Body");
}

std::string Print(const pugi::xml_document& doc) {
    struct Writer : pugi::xml_writer {
        std::string text;
        void write(const void* data, size_t size) override {
            text.append(static_cast<const char*>(data), size);
        }
    } writer;
    // Set before save, since write only appends. The declaration is written by hand, hence
    // format_no_declaration below.
    writer.text = "<?xml version=\"1.0\"?>\n";
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration);
    writer.text += "\n";
    return writer.text;
}

std::string ErrorEnvelope(int code, const std::string& text) {
    pugi::xml_document doc;
    pugi::xml_node fault = Envelope(doc).append_child("s:Fault");
    fault.append_child("faultcode").text() = "s:Client";
    fault.append_child("faultstring").text() = "UPnPError";
    pugi::xml_node error = fault.append_child("detail").append_child("UPnPError");
    error.append_attribute("xmlns") = "urn:schemas-upnp-org:control-1-0";
    error.append_child("errorCode").text() = code;
    // Client text quoted in the message is escaped by pugixml on output, so it can't break the
    // envelope.
    error.append_child("errorDescription").text() = text.c_str();
    return Print(doc);
}

// For "RegisterRead" and a value of 7 the Body holds u:RegisterReadResponse with valReply
// containing 7.
std::string ResponseEnvelope(const char* action, const char* argument, const std::string& value) {
    pugi::xml_document doc;
    pugi::xml_node response = Envelope(doc).append_child((std::string("u:") + action + "Response").c_str());
    response.append_attribute("xmlns:u") = "urn:registers";
    response.append_child(argument).text() = value.c_str();
    return Print(doc);
}

// False means no usable envelope; true with *action left untouched means a Body without any
// element. Only the first element in the Body names the action.
bool ParseControl(pugi::xml_document& doc, const char* body, size_t length, std::string* action) {
    if (!body || length == 0 || length > kMaxControlBody ||
        doc.load_buffer(body, length, pugi::parse_default, pugi::encoding_utf8).status != pugi::status_ok)
        return false;
    pugi::xml_node root = doc.document_element();
    if (std::strcmp(LocalName(root.name()), "Envelope") != 0)
        return false;
    for (pugi::xml_node n : root.children()) {
        if (n.type() == pugi::node_element && std::strcmp(LocalName(n.name()), "Body") == 0) {
            for (pugi::xml_node a : n.children()) {
                if (a.type() == pugi::node_element) {
                    *action = LocalName(a.name());
                    return true;
                }
            }
            return true;
        }
    }
    return false;
}

} // namespace

// The order of checks decides which error the client sees: index first, then type. *result is
// meaningful only when 0 is returned.
int SoapRegisterRead(const pugi::xml_document& request, std::string* result, std::string* error) {
    std::string indexText, type;
    if (!GetActionArgument(request, "Index", &indexText)) {
        *error = "Invalid Index";
        return 402;
    }
    long index = 0;
    if (!ParseIndex(indexText, &index) || index < 0 || index >= RegMemGetSize()) {
        *error = NotValidRegister(indexText);
        return 402;
    }
    if (!GetActionArgument(request, "paramType", &type)) {
        *error = "No data type specified";
        return 402;
    }
    // An unknown type and a read that register memory refuses both end up with this text.
    if (ReadRegisterAsText(static_cast<int32_t>(index), type.c_str(), result) != 0) {
        *error = "Invalid data type";
        return 402;
    }
    return 0;
}

int SoapRegisterWrite(const pugi::xml_document& request, std::string* result, std::string* error) {
    std::string indexText, type, value;
    if (!GetActionArgument(request, "Index", &indexText) || !GetActionArgument(request, "paramType", &type) ||
        !GetActionArgument(request, "paramValue", &value)) {
        // The empty text makes AnswerRegisterAction reply 501 "Action Failed" instead of this 402.
        error->clear();
        return 402;
    }
    long index = 0;
    // The end itself is no register.
    if (!ParseIndex(indexText, &index) || index < 0 || index >= RegMemGetSize()) {
        *error = NotValidRegister(indexText);
        return 402;
    }
    // Only the first character is tested: "-3" and ".5" pass, while "+5" or a leading blank is
    // refused.
    if (!(value[0] == '-' || value[0] == '.' || (value[0] >= '0' && value[0] <= '9'))) {
        char buffer[REG_ACTION_ERROR_TEXT];
        std::snprintf(buffer, sizeof buffer, "Can't interpret \"%s\" as a number", value.c_str());
        *error = buffer;
        return 402;
    }
    if (WriteRegisterFromText(static_cast<int32_t>(index), type.c_str(), value.c_str()) != 0) {
        *error = "Invalid data type";
        return 402;
    }
    result->assign(1, '0');
    return 0;
}

// Uses the same ParseControl as AnswerRegisterAction, so the action whose right is checked is the
// one that gets carried out.
std::string RegisterActionName(const char* body, size_t length) {
    pugi::xml_document doc;
    std::string action;
    return ParseControl(doc, body, length, &action) ? action : std::string();
}

int AnswerRegisterAction(const char* body, size_t length, std::string* envelope) {
    pugi::xml_document doc;
    std::string action;
    if (!ParseControl(doc, body, length, &action)) {
        *envelope = ErrorEnvelope(402, "XML error");
        return 500;
    }
    std::string result, error;
    // An unknown or empty action takes 401 with no text, so the client receives 501 rather than
    // 401.
    int code;
    if (action == "RegisterRead")
        code = SoapRegisterRead(doc, &result, &error);
    else if (action == "RegisterWrite")
        code = SoapRegisterWrite(doc, &result, &error);
    else
        code = 401;
    if (error.size() > REG_ACTION_ERROR_TEXT - 1)
        error.resize(REG_ACTION_ERROR_TEXT - 1);
    if (code != 0 && !error.empty()) {
        *envelope = ErrorEnvelope(code, error);
        return 500;
    }
    if (code != 0) {
        *envelope = ErrorEnvelope(501, "Action Failed");
        return 500;
    }
    *envelope = ResponseEnvelope(action.c_str(), action == "RegisterRead" ? "valReply" : "Result", result);
    return 200;
}

void HandleRegisterControlRequest(CWebRequest& request, CHttpConnection& connection) {
    const int major = 1, minor = request.versionMinor == 0 && request.versionMajor == 1 ? 0 : 1;
    // True means the challenge has already been sent, so the caller must return at once or a
    // second answer would follow.
    const auto refused = [&](uint32_t right) {
        bool stale = false;
        if (IsRequestAuthorised(request, right, &stale))
            return false;
        std::string head;
        SendAuthChallenge(major, minor, &head, stale);
        connection.SendText(head);
        return true;
    };
    // An action named in the header that needs a right is challenged before the body is read.
    const std::string* action = request.FindHeader("SOAPACTION");
    // Merely an early check: the header may be absent or name another action, so the body is
    // checked again below.
    if (action && action->find("#RegisterWrite") != std::string::npos && refused(RIGHT_REGISTER_WRITE))
        return;
    // The body: what came with the head and the rest of Content-Length, bounded.
    std::string body = request.bodyStart;
    const std::string* lengthHeader = request.FindHeader("Content-Length");
    // Without the header nothing more is read, and the bytes that came with the head are the whole
    // body.
    long long wanted = lengthHeader ? std::atoll(lengthHeader->c_str()) : 0;
    bool tooLarge = wanted < 0 || static_cast<unsigned long long>(wanted) > kMaxControlBody;
    char buffer[4096];
    // Asks for no more than is still due: with 5000 wanted and 1000 present, the first call
    // requests 4000 bytes.
    while (!tooLarge && static_cast<long long>(body.size()) < wanted) {
        const int n = connection.Receive(
            buffer, static_cast<int>(std::min<long long>(sizeof buffer, wanted - body.size())), kBodyWaitMs);
        if (n <= 0)
            break;
        body.append(buffer, static_cast<size_t>(n));
    }
    // The loop doesn't bound what arrived with the head, so the size is tested once more.
    if (body.size() > kMaxControlBody)
        tooLarge = true;
    // An empty body names no action: a Digest client (curl --digest) posts it first without
    // credentials and sends the envelope only once challenged. A header naming a read needs no right.
    if (!tooLarge && body.empty() && !(action && action->find("#RegisterRead") != std::string::npos) &&
        refused(RIGHT_REGISTER_WRITE))
        return;
    // A write follows the terminal's right to write registers, whatever the header named.
    if (!tooLarge && RegisterActionName(body.data(), body.size()) == "RegisterWrite" &&
        refused(RIGHT_REGISTER_WRITE))
        return;
    std::string envelope;
    // An oversized body skips the later right checks; that is acceptable because it is never
    // parsed and changes nothing.
    const int status = tooLarge ? (envelope = ErrorEnvelope(402, "XML error"), 500)
                                : AnswerRegisterAction(body.data(), body.size(), &envelope);
    // Built after the envelope, as CONTENT-LENGTH needs its final size in bytes.
    std::string head = HttpStatusLine(major, minor, status) +
                       "CONTENT-LENGTH: " + std::to_string(envelope.size()) +
                       "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n";
    if (status == 200)
        head += "EXT:\r\n";
    head += HttpServerLine() + "CONNECTION: close\r\n\r\n";
    connection.SendText(head + envelope);
}
