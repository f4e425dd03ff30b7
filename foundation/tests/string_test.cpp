/*
 * Pins down the behaviour of a reference-counted, copy-on-write string class: its block sizes,
 * sharing, editing, searching and comparing. Copies share one block until one of them is written
 * to, so many tests keep a second string and check that it did not change. Two helpers look
 * beneath the public interface, at the count in the block header and at whether two strings point
 * to the same characters. Several cases pass a string's own characters back to it, which works
 * only if the old block outlives the operation. The last test repeats the sharing and writing from
 * two threads at once.
 */
#include "foundation/base/zor_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The block header (reference count, length, capacity) sits right ahead of the characters.
int32_t RefCount(const CZORString& s) {
    int32_t refs = 0;
    // The three 4-byte header fields put the count 12 bytes ahead of the text. Call this only for
    // a string that owns a block; an empty one may have no header to read.
    std::memcpy(&refs, static_cast<const char*>(s) - 3 * sizeof(int32_t), sizeof refs);
    return refs;
}

// Compares addresses, not text: two equal strings in separate blocks give false.
bool SameBlock(const CZORString& a, const CZORString& b) {
    return static_cast<const char*>(a) == static_cast<const char*>(b);
}

TEST(StringBasics, EmptyStringHasNoBlockAndReadsAsEmptyText) {
    CZORString s;
    EXPECT_STREQ("", s);
    EXPECT_EQ(0, s.GetLength());
    EXPECT_EQ(0, s.GetCapacity());
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_TRUE(s == "");
    // A null pointer counts as empty text, both in comparison and in construction.
    EXPECT_TRUE(s == static_cast<const char*>(nullptr));
    EXPECT_EQ(0, CZORString(static_cast<const char*>(nullptr)).GetCapacity());
    EXPECT_EQ(0, CZORString("abc", 0).GetCapacity());
    EXPECT_STREQ("ab", CZORString("abc", 2));
    // A length beyond the terminator is cut to the text, unlike in Append, which fills up to the
    // requested length.
    EXPECT_STREQ("abc", CZORString("abc", 10));
}

TEST(StringCapacity, BlocksAreAtLeast64AndGrowToExactlyTheNeededSize) {
    EXPECT_EQ(64, CZORString('x').GetCapacity());
    // Construction from a character keeps a NUL as a string of length 1, whereas appending one
    // does nothing.
    EXPECT_EQ(1, CZORString('\0').GetLength());

    const std::string hundred(100, 'h');
    EXPECT_EQ(100, CZORString(hundred.c_str()).GetCapacity());

    CZORString s(std::string(64, 'a').c_str());
    EXPECT_EQ(64, s.GetCapacity());
    // One character more than the block holds: the new capacity is exactly 65, with no reserve, so
    // the next append has to grow again to 67.
    s += 'b';
    EXPECT_EQ(65, s.GetCapacity());
    EXPECT_EQ(65, s.GetLength());
    s += "cd";
    EXPECT_EQ(67, s.GetCapacity());

    // Growth inside the block does not reallocate.
    CZORString small("ab");
    // Comparing this address later shows whether the append stayed in the same block.
    const char* before = small;
    small += "cdef";
    EXPECT_EQ(before, static_cast<const char*>(small));
    EXPECT_STREQ("abcdef", small);
}

TEST(StringCapacity, FormatGrowsIn128StepsFrom64) {
    CZORString s;
    const std::string text(1000, 'f');
    ASSERT_EQ(0, s.Format("%s", text.c_str()));
    EXPECT_EQ(1000, s.GetLength());
    // The sizes tried are 64 + 128k: 960 is too small for 1000 characters, and the next is 1088.
    EXPECT_EQ(1088, s.GetCapacity());
    EXPECT_EQ(text, std::string(s));

    // A later, shorter result goes back to a block of 64 and does not keep the 1088.
    ASSERT_EQ(0, s.Format("%d-%s", 42, "x"));
    EXPECT_STREQ("42-x", s);
    EXPECT_EQ(64, s.GetCapacity());

    // 63 characters fit the first block, 64 need the next size.
    ASSERT_EQ(0, s.Format("%s", std::string(63, 'a').c_str()));
    EXPECT_EQ(64, s.GetCapacity());
    ASSERT_EQ(0, s.Format("%s", std::string(64, 'a').c_str()));
    EXPECT_EQ(192, s.GetCapacity());
}

TEST(StringCapacity, FormatMayReadItsOwnCharacters) {
    CZORString s(std::string(70, 'z').c_str());
    // Both arguments point into the block being replaced, so it must stay alive and unchanged
    // until formatting is finished. The second case does the same with the format string.
    ASSERT_EQ(0, s.Format("<%s|%s>", static_cast<const char*>(s), static_cast<const char*>(s)));
    EXPECT_EQ("<" + std::string(70, 'z') + "|" + std::string(70, 'z') + ">", std::string(s));
    CZORString f("%d!");
    ASSERT_EQ(0, f.Format(f, 7));
    EXPECT_STREQ("7!", f);
}

TEST(StringBuffer, ReleaseBufferMeasuresOrCutsToCapacity) {
    CZORString s;
    char* p = s.GetBuffer(200);
    ASSERT_NE(nullptr, p);
    // Copies 4 bytes to include the terminator, which ReleaseBuffer(-1) relies on to measure the
    // length.
    std::memcpy(p, "abc", 4);
    s.ReleaseBuffer(-1);
    EXPECT_EQ(3, s.GetLength());
    EXPECT_EQ(200, s.GetCapacity());
    // An explicit length is limited to the capacity, 200 here, and the terminator goes right
    // behind it.
    s.ReleaseBuffer(300);
    EXPECT_EQ(200, s.GetLength());
    EXPECT_EQ('\0', static_cast<const char*>(s)[200]);

    CZORString none;
    // With no block there is nothing to cut or terminate, so the length stays 0.
    none.ReleaseBuffer(5);
    EXPECT_EQ(0, none.GetLength());
}

TEST(StringCopyOnWrite, AssignmentSharesAndEveryWriteUnshares) {
    CZORString a("shared text");
    CZORString b;
    b = a;
    EXPECT_TRUE(SameBlock(a, b));
    EXPECT_EQ(2, RefCount(a));

    // The write gives b a block of its own and takes its reference off the old one, so both counts
    // end at 1.
    b += "!";
    EXPECT_FALSE(SameBlock(a, b));
    EXPECT_STREQ("shared text", a);
    EXPECT_STREQ("shared text!", b);
    EXPECT_EQ(1, RefCount(a));
    EXPECT_EQ(1, RefCount(b));

    CZORString c(a);
    // GetBuffer has to unshare even though nothing has been written yet, since the caller writes
    // through the pointer it returns.
    char* p = c.GetBuffer(5);
    ASSERT_NE(nullptr, p);
    p[0] = 'S';
    c.ReleaseBuffer(-1);
    EXPECT_STREQ("shared text", a);
    EXPECT_STREQ("Shared text", c);

    CZORString d(a);
    d = 'q';
    EXPECT_STREQ("shared text", a);
    EXPECT_STREQ("q", d);

    CZORString e(a);
    e.TrimRight();
    e = a;
    const CZORString& self = e;
    e = self; // self-assignment keeps the block
    // Only a and e hold this block now, as b, c and d were given their own. A self-assignment that
    // added or dropped a reference would show here.
    EXPECT_EQ(2, RefCount(a));
}

TEST(StringCopyOnWrite, UnsharingBelowTheOldLengthCopiesSafely) {
    // Unsharing a 100-character text for 10 characters makes a block of 64.
    const std::string text(100, 'k');
    CZORString a(text.c_str());
    CZORString b(a);
    // The new block is smaller than the old text, so only the part that fits may be copied;
    // copying all 100 characters would run past its end.
    ASSERT_NE(nullptr, b.GetBuffer(10));
    EXPECT_EQ(64, b.GetCapacity());
    b.ReleaseBuffer(10);
    EXPECT_EQ(std::string(10, 'k'), std::string(b));
    EXPECT_EQ(text, std::string(a));

    CZORString padded((std::string(90, 'p') + "   ").c_str());
    CZORString keep(padded);
    // The text of 93 characters is shared, so the trim to 90 must happen in a separate block and
    // leave keep at its full length.
    padded.TrimRight();
    EXPECT_EQ(std::string(90, 'p'), std::string(padded));
    EXPECT_EQ(93, keep.GetLength());
}

TEST(StringCopyOnWrite, SelfAppendKeepsTheSourceAlive) {
    CZORString s("abc");
    s += s;
    EXPECT_STREQ("abcabc", s);

    // At full capacity the block is replaced while its own text is the source.
    const std::string full(64, 'x');
    CZORString f(full.c_str());
    // 64 characters fill the block, so doubling needs a new one. The old block can be released
    // only after its text has been copied twice.
    f += f;
    EXPECT_EQ(full + full, std::string(f));

    CZORString g(full.c_str());
    // The source is a pointer to the last 4 characters of the string's own block, so a comparison
    // with the start of the text would not recognise it as self-append.
    g += static_cast<const char*>(g) + 60;
    EXPECT_EQ(full + "xxxx", std::string(g));

    CZORString h(full.c_str());
    h.Append(h, 64);
    EXPECT_EQ(full + full, std::string(h));

    CZORString shared(full.c_str());
    CZORString other(shared);
    // Here the old block has a second owner and must come through unchanged.
    shared += shared;
    EXPECT_EQ(full + full, std::string(shared));
    EXPECT_EQ(full, std::string(other));

    CZORString assign(full.c_str());
    // The source is the tail of the block being overwritten or replaced, so its 32 characters have
    // to survive until they are copied.
    assign = static_cast<const char*>(assign) + 32;
    EXPECT_EQ(std::string(32, 'x'), std::string(assign));
}

TEST(StringAppend, AppendFillsPastTheSourceTerminatorAndIgnoresNul) {
    CZORString s("ab");
    // The count decides the new length, 2 + 4 = 6. The source ends after cd, so the other two
    // places are filled with zeros and nothing is read past its terminator. The comparison covers
    // 7 bytes to include the string's own terminator.
    s.Append("cd", 4);
    ASSERT_EQ(6, s.GetLength());
    EXPECT_EQ(0, std::memcmp("abcd\0\0", static_cast<const char*>(s), 7));
    s.Append(nullptr, 3);
    s.Append("zz", 0);
    EXPECT_EQ(6, s.GetLength());

    CZORString t("x");
    t += '\0';
    t += static_cast<const char*>(nullptr);
    t += "";
    EXPECT_STREQ("x", t);

    CZORString u("x");
    u = "";
    // Assigning empty text gives the block up, so the capacity falls back to 0.
    EXPECT_EQ(0, u.GetCapacity());
    u = "y";
    u = '\0';
    EXPECT_TRUE(u.IsEmpty());

    EXPECT_STREQ("ab-cd", CZORString("ab") + "-" + CZORString("cd"));
    EXPECT_STREQ(">ab", '>' + CZORString("ab"));
    EXPECT_STREQ("ab<", CZORString("ab") + '<');
    EXPECT_STREQ("ab", CZORString("ab") + '\0');
    EXPECT_STREQ("xyab", "xy" + CZORString("ab"));
}

TEST(StringSubstrings, MidLeftRight) {
    const CZORString abcdef("abcdef");
    const CZORString abc("abc");
    struct Case {
        CZORString got;
        const char* want;
    } cases[] = {
        {abcdef.Mid(-5, 3), "abc"}, {abcdef.Mid(2, 100), "cdef"}, {abc.Mid(10), ""},
        {abcdef.Mid(1, 0), ""},     {abcdef.Mid(3), "def"},       {abcdef.Mid(-2), "abcdef"},
        {abc.Left(0), ""},          {abc.Left(2), "ab"},          {abc.Left(10), "abc"},
        {abc.Right(0), ""},         {abc.Right(2), "bc"},         {abc.Right(10), "abc"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(c.want, c.got);
}

TEST(StringSubstrings, TrimAndFind) {
    CZORString s("  ab ");
    s.TrimLeft();
    EXPECT_STREQ("ab ", s);
    CZORString t(" ab  ");
    t.TrimRight();
    EXPECT_STREQ(" ab", t);
    CZORString blanks(" \t\r\n\v\f ");
    blanks.TrimLeft();
    EXPECT_TRUE(blanks.IsEmpty());
    CZORString blanks2("   ");
    blanks2.TrimRight();
    EXPECT_TRUE(blanks2.IsEmpty());
    // Byte 0xA0, a no-break space in Latin-1, is not trimmed, so all 3 bytes remain.
    CZORString high("\xA0x\xA0");
    high.TrimLeft();
    high.TrimRight();
    EXPECT_EQ(3, high.GetLength());

    const CZORString abc("abcabc");
    // Unlike in Mid, a negative start is not raised to 0 but finds nothing. A start equal to the
    // length, 6 here, finds nothing either.
    EXPECT_EQ(-1, abc.Find('a', -1));
    EXPECT_EQ(3, abc.Find('a', 1));
    EXPECT_EQ(-1, abc.Find('z'));
    EXPECT_EQ(-1, abc.Find('a', 6));
    EXPECT_EQ(-1, CZORString("file.txt").ReverseFind('\\'));
    EXPECT_EQ(0, CZORString("abc").ReverseFind('a'));
    EXPECT_EQ(-1, CZORString().ReverseFind('a'));
}

TEST(StringCompare, UnsignedByteOrder) {
    EXPECT_FALSE(CZORString("abc") == CZORString("abcd"));
    EXPECT_TRUE(CZORString("abc") == CZORString("abc"));
    EXPECT_TRUE(CZORString("abc") != "abd");
    EXPECT_TRUE("abc" == CZORString("abc"));
    // The first differing byte decides, whatever the lengths.
    EXPECT_TRUE(CZORString("b") > CZORString("a\xFF"));
    // As a signed char 0x80 would be negative and sort before a; taken as unsigned it is 128
    // against 97.
    EXPECT_TRUE(CZORString("\x80") > CZORString("a"));
    EXPECT_TRUE(CZORString("ab") < CZORString("abc"));
    EXPECT_TRUE(CZORString("ab") <= CZORString("ab"));
    EXPECT_TRUE(CZORString("ab") >= CZORString("ab"));
    EXPECT_GT(CZORString("\x80").Compare("a"), 0);
    // The result is the difference of the first unequal bytes, here 1, and not merely a sign.
    EXPECT_EQ('c' - 'b', CZORString("ac").Compare("ab"));
    EXPECT_EQ(0, CZORString().Compare(nullptr));
    EXPECT_LT(CompareStrings(nullptr, "a"), 0);
    EXPECT_EQ(0, StrLength(nullptr));
    EXPECT_EQ(3, StrLength("abc"));
}

// Two threads keep copying, changing and dropping copies of one shared string: a write that did not
// first unshare shows as a changed original, and unlocked counts as a double free or leak.
TEST(StringCopyOnWrite, TwoThreadsChangingCopiesOfOneString) {
    const CZORString original("original text that both threads share");
    // A separate std::string, so damage to the shared block cannot change the expected text as
    // well.
    const std::string want(original);
    std::vector<std::thread> threads;
    for (char tag : {'A', 'B'}) {
        // The tag is captured by value because the loop variable changes while the threads run.
        // The references stay valid because both threads are joined before the test returns.
        threads.emplace_back([&original, &want, tag] {
            for (int i = 0; i < 20000; ++i) {
                CZORString copy(original);
                CZORString other;
                // Puts one more owner on the block, so the write to copy below must leave both
                // original and other alone.
                other = copy;
                // Rotates through four ways of writing: append a character, edit through the
                // buffer, assign, and append with a length.
                switch (i % 4) {
                case 0:
                    copy += tag;
                    break;
                case 1:
                    copy.GetBuffer(8)[0] = tag;
                    copy.ReleaseBuffer(-1);
                    break;
                case 2:
                    copy = tag;
                    break;
                default:
                    // A single character without a terminator, so the length of 1 has to keep
                    // Append from reading beyond it.
                    copy.Append(&tag, 1);
                    break;
                }
                // The original text contains neither A nor B, so finding the tag proves that the
                // write reached the copy.
                if (std::string(original) != want || std::string(other) != want ||
                    std::strchr(copy, tag) == nullptr) {
                    ADD_FAILURE() << "copy-on-write broken at step " << i;
                    return;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(want, std::string(original));
    // Each copy is gone once the threads are joined. A lost or doubled count update would leave a
    // number other than 1.
    EXPECT_EQ(1, RefCount(original));
}

} // namespace
