#include "web/cgi/cgi_programs.h"

#include "web/auth/web_auth.h"
#include "web/cgi/url_query_table.h"
#include "web/http/http_connection.h"
#include "web/http/web_request.h"
#include "web/request/request_handling.h"
#include "web/results/inspect_data_server.h"
#include "web/xml/posted_xml.h"
#include "web/xml/register_control.h"

#include "foundation/filestream/fifo_stream.h"
#include "foundation/os/ks_os.h"
#include "foundation/users/access_list.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <strings.h>

namespace {

constexpr const char* kSetParamPath = "/cgi_bin/set_param.cgi";
constexpr int kBodyWaitMs = 30000;

// Reads the body in pieces of at most 99 bytes until the input ends; false when it held more than
// the bound (the rest is read and dropped).
bool ReadBody(CZorIStream* input, std::string* body) {
    char piece[99];
    bool whole = true;
    for (;;) {
        const int result = input->Read(piece, sizeof piece);
        const int n = input->GetLastCount();
        if (n > 0) {
            const size_t take = std::min(static_cast<size_t>(n), CGI_MAX_BODY - body->size());
            body->append(piece, take);
            whole = whole && take == static_cast<size_t>(n);
        }
        if (result != 0 || n <= 0)
            break;
    }
    return whole;
}

// An input stream over bytes already read.
class CTextIStream : public CZorIStream {
public:
    explicit CTextIStream(std::string text) : CZorIStream(ModeBinary), m_text(std::move(text)) {}
    int ReadBlock(void* buffer, int n) override {
        auto* out = static_cast<char*>(buffer);
        return MoveInPieces(n, true, [&](int at, int count) {
            const size_t take = std::min(static_cast<size_t>(count), m_text.size() - m_read);
            std::memcpy(out + at, m_text.data() + m_read, take);
            m_read += take;
            return static_cast<int>(take);
        });
    }

private:
    std::string m_text;
    size_t m_read = 0;
};

// Collects a program's answer so that it goes to the client in large sends, not row by row.
class CTextOStream : public CZorOStream {
public:
    CTextOStream() : CZorOStream(ModeBinary) {}
    int Write(const void* buffer, int n) override {
        if (n < 0)
            return ErrBadArgument;
        m_text.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
        return 0;
    }
    std::string m_text;
};

// The body of a request: what came with the head, then the rest of Content-Length (or up to
// the client's end without one) read from the connection; write() takes each piece and answers
// false to stop. A chunked body is not fed.
void PumpBody(const CWebRequest& request, CHttpConnection& connection,
              const std::function<bool(const char*, int)>& write) {
    if (const std::string* te = request.FindHeader("Transfer-Encoding");
        te && strcasecmp(te->c_str(), "identity") != 0)
        return;
    const std::string* lengthHeader = request.FindHeader("Content-Length");
    long long remaining = -1; // until the client's end
    if (lengthHeader) {
        char* end = nullptr;
        remaining = std::strtoll(lengthHeader->c_str(), &end, 10);
        if (remaining < 0 || end == lengthHeader->c_str())
            return;
    }
    const std::string& start = request.bodyStart;
    const long long first = remaining < 0
                                ? static_cast<long long>(start.size())
                                : std::min<long long>(remaining, static_cast<long long>(start.size()));
    if (first > 0 && !write(start.data(), static_cast<int>(first)))
        return;
    if (remaining >= 0)
        remaining -= first;
    char buffer[128];
    while (remaining != 0) {
        const int want = remaining < 0 ? static_cast<int>(sizeof buffer)
                                       : static_cast<int>(std::min<long long>(remaining, sizeof buffer));
        const int n = connection.Receive(buffer, want, kBodyWaitMs);
        if (n <= 0 || !write(buffer, n))
            return;
        if (remaining > 0)
            remaining -= n;
    }
}

// True when a request without credentials lacks one of the rights.
bool AnyRightGuarded(uint32_t rights) {
    for (uint32_t bit = 1; bit != 0; bit <<= 1) {
        if ((rights & bit) && CheckDefaultRights(bit) == 3)
            return true;
    }
    return false;
}

// A client that probes with an empty body and no credentials (as curl does before it knows the
// scheme) learns the challenge, not a fault: an empty body can change nothing anyway.
bool IsCredentialProbe(const CWebRequest& request) {
    const std::string* length = request.FindHeader("Content-Length");
    return !request.FindHeader("Authorization") && request.bodyStart.empty() && length &&
           std::strtoll(length->c_str(), nullptr, 10) == 0 && !request.FindHeader("Transfer-Encoding");
}

void SendChallenge(const CWebRequest& request, CHttpConnection& connection, bool stale) {
    std::string challenge;
    const int major = request.versionMajor, minor = request.versionMajor == 1 ? request.versionMinor : 1;
    SendAuthChallenge(major > 1 ? 1 : major, major > 1 ? 1 : minor, &challenge, stale);
    connection.SendText(challenge);
}

} // namespace

int CVfsExecBuiltInDirEntry::Execute(CZorIStream* input, CZorOStream* output, const char* const* arguments,
                                     int count, int32_t timeLimitMs) {
    if (count < 1 || !arguments || !arguments[0])
        return -1;
    CgiRequest request;
    if (std::strcmp(arguments[0], "POST") == 0) {
        m_function(input, output, request, 1, timeLimitMs);
    } else if (std::strcmp(arguments[0], "GET") == 0) {
        if (count > 1 && arguments[1]) {
            request.query = arguments[1];
            request.queryLength = static_cast<int>(std::strlen(arguments[1]));
        }
        m_function(input, output, request, 0, timeLimitMs);
    }
    return 0;
}

void RegisterBuiltInCgis() {
    static const struct {
        const char* path;
        BuiltInCgiFunction function;
    } kPrograms[] = {
        {"/cgi_bin/result_table.cgi", CgiResultTable},
        {"/cgi_bin/image.cgi", CgiImage},
        {"/cgi_bin/config_server.cgi", CgiConfigServer},
        {kSetParamPath, CgiSetParam},
    };
    for (const auto& program : kPrograms) {
        auto* entry = new (std::nothrow) CVfsExecBuiltInDirEntry(program.function);
        if (!entry || AddVfsExecEntry(program.path, entry) != 0)
            std::fprintf(stderr, "Built-in CGI:  failed to register %s\n", program.path);
    }
}

void RunCgiPost(const char* fileName, const CWebRequest& request, CHttpConnection& connection,
                const std::string& headerBlock, int32_t timeLimitMs) {
    CConnectionStream output(connection);
    const char* arguments[] = {"POST"};
    if (std::strcmp(fileName, kSetParamPath) == 0) {
        if (IsCredentialProbe(request) && AnyRightGuarded(PostedXmlRights())) {
            SendChallenge(request, connection, false);
            return;
        }
        // The envelope decides which right the request needs, so it is read before anything is sent.
        // One byte past the bound is kept so that the program sees the body did not fit; the rest
        // is drained unread.
        std::string body;
        PumpBody(request, connection, [&](const char* data, int n) {
            body.append(data, std::min(static_cast<size_t>(n), CGI_MAX_BODY + 1 - body.size()));
            return true;
        });
        const bool oversized = body.size() > CGI_MAX_BODY;
        bool stale = false;
        const uint32_t right = oversized ? 0 : RequiredPostedXmlRight(body.data(), body.size());
        if (right != 0 && !IsRequestAuthorised(request, right, &stale)) {
            SendChallenge(request, connection, stale);
            return;
        }
        // The program answers at once from the body it was given: its pieces and the head go to the
        // client in one send, held for the close that ends the answer.
        CTextIStream input(body);
        CTextOStream answer;
        VfsExecute(fileName, &input, &answer, arguments, 1, timeLimitMs);
        connection.SendBeforeNext(headerBlock + answer.m_text);
        return;
    }
    if (!connection.SendAll(headerBlock.data(), static_cast<int>(headerBlock.size())))
        return;
    CZorFifoStream pipe;
    if (pipe.Open() != 0)
        return;
    int32_t wait = -1;
    // A program that ends without reading all of its input closes the pipe's reader, so the feed
    // below stops instead of waiting for room nobody will make.
    const auto closeReader = [](void* p) { static_cast<CPipeBuffer*>(p)->CloseReader(); };
    if (VfsStartExecute(fileName, &pipe, &output, arguments, 1, timeLimitMs, &wait, closeReader,
                        &pipe.GetPipe()) != 0)
        return;
    // The whole feed is bounded by the request's time-out: a program that is still running but not
    // reading cannot hold the worker longer. What the program left unread is read and dropped in
    // that time, so that the client gets the answer rather than a reset of its unread bytes.
    const int32_t feedEnd = KSGetTicks() + (timeLimitMs > 0 ? timeLimitMs : HTTP_SEND_STALL_MS);
    bool unread = false;
    PumpBody(request, connection, [&](const char* data, int n) {
        const int32_t left = feedEnd - KSGetTicks();
        if (left <= 0)
            return false;
        if (unread)
            return true;
        const int moved = pipe.GetPipe().Write(data, n, left);
        if (moved == n)
            return true;
        // Short with time left: the program has ended and closed its end.
        unread = moved >= 0 && feedEnd - KSGetTicks() > 0;
        return unread;
    });
    pipe.GetPipe().CloseWriter();
    VfsWaitExecute(wait);
}

int CgiResultTable(CZorIStream*, CZorOStream* output, const CgiRequest&, int, int32_t) {
    output->Write("Content-type: text/html\r\n\r\n", 27);
    return WriteLatestResultsHtml(*output);
}

int CgiImage(CZorIStream*, CZorOStream* output, const CgiRequest& request, int, int32_t) {
    int32_t id = -1;
    if (request.query && request.queryLength > 0 && request.query[0] >= '0' && request.query[0] <= '9')
        id = static_cast<int32_t>(std::strtol(request.query, nullptr, 10));
    CTextOStream answer;
    const int result = WriteLatestImageBmp(answer, id);
    if (!answer.m_text.empty())
        output->Write(answer.m_text.data(), static_cast<int>(answer.m_text.size()));
    return result;
}

int CgiConfigServer(CZorIStream* input, CZorOStream* output, const CgiRequest& request, int post, int32_t) {
    std::string text;
    if (post)
        ReadBody(input, &text);
    else if (request.query)
        text.assign(request.query, static_cast<size_t>(request.queryLength));
    CUrlQueryTable table;
    if (table.Parse(text.c_str(), static_cast<int>(text.size())) != 0)
        return -1;
    return ConfigureDataServer(*output, table);
}

int CgiSetParam(CZorIStream* input, CZorOStream* output, const CgiRequest&, int post, int32_t) {
    std::string text;
    bool whole = true;
    if (post)
        whole = ReadBody(input, &text);
    HandlePostedXml(text.data(), text.size(), *output, !whole);
    return 0;
}

void RegisterWebCgiPrograms() {
    SetVfsBuiltInRegistration(RegisterBuiltInCgis);
    SetWebPostRunner(RunCgiPost);
    SetWebSoapActionHandler(HandleRegisterControlRequest);
}
