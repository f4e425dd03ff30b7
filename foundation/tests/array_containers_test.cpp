/*
 * Drives three small containers with fixed inputs and checks what they hand back: a flag array
 * with bounds checks, a linked list walked by position, and a table of name/value pairs. List
 * contents are compared by copying them into a vector, so order and number of nodes are tested
 * together. The table gets its parser from a derived class, which cuts the text into pairs and
 * passes them on with AddPair. The lookups then run on what was stored.
 */
#include "foundation/base/dllist.h"
#include "foundation/base/flag_array.h"
#include "foundation/base/name_value_table.h"
#include "foundation/base/zor_string.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FlagArray, IndicesOutsideAreIgnored) {
    CFlagArray flags(4);
    EXPECT_EQ(4, flags.GetSize());
    flags.Set(3, 7);
    flags.Set(4, 9);
    flags.Set(-1, 9);
    EXPECT_EQ(7, flags.Get(3));
    EXPECT_EQ(0, flags.Get(4));
    EXPECT_EQ(0, flags.Get(-1));
    EXPECT_EQ(0, flags.Get(0));
    flags.Clear();
    EXPECT_EQ(0, flags.Get(3));

    // A negative size gives an empty array, so even index 0 is outside it.
    CFlagArray none(-2);
    EXPECT_EQ(0, none.GetSize());
    none.Set(0, 1);
    EXPECT_EQ(0, none.Get(0));
}

std::vector<std::string> Values(const DLList<CZORString>& list) {
    std::vector<std::string> out;
    for (auto pos = list.GetHead(); pos;)
        out.emplace_back(DLList<CZORString>::GetNext(pos));
    return out;
}

TEST(DLList, KeepsInsertionOrderAndUnlinksAnyNode) {
    DLList<CZORString> list;
    EXPECT_EQ(nullptr, list.GetHead());
    for (const char* s : {"a", "b", "c", "d"})
        ASSERT_TRUE(list.AddTail(s));
    EXPECT_EQ(4, list.GetCount());
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), Values(list));

    // The order covers three unlink cases: "b" has neighbours on both sides, then "a" is the head
    // and "d" the tail. That leaves "c" as both ends, and the next AddTail works only if the tail
    // was moved back to it.
    list.Remove(list.Find("b"));
    list.Remove(list.Find("a"));
    list.Remove(list.Find("d"));
    EXPECT_EQ(nullptr, list.Find("zz"));
    EXPECT_EQ((std::vector<std::string>{"c"}), Values(list));
    ASSERT_TRUE(list.AddTail("e"));
    EXPECT_EQ((std::vector<std::string>{"c", "e"}), Values(list));
    EXPECT_EQ(2, list.GetCount());
    list.RemoveAll();
    EXPECT_EQ(0, list.GetCount());
    ASSERT_TRUE(list.AddTail("f"));
    EXPECT_EQ((std::vector<std::string>{"f"}), Values(list));
}

TEST(DLList, PointerValuesAreNotDeleted) {
    int value = 5;
    {
        // The list goes out of scope with its node still linked. The value is a local int, so
        // deleting it through the stored pointer would be an invalid free.
        DLList<int*> list;
        ASSERT_TRUE(list.AddTail(&value));
        EXPECT_EQ(list.GetHead(), list.Find(&value));
    }
    EXPECT_EQ(5, value);
}

// Pairs from "name=value;name=value".
class CPairTable : public CNameValueTable {
public:
    // Cuts one item off the front per round; a negative length means the text ends at its null. A
    // final ';' is accepted, but an empty item inside, as in "a=1;;b=2", has no '=' and gives -1.
    // Pairs added before the failure stay in the table.
    int Parse(const char* text, int length) override {
        CZORString all = length < 0 ? CZORString(text) : CZORString(text, length);
        while (!all.IsEmpty()) {
            int end = all.Find(';');
            CZORString item = end < 0 ? all : all.Left(end);
            all = end < 0 ? CZORString() : all.Mid(end + 1);
            int eq = item.Find('=');
            if (eq < 0 || !AddPair(item.Left(eq), item.Mid(eq + 1)))
                return -1;
        }
        return 0;
    }
};

TEST(NameValueTable, FirstPairOfANameWinsWithOptionalCaseFolding) {
    CPairTable table;
    ASSERT_EQ(0, table.Parse("Content-Type=text/html;Empty=;Content-Type=second;=anon", -1));
    EXPECT_STREQ("text/html", table.GetValue("content-type", true));
    EXPECT_EQ(nullptr, table.GetValue("content-type", false));
    EXPECT_STREQ("text/html", table.GetValue("Content-Type", false));
    EXPECT_STREQ("", table.GetValue("Empty", false));
    // A null name matches the pair with the empty name, here "=anon".
    EXPECT_STREQ("anon", table.GetValue(nullptr, false));
    EXPECT_TRUE(table.HasName("EMPTY", true));
    EXPECT_FALSE(table.HasName("EMPTY", false));
    EXPECT_FALSE(table.HasName("missing", true));
}

} // namespace
