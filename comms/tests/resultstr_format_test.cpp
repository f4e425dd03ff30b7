/*
 * Expands format texts such as %i<3.Count> against a fixed in-memory source and compares the
 * finished strings. Format() calls FormatResultString with a fresh source and output; the
 * formatter asks the source for a descriptor by tool id and name, then for the value, and writes
 * the value or an error text chosen by the mode. Tests that check the fetch arguments or appending
 * keep their own source, and the conversion and index helpers are also tested directly.
 */
#include "comms/resultstr/result_format.h"

#include "imaging/image/result_desc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

namespace {

// Sensor 3 ("Counter") with Count, Area, Ratio, Flag, Label, Wide and an array Edges; sensor 5
// failed; the product "Bolt" with ExposureTime; the system with Serial; the image with Number.
const CResultDesc kSensor3[] = {
    {"Area", "D", 2, -1, -1},
    {"Count", "I", 1, -1, -1},
    {"Edges", "[S", 6, -1, -1},
    {"Flag", "Z", 4, -1, -1},
    {"Label", "LZOR/String;", 5, -1, -1},
    {"Ratio", "F", 3, -1, -1},
    {"Small", "B", 8, -1, -1},
    {"Wide", "J", 7, -1, -1},
};
// Result ids must differ across the tables (1 to 8, 10, 20, 30), because FetchResult picks the
// value by resultId alone.
const CResultDesc kProduct[] = {{"ExposureTime", "I", 10, -1, -1}};
const CResultDesc kSystem[] = {{"Serial", "I", 20, -1, -1}};
const CResultDesc kImage[] = {{"Number", "I", 30, -1, -1}};

class FakeSource : public CResultFormatSource {
public:
    const CResultDesc* FindResult(int id, const char* name) override {
        const CResultDesc* table = nullptr;
        int n = 0;
        // The failed sensor 5 shares the table, so its names still resolve and the failure comes
        // from the fetch, not from the lookup.
        if (id == 3 || id == 5) {
            table = kSensor3;
            n = int(std::size(kSensor3));
        } else if (id == -1) {
            table = kProduct, n = 1;
        } else if (id == -2) {
            table = kSystem, n = 1;
        } else if (id == -3) {
            table = kImage, n = 1;
        }
        for (int i = 0; i < n; ++i)
            if (std::strcmp(table[i].name, name) == 0)
                return table + i;
        return nullptr;
    }
    int FetchResult(int id, const CResultDesc& desc, int element, int iteration, int buffer,
                    CResultValue& v) override {
        lastElement = element;
        lastIteration = iteration;
        lastBuffer = buffer;
        switch (desc.resultId) {
        case 1:
            v.number.i32 = iteration == 2 ? 22 : 7;
            break;
        case 2:
            v.number.d = 12.625;
            // 12.625 is exact in binary and a tie at two decimals; %f8.2 is expected to round it
            // to the even digit, 12.62.
            break;
        case 3:
            v.number.f = -2.5f;
            break;
        case 4:
            v.number.bytes[0] = 1;
            break;
        case 5:
            v.string = "lot-7";
            break;
        case 6:
            // Element 4 gives -12. Without an index the element is -1, and the table expects an
            // error there, not the 3 this line would yield.
            v.number.i16 = static_cast<int16_t>(-3 * element);
            break;
        case 7:
            // The low 32 bits are 5, which %i prints, while %g prints the whole 4294967301 as
            // 4.29497e+09.
            v.number.i64 = 0x100000005LL;
            break;
        case 8:
            // Read as a signed byte this would be -56; the expected 200 pins type B to unsigned.
            v.number.bytes[0] = 200;
            break;
        case 10:
            v.number.i32 = 1500;
            break;
        case 20:
            v.number.i32 = 4242;
            break;
        case 30:
            v.number.i32 = 65;
            break;
        }
        // The value is filled in before the error is returned, so for sensor 5 mode 'v' can print
        // 7 where 'm' prints Tool Failed.
        return id == 5 ? FORMAT_ERR_TOOL_FAILED : 0;
    }
    bool GetSensorName(int id, CZORString& name) override {
        if (id != 3 && id != 5)
            return false;
        name = id == 3 ? "Counter" : "Broken";
        return true;
    }
    CZORString GetProductName() override { return "Bolt"; }
    CZORString GetSystemName() override { return "Cam1"; }

    // -9 shows that no fetch took place; -1 would not do, as it is the element passed for a name
    // without an index.
    int lastElement = -9, lastIteration = -9, lastBuffer = -9;
};

std::string Format(const char* text, char mode = '#', int zeroPad = 0, bool withProduct = true, int xml = 0,
                   int id = 0) {
    FakeSource source;
    CZORString out;
    FormatResultString(text, out, withProduct ? &source : nullptr, zeroPad, mode, 0, xml, id);
    return std::string(out);
}

struct Case {
    const char* format;
    char mode;
    int zeroPad;
    const char* expected;
};

// The width follows the conversion letter: %i4 pads 7 on the left with blanks, or to 0007 with
// zero padding, and %i-4 pads on the right. A width alone drops the decimals of %f, so %f8 gives
// 1500 where plain %f gives 1500.000000. Decimals without a width have no effect: %e.3 still
// prints six.
TEST(ResultFormat, ExpandsTheTable) {
    // In $$$n$$, 65 gives A, while 0 and 256 are not non-zero byte values and stay as text. On
    // failure 'm' writes a message, 'n' nothing, '#' that character, and 'v' the value of a failed
    // tool. Copying resumes where parsing stopped, so %q<3.Count> leaves <3.Count> behind the
    // error, but a reference without '>' drops the rest.
    const Case cases[] = {
        {"Count=%i<3.Count>", '#', 0, "Count=7"},
        {"%i4<3.Count>", '#', 1, "0007"},
        {"%i4<3.Count>", '#', 0, "   7"},
        {"[%i-4<3.Count>]", '#', 0, "[7   ]"},
        {"%i<3.2.Count>", '#', 0, "22"},
        {"%f<-1.ExposureTime>", '#', 0, "1500.000000"},
        {"%f8<-1.ExposureTime>", '#', 0, "    1500"},
        {"%f8.2<-1.ExposureTime>", '#', 0, " 1500.00"},
        {"%f8.2<3.Area>", '#', 1, "00012.62"},
        {"%e.3<3.Ratio>", '#', 0, "-2.500000e+00"},
        {"%i<3.Ratio>", '#', 0, "-2"},
        {"%i<3.Area>", '#', 0, "12"},
        {"%x<-1.ExposureTime>|%X4<-1.ExposureTime>", '#', 1, "5dc|05DC"},
        {"%c<-3.Number>", '#', 0, "A"},
        {"%c9<-3.Number>", '#', 0, "A"},
        {"%i<-2.Serial>", '#', 0, "4242"},
        {"%i<3.Flag>", '#', 0, "1"},
        {"%f<3.Flag>", 'm', 0, "Invalid Parameter"},
        {"%i<3.Small>", '#', 0, "200"},
        {"%i<3.Wide>", '#', 0, "5"},
        {"%g<3.Wide>", '#', 0, "4.29497e+09"},
        {"%s<3.Label>!", '#', 0, "lot-7!"},
        {"%s6<3.Label>", '#', 0, " lot-7"},
        {"[%s<3.Count>]", '#', 0, "[]"},
        {"%i<3.Edges[4]>", '#', 0, "-12"},
        {"%i<3.Edges>", '#', 0, "#"},
        // Escapes.
        {"$$$65$$", '#', 0, "A"},
        {"$$$0$$", '#', 0, "$$$0$$"},
        {"$$$256$$", '#', 0, "$$$256$$"},
        {"a$b", '#', 0, "a$b"},
        {"\\q\\%\\\\", '#', 0, "q%\\"},
        {"x\\ty\\r\\n", '#', 0, "x\ty\r\n"},
        {"tail\\", '#', 0, "tail"},
        // Failures and their modes.
        {"%i<9.Count>", '#', 0, "#"},
        {"%i<9.Count>", 'm', 0, "Invalid Parameter"},
        {"%i<3.Nothing>", 'm', 0, "Invalid Parameter"},
        {"%i<-4.Count>", 'm', 0, "Invalid Parameter"},
        {"a%i<9.Count>b", 'n', 0, "ab"},
        {"%i<5.Count>", 'm', 0, "Tool Failed"},
        {"%i<5.Count>", 'v', 0, "7"},
        {"%i<5.Count>", '#', 0, "#"},
        {"%q<3.Count>", '#', 0, "#<3.Count>"},
        {"%q<3.Count>", 'm', 0, "Invalid Format<3.Count>"},
        {"ab%", 'm', 0, "abInvalid Format"},
        {"%i4", 'm', 0, "Invalid Format"},
        {"%i 3.Count>", 'm', 0, "Invalid Format.Count>"},
        {"%i<x.Count>z", 'm', 0, "Invalid Formatx.Count>z"},
        {"pre %i<3.Count", '#', 0, "pre "},
        {"", '#', 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Format(c.format, c.mode, c.zeroPad), c.expected) << c.format << " mode " << c.mode;
}

TEST(ResultFormat, WithoutProductEveryParameterIsAnInvalidTool) {
    EXPECT_EQ(Format("n=%i<3.Count>", 'm', 0, false), "n=Invalid Tool");
    FakeSource source;
    CZORString out("kept");
    // A null format returns 0 and leaves the output alone. Other text is appended, so a caller who
    // wants only the new text must pass an empty string.
    EXPECT_EQ(FormatResultString(nullptr, out, &source, 0, '#', 0, 0, 0), 0);
    EXPECT_EQ(std::string(out), "kept");
    EXPECT_EQ(FormatResultString("x", out, &source, 0, '#', 0, 0, 0), 1);
    EXPECT_EQ(std::string(out), "keptx");
}

TEST(ResultFormat, PassesIterationElementAndBufferToTheFetch) {
    FakeSource source;
    CZORString out;
    FormatResultString("%i<3.4.Edges[2]>", out, &source, 0, '#', 4, 0, 0);
    EXPECT_EQ(source.lastElement, 2);
    EXPECT_EQ(source.lastIteration, 4);
    EXPECT_EQ(source.lastBuffer, 4);
    // A negative iteration reaches the source as 0, and a name without brackets as element -1.
    FormatResultString("%i<3.-2.Count>", out, &source, 0, '#', 0, 0, 0);
    EXPECT_EQ(source.lastIteration, 0);
    EXPECT_EQ(source.lastElement, -1);
}

TEST(ResultFormat, HugeWidthsAreCutNotAllocated) {
    // The number does not fit a 32-bit int, so the parser has to bound it before it overflows; the
    // 7 stays right-aligned.
    const std::string s = Format("%i99999999999<3.Count>");
    EXPECT_EQ(s.size(), size_t(kMaxConversionWidth));
    EXPECT_EQ(s.back(), '7');
    // Here the decimals are cut to the limit; the three extra characters are 12 and the point.
    EXPECT_EQ(Format("%f1.99999999<3.Area>").size(), size_t(kMaxConversionWidth) + 3);
    // A long reference name is carried whole.
    const std::string longName = "%i<3." + std::string(5000, 'N') + ">";
    EXPECT_EQ(Format(longName.c_str(), 'm'), "Invalid Parameter");
}

// Casting an out-of-range double to an integer is undefined in C++, so the helper has to clamp
// before it converts.
TEST(ResultFormat, SaturatesFloatToIntegerConversions) {
    CResultValue v;
    int32_t out = 0;
    v.number.d = 1e300;
    EXPECT_EQ(FetchIntegerValue("D", v, &out), 0);
    EXPECT_EQ(out, INT32_MAX);
    v.number.d = -1e300;
    FetchIntegerValue("D", v, &out);
    EXPECT_EQ(out, INT32_MIN);
    v.number.d = -7.9;
    FetchIntegerValue("D", v, &out);
    EXPECT_EQ(out, -7);
    // Type C is read as unsigned 16 bits: the pattern 0xFFFF gives 65535, not -1.
    v.number.i16 = -1;
    FetchIntegerValue("C", v, &out);
    EXPECT_EQ(out, 65535);
    EXPECT_EQ(FetchIntegerValue("LZOR/String;", v, &out), FORMAT_ERR_PARAMETER);
    double d = 0;
    EXPECT_EQ(FetchFloatValue("Z", v, &d), FORMAT_ERR_PARAMETER);
}

// The name is cut at the bracket in place, even if the index is not a number. Since -1 covers a
// missing and an unreadable index alike, the caller cannot tell Edges[x] from Edges afterwards.
TEST(ResultFormat, SplitsTheIndexOffTheName) {
    CZORString a("Edges[12]");
    EXPECT_EQ(SplitParameterIndex(a), 12);
    EXPECT_EQ(std::string(a), "Edges");
    CZORString b("Edges[x]");
    EXPECT_EQ(SplitParameterIndex(b), -1);
    EXPECT_EQ(std::string(b), "Edges");
    CZORString c("Count");
    EXPECT_EQ(SplitParameterIndex(c), -1);
    EXPECT_EQ(std::string(c), "Count");
}

TEST(ResultFormat, WritesXmlElements) {
    EXPECT_EQ(
        Format("A%i<3.Count>", '#', 0, true, 1, 2),
        "<ZOR_DATALINK_STRING string_id = \"2\">\r\n"
        "<ZOR_DATALINK_SUBSTRING>A</ZOR_DATALINK_SUBSTRING>\r\n"
        "<ZOR_SENSOR_PARAMETER datatype = \"integer\" sensor_name = \"Counter\" param_name = \"Count\">7"
        "</ZOR_SENSOR_PARAMETER>\r\n"
        "</ZOR_DATALINK_STRING>\r\n");
    // The iteration and index attributes appear only where the reference gives them, and ids -1
    // and -2 turn sensor_name into product_name and system_name. The escape stays two characters
    // here, where plain mode writes a line feed.
    EXPECT_EQ(Format("%f.1<3.1.Edges[3]>%i<-1.ExposureTime>%i<-2.Serial>\\n", '#', 0, true, 1, 0),
              "<ZOR_DATALINK_STRING string_id = \"0\">\r\n"
              "<ZOR_SENSOR_PARAMETER datatype = \"float\" sensor_name = \"Counter\" iteration = \"1\" "
              "param_name = \"Edges\" index = \"3\">-9.000000</ZOR_SENSOR_PARAMETER>\r\n"
              "<ZOR_SENSOR_PARAMETER datatype = \"integer\" product_name = \"Bolt\" "
              "param_name = \"ExposureTime\">1500</ZOR_SENSOR_PARAMETER>\r\n"
              "<ZOR_SENSOR_PARAMETER datatype = \"integer\" system_name = \"Cam1\" "
              "param_name = \"Serial\">4242</ZOR_SENSOR_PARAMETER>\r\n"
              "<ZOR_DATALINK_SUBSTRING>\\n</ZOR_DATALINK_SUBSTRING>\r\n"
              "</ZOR_DATALINK_STRING>\r\n");
}

TEST(ResultFormat, XmlFailuresCloseTheElementHead) {
    // GetSensorName fails for 9, hence the question mark. The head is closed before the message,
    // and param_name is left out.
    EXPECT_EQ(Format("%i<9.Count>", 'm', 0, true, 1, 1),
              "<ZOR_DATALINK_STRING string_id = \"1\">\r\n"
              "<ZOR_SENSOR_PARAMETER datatype = \"integer\" sensor_name = \"?\">\r\nInvalid Parameter"
              "</ZOR_SENSOR_PARAMETER>\r\n"
              "</ZOR_DATALINK_STRING>\r\n");
    // An unknown letter has no datatype, and its reference is not consumed, so <3.Count> follows
    // as literal text in its own element.
    EXPECT_EQ(Format("%q<3.Count>", '#', 0, true, 1, 1),
              "<ZOR_DATALINK_STRING string_id = \"1\">\r\n"
              "<ZOR_SENSOR_PARAMETER datatype = \"?\" sensor_name = \"?\">\r\n#</ZOR_SENSOR_PARAMETER>\r\n"
              "<ZOR_DATALINK_SUBSTRING><3.Count></ZOR_DATALINK_SUBSTRING>\r\n"
              "</ZOR_DATALINK_STRING>\r\n");
    // A reference without '>' ends the text: only the root end follows.
    EXPECT_EQ(Format("%i<3.Count", '#', 0, true, 1, 1),
              "<ZOR_DATALINK_STRING string_id = \"1\">\r\n"
              "<ZOR_SENSOR_PARAMETER datatype = \"integer\" </ZOR_DATALINK_STRING>\r\n");
}

} // namespace
