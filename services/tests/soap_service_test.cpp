/*
 * Tests the SOAP service by passing whole HTTP requests to it in memory and searching the text of
 * the answer. Small builders make the requests: one wraps an XML body in an envelope, one adds the
 * HTTP headers, and one lays out binary DIME records for requests with attachments. The remaining
 * tests call helpers directly: the product file id parser, the runtime's string copy and the
 * enumeration converters.
 */
#include "services/soap/dime_helpers.h"
#include "services/soap/soap_memory_connection.h"
#include "services/soap/soap_server.h"

#include "soapH.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// The extra headers land between two header lines, so each must end in \r\n. Content-Length is
// taken from the body, so it always matches.
std::string Post(const std::string& body, const std::string& extraHeaders = "") {
    return "POST / HTTP/1.1\r\nHost: camera\r\nContent-Type: text/xml; charset=utf-8\r\n" + extraHeaders +
           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The prefixes s and z are declared here, so inner and header may use them undeclared. A header is
// passed as the complete s:Header element.
std::string Envelope(const std::string& inner, const std::string& header = "") {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:z=\"urn:morvantis:zor-camera\">" +
           header + "<s:Body>" + inner + "</s:Body></s:Envelope>";
}

TEST(SoapDispatch, SystemGetStatusAnswers) {
    const std::string answer = ServeSoapFromMemory(Post(Envelope("<z:SystemGetStatus/>")));
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
    EXPECT_NE(answer.find("<ZOR:SerialNumber>Unspecified</ZOR:SerialNumber>"), std::string::npos) << answer;
}

} // namespace

namespace {
std::string Pad(std::string s) {
    // Rounds up to a multiple of four with zero bytes: 5 becomes 8, while 4 and 0 stay as they
    // are.
    s.resize((s.size() + 3) & ~size_t(3), '\0');
    return s;
}
std::string DimeRecord(int flags, int tnf, const std::string& id, const std::string& type,
                       const std::string& data) {
    std::string r;
    // The top five bits hold version 1 (0x08), the low three the flags: 0x04 marks the first
    // record, 0x02 the last.
    r += char(0x08 | flags);
    r += char(tnf);
    // An options length of zero. The explicit 2 is needed, as the literal alone would end at its
    // first zero and add nothing.
    r += std::string("\0\0", 2);
    // The lengths are big-endian and count the bytes before padding; the reader works out the
    // padding itself.
    r += char(id.size() >> 8);
    r += char(id.size() & 0xFF);
    r += char(type.size() >> 8);
    r += char(type.size() & 0xFF);
    for (int shift = 24; shift >= 0; shift -= 8)
        r += char((data.size() >> shift) & 0xFF);
    return r + Pad(id) + Pad(type) + Pad(data);
}
} // namespace

std::string FaultString(const std::string& answer) {
    const size_t a = answer.find("<faultstring>");
    const size_t b = answer.find("</faultstring>");
    // 13 is the length of "<faultstring>". An answer without a fault gives an empty text, so
    // comparing it with an expected fault fails cleanly.
    return a == std::string::npos || b == std::string::npos ? "" : answer.substr(a + 13, b - a - 13);
}

// An attachment whose id names no product file fails the request before the operation runs.
TEST(SoapDime, AttachmentOutsideTheProductFilesIsRefused) {
    // In turn: another directory, a path going on after a valid name, a name without its number,
    // and another root.
    for (const char* id : {"cid:flash_file/webs/x.prd", "cid:flash_file/product/p_1.prd/../x",
                           "cid:flash_file/product/p_.prd", "cid:other/product/p_1.prd"}) {
        // The envelope's type is a URI (0x20), the attachment's a media type (0x10).
        const std::string body = DimeRecord(0x04, 0x20, "", "http://schemas.xmlsoap.org/soap/envelope/",
                                            Envelope("<z:ProductRestore/>")) +
                                 DimeRecord(0x02, 0x10, id, "application/octet-stream", "junk");
        const std::string answer = ServeSoapFromMemory(
            "POST / HTTP/1.1\r\nHost: camera\r\nContent-Type: application/dime\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
        EXPECT_EQ(FaultString(answer), "DIME version/transmission error") << id;
        EXPECT_EQ(answer.find("ProductRestoreResponse"), std::string::npos) << id;
    }
}

TEST(SoapDime, ProductFileIdsMatchWhole) {
    // The part before "product" matches in either case, but "Product" is refused. Numbers go up to
    // 32767, so 32768 fails, as do a sign and anything after ".prd".
    const struct {
        const char* id;
        bool ok;
        unsigned number;
    } cases[] = {
        {"cid:flash_file/product/p_3.prd", true, 3},
        {"CID:Flash_File/product/p_32767.prd", true, 32767},
        {"cid:flash_file/product/p_32768.prd", false, 0},
        {"cid:flash_file/product/p_3.prdx", false, 0},
        {"cid:flash_file/product/p_-3.prd", false, 0},
        {"cid:flash_file/Product/p_3.prd", false, 0},
        {"cid:flash_file", false, 0},
        {nullptr, false, 0},
    };
    for (const auto& c : cases) {
        unsigned number = 0;
        EXPECT_EQ(ParseProductFileId(c.id, &number), c.ok) << (c.id ? c.id : "null");
        // After a refusal the number is left unchecked, so the parser may or may not have written
        // to it.
        if (c.ok) {
            EXPECT_EQ(number, c.number);
        }
    }
}

TEST(SoapDispatch, TransportFaultTexts) {
    // The fault texts are compared whole, so a change of wording or quoting in the runtime shows
    // up here. The cases are an unknown operation, a header that must be understood, and a GET.
    const struct {
        std::string request;
        std::string fault;
    } cases[] = {
        {Post(Envelope("<z:Nothing/>")),
         "Method 'z:Nothing' not implemented: method name or namespace not recognized"},
        {Post(Envelope("<z:SystemGetStatus/>", "<s:Header><z:X s:mustUnderstand=\"1\"/></s:Header>")),
         "The data in element 'z:X' must be understood but cannot be handled"},
        {"GET / HTTP/1.1\r\nHost: camera\r\n\r\n", "HTTP GET method not implemented"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FaultString(ServeSoapFromMemory(c.request)), c.fault);
}

// Two elements with the same id: the runtime refuses the second and copies its id onto itself on
// the way; that copy must be a defined one (under the sanitizers an undefined one ends the program).
// Every such request is answered as the operation or its fault.
TEST(SoapDispatch, DuplicateIdsAreAnswered) {
    // Envelope does not declare these two prefixes, so the element brings them along with its
    // type.
    const char* typed = "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xsi:type=\"xsd:string\"";
    // In the second case "&#97;" is the letter a written as a character reference, so the ids are
    // equal only once the XML is decoded.
    const struct {
        std::string body;
        const char* answered; // a text of the answer
    } cases[] = {
        {"<z:ProductGetParams><z:Product id=\"a\">x</z:Product><z:Product id=\"a\">y</z:Product>"
         "</z:ProductGetParams>",
         "<faultstring>No such product</faultstring>"},
        {"<z:ProductGetParams><z:Product id=\"a\">x</z:Product><z:Other id=\"&#97;\">y</z:Other>"
         "</z:ProductGetParams>",
         "<faultstring>No such product</faultstring>"},
        {std::string("<z:SystemGetStatus><z:A ") + typed + " id=\"k\">1</z:A><z:B " + typed +
             " id=\"k\">2</z:B></z:SystemGetStatus>",
         "<ZOR:SerialNumber>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string answer = ServeSoapFromMemory(Post(Envelope(c.body)));
        // rfind from position 0 can match only at the very start, so this checks that the answer
        // begins with a status line.
        EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
        EXPECT_NE(answer.find(c.answered), std::string::npos) << answer;
    }
}

// The copy gives strncpy's bytes: the source up to its end or n, then zeros up to n.
TEST(SoapRuntimeCopy, CopiesLikeStrncpyAndOntoItself) {
    const struct {
        const char* source;
        size_t n;
    } cases[] = {{"abc", 6}, {"abcdef", 3}, {"", 4}, {"abc", 0}};
    for (const auto& c : cases) {
        char expected[8], got[8];
        // The '#' filling shows which bytes were left alone. "abc" with 6 must give abc, three
        // zeros and ##; "abcdef" with 3 gives abc with no closing zero.
        std::memset(expected, '#', sizeof expected);
        std::memset(got, '#', sizeof got);
        std::strncpy(expected, c.source, c.n);
        EXPECT_EQ(morvantis_soap_runtime_strncpy(got, c.source, c.n), got);
        EXPECT_EQ(std::memcmp(expected, got, sizeof got), 0) << c.source << " " << c.n;
    }
    char same[8] = "id";
    // Marks the bytes after the terminator, so that the zeros expected in bytes 3 to 5 must come
    // from the copy; bytes 6 and 7 lie past n and stay.
    std::memset(same + 3, '#', 5);
    morvantis_soap_runtime_strncpy(same, same, 6);
    EXPECT_EQ(std::memcmp(same, "id\0\0\0\0##", 8), 0);
    char shifted[8] = "abcdef";
    // Source and target overlap by one place. A simple forward loop would read back what it had
    // just written and give "aaaaaf"; the right result moves the original "abcd" along.
    morvantis_soap_runtime_strncpy(shifted + 1, shifted, 4);
    // Seven bytes take in the terminator, which lies past the copied range and must survive.
    EXPECT_EQ(std::memcmp(shifted, "aabcdf", 7), 0);
}

// Numbers without a symbol are kept and written back as numbers; the misspelt symbol is the symbol.
TEST(SoapEnumerations, NumbersWithoutSymbolAreKept) {
    soap* context = soap_new();
    ZOR__ChecksumType checksum = CheckNone;
    EXPECT_EQ(soap_s2ZOR__ChecksumType(context, "7", &checksum), SOAP_OK);
    EXPECT_EQ(static_cast<int>(checksum), 7);
    EXPECT_STREQ(soap_ZOR__ChecksumType2s(context, checksum), "7");
    ZOR__ContrastType contrast = ContrastUnknown;
    EXPECT_EQ(soap_s2ZOR__ContrastType(context, "ContarstLightOnDark", &contrast), SOAP_OK);
    EXPECT_EQ(contrast, ContarstLightOnDark);
    // The misspelt symbol stands for the value 2 in both directions.
    EXPECT_STREQ(soap_ZOR__ContrastType2s(context, static_cast<ZOR__ContrastType>(2)), "ContarstLightOnDark");
    // The correct spelling is not a known symbol, nor a number, so it is refused.
    EXPECT_EQ(soap_s2ZOR__ContrastType(context, "ContrastLightOnDark", &contrast), SOAP_TYPE);
    context->error = SOAP_OK; // the converters report the context's error
    ZOR__ImageCondition condition = ConditionUnspecified;
    EXPECT_EQ(soap_s2ZOR__ImageCondition(context, "3", &condition), SOAP_OK);
    EXPECT_STREQ(soap_ZOR__ImageCondition2s(context, condition), "3");
    soap_free(context);
}
