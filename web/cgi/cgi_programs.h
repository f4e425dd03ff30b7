// CGI programs: running executable entries for GET and POST (the POST body pumped through a pipe),
// the built-in programs under "/cgi_bin", and the wiring of both into the server.
#pragma once

#include "web/vfs/vfs.h"

#include <cstdint>
#include <string>

class CHttpConnection;
struct CWebRequest;

struct CgiRequest {
    const char* query = nullptr; // none
    int queryLength = 0;
};

using BuiltInCgiFunction = int (*)(CZorIStream* input, CZorOStream* output, const CgiRequest& request,
                                   int post, int32_t timeLimitMs);

class CVfsExecBuiltInDirEntry : public CVfsExecDirEntry {
public:
    explicit CVfsExecBuiltInDirEntry(BuiltInCgiFunction function) : m_function(function) {}
    int Execute(CZorIStream* input, CZorOStream* output, const char* const* arguments, int count,
                int32_t timeLimitMs) override;

private:
    BuiltInCgiFunction m_function;
};

// Bodies of the built-in programs larger than this are not taken whole.
constexpr size_t CGI_MAX_BODY = 64 * 1024;

void RegisterBuiltInCgis();
// Sends the header block and runs the entry for a POST in its own thread, feeding it the body.
void RunCgiPost(const char* fileName, const CWebRequest& request, CHttpConnection& connection,
                const std::string& headerBlock, int32_t timeLimitMs);

int CgiResultTable(CZorIStream* input, CZorOStream* output, const CgiRequest& request, int post, int32_t);
int CgiImage(CZorIStream* input, CZorOStream* output, const CgiRequest& request, int post, int32_t);
int CgiConfigServer(CZorIStream* input, CZorOStream* output, const CgiRequest& request, int post, int32_t);
int CgiSetParam(CZorIStream* input, CZorOStream* output, const CgiRequest& request, int post, int32_t);

// Fills the server's hooks: the built-in programs, the POST runner and the register control.
void RegisterWebCgiPrograms();
