/*
 * Checks which datagrams are accepted as error reports and the exact text written for them. The
 * filter tests compare contents against the marker, including datagrams shorter than it. The
 * record tests use fixed times and look at the two places where size and text can part: a zero
 * byte and the end of the datagram.
 */
#include "errlisten/error_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using errlisten::FormatErrorRecord;
using errlisten::IsErrorReport;

// The span points into the string, zero bytes included, so the string must live until the call
// that uses the span is done.
std::span<const char> View(const std::string& s) {
    return {s.data(), s.size()};
}

// A tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
std::tm MakeTime(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

// The datagram is a std::string because one case has a zero byte inside, which needs an explicit
// length.
struct FilterCase {
    const char* name;
    std::string datagram;
    bool accepted;
};

// Only as many bytes as the shorter side has are compared: "SYSTEM" matches in all six, while
// "SYSTEX" fails at the sixth.
TEST(ErrorReportFilter, AcceptsMarkerAndItsBeginningsOnly) {
    const std::vector<FilterCase> cases = {
        {"marker and message", "SYSTEM ERROR!\nCamera overheat", true},
        {"marker alone", "SYSTEM ERROR!\n", true},
        {"six-byte beginning", "SYSTEM", true},
        {"marker without line feed", "SYSTEM ERROR!", true},
        {"empty", "", true},
        {"beginning that then differs", "SYSTEMS FAILED", false},
        {"short and differs", "SYSTEX", false},
        {"lower case", "system error!\nCamera overheat", false},
        {"space in place of line feed", "SYSTEM ERROR! Disk is full", false},
        {"carriage return before line feed", "SYSTEM ERROR!\r\n", false},
        {"leading space", " SYSTEM ERROR!\n", false},
        {"zero byte inside the marker", std::string("SYS\0EM ERROR!\n", 14), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsErrorReport(View(c.datagram)), c.accepted) << c.name;
}

TEST(ErrorReportFilter, LooksOnlyAtTheDatagramsOwnBytes) {
    // "SYS" followed in memory by the rest of the marker: only three bytes belong to the datagram.
    const std::string memory = "SYSTEM ERROR!\n";
    EXPECT_TRUE(IsErrorReport({memory.data(), 3}));
    const std::string differs = "SYSxEM";
    // The first three bytes agree with the marker. The fourth, "x" against "T", decides only once
    // it belongs to the datagram.
    EXPECT_TRUE(IsErrorReport({differs.data(), 3}));
    EXPECT_FALSE(IsErrorReport({differs.data(), 4}));
}

TEST(ErrorReportRecord, ShowsDateTimeSizeAndText) {
    const std::string datagram = "SYSTEM ERROR!\nCamera overheat";
    // 14 bytes of marker and 15 of message.
    ASSERT_EQ(datagram.size(), 29u);
    EXPECT_EQ(FormatErrorRecord(View(datagram), MakeTime(2024, 3, 7, 9, 5, 2)),
              "03/07/24 : 09:05:02 : 29 bytes\nSYSTEM ERROR!\nCamera overheat\n");
}

// The record adds its line feed even when the text ends in one, which leaves an empty line.
TEST(ErrorReportRecord, KeepsTheTextsOwnLineFeed) {
    EXPECT_EQ(FormatErrorRecord(View("SYSTEM ERROR!\n"), MakeTime(1999, 12, 31, 23, 59, 59)),
              "12/31/99 : 23:59:59 : 14 bytes\nSYSTEM ERROR!\n\n");
}

// The default span has a null pointer, so this also covers formatting without touching the data.
TEST(ErrorReportRecord, EmptyDatagramGivesEmptyTextLine) {
    EXPECT_EQ(FormatErrorRecord({}, MakeTime(2000, 1, 1, 0, 0, 0)), "01/01/00 : 00:00:00 : 0 bytes\n\n");
}

TEST(ErrorReportRecord, TextEndsAtFirstZeroByteButSizeCountsAll) {
    // The length is given because the constructor would otherwise stop at the zero byte. 14 marker
    // bytes and 6 more make 20, of which 16 are shown.
    const std::string datagram("SYSTEM ERROR!\nab\0cd\xff", 20);
    EXPECT_EQ(FormatErrorRecord(View(datagram), MakeTime(2024, 3, 7, 9, 5, 2)),
              "03/07/24 : 09:05:02 : 20 bytes\nSYSTEM ERROR!\nab\n");
}

TEST(ErrorReportRecord, TextWithoutZeroByteStopsAtDatagramEnd) {
    // The bytes after the datagram are not zero: the text must still stop at its end.
    const std::string memory = "SYSTEM ERROR!\nxyzTRAILING";
    // 17 bytes are the marker and "xyz".
    const std::string record = FormatErrorRecord({memory.data(), 17}, MakeTime(2024, 3, 7, 9, 5, 2));
    EXPECT_EQ(record, "03/07/24 : 09:05:02 : 17 bytes\nSYSTEM ERROR!\nxyz\n");
}

TEST(ErrorReportRecord, BinaryBytesPassThroughUnchanged) {
    std::string datagram = "SYSTEM ERROR!\n";
    // Starts at 1, as a zero byte would end the text. 14 and 255 bytes give the 269 in the record.
    for (int b = 1; b < 256; ++b)
        datagram += static_cast<char>(b);
    const std::string record = FormatErrorRecord(View(datagram), MakeTime(2024, 3, 7, 9, 5, 2));
    EXPECT_EQ(record, "03/07/24 : 09:05:02 : 269 bytes\n" + datagram + "\n");
}

} // namespace
