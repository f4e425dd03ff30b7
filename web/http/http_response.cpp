/*
 * Builds answers as strings and sends an error answer in one SendText call; status line and HTML
 * body take their wording from the same phrase table, so the two agree.
 */
#include "web/http/http_response.h"

#include "web/http/http_connection.h"

#include "foundation/version/version_info.h"

const char* HttpReasonPhrase(int code) {
    switch (code) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Requested Range Not Satisfiable";
    case 500:
        return "Internal Server Error";
    case 501:
        return "Not Implemented";
    // Empty rather than null, because callers join the result into a std::string; 418 gives
    // "HTTP/1.1 418 " with the space kept before CR LF.
    default:
        return "";
    }
}

std::string HttpStatusLine(int major, int minor, int code) {
    return "HTTP/" + std::to_string(major) + "." + std::to_string(minor) + " " + std::to_string(code) + " " +
           HttpReasonPhrase(code) + "\r\n";
}

std::string HttpServerLine() {
    // Zeroed so that the text is empty if the call writes nothing.
    char version[64] = {};
    GetVersionString(version, sizeof version);
    return std::string("SERVER: Linux UPnP/1.0 MorvantisEmulator/") + version + "\r\n";
}

void SendStatusResponse(CHttpConnection& connection, int major, int minor, int code, bool versionless) {
    // Built before the head, which states its size: for 404 that is 16 + 13 + 19 = 48 bytes.
    std::string body =
        "<html><body><h1>" + std::to_string(code) + " " + HttpReasonPhrase(code) + "</h1></body></html>";
    if (versionless) {
        connection.SendText(body);
        return;
    }
    std::string head = HttpStatusLine(major, minor, code) + HttpServerLine();
    if (major > 1 || (major == 1 && minor >= 1))
        head += "CONNECTION: close\r\n";
    head += "CONTENT-LENGTH: " + std::to_string(body.size()) + "\r\nCONTENT-TYPE: text/html\r\n\r\n";
    connection.SendText(head + body);
}
