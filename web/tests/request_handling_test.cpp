/*
 * Feeds raw HTTP requests through the server's request handling and compares the answers, often
 * byte for byte. A request's path is unescaped and resolved before the user's rights are checked,
 * and the answer then comes from a file, a listing, a page with includes, an executable entry or a
 * POST handler. Some tests call single steps directly, such as the path rules or the sending of a
 * body. Users, virtual entries and handler hooks are shared state, so a test that installs a hook
 * also removes it.
 */
#include "web/tests/web_test_fixture.h"

#include "web/http/http_response.h"
#include "web/http/web_request.h"
#include "web/request/content_type.h"
#include "web/ssi/document_body.h"

#include "foundation/stream/text_encoding.h"

#include <atomic>

namespace {

const std::string kServer = "SERVER: Linux UPnP/1.0 MorvantisEmulator/";

// The byte at offset i is 'A' plus i modulo 26, so a range that starts one byte off shows. Offsets
// 90 to 99, for example, hold "MNOPQRSTUV", since 90 modulo 26 is 12.
std::string Hundred() {
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

// Puts the 100-byte /webs/a.txt in place before each test. The range numbers and the root listing
// rely on it.
class RequestHandlingTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        PutFile("/webs/a.txt", Hundred());
    }
};

// Only the part after the last dot counts, so "x.tar.Z" is typed by "Z". No extension, an empty
// one and an unknown one all fall back to application/octet-stream.
TEST_F(RequestHandlingTest, ContentTypesFollowTheExtensionInAnyCase) {
    struct Case {
        const char* name;
        const char* type;
    } cases[] = {
        {"/webs/x.HTM", "text/html"},
        {"/webs/x.shtml", "text/html"},
        {"/webs/x.jpg", "image/jpeg"},
        {"/webs/x.tar.Z", "application/x-compress"},
        {"/webs/x.mp2v", "video/x-mpeg2"},
        {"/webs/x.xsl", "text/xml"},
        {"/webs/x.wvx", "video/x-ms-wvx"},
        {"/webs/x.aif", "audio/aiff"},
        {"/webs/noext", "application/octet-stream"},
        {"/webs/x.unknown", "application/octet-stream"},
        {"/webs/x.", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(GetContentType(c.name), c.type) << c.name;
}

// Unescaping comes before slashes are collapsed and dots resolved: "/%2Fsecure/x" becomes
// "//secure/x" and then "/secure/x", and "/%2E%2E/x" is refused like "/../x". Climbing above the
// root gives 403. A path without a leading slash, or with a zero byte or a backslash, gives 400.
// Broken escapes such as "%zz" stay as text, and a closing slash is kept.
TEST_F(RequestHandlingTest, PathsAreUnescapedCollapsedAndResolved) {
    struct Case {
        const char* raw;
        int status;
        const char* path;
    } cases[] = {
        {"/a.txt", 0, "/a.txt"},
        {"//secure//x", 0, "/secure/x"},
        {"/%2Fsecure/x", 0, "/secure/x"},
        {"/a/./b/../c", 0, "/a/c"},
        {"/a/b/", 0, "/a/b/"},
        {"/a/b/..", 0, "/a/"},
        {"/", 0, "/"},
        {"/%41%zz%4", 0, "/A%zz%4"},
        {"/..", 403, ""},
        {"/a/../../b", 403, ""},
        {"/%2E%2E/x", 403, ""},
        {"a.txt", 400, ""},
        {"", 400, ""},
        {"/a%00b", 400, ""},
        {"/a%5Cb", 400, ""},
        {"/a\\b", 400, ""},
    };
    for (const Case& c : cases) {
        std::string path;
        EXPECT_EQ(NormaliseRequestPath(c.raw, &path), c.status) << c.raw;
        // The resolved path is compared only on success; what it holds after a refusal is not
        // checked.
        if (c.status == 0) {
            EXPECT_EQ(path, c.path) << c.raw;
        }
    }
}

// The order and spelling of the header lines are part of the check, so a change to the header
// table shows here.
TEST_F(RequestHandlingTest, FileAnswerHasTheTableHeaderBlock) {
    EXPECT_EQ(Get("/a.txt"), "HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 100\r\nCONTENT-TYPE: text/plain\r\n" +
                                 HttpServerLine() + "CONNECTION: close\r\n\r\n" + Hundred());
    // HTTP/1.0 gets its own version and no CONNECTION line; HEAD gets the head alone.
    std::string old = Serve("GET /a.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(old.substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(old.find("CONNECTION"), std::string::npos);
    // HEAD keeps the CONTENT-LENGTH of 100 that GET would send, though no body follows.
    EXPECT_EQ(Serve("HEAD /a.txt HTTP/1.1\r\n\r\n"), Head(Get("/a.txt")));
    // The old form without a version: the body alone.
    EXPECT_EQ(Serve("GET /a.txt\r\n"), Hundred());
    // An error answered to a request without a version also leaves out the status line and
    // headers.
    EXPECT_EQ(Serve("GET /missing\r\n"), "<html><body><h1>404 Not Found</h1></body></html>");
}

// An error answer carries a small HTML page built from the code and its reason phrase, with the
// length and type after the server and connection lines. A known method that is not supported and
// an unknown one both give 501. Two of the requests are refused because their heads pass 8 KiB,
// one inside a header line and one without any end.
TEST_F(RequestHandlingTest, StatusResponses) {
    struct Case {
        std::string request;
        int code;
    } cases[] = {
        {"GET /missing.html HTTP/1.1\r\n\r\n", 404},
        {"GET /../a.txt HTTP/1.1\r\n\r\n", 403},
        {"GET /a%00 HTTP/1.1\r\n\r\n", 400},
        {"DELETE /a.txt HTTP/1.1\r\n\r\n", 501},
        {"GET /a.txt HTTP/1.1\r\nBad header\r\n\r\n", 400},
        {"GET /a.txt HTTP/1.1\r\nX: " + std::string(9000, 'x') + "\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + std::string(8200, 'y'), 400}, // no end of head within 8 KiB
        {"BREW /a.txt HTTP/1.1\r\n\r\n", 501},
    };
    for (const Case& c : cases) {
        const std::string answer = Serve(c.request);
        const std::string code = std::to_string(c.code);
        const std::string body =
            "<html><body><h1>" + code + " " + HttpReasonPhrase(c.code) + "</h1></body></html>";
        EXPECT_EQ(answer, "HTTP/1.1 " + code + " " + HttpReasonPhrase(c.code) + "\r\n" + HttpServerLine() +
                              "CONNECTION: close\r\nCONTENT-LENGTH: " + std::to_string(body.size()) +
                              "\r\nCONTENT-TYPE: text/html\r\n\r\n" + body)
            << c.request.substr(0, 40);
    }
    // A head that never completes gets no answer at all.
    EXPECT_EQ(Serve("GET /a.txt HTTP/1.1\r\nHost: x\r\n"), "");
}

// Ranges are worked out against a size of 100. "-10" starts at 100 - 10 = 90, "90-500" is cut at
// 99, and "-500" covers the whole file. Of a list only the first range is served. A wrong unit or
// a missing equals sign gives 400, while a range that cannot be met or read gives 416, including a
// number too large for 32 bits.
TEST_F(RequestHandlingTest, RangesOnAHundredBytes) {
    struct Case {
        const char* value;
        int code;
        int32_t first;
        int32_t size;
        const char* range;
    } cases[] = {
        {"bytes=-10", 206, 90, 10, "90-99/100"},
        {"bytes=5-", 206, 5, 95, "5-99/100"},
        {"bytes=0-0", 206, 0, 1, "0-0/100"},
        {"bytes=90-500", 206, 90, 10, "90-99/100"},
        {"BYTES = 10-19, 50-60", 206, 10, 10, "10-19/100"},
        {"bytes=-100", 206, 0, 100, "0-99/100"},
        {"bytes=-500", 206, 0, 100, "0-99/100"},
        {"bytes=99-", 206, 99, 1, "99-99/100"},
        {"bytes=100-", 416, 0, 0, nullptr},
        {"bytes=100-200", 416, 0, 0, nullptr},
        {"bytes=200-300", 416, 0, 0, nullptr},
        {"bytes=50-10", 416, 0, 0, nullptr},
        {"bytes=-0", 416, 0, 0, nullptr},
        {"bytes=5", 416, 0, 0, nullptr},
        {"bytes=x-y", 416, 0, 0, nullptr},
        {"bytes=99999999999-", 416, 0, 0, nullptr},
        {"bytes 5-", 400, 0, 0, nullptr},
        {"pages=1-2", 400, 0, 0, nullptr},
    };
    const std::string data = Hundred();
    for (const Case& c : cases) {
        const std::string answer = Get("/a.txt", std::string("Range: ") + c.value + "\r\n");
        // The status code stands after the nine characters of "HTTP/1.1 ".
        EXPECT_EQ(answer.substr(9, 3), std::to_string(c.code)) << c.value;
        // Refused ranges are checked by their code alone, so the remaining columns of those rows
        // are not used.
        if (c.code != 206)
            continue;
        // CONTENT-LENGTH counts the bytes of the range, and the full size appears only after the
        // slash in CONTENT-RANGE.
        EXPECT_EQ(Head(answer), "HTTP/1.1 206 Partial Content\r\nCONTENT-LENGTH: " + std::to_string(c.size) +
                                    "\r\nCONTENT-TYPE: text/plain\r\nCONTENT-RANGE: bytes " + c.range +
                                    "\r\n" + HttpServerLine() + "CONNECTION: close\r\n\r\n")
            << c.value;
        EXPECT_EQ(Body(answer), data.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.size)))
            << c.value;
    }
}

// The size is three full mebibytes plus 5 bytes, 3145733 in all, so the last block is a short one.
TEST_F(RequestHandlingTest, LargeFilesGoInMebibyteBlocksAndChunks) {
    std::string big(3 * 1048576 + 5, '\0');
    // The pattern repeats every 253 bytes, which does not divide a mebibyte, so a block sent twice
    // or out of order would not match.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 31 % 253);
    PutFile("/webs/big.bin", big);
    EXPECT_EQ(Body(Get("/big.bin")), big);

    // The presence of a TE header is enough for a chunked answer, even with the value "trailers".
    // TRANSFER-ENCODING then stands where CONTENT-LENGTH would.
    const std::string chunked = Get("/big.bin", "TE: trailers\r\n");
    EXPECT_NE(Head(chunked).find("HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: chunked\r\nCONTENT-TYPE: "),
              std::string::npos);
    // Chunk sizes are hexadecimal: 100000 is 1048576 bytes. The 5 left over form a last chunk
    // before the closing zero chunk.
    std::string expected;
    for (int i = 0; i < 3; ++i)
        expected += "100000\r\n" + big.substr(static_cast<size_t>(i) * 1048576, 1048576) + "\r\n";
    expected += "5\r\n" + big.substr(3 * 1048576) + "\r\n0\r\n\r\n";
    EXPECT_EQ(Body(chunked), expected);

    // The range crosses the first mebibyte boundary at 1048576, yet its 11 bytes come as one chunk
    // of size b.
    const std::string ranged = Get("/big.bin", "TE: chunked\r\nRange: bytes=1048570-1048580\r\n");
    EXPECT_NE(
        Head(ranged).find("206 Partial Content\r\nCONTENT-TYPE: application/octet-stream\r\nCONTENT-RANGE: "
                          "bytes 1048570-1048580/3145733\r\nTRANSFER-ENCODING: chunked\r\n"),
        std::string::npos);
    EXPECT_EQ(Body(ranged), "b\r\n" + big.substr(1048570, 11) + "\r\n0\r\n\r\n");

    // A client that stops taking bytes ends the body.
    const std::string cut = Serve("GET /big.bin HTTP/1.1\r\n\r\n", 5000);
    // The limit counts all bytes the client takes, head included, so the answer is cut at exactly
    // 5000.
    EXPECT_EQ(cut.size(), 5000u);
}

// A directory answers with its index.html if it has one, with or without a closing slash in the
// request, and otherwise with a listing.
TEST_F(RequestHandlingTest, IndexRuleAndListings) {
    ASSERT_EQ(FsMakeDir("/webs/site"), 0);
    ASSERT_EQ(FsMakeDir("/webs/sub"), 0);
    PutFile("/webs/site/index.html", "<p>home</p>");
    PutFile("/webs/.hidden", "x");
    PutFile("/webs/sub/a&b.txt", "odd");
    PutFile("/webs/sub/.dot", "y");
    for (const char* target : {"/site", "/site/"}) {
        const std::string answer = Get(target);
        EXPECT_NE(answer.find("CONTENT-LENGTH: 11\r\nCONTENT-TYPE: text/html\r\n"), std::string::npos)
            << target;
        EXPECT_EQ(Body(answer), "<p>home</p>");
    }
    // The root has no index file, so it is listed. No length is given, and a Content-type line and
    // the blank line come after the usual header block.
    const std::string root = Get("/");
    EXPECT_EQ(root.find("HTTP/1.1 200 OK\r\nCACHE-CONTROL: no-cache\r\n" + HttpServerLine() +
                        "CONNECTION: close\r\nContent-type: text/html\r\n\r\n<html><body>"),
              0u);
    EXPECT_NE(root.find("<a href=\"a.txt\">a.txt</a><br>"), std::string::npos);
    EXPECT_NE(root.find("<a href=\"sub\">sub</a><br>"), std::string::npos);
    EXPECT_EQ(root.find("hidden"), std::string::npos);
    const std::string sub = Get("/sub");
    // Links below the root carry the directory, because a browser at "/sub" would resolve a bare
    // name against the root. The ampersand is escaped as %26 in the address and as &amp; in the
    // text.
    EXPECT_NE(sub.find("<a href=\"/sub/a%26b.txt\">a&amp;b.txt</a><br>"), std::string::npos);
    EXPECT_NE(sub.find("<a href=\"/sub/.dot\">.dot</a><br>"), std::string::npos); // only the root hides them
    // A virtual directory lists nothing but the opening lines; a range on a listing is refused.
    EXPECT_EQ(Body(Get("/cgi_bin/")), "<html><body>");
    // The code 416 comes even though bytes 0-1 would be a valid range on a file.
    EXPECT_EQ(Get("/sub", "Range: bytes=0-1\r\n").substr(9, 3), "416");
}

// The page's size is known only after the includes have run, so its head carries no
// CONTENT-LENGTH, and the whole page is sent whatever the client asked for.
TEST_F(RequestHandlingTest, ServerParsedPagesComeWholeWithTheirIncludes) {
    // The unquoted value, the unknown directive and the unknown variable vanish without disturbing
    // the text around them. The last directive is never closed: its opening marks are dropped and
    // "echo" stays as text.
    PutFile("/webs/p.shtml", "A<--#echo var=\"DOCUMENT_NAME\"-->B<--#echo var=\"DOCUMENT_URI\" -->C"
                             "<--#echo var=DOCUMENT_URI-->D<--#bogus-->E<--#echo var=\"OTHER\"-->F<--#echo");
    PutFile("/webs/empty.shtml", "");
    PutFile("/webs/upper.SHTML", "<--#echo var=\"DOCUMENT_NAME\"-->");
    const std::string expected = "Ap.shtmlB/webs/p.shtmlCDEFecho";
    const std::string head = "HTTP/1.1 200 OK\r\nCONTENT-TYPE: text/html\r\nCACHE-CONTROL: no-cache\r\n" +
                             HttpServerLine() + "CONNECTION: close\r\n\r\n";
    EXPECT_EQ(Get("/p.shtml"), head + expected);
    // Range and TE would promise a length or chunks the page never gets: neither applies.
    EXPECT_EQ(Get("/p.shtml", "Range: bytes=0-3\r\n"), head + expected);
    EXPECT_EQ(Get("/p.shtml", "TE: trailers\r\n"), head + expected);
    EXPECT_EQ(Get("/empty.shtml"), head);
    // Only the lower-case extension is parsed; the upper-case one is sent as it is, without a length.
    EXPECT_EQ(Body(Get("/upper.SHTML")), "<--#echo var=\"DOCUMENT_NAME\"-->");
    // Calls the sender directly with a range set, since the requests above have theirs ignored. A
    // parsed page refuses it before writing a byte.
    SendInstruction ranged;
    ranged.rangeActive = true;
    CMemoryConnection connection;
    EXPECT_EQ(SendDocumentBody(&ranged, connection, 0, "/webs/p.shtml"), HTTP_ERR_NOT_POSSIBLE);
    EXPECT_EQ(connection.written, "");
}

// Tries to delete the document at each send, as a client holding the body so far may.
class CDeletingConnection : public CMemoryConnection {
public:
    explicit CDeletingConnection(const char* path) : m_path(path) {}
    // Deletes before passing the bytes on, and overwrites the result at each send, so what remains
    // belongs to the last one.
    int Send(const void* data, int n) override {
        lastDelete = FsDelete(m_path);
        return CMemoryConnection::Send(data, n);
    }
    // Starts at -1 so that a body that was never sent cannot pass for a successful delete, which
    // gives 0.
    int32_t lastDelete = -1;

private:
    const char* m_path;
};

// Covers the three ways a body goes out: with a known size, in chunks and as a parsed page. The
// file has to be closed by the last send, so that a client that has the full text can replace or
// delete it straight away.
TEST_F(RequestHandlingTest, TheDocumentIsLetGoBeforeItsLastBytesAreSent) {
    struct Case {
        const char* path;
        bool chunked;
        const char* expected;
    };
    for (const Case& c :
         {Case{"/webs/sized.html", false, "page"}, Case{"/webs/chunked.html", true, "4\r\npage\r\n0\r\n\r\n"},
          Case{"/webs/parsed.shtml", false, "page"}}) {
        PutFile(c.path, "page");
        SendInstruction send;
        send.chunked = c.chunked;
        // Four is the length of "page"; -1 goes with the chunked form, which names no total size.
        send.sendSize = c.chunked ? -1 : 4;
        CDeletingConnection connection(c.path);
        EXPECT_EQ(SendDocumentBody(&send, connection, 0, c.path), 0) << c.path;
        EXPECT_EQ(connection.written, c.expected) << c.path;
        EXPECT_EQ(connection.lastDelete, 0) << c.path;
    }
}

// The rule for the secure directory works on the resolved path and ignores case, so other
// spellings of the same path meet the same check.
TEST_F(RequestHandlingTest, SecurePagesNeedTheRightWhateverThePathForm) {
    FsMakeDir("/webs/secure"); // a fresh flash may hold it already
    ASSERT_EQ(FsMakeDir("/webs/secure2"), 0);
    PutFile("/webs/secure/p.html", "secret");
    PutFile("/webs/securely.html", "open");
    PutFile("/webs/secure2/x.html", "open");
    // With an empty list everything is open.
    EXPECT_EQ(Body(Get("/secure/p.html")), "secret");
    // The guest, with no password, stands for requests without credentials. Here it lacks the
    // right, so those requests are challenged.
    SetUsers({{"admin", "pw", ALL_RIGHTS}, {"guest", "", 0}, {"viewer", "look", WEB_RIGHT_SECURE}});
    // The list holds a doubled slash, escaped characters, mixed case, a step through "..", and the
    // directory itself. Each must lead to the same challenge, and the text of the page must not
    // appear in the answer.
    for (const char* target : {"/secure/p.html", "//secure/p.html", "/%2Fsecure/p.html", "/SeCuRe/p.html",
                               "/x/../secure/p.html", "/secure", "/secure/", "/%73ecure/p.html"}) {
        const std::string answer = Get(target);
        const std::string challenge =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"secure\"";
        EXPECT_EQ(answer.substr(0, challenge.size()), challenge) << target;
        EXPECT_EQ(answer.find("secret"), std::string::npos) << target;
    }
    // The match covers a whole path component, so names that merely begin with "secure" stay open.
    EXPECT_EQ(Body(Get("/securely.html")), "open");
    EXPECT_EQ(Body(Get("/secure2/x.html")), "open");
    // The challenge opens with Digest, but Basic credentials are accepted too. The second password
    // differs in its last letter only and is refused.
    EXPECT_EQ(Body(Get("/secure/p.html", "Authorization: Basic dmlld2VyOmxvb2s=\r\n")),
              "secret"); // viewer:look
    EXPECT_EQ(Get("/secure/p.html", "Authorization: Basic dmlld2VyOmxvb2w=\r\n").substr(9, 3),
              "401"); // viewer:lool
    // The default identity holding the right opens the pages to everyone.
    SetUsers({{"admin", "pw", ALL_RIGHTS}, {"guest", "", WEB_RIGHT_SECURE}});
    EXPECT_EQ(Body(Get("/secure/p.html")), "secret");
}

// Writes its arguments, as a program answering a request would.
class CEchoEntry : public CVfsExecDirEntry {
public:
    // Begins with the blank line that ends the headers, since the server leaves that to the
    // program. The bars between the arguments show where one stops and the next begins.
    int Execute(CZorIStream*, CZorOStream* output, const char* const* arguments, int count,
                int32_t) override {
        std::string text = "\r\n";
        for (int i = 0; i < count; ++i)
            text += std::string(i ? "|" : "") + arguments[i];
        output->Write(text.data(), static_cast<int>(text.size()));
        return 0;
    }
};

// Programs get the method as their first argument and the query, unsplit, as the second; without a
// query there is no second one. Starting an entry under /scr_bin also needs a right, which
// /cgi_bin entries do not.
TEST_F(RequestHandlingTest, ExecutableEntriesWriteTheirOwnHeaderEnd) {
    ASSERT_EQ(AddVfsExecEntry("/cgi_bin/echo.cgi", new CEchoEntry()), 0);
    ASSERT_EQ(AddVfsExecEntry("/scr_bin/Counter", new CEchoEntry()), 0);
    const std::string head =
        "HTTP/1.1 200 OK\r\nCACHE-CONTROL: no-cache\r\n" + HttpServerLine() + "CONNECTION: close\r\n";
    EXPECT_EQ(Get("/cgi_bin/echo.cgi?a=1&b"), head + "\r\nGET|a=1&b");
    EXPECT_EQ(Get("/cgi_bin/echo.cgi"), head + "\r\nGET");
    // TE and Range do not frame a program's output.
    EXPECT_EQ(Get("/cgi_bin/echo.cgi", "TE: trailers\r\n"), head + "\r\nGET");
    // With a closing slash the path no longer names the entry, so the answer is the same as for a
    // missing file.
    EXPECT_EQ(Get("/cgi_bin/echo.cgi/"), Get("/missing"));
    // HEAD runs nothing, so its head ends with the blank line the program would have written.
    EXPECT_EQ(Serve("HEAD /cgi_bin/echo.cgi HTTP/1.1\r\n\r\n"), head + "\r\n");

    // A POST answers with its short header block; without a program runner nothing follows.
    EXPECT_EQ(Serve("POST /cgi_bin/echo.cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc"),
              "HTTP/1.1 200 OK\r\n" + HttpServerLine() + "CONNECTION: close\r\n");

    // Scripts run for everyone while the user list leaves starting them open ...
    EXPECT_EQ(Get("/scr_bin/Counter?x"), head + "\r\nGET|x");
    // ... and only for a user holding the right once it does not.
    SetUsers(
        {{"admin", "pw", ALL_RIGHTS}, {"guest", "", 0}, {"op", "run", WEB_RIGHT_RUN_SCRIPT}, {"v", "v", 1}});
    // Without credentials the request runs as the guest, which has no rights in this list.
    EXPECT_EQ(Get("/scr_bin/Counter?x").substr(0, 26), "HTTP/1.1 401 Unauthorized\r");
    // The password is right here, but the user lacks the right to run scripts, which gives 401 as
    // well.
    EXPECT_EQ(Get("/scr_bin/Counter?x", "Authorization: Basic djp2\r\n").substr(9, 3), "401");     // v:v
    EXPECT_EQ(Get("/scr_bin/Counter?x", "Authorization: Basic b3A6cnVu\r\n"), head + "\r\nGET|x"); // op:run
    // The right is checked for POST too, so changing the method does not get round it.
    EXPECT_EQ(Serve("POST /scr_bin/Counter HTTP/1.1\r\n\r\n").substr(9, 3), "401");
    EXPECT_EQ(Get("/cgi_bin/echo.cgi"), head + "\r\nGET");
}

// Global because the handler below captures nothing, and atomic so that it does not matter which
// thread runs the handler.
std::atomic<int> g_postRuns{0};

// The runner is called only for a path that exists: /cgi_bin/x.cgi has no entry and gives 404,
// while /cgi_bin/ is a directory and reaches it.
TEST_F(RequestHandlingTest, PostRunnerGetsTheFileAndTheBodyStart) {
    // The server hands over the header block without sending it, so the runner must send it before
    // its own output. The bodyStart field holds the part of the body that arrived with the head.
    SetWebPostRunner(
        [](const char* fileName, const CWebRequest& request, CHttpConnection& connection,
           const std::string& headerBlock, int32_t) {
            ++g_postRuns;
            connection.SendText(headerBlock);
            connection.SendText(std::string(fileName) + ":" + request.bodyStart);
        });
    EXPECT_EQ(Serve("POST /cgi_bin/x.cgi HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello").substr(9, 3), "404");
    const std::string answer = Serve("POST /cgi_bin/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
    SetWebPostRunner(nullptr);
    EXPECT_EQ(g_postRuns.load(), 1); // a missing document answers 404 before any program runs
    // The file name follows the last header line directly, because the block has no blank line of
    // its own.
    EXPECT_NE(answer.find("CONNECTION: close\r\n/cgi_bin/:hello"), std::string::npos) << answer;
}

} // namespace

namespace {

// The SOAPACTION header sends a POST to the registered handler before any document is looked up:
// the path has no file, yet with a handler the 404 is gone.
TEST_F(RequestHandlingTest, SoapActionPostsGoToTheRegisterControlOnceThereIsOne) {
    const std::string request = "POST /upnp/control HTTP/1.1\r\nSOAPACTION: \"urn:x#RegisterRead\"\r\n\r\n";
    EXPECT_EQ(Serve(request).substr(9, 3), "404"); // without it, an ordinary POST
    // The handler writes the whole answer itself. The server adds no status line, so only the path
    // comes back.
    SetWebSoapActionHandler([](CWebRequest& r, CHttpConnection& connection) { connection.SendText(r.path); });
    const std::string answer = Serve(request);
    SetWebSoapActionHandler(nullptr);
    EXPECT_EQ(answer, "/upnp/control");
}

} // namespace
