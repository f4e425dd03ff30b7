// The byte-level pieces of an answer: status lines, the server banner and the status response.
#pragma once

#include <string>

class CHttpConnection;

// The reason phrase of a status code ("" for codes this server never sends).
const char* HttpReasonPhrase(int code);
// "HTTP/" major "." minor " " code " " reason CR LF.
std::string HttpStatusLine(int major, int minor, int code);
// "SERVER: Linux UPnP/1.0 MorvantisEmulator/" and the firmware version, CR LF.
std::string HttpServerLine();
// The answer to an error: status line, SERVER, CONNECTION (1.1), CONTENT-LENGTH, CONTENT-TYPE
// and the small HTML body naming the code. The old request form gets the body alone.
void SendStatusResponse(CHttpConnection& connection, int major, int minor, int code,
                        bool versionless = false);
