/*
 * Sends the body of a web answer from a flash file or a virtual file, either in blocks or, for a
 * name ending in ".shtml", as a page with directives. SendDocumentBody chooses between the two
 * from the name and the send instruction. A parsed page is loaded whole; SendParsedText sends the
 * text between directives and passes each directive to RunIncludeDirective, which splits its
 * arguments and calls the echo, exec or inspect function. ParsedPageRunsScripts reads a page
 * beforehand and tells whether it names exec. The pages share one counter, which numbers them.
 */
#include "web/ssi/document_body.h"

#include "web/http/http_connection.h"
#include "web/vfs/vfs.h"

#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// Shared by all connections and changed only under KSLock. It wraps from 65535 to 0, so numbers
// repeat after 65536 pages.
uint16_t g_includeCounter = 0;

// A document opened on the flash or in the virtual file system.
class CDocument {
public:
    // Lets the early returns of the functions below leave without closing the document themselves.
    ~CDocument() { Close(); }
    bool Open(const char* name, bool isVirtual) {
        m_virtual = isVirtual;
        if (isVirtual)
            m_handle = VfsOpen(name, false);
        else
            m_file = FsOpen(name, "rb");
        // A virtual handle counts as open only above 0, which is also the test Close uses.
        return isVirtual ? m_handle > 0 : m_file != nullptr;
    }
    bool Seek(int32_t offset) {
        if (m_virtual)
            return VfsSeek(m_handle, offset, 0) == 0;
        return FsSeek(m_file, offset, 0) == 0;
    }
    // Bytes read, 0 at the end, negative on failure.
    int Read(char* buffer, int n) {
        if (m_virtual)
            return VfsRead(m_handle, buffer, n);
        return FsRead(buffer, 1, n, m_file);
    }
    // May be called more than once, because both handles are reset: SendDocumentBody closes early
    // and the destructor runs later. Nothing may be read after it.
    void Close() {
        if (m_file)
            FsClose(m_file);
        if (m_handle > 0)
            VfsClose(m_handle);
        m_file = nullptr;
        m_handle = 0;
    }

private:
    bool m_virtual = false;
    FsFile* m_file = nullptr;
    int m_handle = 0;
};

bool EndsWithShtml(const char* name) {
    // Only the last extension counts, and case matters: "a.shtml" is parsed, "a.shtml.bak" and
    // "a.SHTML" are not.
    const char* dot = std::strrchr(name, '.');
    return dot && std::strcmp(dot + 1, "shtml") == 0;
}

// Frames the data as one HTTP chunk: 4096 bytes go out as "1000", a line end, the data and another
// line end. The size must be above 0, since an empty chunk would end the body.
bool SendChunk(CHttpConnection& connection, const char* data, int n) {
    char size[16];
    int k = std::snprintf(size, sizeof size, "%x\r\n", static_cast<unsigned>(n));
    return connection.SendAll(size, k) && connection.SendAll(data, n) && connection.SendAll("\r\n", 2);
}

// The empty chunk that ends a chunked body. It is sent with length 5, without the string's
// terminator.
const char kLastChunk[] = "0\r\n\r\n";

// The directive's name: the text up to the first blank or tab, leading ones skipped.
std::string DirectiveName(const char* text) {
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p; // the token splitter skips leading delimiters
    const char* end = p;
    while (*end && *end != ' ' && *end != '\t')
        ++end;
    return std::string(p, static_cast<size_t>(end - p));
}

// Calls found(directive text) for each complete directive of the page text, in order, as the
// scan that sends the page finds them; stops when found answers false.
template <typename Found> void ForEachDirective(const char* text, size_t length, Found found) {
    // An opening mark without a closing one ends the scan. SendParsedText goes on behind such a
    // mark, yet finds no further directive either, because no closing mark follows.
    const char* cursor = text;
    const char* end = text + length;
    while (cursor < end) {
        const char* open =
            static_cast<const char*>(memmem(cursor, static_cast<size_t>(end - cursor), "<--#", 4));
        if (!open)
            return;
        const char* body = open + 4;
        const char* close = static_cast<const char*>(memmem(body, static_cast<size_t>(end - body), "-->", 3));
        if (!close)
            return;
        if (!found(std::string(body, static_cast<size_t>(close - body))))
            return;
        cursor = close + 3;
    }
}

} // namespace

uint16_t TakeIncludeCounter() {
    KSLock();
    // Reading and incrementing under one lock keeps two pages sent at the same time from getting
    // the same number.
    uint16_t value = g_includeCounter++;
    KSUnlock();
    return value;
}

void SetIncludeCounter(uint16_t value) {
    KSLock();
    g_includeCounter = value;
    KSUnlock();
}

int SendDocumentBody(const SendInstruction* send, CHttpConnection& connection, int sendTimeoutS,
                     const char* fileName) {
    // Takes the place of a null instruction, so the code below can read the fields without
    // testing.
    static const SendInstruction kPlain;
    if (!send)
        send = &kPlain;
    if (!fileName)
        return HTTP_ERR_FILE_READ;
    if (EndsWithShtml(fileName)) {
        // A parsed page goes out as raw pieces without chunk framing, and its directives change
        // its length, so neither chunks nor a byte range of the file can be honoured.
        if (send->rangeActive || send->chunked)
            return HTTP_ERR_NOT_POSSIBLE;
        return SendParsedPage(connection, sendTimeoutS, send, fileName);
    }
    // Zero means an empty body, and the document is not even opened. A negative size means the
    // length is not known.
    if (send->sendSize == 0)
        return 0;
    // A body smaller than a block gets a buffer of just its own size.
    const int32_t block =
        send->sendSize > 0 && send->sendSize < WEB_BODY_BLOCK ? send->sendSize : WEB_BODY_BLOCK;
    char* buffer = new (std::nothrow) char[static_cast<size_t>(block)];
    if (!buffer)
        return HTTP_ERR_NO_MEMORY;
    CDocument document;
    int result = 0;
    if (!document.Open(fileName, send->isVirtual) ||
        (send->rangeActive && !document.Seek(send->rangeOffset))) {
        delete[] buffer;
        return HTTP_ERR_FILE_READ;
    }
    // With an unknown size this stays at one block and is never reduced, so only the end of the
    // document, a read failure or a failed send leaves the loop.
    int32_t remaining = send->sendSize < 0 ? block : send->sendSize;
    while (remaining > 0) {
        const int32_t want = remaining < block ? remaining : block;
        const int got = document.Read(buffer, want);
        // The file is let go before its last bytes leave: a client that has the whole body may
        // at once delete or replace it, and an open file refuses that.
        if (got <= 0 || (send->sendSize >= 0 && remaining - got <= 0))
            document.Close();
        // For a chunked body the end of the document is the normal end and the last chunk is sent
        // here. Without chunks, running out of data before the size is reached is a read error.
        if (got <= 0) {
            if (send->chunked)
                connection.SendAll(kLastChunk, 5);
            else
                result = HTTP_ERR_FILE_READ;
            // Any value but 0 keeps the code after the loop from sending the last chunk a second
            // time.
            remaining = -1;
            break;
        }
        if (send->sendSize >= 0)
            remaining -= got;
        const bool sent =
            send->chunked ? SendChunk(connection, buffer, got) : connection.SendAll(buffer, got);
        if (!sent) {
            // After a failed send no last chunk may follow, so the count must not end at 0.
            remaining = -1;
            break;
        }
    }
    // The count is 0 only when a known size went out in full; the other exits set it to -1.
    if (remaining == 0 && send->chunked)
        connection.SendAll(kLastChunk, 5);
    delete[] buffer;
    return result;
}

int SendParsedPage(CHttpConnection& connection, int sendTimeoutS, const SendInstruction* send,
                   const char* fileName) {
    // Taken once, so that all directives of the page share the number. A page that fails below
    // uses one up too.
    const uint16_t pageNumber = TakeIncludeCounter();
    const int32_t size = send ? send->sendSize : -1;
    // The whole page must fit one buffer, so an unknown or zero size is refused. A null
    // instruction counts as -1 and leaves here, before it is used further down.
    if (size <= 0)
        return HTTP_ERR_BAD_ARGUMENT;
    char* text = new (std::nothrow) char[static_cast<size_t>(size) + 2];
    if (!text)
        return HTTP_ERR_NO_MEMORY;
    CDocument document;
    if (!document.Open(fileName, send->isVirtual)) {
        delete[] text;
        return HTTP_ERR_FILE_READ;
    }
    int32_t length = 0;
    // A read may deliver less than asked, so it is repeated until the size is reached or the
    // document ends; a shorter document just gives a shorter page.
    while (length < size) {
        int got = document.Read(text + length, size - length);
        if (got < 0) {
            delete[] text;
            return HTTP_ERR_FILE_READ;
        }
        if (got == 0)
            break;
        length += got;
    }
    // Closed before sending, so the document is not held open while the client receives and the
    // directives run.
    document.Close();
    text[length] = '\0';

    SendParsedText(text, static_cast<size_t>(length), connection, fileName, sendTimeoutS, pageNumber,
                   send->runScripts);
    delete[] text;
    return 0;
}

void SendParsedText(const char* text, size_t length, CHttpConnection& connection, const char* fileName,
                    int sendTimeoutS, uint16_t pageNumber, bool runScripts) {
    // The page may hold zero bytes: the scan works on the length read, not on the terminator.
    const char* cursor = text;
    const char* end = text + length;
    while (cursor < end) {
        const char* open =
            static_cast<const char*>(memmem(cursor, static_cast<size_t>(end - cursor), "<--#", 4));
        if (!open) {
            // No directive is left, so the rest goes out in one piece.
            connection.SendAll(cursor, static_cast<int>(end - cursor));
            break;
        }
        const char* body = open + 4;
        const char* close = static_cast<const char*>(memmem(body, static_cast<size_t>(end - body), "-->", 3));
        // The text in front must leave before the directive writes its own output, or the page
        // would be out of order. A failed send stops here, before the directive runs.
        if (!connection.SendAll(cursor, static_cast<int>(open - cursor)))
            break;
        if (close) {
            // The copy gives the directive the terminator that RunIncludeDirective relies on. A
            // zero byte inside it ends the directive early.
            std::string directive(body, static_cast<size_t>(close - body));
            RunIncludeDirective(directive.c_str(), &connection, fileName, sendTimeoutS, pageNumber,
                                runScripts);
            cursor = close + 3;
        } else {
            // Without a closing mark only the opening mark is dropped, and what follows is sent as
            // plain text.
            cursor = body;
        }
    }
}

// Splits a directive into its name and its name="value" pairs. For echo var="DOCUMENT_NAME" the
// name is echo and the list holds the one pair var and DOCUMENT_NAME. An empty or unknown name
// sends nothing and still returns 0.
int RunIncludeDirective(const char* text, CHttpConnection* connection, const char* fileName, int sendTimeoutS,
                        uint16_t pageNumber, bool runScripts) {
    if (!text || !connection)
        return HTTP_ERR_BAD_ARGUMENT;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    const std::string name = DirectiveName(p);
    const char* nameEnd = p + name.size();
    if (name.empty())
        return 0;
    IncludeArguments arguments;
    // Steps over the delimiter behind the name, but not over the terminator when the name ends the
    // text.
    p = *nameEnd ? nameEnd + 1 : nameEnd;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
        const char* equals = std::strchr(p, '=');
        if (!equals)
            break;
        // Everything up to the equals sign belongs to the name, including blanks in front of the
        // sign.
        const std::string argument(p, static_cast<size_t>(equals - p));
        const char* after = equals + 1;
        // An equals sign at the very end closes the list; the arguments gathered so far are kept
        // and the directive still runs.
        if (*after == '\0')
            break;
        if (*after != '"' || argument.empty())
            return 0; // a malformed argument runs nothing
        const char* valueStart = after + 1;
        // If the closing quote is missing, the value reaches to the end of the directive.
        const char* quote = std::strchr(valueStart, '"');
        const char* valueEnd = quote ? quote : valueStart + std::strlen(valueStart);
        arguments.emplace_back(argument, std::string(valueStart, static_cast<size_t>(valueEnd - valueStart)));
        p = quote ? quote + 1 : valueEnd;
    }
    // With runScripts false an exec directive matches no branch and leaves nothing in the page.
    if (name == "echo")
        IncludeEcho(*connection, fileName, sendTimeoutS, arguments, pageNumber);
    else if (name == "exec" && runScripts)
        IncludeExec(*connection, fileName, sendTimeoutS, arguments, pageNumber);
    else if (name == "inspect")
        IncludeInspect(*connection, fileName, sendTimeoutS, arguments, pageNumber);
    return 0;
}

void IncludeEcho(CHttpConnection& connection, const char* fileName, int, const IncludeArguments& arguments,
                 uint16_t) {
    // Only the first argument is looked at, and it must be var with a value.
    if (arguments.empty() || arguments[0].first != "var" || arguments[0].second.empty() || !fileName)
        return;
    const std::string& what = arguments[0].second;
    if (what == "DOCUMENT_URI") {
        connection.SendText(fileName);
    } else if (what == "DOCUMENT_NAME") {
        // For "/docs/a.shtml" this sends "a.shtml"; a name without a slash is sent whole.
        const char* slash = std::strrchr(fileName, '/');
        connection.SendText(slash ? slash + 1 : fileName);
    }
}

void IncludeExec(CHttpConnection& connection, const char*, int sendTimeoutS,
                 const IncludeArguments& arguments, uint16_t) {
    if (arguments.empty() || arguments[0].first != "cmd" || arguments[0].second.empty())
        return;
    const std::string& script = arguments[0].second;
    if (script.find('/') != std::string::npos)
        return; // a script name, never a path
    // The values of all arguments are passed, the script's own name first: cmd="x" a="1" gives "x"
    // and "1". The pointers refer to the strings in arguments, which outlive the call.
    std::vector<const char*> values;
    for (const auto& argument : arguments)
        values.push_back(argument.second.c_str());
    // Background scripts publish themselves under "/scr_bin"; the page runs the entry there.
    const std::string path = "/scr_bin/" + script;
    // The send time-out in seconds also limits the script: 30 gives 30000 ms, and 0 or less gives
    // one minute.
    const int32_t limit = sendTimeoutS > 0 ? sendTimeoutS * 1000 : 60000;
    // The script writes through this stream straight to the connection, so its output stands where
    // the directive stood.
    CConnectionStream stream(connection);
    VfsExecute(path.c_str(), nullptr, &stream, values.data(), static_cast<int>(values.size()), limit);
}

void IncludeInspect(CHttpConnection& connection, const char*, int, const IncludeArguments& arguments,
                    uint16_t pageNumber) {
    if (arguments.empty())
        return;
    // Only the values count here; the names of the arguments are not checked.
    const std::string& what = arguments[0].second;
    const std::string second = arguments.size() > 1 ? arguments[1].second : std::string();
    // The page number goes into the addresses, so successive pages ask for different ones until
    // the counter wraps.
    const std::string n = std::to_string(pageNumber);
    if (what == "image") {
        // The counter stands behind a letter: the image program reads a leading number as the
        // id the newest image must have, and the page wants the newest image.
        if (second == "document")
            connection.SendText("/cgi_bin/image.cgi?n" + n + "&document");
        else
            connection.SendText("<img src=\"/cgi_bin/image.cgi?n" + n + "\"");
    } else if (what == "results") {
        // Results have no form for a missing or other second value; nothing is sent then.
        if (second == "document")
            connection.SendText("/cgi_bin/result_table.cgi?" + n + "&document");
        else if (second == "xmldoc")
            connection.SendText("/cgi_bin/result_table.cgi?" + n + "&xmldoc");
    }
}

// Answers false for a missing name, a length of 0 or less and a document that does not open.
bool ParsedPageRunsScripts(const char* fileName, bool isVirtual, int32_t length) {
    if (!fileName || length <= 0)
        return false;
    std::string text(static_cast<size_t>(length), '\0');
    CDocument document;
    if (!document.Open(fileName, isVirtual))
        return false;
    // If reading stops early, the part that was read is still searched.
    int32_t got = 0;
    while (got < length) {
        const int n = document.Read(text.data() + got, length - got);
        if (n <= 0)
            break;
        got += n;
    }
    bool runs = false;
    ForEachDirective(text.data(), static_cast<size_t>(got), [&](const std::string& directive) {
        // The name is cut by the same function RunIncludeDirective uses, so both agree on what
        // exec is. The arguments are not examined: an exec that would run nothing counts as well.
        // The search stops at the first one.
        runs = DirectiveName(directive.c_str()) == "exec";
        return !runs;
    });
    return runs;
}
