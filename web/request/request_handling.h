// What the server does with a request: the path turned into a document (a virtual entry or a file
// under the document root), the protection of "/secure", content type, Range and TE, the header
// block, and the dispatch of the answer.
#pragma once

#include "web/ssi/document_body.h"

#include <cstdint>
#include <string>

class CHttpConnection;
struct CWebRequest;

enum class WebResponseType {
    File,
    HeadersOnly,
    PostProgram,
    ExecutableEntry,
    VirtualDocument,
    DirectoryListing
};

constexpr const char* WEB_DOCUMENT_ROOT = "/webs";

// 0 with the response type, header block, file name and send instruction filled, or an HTTP
// status code to answer with a status response.
int ProcessWebRequest(const CWebRequest& request, WebResponseType* type, std::string* headerBlock,
                      std::string* fileName, SendInstruction* send);
// Processes the request and sends the whole answer on the connection.
void WebRequestCallback(CWebRequest& request, CHttpConnection& connection);
// Writes the listing page of a directory under the document root.
void SendDirectoryListing(const char* documentRoot, const char* directory, CHttpConnection& connection);

// The path step on its own: unescaped, '/' runs collapsed, dot segments resolved; 0 or the status
// (400 for a zero byte, a '\' or no leading '/', 403 for ".." above the root).
int NormaliseRequestPath(const std::string& raw, std::string* path);

// Programs answering a POST: supplied by the CGI module, which sends the header block itself (a
// program whose body asks for a right answers the challenge instead); without it a POST gets its
// header block alone.
using WebPostRunner = void (*)(const char* fileName, const CWebRequest& request, CHttpConnection& connection,
                               const std::string& headerBlock, int32_t timeLimitMs);
void SetWebPostRunner(WebPostRunner runner);
bool HasWebPostRunner();
// A POST carrying a SOAPACTION header goes to the register control once it is there; until then
// it is handled like any other POST.
using WebSoapActionHandler = void (*)(CWebRequest& request, CHttpConnection& connection);
void SetWebSoapActionHandler(WebSoapActionHandler handler);
bool HasWebSoapActionHandler();
// Runs an executable entry for a GET with "GET" and the query as its arguments.
void RunCgiGet(const char* fileName, CHttpConnection& connection, const CWebRequest& request,
               int32_t timeLimitMs);
