/*
 * Turns a parsed request into an answer on its connection. The callback first offers a POST with a
 * SOAPACTION header to a registered handler; otherwise the path is normalised, checked for access
 * and resolved to a virtual entry or a flash file, which yields a response type, a header block
 * and a send instruction. The header block then goes out ahead of a body chosen by the type, or is
 * handed to the registered runner for a POST. The two registered function pointers are shared
 * between requests.
 */
#include "web/request/request_handling.h"

#include "web/auth/web_auth.h"
#include "web/http/http_connection.h"
#include "web/http/http_response.h"
#include "web/http/markup_escape.h"
#include "web/http/web_request.h"
#include "web/request/content_type.h"
#include "web/vfs/vfs.h"

#include "foundation/flash/flash_store.h"
#include "foundation/params/dir_cursor.h"
#include "foundation/stream/text_encoding.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <strings.h>
#include <vector>

namespace {

// Null while nothing is registered. Worker threads read these while another thread may set them,
// so the callback loads a pointer once and uses that copy for both the test and the call.
std::atomic<WebPostRunner> g_postRunner{nullptr};
std::atomic<WebSoapActionHandler> g_soapActionHandler{nullptr};

// The send time-out handed to bodies and includes; "exec" derives its run limit from it.
constexpr int kSendTimeoutS = HTTP_SEND_STALL_MS / 1000;

bool EndsWithShtmlAnyCase(const std::string& name) {
    size_t dot = name.rfind('.');
    return dot != std::string::npos && strcasecmp(name.c_str() + dot + 1, "shtml") == 0;
}

// Describes virtual entries and flash files in one form. For the requested name a result other
// than 0 ends in a 404, for its index page in a listing.
int FileInfo(const std::string& name, bool isVirtual, WebFileInfo* info) {
    if (isVirtual)
        return VfsGetInfo(name.c_str(), info);
    FsFileInfo fs{};
    if (FsGetFileInfo(name.c_str(), &fs) != 0)
        return HTTP_ERR_FILE_MISSING;
    *info = WebFileInfo{};
    // -1 stands for no known length: no CONTENT-LENGTH line is written for it and EvaluateRange
    // refuses it with 416.
    info->length = fs.isDirectory ? -1 : fs.size;
    info->directory = fs.isDirectory != 0;
    info->readable = true;
    info->parsedOrVirtual = EndsWithShtmlAnyCase(name);
    return 0;
}

// Range against the document length: 0 with the instruction filled, or 400 / 416.
int EvaluateRange(const std::string& value, int32_t length, SendInstruction* send) {
    send->rangeActive = true;
    std::string lower;
    for (char c : value)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("bytes") == std::string::npos || lower.find('=') == std::string::npos) {
        send->rangeActive = false;
        return 400;
    }
    if (length < 0)
        return 416;
    std::string first = lower.substr(lower.find('=') + 1);
    // Of several ranges the first alone is answered: "0-9,20-29" gives bytes 0 to 9.
    first = first.substr(0, first.find(','));
    size_t dash = first.find('-');
    if (dash == std::string::npos)
        return 416;
    // Accepts blanks around one run of digits and nothing else. The bound is tested after each
    // digit, so v stays far below the 64-bit limit however long the text is.
    auto number = [](const std::string& text, int64_t* out) {
        size_t i = 0;
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
        int64_t v = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            v = v * 10 + (text[i] - '0');
            if (v > 0x7FFFFFFF)
                return false;
            ++i;
        }
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        *out = v;
        return i == text.size();
    };
    const std::string head = first.substr(0, dash);
    const std::string tail = first.substr(dash + 1);
    const int64_t L = length;
    int64_t a = 0, b = 0;
    bool hasFirst = number(head, &a);
    // Each call passes last as offset + size - 1: the CONTENT-RANGE line names the last byte,
    // while the send takes a count.
    auto set = [&](int64_t offset, int64_t size, int64_t last) {
        send->rangeOffset = static_cast<int32_t>(offset);
        send->sendSize = static_cast<int32_t>(size);
        send->contentRange = "CONTENT-RANGE: bytes " + std::to_string(offset) + "-" + std::to_string(last) +
                             "/" + std::to_string(L) + "\r\n";
        return 0;
    };
    if (hasFirst) {
        if (a > L)
            return 416;
        if (number(tail, &b)) {
            if (b < a)
                return 416;
            // With L = 150, "100-199" is cut to last byte 149: offset 100, size 50, "bytes
            // 100-149/150".
            if (b > L - 1)
                b = L - 1;
            if (b < a)
                return 416; // a range starting at the end holds no byte
            return set(a, b - a + 1, b);
        }
        bool tailBlank = tail.find_first_not_of(" \t") == std::string::npos;
        if (tailBlank && a < L)
            return set(a, L - a, L - 1);
        return 416;
    }
    // No first number means the last b bytes: "-20" of 150 gives offset 130, size 20, last 149.
    // The head must be blank, so "x-20" is not taken for this form.
    if (head.find_first_not_of(" \t") == std::string::npos && number(tail, &b) && b > 0) {
        if (b >= L)
            return set(0, L, L - 1);
        return set(L - b, b, L - 1);
    }
    return 416;
}

// '/' passes, so a whole directory path can be encoded at once. A space, 0x20, is written from its
// two halves, 2 and 0, as "%20".
std::string PercentEncode(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || std::strchr("-._~/", c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

bool IsScriptEntry(const std::string& path) {
    return path.compare(0, 9, "/scr_bin/") == 0;
}

} // namespace

void SetWebPostRunner(WebPostRunner runner) {
    g_postRunner.store(runner);
}

bool HasWebPostRunner() {
    return g_postRunner.load() != nullptr;
}

void SetWebSoapActionHandler(WebSoapActionHandler handler) {
    g_soapActionHandler.store(handler);
}

bool HasWebSoapActionHandler() {
    return g_soapActionHandler.load() != nullptr;
}

// Decodes once, then resolves "." and ".." on a stack of segments: "/a/./b/%2E%2E/c" becomes
// "/a/c". The protection check and the file lookup both start from this one result, so they agree
// on which file is meant. *path is written on success alone.
int NormaliseRequestPath(const std::string& raw, std::string* path) {
    std::string unescaped;
    for (size_t i = 0; i < raw.size(); ++i) {
        // Both digits must be present and valid, otherwise the '%' stays as it is. The result is
        // not decoded again, so "%252E" ends as the text "%2E".
        if (raw[i] == '%' && i + 2 < raw.size() && HexDigitValue(raw[i + 1]) >= 0 &&
            HexDigitValue(raw[i + 2]) >= 0) {
            unescaped += static_cast<char>(HexDigitValue(raw[i + 1]) * 16 + HexDigitValue(raw[i + 2]));
            i += 2;
        } else {
            unescaped += raw[i];
        }
    }
    // What the file systems would read differently from the protection check never gets there.
    if (unescaped.find('\0') != std::string::npos || unescaped.find('\\') != std::string::npos)
        return 400;
    if (unescaped.empty() || unescaped[0] != '/')
        return 400;
    std::vector<std::string> segments;
    bool trailingSlash = false;
    size_t i = 0;
    while (i < unescaped.size()) {
        while (i < unescaped.size() && unescaped[i] == '/')
            ++i;
        size_t end = unescaped.find('/', i);
        if (end == std::string::npos)
            end = unescaped.size();
        std::string segment = unescaped.substr(i, end - i);
        // The value from the last pass stands: "/a/" and "/a/." keep a closing slash, "/a" has
        // none.
        trailingSlash = end < unescaped.size() || segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            // Climbing above the root is refused, not clipped: "/a/../../b" gives 403.
            if (segments.empty())
                return 403;
            segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        i = end;
    }
    std::string out;
    for (const std::string& segment : segments)
        out += "/" + segment;
    if (out.empty() || trailingSlash)
        out += "/";
    // A last segment followed by '/' only: the loop above marked it, keep one.
    *path = out;
    return 0;
}

// Decides the answer but gets no connection, so the outputs are all it hands back. A result other
// than 0 is the status that WebRequestCallback answers with, and the outputs are then not used.
int ProcessWebRequest(const CWebRequest& request, WebResponseType* type, std::string* headerBlock,
                      std::string* fileName, SendInstruction* send) {
    *send = SendInstruction{};
    headerBlock->clear();
    int major = request.versionMajor, minor = request.versionMinor;
    if (major > 1 || (major == 1 && minor >= 1)) {
        major = 1;
        minor = 1;
    }
    const bool keepAliveLine = major == 1 && minor == 1;

    std::string path;
    // Normalising comes first: CheckSecurePath must judge the path that is looked up, not its
    // escaped spelling.
    int status = NormaliseRequestPath(request.path, &path);
    if (status != 0)
        return status;

    bool stale = false;
    if (CheckSecurePath(path, request, &stale) != 200) {
        *type = WebResponseType::HeadersOnly;
        return SendAuthChallenge(major, minor, headerBlock, stale);
    }

    WebFileInfo info;
    // A virtual path names its entry as it stands; a flash path is put under the document root and
    // loses its closing slashes, so the index lookup below adds one where it is absent.
    const bool isVirtual = VfsIsVirtualPath(path.c_str()) != 0;
    if (isVirtual) {
        send->isVirtual = true;
        *fileName = path;
    } else {
        *fileName = std::string(WEB_DOCUMENT_ROOT) + path;
        while (!fileName->empty() && fileName->back() == '/')
            fileName->pop_back();
    }
    if (FileInfo(*fileName, isVirtual, &info) != 0)
        return 404;
    bool listing = false;
    if (info.directory) {
        std::string index = *fileName + (fileName->back() == '/' ? "index.html" : "/index.html");
        WebFileInfo indexInfo;
        if (FileInfo(index, isVirtual, &indexInfo) != 0 || indexInfo.directory) {
            listing = true;
            info.length = -1;
        } else {
            info = indexInfo;
            *fileName = index;
        }
    }
    if (!listing && !info.readable && !info.executable)
        return 403;
    // A program or a listing names its own type in its output, so none is derived here; a type the
    // entry came with is kept.
    if (!info.contentType && !info.executable && !listing)
        info.contentType = GetContentType(fileName->c_str());

    // Running a background script over HTTP needs the right that starts one from the terminal.
    if (isVirtual && info.executable && IsScriptEntry(*fileName) &&
        !IsRequestAuthorised(request, WEB_RIGHT_RUN_SCRIPT, &stale)) {
        *type = WebResponseType::HeadersOnly;
        return SendAuthChallenge(major, minor, headerBlock, stale);
    }

    // A server-parsed page always goes out whole and unframed: Range and TE would promise a length
    // or chunks it never gets. TE frames only bodies this server sends itself, never a program's
    // output or a listing.
    const bool parsedPage = !isVirtual && info.parsedOrVirtual;
    // A page whose includes run scripts asks for the right that "/scr_bin" asks for; the includes
    // honour the answer as they run, so a page changed in between runs nothing either.
    if (!listing && EndsWithShtmlAnyCase(*fileName)) {
        // The right is stored for the includes as well as tested here: a page that runs scripts is
        // refused before its head goes out, while other pages are sent with scripts off.
        send->runScripts = IsRequestAuthorised(request, WEB_RIGHT_RUN_SCRIPT, &stale) != 0;
        if (!send->runScripts && parsedPage && ParsedPageRunsScripts(fileName->c_str(), false, info.length)) {
            *type = WebResponseType::HeadersOnly;
            return SendAuthChallenge(major, minor, headerBlock, stale);
        }
    }
    const bool framable = !parsedPage && !listing && !info.executable;
    send->sendSize = info.length;
    for (const auto& header : request.headers) {
        if (parsedPage)
            break;
        if (strcasecmp(header.first.c_str(), "TE") == 0) {
            if (!framable)
                continue;
            send->chunked = true;
            std::string lower;
            for (char c : header.second)
                lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (header.second.size() > 4 && lower.find("trailers") != std::string::npos)
                send->trailers = true;
        } else if (strcasecmp(header.first.c_str(), "Range") == 0) {
            // Listings are tested too: their length is -1, so a well-formed Range on one ends in
            // 416. A refusal ends the whole request.
            status = EvaluateRange(header.second, info.length, send);
            if (status != 0)
                return status;
        }
    }

    const std::string server = HttpServerLine();
    // Older versions get no such line, since closing after the answer is their default.
    const std::string connection = keepAliveLine ? "CONNECTION: close\r\n" : "";
    const std::string contentType =
        info.contentType ? std::string("CONTENT-TYPE: ") + info.contentType + "\r\n" : "";
    // The order of the cases matters. POST comes first and leaves the block without its blank
    // line; ranges and chunked bodies come before the plain length, since a message with
    // TRANSFER-ENCODING must not carry CONTENT-LENGTH.
    if (request.method == WebMethod::Post) {
        *headerBlock = HttpStatusLine(1, 1, 200) + server + "CONNECTION: close\r\n";
    } else if (request.versionless) {
        // The old request form gets the body alone: the callback finds an empty block and sends no
        // head.
        headerBlock->clear();
    } else if (send->rangeActive && send->chunked) {
        *headerBlock = HttpStatusLine(major, minor, 206) + contentType + send->contentRange +
                       "TRANSFER-ENCODING: chunked\r\n" + server + connection + "\r\n";
    } else if (send->rangeActive) {
        *headerBlock = HttpStatusLine(major, minor, 206) +
                       "CONTENT-LENGTH: " + std::to_string(send->sendSize) + "\r\n" + contentType +
                       send->contentRange + server + connection + "\r\n";
    } else if (send->chunked) {
        *headerBlock = HttpStatusLine(major, minor, 200) + "TRANSFER-ENCODING: chunked\r\n" + contentType +
                       server + connection + "\r\n";
    } else if (info.length >= 0 && !info.parsedOrVirtual) {
        *headerBlock = HttpStatusLine(major, minor, 200) + "CONTENT-LENGTH: " + std::to_string(info.length) +
                       "\r\n" + contentType + server + connection + "\r\n";
    } else if (info.contentType) {
        *headerBlock = HttpStatusLine(major, minor, 200) + contentType + "CACHE-CONTROL: no-cache\r\n" +
                       server + connection + "\r\n";
    } else {
        // The program's output starts with its own header lines and the blank line.
        *headerBlock =
            HttpStatusLine(major, minor, 200) + "CACHE-CONTROL: no-cache\r\n" + server + connection;
    }

    // A HEAD answer has no program or listing to finish its head, so it ends the head itself.
    if (request.method == WebMethod::Head && !request.versionless && headerBlock->size() >= 4 &&
        headerBlock->compare(headerBlock->size() - 4, 4, "\r\n\r\n") != 0)
        *headerBlock += "\r\n";

    // The method decides before the kind of file: a HEAD for a program gets a head without running
    // it, and a POST becomes PostProgram whatever kind of file it names.
    if (request.method == WebMethod::Post)
        *type = WebResponseType::PostProgram;
    else if (request.method == WebMethod::Head)
        *type = WebResponseType::HeadersOnly;
    else if (isVirtual && info.executable)
        *type = WebResponseType::ExecutableEntry;
    else if (isVirtual && !listing)
        *type = WebResponseType::VirtualDocument;
    else if (listing)
        *type = WebResponseType::DirectoryListing;
    else
        *type = WebResponseType::File;
    return 0;
}

// The program sees "GET" and then the undecoded query if there was a '?', so "/x?" passes an empty
// second argument. The pointers reach into the request, which must stay unchanged until VfsExecute
// returns. One stream serves as both input and output.
void RunCgiGet(const char* fileName, CHttpConnection& connection, const CWebRequest& request,
               int32_t timeLimitMs) {
    CConnectionStream stream(connection);
    std::vector<const char*> arguments{"GET"};
    if (request.hasQuery)
        arguments.push_back(request.query.c_str());
    VfsExecute(fileName, &stream, &stream, arguments.data(), static_cast<int>(arguments.size()), timeLimitMs);
}

void WebRequestCallback(CWebRequest& request, CHttpConnection& connection) {
    if (request.method == WebMethod::Post && request.FindHeader("SOAPACTION")) {
        if (WebSoapActionHandler handler = g_soapActionHandler.load()) {
            handler(request, connection);
            return;
        }
    }
    WebResponseType type = WebResponseType::HeadersOnly;
    std::string headerBlock, fileName;
    SendInstruction send;
    const int status = ProcessWebRequest(request, &type, &headerBlock, &fileName, &send);
    if (status != 0) {
        // The same version cut as in ProcessWebRequest, so an error answer carries the version a
        // normal answer would.
        int major = request.versionMajor, minor = request.versionMinor;
        if (major > 1 || (major == 1 && minor >= 1))
            major = 1, minor = 1;
        SendStatusResponse(connection, major, minor, status, request.versionless);
        return;
    }
    if (type == WebResponseType::PostProgram) {
        if (WebPostRunner runner = g_postRunner.load())
            runner(fileName.c_str(), request, connection, headerBlock, kSendTimeoutS * 1000);
        else
            connection.SendAll(headerBlock.data(), static_cast<int>(headerBlock.size()));
        return;
    }
    // A flash file's first block follows its head at once: both go in one send.
    if (type == WebResponseType::File && !headerBlock.empty())
        connection.SendBeforeNext(headerBlock);
    else if (!headerBlock.empty() &&
             !connection.SendAll(headerBlock.data(), static_cast<int>(headerBlock.size())))
        return;
    switch (type) {
    case WebResponseType::File:
    case WebResponseType::VirtualDocument:
        SendDocumentBody(&send, connection, kSendTimeoutS, fileName.c_str());
        break;
    case WebResponseType::HeadersOnly:
        break;
    case WebResponseType::PostProgram:
        break;
    case WebResponseType::ExecutableEntry:
        RunCgiGet(fileName.c_str(), connection, request, kSendTimeoutS * 1000);
        break;
    case WebResponseType::DirectoryListing:
        SendDirectoryListing(WEB_DOCUMENT_ROOT, fileName.c_str(), connection);
        break;
    }
}

void SendDirectoryListing(const char* documentRoot, const char* directory, CHttpConnection& connection) {
    CDirCursor cursor;
    if (!directory || cursor.SetDirectory(directory) == -2)
        return;
    const bool exists = cursor.GetDirectory()[0] != '\0';
    // These first lines complete the head, which ProcessWebRequest leaves without a blank line for
    // an entry that has no content type.
    std::string page = "Content-type: text/html\r\n\r\n<html><body>";
    const size_t rootLength = std::strlen(documentRoot);
    // With a root of "/r", the directory "/r/img" leaves "/img", and its entry "a b.gif" links to
    // "/img/a%20b.gif"; in the root itself the links are the bare names.
    const std::string relative = std::strlen(directory) >= rootLength ? directory + rootLength : "";
    const bool isRoot = relative.empty();
    if (exists) {
        for (const char* name = cursor.FindFirst("*"); name; name = cursor.FindNext()) {
            const std::string entry = name;
            if (isRoot && !entry.empty() && entry[0] == '.')
                continue;
            // Names are the client's and the uploader's: escaped for HTML and encoded in the link.
            page += "<a href=\"";
            if (!isRoot)
                page += PercentEncode(relative) + "/";
            page += PercentEncode(entry) + "\">" + HtmlEscape(entry) + "</a><br>";
        }
    }
    connection.SendText(page);
}
