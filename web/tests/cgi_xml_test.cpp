// The built-in CGI programs as a browser and a plant system reach them: URL-encoded settings, posted
// XML envelopes with their faults and rights, the register control requests, and the inspect data
// server's start on demand and idle end.
#include "web/tests/web_test_fixture.h"

#include "web/cgi/cgi_programs.h"
#include "web/cgi/url_query_table.h"
#include "web/results/inspect_data_server.h"
#include "web/xml/posted_xml.h"

#include "comms/register/register_memory.h"
#include "inspection/tests/acquisition_test_util.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

// Pairs are split before escapes are decoded, so "%3D=x" yields a name that is itself "=".
// Incomplete or non-hex escapes stay as written, a name without '=' gets an empty value, and of
// two values for "a" the lookup returns the first. An empty or null query succeeds and stores
// nothing, not even an entry with an empty name.
TEST(UrlQueryTable, DecodesPairsAsFormsEncodeThem) {
    CUrlQueryTable t;
    ASSERT_EQ(t.Parse("a=%41+b&lone=%4&bad=%zz&flag&a=second&e=&%3D=x"), 0);
    EXPECT_STREQ(t.GetValue("a", false), "A b");
    EXPECT_STREQ(t.GetValue("lone", false), "%4");
    EXPECT_STREQ(t.GetValue("bad", false), "%zz");
    EXPECT_STREQ(t.GetValue("flag", false), "");
    EXPECT_STREQ(t.GetValue("e", false), "");
    EXPECT_STREQ(t.GetValue("=", false), "x");
    EXPECT_EQ(t.GetValue("A", false), nullptr); // names are case-sensitive
    CUrlQueryTable empty;
    EXPECT_EQ(empty.Parse(""), 0);
    EXPECT_EQ(empty.Parse(nullptr, -1), 0);
    EXPECT_EQ(empty.GetValue("", false), nullptr);
}

class CgiTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        // The programs are registered before the virtual file system is reset and initialised; the
        // handlers and the registration hook are cleared again in TearDown.
        RegisterWebCgiPrograms();
        ResetVfs();
        ASSERT_EQ(InitVfs(), 0);
        InitRegisterMemory(REGMEM_MIN_SIZE);
        // A writable array, since mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/cgi_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        // The folder string is a member, so the pointer handed over stays valid until TearDown
        // takes it back.
        SetPostedXmlDebugFolder(folder.c_str());
    }
    void TearDown() override {
        SetPostedXmlDebugFolder(nullptr);
        // The file has to go first, because rmdir removes only an empty directory.
        std::remove((folder + "/" + XML_BAD_BODY_FILE).c_str());
        rmdir(folder.c_str());
        SetWebPostRunner(nullptr);
        SetWebSoapActionHandler(nullptr);
        SetVfsBuiltInRegistration(nullptr);
        WebFixture::TearDown();
    }
    // Extra headers are inserted as they are, so each must bring its own line end. Content-Length
    // counts the bytes of the body.
    static std::string Post(const std::string& path, const std::string& body,
                            const std::string& headers = "") {
        return Serve("POST " + path + " HTTP/1.1\r\nHost: camera\r\n" + headers +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    // Inserts both parts unescaped, which lets the tests place attributes, comments or stray text
    // wherever they need them.
    static std::string Envelope(const std::string& header, const std::string& body = "") {
        return "<Envelope><Header>" + header + "</Header>" + body + "</Envelope>";
    }
    // The header element selects the handler, and the first element inside Body names the method.
    static std::string Register(const std::string& method, const std::string& params) {
        return Envelope("<SystemRegister/>", "<Body><" + method + ">" + params + "</" + method + "></Body>");
    }
    std::string DebugFile() const {
        std::ifstream f(folder + "/" + XML_BAD_BODY_FILE, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        // The file stream tells whether the file could be opened. An empty file therefore gives ""
        // and an absent one "<missing>", a difference the tests rely on.
        return f ? s.str() : "<missing>";
    }
    std::string folder;
};

const char* kXmlHead = "Content-type:text/xml\r\n\r\n";

// A bare Fault number concerns the envelope: 1 for XML that is not well-formed, 2 when no plain
// Envelope with Header as its first element is found, 3 for a header naming no known handler. A
// handler's own fault repeats its header element, attributes included. Register faults count up
// from 262144 (0x40000): no Body, unknown method, missing parameter, then a register or type that
// is not accepted.
TEST_F(CgiTest, EnvelopesAnswerTheirFaultsAndResults) {
    // Valid indexes run from 0 to size - 1, so the size itself is the first one past the end.
    const std::string size = std::to_string(RegMemGetSize());
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {"<Envelope><Header>", "<Fault>1</Fault>"},
        {"<s:Envelope><Header><system/></Header></s:Envelope>", "<Fault>2</Fault>"},
        {"<Envelope><Body/><Header><system/></Header></Envelope>", "<Fault>2</Fault>"},
        {Envelope("<status/>"), "<Fault>3</Fault>"},
        {Envelope(""), "<Fault>3</Fault>"},
        {Envelope("<system/>"), "<Fault>\n<system>1</system>\n</Fault>\n"},
        {Envelope("<system/>", "<Body><Reboot/></Body>"), "<Fault>\n<system>2</system>\n</Fault>\n"},
        {Envelope("<system/>", "<Body><SetRunMode/></Body>"), "<Fault>\n<system>3</system>\n</Fault>\n"},
        {Envelope("<SystemRegister a=\"&lt;\"/>"),
         "<Fault>\n<SystemRegister a=\"&lt;\">262144</SystemRegister>\n</Fault>\n"},
        {Register("RegisterDump", ""), "<Fault>\n<SystemRegister>262145</SystemRegister>\n</Fault>\n"},
        {Register("RegisterRead", "<Index>0</Index>"),
         "<Fault>\n<SystemRegister>262146</SystemRegister>\n</Fault>\n"},
        {Register("RegisterWrite", "<Index>10</Index><RegType>UINT8</RegType><RegValue>1</RegValue>"),
         "<Fault>\n<SystemRegister>262147</SystemRegister>\n</Fault>\n"},
        // The end itself is no register, for reads and writes alike.
        {Register("RegisterWrite",
                  "<Index>" + size + "</Index><RegType>UINT8</RegType><RegValue>1</RegValue>"),
         "<Fault>\n<SystemRegister>262147</SystemRegister>\n</Fault>\n"},
        {Register("RegisterRead", "<Index>" + size + "</Index><RegType>UINT8</RegType>"),
         "<Fault>\n<SystemRegister>262147</SystemRegister>\n</Fault>\n"},
        {Register("RegisterRead", "<Index>0</Index><RegType>WORD</RegType>"),
         "<Fault>\n<SystemRegister>262147</SystemRegister>\n</Fault>\n"},
        {Register("RegisterWrite", "<Index>100</Index><RegType>INT16</RegType><RegValue>-2</RegValue>"),
         "<RegisterWriteResponse></RegisterWriteResponse><success/>"},
        {Register("RegisterRead", "<Index>100</Index><RegType>UINT16</RegType>"),
         "<RegisterReadResponse><RegValue>65534</RegValue></RegisterReadResponse><success/>"},
        {Register("RegisterClearBits", "<Index>101</Index><RegValue>3</RegValue>"),
         "<RegisterClearBitsResponse></RegisterClearBitsResponse><success/>"},
        {Register("RegisterRead", "<Index>100</Index><RegType>INT16</RegType>"),
         "<RegisterReadResponse><RegValue>-4</RegValue></RegisterReadResponse><success/>"},
        {Register("RegisterWrite", "<Index>104</Index><RegType>FLOAT32</RegType><RegValue>1.5</RegValue>"),
         "<RegisterWriteResponse></RegisterWriteResponse><success/>"},
        {Register("RegisterRead", "<Index>104</Index><RegType>FLOAT32</RegType>"),
         "<RegisterReadResponse><RegValue>1.5000</RegValue></RegisterReadResponse><success/>"},
        {Envelope("<prodman/>", "<Body><ProductQuery/></Body>"),
         "<ProductQueryResponse><InspectionProduct>-1</InspectionProduct><ProductList></ProductList>"
         "</ProductQueryResponse><success/>"},
        {Envelope("<prodman/>", "<Body><SetInspectionProduct><id>7</id></SetInspectionProduct></Body>"),
         "<Fault>\n<prodman>65537</prodman>\n</Fault>\n"},
        {Envelope("<product name=\"none\"><sensor name=\"x\"/></product>"),
         "<Fault>\n<product name=\"none\">65537</product>\n</Fault>\n"},
    };
    // The rows share one register memory, so their order matters. Writing INT16 -2 at 100 stores
    // FF at 100 and FE at 101, high byte first, which reads as UINT16 65534. Clearing the bits of
    // 3 in register 101 turns FE into FC, and the INT16 read then gives -4.
    for (const auto& c : cases) {
        const std::string answer = Body(Post("/cgi_bin/set_param.cgi", c.body));
        EXPECT_EQ(answer, "<Envelope>" + c.answer + "</Envelope>") << c.body;
    }
    // The imaging parameters without a Body: the four of them and no success.
    const std::string imaging = Body(Post("/cgi_bin/set_param.cgi", Envelope("<imaging/>")));
    for (const char* name : {"<AutoImage>", "<ExposureTime>", "<Gain>", "<IlluminationEnabled>"})
        EXPECT_NE(imaging.find(name), std::string::npos) << imaging;
    EXPECT_EQ(imaging.find("<success/>"), std::string::npos);
}

TEST_F(CgiTest, MalformedBodiesGoToTheDebugFileBounded) {
    const std::string get = Get("/cgi_bin/set_param.cgi");
    EXPECT_NE(Head(get).find(std::string("\r\n") + kXmlHead), std::string::npos) << get;
    EXPECT_EQ(Body(get), "<Envelope><Fault>1</Fault></Envelope>");
    // A request without a body also counts as malformed and leaves an empty file behind;
    // "<missing>" here would mean that nothing had been written.
    EXPECT_EQ(DebugFile(), "");
    EXPECT_NE(Body(Post("/cgi_bin/set_param.cgi", "<a><b></a>")).find("<Fault>1</Fault>"), std::string::npos);
    // Exactly this body: a new one replaces the file's contents and is not appended.
    EXPECT_EQ(DebugFile(), "<a><b></a>");
    // A well-formed envelope past the bound is refused whole, its first 64 KiB kept.
    const std::string big =
        Envelope("<system/>", "<Body><GetRunMode/></Body><!--" + std::string(CGI_MAX_BODY, 'x') + "-->");
    const std::string answer = Post("/cgi_bin/set_param.cgi", big);
    EXPECT_NE(Body(answer).find("<Fault>1</Fault>"), std::string::npos) << Head(answer);
    const std::string kept = DebugFile();
    // Compared inside EXPECT_TRUE so that a failure prints the size kept and not two texts of 64
    // KiB.
    EXPECT_TRUE(kept == big.substr(0, CGI_MAX_BODY)) << kept.size();
}

TEST_F(CgiTest, WritesFollowTheTerminalRights) {
    // The second record is the identity of requests without credentials: it may read only.
    SetUsers({{"admin", "pw", 0xFFFFFFFF},
              {"guest", "", 1},
              {"plc", "pw", RIGHT_REGISTER_WRITE},
              {"view", "v", 16}});
    GetWebServerModule().m_authMode = 0; // Basic
    const std::string write =
        Register("RegisterWrite", "<Index>200</Index><RegType>UINT8</RegType><RegValue>7</RegValue>");
    // "HTTP/1.1 " takes nine characters, so the three from offset 9 are the status code.
    EXPECT_EQ(Post("/cgi_bin/set_param.cgi", write).substr(9, 3), "401");
    // Sending credentials is not enough: without the write right the answer is the same 401.
    EXPECT_EQ(Post("/cgi_bin/set_param.cgi", write, "Authorization: Basic dmlldzp2\r\n").substr(9, 3), "401");
    uint8_t value = 0;
    // Text, CDATA or a comment before the method is passed over by the rights check as by the handler.
    for (const char* lead : {"x", "<![CDATA[]]>", "<!--c-->"}) {
        // All three methods change a register, so each needs the write right. If the check looked
        // only at the first node of Body, the leading text, CDATA or comment would hide the method
        // from it.
        for (const char* method : {"RegisterWrite", "RegisterSetBits", "RegisterClearBits"}) {
            const std::string led =
                Envelope("<SystemRegister/>", std::string("<Body>") + lead + "<" + method +
                                                  "><Index>200</Index><RegType>UINT8</RegType>"
                                                  "<RegValue>7</RegValue></" +
                                                  method + "></Body>");
            EXPECT_EQ(Post("/cgi_bin/set_param.cgi", led).substr(9, 3), "401") << lead << method;
        }
    }
    // A probe without credentials and with an empty body learns the challenge; so does a control
    // request whose header names a write, before its body is read.
    EXPECT_EQ(Post("/cgi_bin/set_param.cgi", "").substr(9, 3), "401");
    // Announces 5000 bytes and sends none, so the 401 has to come from the SOAPACTION header
    // alone.
    EXPECT_EQ(
        Serve(
            "POST / HTTP/1.1\r\nSOAPACTION: \"urn:registers#RegisterWrite\"\r\nContent-Length: 5000\r\n\r\n")
            .substr(9, 3),
        "401");
    // A Body whose method is only text names no method: the fault, and nothing written.
    EXPECT_NE(Post("/cgi_bin/set_param.cgi", Envelope("<SystemRegister/>", "<Body>RegisterWrite</Body>"))
                  .find("262145"),
              std::string::npos);
    // Read straight from register memory, this covers all the refused attempts above at once:
    // register 200 still holds its initial 0.
    ASSERT_EQ(RegMemReadU8(200, &value), 0);
    EXPECT_EQ(value, 0);
    // The same envelope passes once the credentials carry the write right, so the refusals came
    // from the rights and not from the content.
    EXPECT_NE(Post("/cgi_bin/set_param.cgi", write, "Authorization: Basic cGxjOnB3\r\n").find("<success/>"),
              std::string::npos);
    ASSERT_EQ(RegMemReadU8(200, &value), 0);
    EXPECT_EQ(value, 7);
    // Reads stay open.
    EXPECT_NE(
        Post("/cgi_bin/set_param.cgi", Register("RegisterRead", "<Index>200</Index><RegType>UINT8</RegType>"))
            .find("<RegValue>7</RegValue>"),
        std::string::npos);
    // The control request takes the same right.
    const std::string control = "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                                "<u:RegisterWrite xmlns:u=\"urn:registers\"><Index>200</Index>"
                                "<paramType>UINT8</paramType><paramValue>9</paramValue></u:RegisterWrite>"
                                "</s:Body></s:Envelope>";
    EXPECT_EQ(Post("/", control, "SOAPACTION: \"urn:registers#RegisterWrite\"\r\n").substr(9, 3), "401");
    EXPECT_EQ(
        Post("/", control, "SOAPACTION: \"urn:registers#RegisterWrite\"\r\nAuthorization: Basic cGxjOnB3\r\n")
            .substr(9, 3),
        "200");
    // Goes from 7 to 9 through the one authorised request; the 401 before it shows that the
    // control path asks for the right as well.
    ASSERT_EQ(RegMemReadU8(200, &value), 0);
    EXPECT_EQ(value, 9);
}

// Builds the control body with the method in the "u" namespace; the arguments go in unescaped and
// unqualified.
std::string Control(const std::string& action, const std::string& args) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<u:" +
           action + " xmlns:u=\"urn:registers\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

// Success answers 200 with a response element named after the method; failures answer 500 with an
// error code and description. Code 402 goes with bad arguments and unreadable XML, 501 with an
// unknown method or a write without a value. Register 8 refuses even a well-formed write, and a
// refused index or value is quoted back in the description.
TEST_F(CgiTest, RegisterControlAnswersAsUpnpControl) {
    // Read back as UINT32 in the first row, where 0x01020304 is 16909060 in decimal.
    ASSERT_EQ(RegMemWriteU32(32, 0x01020304), 0);
    const std::string size = std::to_string(RegMemGetSize());
    const struct {
        std::string body;
        int status;
        std::string part;
    } cases[] = {
        {Control("RegisterRead", "<Index>32</Index><paramType>UINT32</paramType>"), 200,
         "<u:RegisterReadResponse "
         "xmlns:u=\"urn:registers\"><valReply>16909060</valReply></u:RegisterReadResponse>"},
        {Control("RegisterRead", "<paramType>UINT8</paramType>"), 500,
         "<errorCode>402</errorCode><errorDescription>Invalid Index</errorDescription>"},
        {Control("RegisterRead", "<Index>" + size + "</Index><paramType>UINT8</paramType>"), 500,
         "<errorDescription>\"" + size + "\" is not a valid register</errorDescription>"},
        {Control("RegisterRead", "<Index>1</Index>"), 500,
         "<errorDescription>No data type specified</errorDescription>"},
        {Control("RegisterRead", "<Index>1</Index><paramType>BYTE</paramType>"), 500,
         "<errorDescription>Invalid data type</errorDescription>"},
        {Control("RegisterWrite", "<Index>8</Index><paramType>UINT8</paramType><paramValue>1</paramValue>"),
         500, "<errorCode>402</errorCode><errorDescription>Invalid data type</errorDescription>"},
        {Control("RegisterWrite",
                 "<Index>40</Index><paramType>UINT8</paramType><paramValue>abc</paramValue>"),
         500, "<errorDescription>Can't interpret \"abc\" as a number</errorDescription>"},
        {Control("RegisterWrite", "<Index>40</Index><paramType>UINT8</paramType>"), 500,
         "<errorCode>501</errorCode><errorDescription>Action Failed</errorDescription>"},
        {Control("RegisterDump", ""), 500,
         "<errorCode>501</errorCode><errorDescription>Action Failed</errorDescription>"},
        {"<s:Envelope><s:Body>", 500,
         "<errorCode>402</errorCode><errorDescription>XML error</errorDescription>"},
        {Control("RegisterWrite", "<Index>40</Index><paramType>INT8</paramType><paramValue>-3</paramValue>"),
         200,
         "<u:RegisterWriteResponse xmlns:u=\"urn:registers\"><Result>0</Result></u:RegisterWriteResponse>"},
    };
    for (const auto& c : cases) {
        // Neither the path nor the action name "x" matches anything, so the method must be taken
        // from the body.
        const std::string answer = Post("/anything", c.body, "SOAPACTION: \"urn:registers#x\"\r\n");
        EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status)) << c.body;
        EXPECT_NE(answer.find(c.part), std::string::npos) << answer;
        // The announced length has to equal the bytes actually sent after the header block, for
        // errors as for successes.
        EXPECT_NE(answer.find("CONTENT-LENGTH: " + std::to_string(Body(answer).size()) + "\r\n"),
                  std::string::npos);
    }
    int8_t value = 0;
    // The last row writes -3 to register 40; the earlier rows aimed at that register are refused.
    ASSERT_EQ(RegMemReadS8(40, &value), 0);
    EXPECT_EQ(value, -3);
}

// Reads its whole input and answers its length and its last bytes.
class CCountingEntry : public CVfsExecDirEntry {
public:
    int Execute(CZorIStream* input, CZorOStream* output, const char* const* arguments, int count,
                int32_t) override {
        std::string all;
        // Smaller than the bodies sent, so the input has to be gathered over many reads.
        char piece[333];
        for (;;) {
            const int result = input->Read(piece, sizeof piece);
            // The bytes are kept before the result is looked at, so data delivered together with
            // an end or error is not lost. The clamp stops a negative count from turning into a
            // huge size_t.
            all.append(piece, static_cast<size_t>(std::max(input->GetLastCount(), 0)));
            if (result != 0 || input->GetLastCount() <= 0)
                break;
        }
        // The leading line end closes the header block, so the rest is the response body. The
        // first argument is the request method, as the expected "POST|..." answers show, and with
        // eight bytes or fewer the whole input is repeated.
        const std::string text = "\r\n" + std::string(count > 0 ? arguments[0] : "") + "|" +
                                 std::to_string(all.size()) + "|" +
                                 all.substr(all.size() > 8 ? all.size() - 8 : 0);
        output->Write(text.data(), static_cast<int>(text.size()));
        return 0;
    }
};

// The answer carries the total and the tail, so bytes lost, added or out of place at the end show
// up.
TEST_F(CgiTest, PostBodiesArePumpedThroughThePipeWhole) {
    ASSERT_EQ(AddVfsExecEntry("/cgi_bin/count.cgi", new CCountingEntry()), 0);
    std::string body;
    for (int i = 0; i < 10000; ++i)
        body += static_cast<char>('a' + i % 26);
    // Far more than the pipe holds, with only part of it arriving with the head.
    EXPECT_EQ(Body(Post("/cgi_bin/count.cgi", body)), "POST|10000|" + body.substr(9992));
    // Bytes past the Content-Length are not fed; a chunked body is not fed at all.
    EXPECT_EQ(Body(Serve("POST /cgi_bin/count.cgi HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef")),
              "POST|3|abc");
    // The program still runs, but its input ends at once and it counts 0 bytes.
    EXPECT_EQ(
        Body(Serve(
            "POST /cgi_bin/count.cgi HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")),
        "POST|0|");
}

TEST_F(CgiTest, PostBodiesEndWithTheProgramThatDoesNotReadThem) {
    // Like the image program, it answers without reading its input; a body of several pipes' worth
    // must not keep the worker once the program has ended.
    struct CIgnoringEntry : CVfsExecDirEntry {
        int Execute(CZorIStream*, CZorOStream* output, const char* const*, int, int32_t) override {
            // Nine bytes: the line end that closes the header block, and the seven letters.
            output->Write("\r\nignored", 9);
            return 0;
        }
    };
    ASSERT_EQ(AddVfsExecEntry("/cgi_bin/ignore.cgi", new CIgnoringEntry()), 0);
    EXPECT_EQ(Body(Post("/cgi_bin/ignore.cgi", std::string(20000, 'x'))), "ignored");
    ASSERT_EQ(AddVfsExecEntry("/cgi_bin/count.cgi", new CCountingEntry()), 0);
    // A second program then gets its body whole, so the unread rest of the first request neither
    // blocks nor leaks into the next one.
    EXPECT_EQ(Body(Post("/cgi_bin/count.cgi", std::string(9000, 'y'))), "POST|9000|yyyyyyyy");
}

TEST_F(CgiTest, PostToNoProgramGetsTheHeaderBlockOnly) {
    // The path exists but is a directory, so there is no program to run.
    VfsAddDirectory("/cgi_bin/sub");
    const std::string answer = Post("/cgi_bin/sub", "x=1");
    EXPECT_EQ(answer.substr(9, 3), "200");
    // Not even the blank line is there: the server leaves the header block open for the program,
    // which supplies that line itself, as the entries above do.
    EXPECT_EQ(answer.find("\r\n\r\n"), std::string::npos) << answer;
}

// The data server on a small camera's pool, with the idle clock in the test's hand.
std::atomic<uint32_t> g_now{1000};
uint32_t FakeNow() {
    return g_now.load();
}

class DataServerTest : public AcquisitionTest {
protected:
    void SetUp() override {
        AcquisitionTest::SetUp();
        // The camera driver comes before the pool, and the clock is in place before any test can
        // start the server.
        SetCurrentCameraDriverForTest(&SmallCamera());
        SetUpPoolOnly();
        SetDataServerClock(FakeNow);
    }
    void TearDown() override {
        // Jumps well past the idle limit so that a server still running ends by itself. It must
        // have stopped before the clock is unhooked and the base class takes down what it works
        // on.
        g_now += 1000;
        WaitStopped();
        SetDataServerClock(nullptr);
        AcquisitionTest::TearDown();
    }
    // Polls up to a thousand times and then gives up, so a server that does not stop fails a test
    // instead of hanging it. The state is read once more at the end, which catches a stop during
    // the last sleep.
    static bool WaitStopped() {
        for (int i = 0; i < 1000 && IsDataServerRunning(); ++i)
            KSSleep(10);
        return !IsDataServerRunning();
    }
};

TEST_F(DataServerTest, StartsOnDemandEndsWhenIdleAndKeepsItsSettings) {
    CMemoryConnection connection;
    CConnectionStream out(connection);
    CUrlQueryTable settings;
    ASSERT_EQ(settings.Parse("Marking=4&ImageSelect=3&ImageResolution=1&OutputFormat=html"), 0);
    // Configuring is what starts the server. The reply lists the settings in force, not those
    // asked for: ImageSelect=3 is not taken and stays 0, while Marking and ImageResolution are.
    ASSERT_EQ(ConfigureDataServer(out, settings), 0);
    EXPECT_TRUE(IsDataServerRunning());
    EXPECT_EQ(connection.written,
              "CONTENT-TYPE: text/html\r\n\r\n<InspectDataServerParams><Marking>4</Marking>"
              "<ImageSelect>0</ImageSelect><ImageResolution>1</ImageResolution>"
              "</InspectDataServerParams>");
    // No image kept yet: a blank bitmap of the camera size over the step.
    connection.written.clear();
    ASSERT_EQ(WriteLatestImageBmp(out, -1), 0);
    // The header text takes 27 bytes and the height field ends 26 bytes into the bitmap, 53 in
    // all, so past this check the copies below stay within the data.
    ASSERT_GT(connection.written.size(), 60u);
    const std::string bmp = connection.written.substr(27);
    EXPECT_EQ(connection.written.substr(0, 27), "CONTENT-TYPE: image/bmp\r\n\r\n");
    EXPECT_EQ(bmp.substr(0, 2), "BM");
    int32_t width = 0, height = 0;
    // A bitmap stores its width at offset 18 and its height at 22. memcpy is used because neither
    // offset needs to be aligned for an int32_t.
    std::memcpy(&width, bmp.data() + 18, 4);
    std::memcpy(&height, bmp.data() + 22, 4);
    EXPECT_EQ(width, 32);
    // A bitmap with a negative height stores its rows from the top down; either order is accepted
    // here.
    EXPECT_EQ(std::abs(height), 24);

    // The idle limit lies between the two steps: after 299 without use the server still runs,
    // after 301 it ends.
    g_now += 299;
    KSSleep(0);
    EXPECT_TRUE(IsDataServerRunning());
    g_now += 2;
    EXPECT_TRUE(WaitStopped());
    // The server object outlives its run and keeps the settings, so Marking and ImageResolution
    // still hold what was configured before the idle end.
    EXPECT_EQ(GetDataServer() != nullptr, true);
    EXPECT_EQ(GetDataServer()->Marking.load(), 4);
    EXPECT_EQ(GetDataServer()->ImageResolution.load(), 1);
}

} // namespace
