// The intrusive list operations: their line-coded failures, sorted insertion and the dump.

#include "ocr/omnifont/ofo_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The link has to stay the first member: the list hands out OfoLink pointers, and the tests cast
// them back to KeyNode. The id tells nodes with equal keys apart.
struct KeyNode {
    OfoLink link;
    int32_t key;
    int32_t id;
};
// The sorted insertion finds the key by its offset in 4-byte words from the start of the node. If
// the link is just two 8-byte pointers, the key is at byte 16, which is word 4.
constexpr int32_t kKeyWord = int32_t(offsetof(KeyNode, key) / 4);

// Follows the next pointers only, so a broken prev or tail goes unnoticed here. ExpectConsistent
// covers those.
std::vector<int32_t> Ids(const OfoList& list) {
    std::vector<int32_t> ids;
    for (OfoLink* n = list.head; n; n = n->next)
        ids.push_back(reinterpret_cast<KeyNode*>(n)->id);
    return ids;
}

// Head, tail and both link directions agree.
void ExpectConsistent(const OfoList& list) {
    // prev trails one node behind n and ends on the last one. For an empty list it stays null, so
    // head and tail must then both be null.
    OfoLink* prev = nullptr;
    for (OfoLink* n = list.head; n; prev = n, n = n->next)
        ASSERT_EQ(n->prev, prev);
    EXPECT_EQ(list.tail, prev);
}

// The order of the calls matters: the failures for an empty list come first, then one node goes in
// so that a position beyond the end can be tried. For the first code the sum is 7471104 + 258 =
// 7471362.
TEST(OfoList, FailuresCarryTheirLineCodes) {
    // line * 65536 + 256 + kind
    EXPECT_EQ(kOfoListRemoveNoList, 114 * 65536 + 256 + 2);
    KeyNode nodes[3] = {};
    OfoList list;
    OfoLink* out = nullptr;
    EXPECT_EQ(ListRemoveAt(&out, nullptr, 0), kOfoListRemoveNoList);
    EXPECT_EQ(ListRemoveAt(&out, &list, 0), kOfoListRemoveEmpty);
    EXPECT_EQ(ListInsertAt(&nodes[0].link, nullptr, 0), kOfoListInsertNoList);
    // An empty list takes a node at position 0 only, as the next call shows.
    EXPECT_EQ(ListInsertAt(&nodes[0].link, &list, 1), kOfoListInsertEmpty);
    EXPECT_EQ(ListInsertAt(&nodes[0].link, &list, 0), 0);
    // The list now holds one node, so 0 is its only valid position for removal.
    EXPECT_EQ(ListRemoveAt(&out, &list, 1), kOfoListRemoveBeyond);
    EXPECT_EQ(ListBuildPool(3, sizeof(KeyNode), nullptr, &list), kOfoListPoolNoMemory);
    EXPECT_EQ(ListBuildPool(0, sizeof(KeyNode), nodes, &list), kOfoListPoolBadCount);
    // A node has to hold at least its link, and 4 bytes cannot hold two pointers.
    EXPECT_EQ(ListBuildPool(3, 4, nodes, &list), kOfoListPoolBadSize);
    EXPECT_EQ(ListDump(
                  nullptr, [](void*, const char*) {}, nullptr, false),
              kOfoListDumpNoList);
    EXPECT_EQ(ListDump(&list, nullptr, nullptr, false), kOfoListDumpNoPrint);
}

// Inserting puts the node in front of the one now at that position, and a position equal to the
// count appends. The list grows as 0, then 0 1, then 0 2 1, then 3 0 2 1.
TEST(OfoList, InsertAndRemoveAtKeepHeadAndTail) {
    KeyNode nodes[4] = {{{}, 0, 0}, {{}, 0, 1}, {{}, 0, 2}, {{}, 0, 3}};
    OfoList list;
    ASSERT_EQ(ListInsertAt(&nodes[0].link, &list, 0), 0);
    ASSERT_EQ(ListInsertAt(&nodes[1].link, &list, 1), 0); // becomes the tail
    ASSERT_EQ(ListInsertAt(&nodes[2].link, &list, 1), 0);
    ASSERT_EQ(ListInsertAt(&nodes[3].link, &list, 0), 0);
    EXPECT_EQ(Ids(list), (std::vector<int32_t>{3, 0, 2, 1}));
    ExpectConsistent(list);
    OfoLink* out = nullptr;
    // Position 3 is the tail, so this removal has to move the tail back to node 2.
    ASSERT_EQ(ListRemoveAt(&out, &list, 3), 0);
    EXPECT_EQ(out, &nodes[1].link);
    ExpectConsistent(list);
    ASSERT_EQ(ListRemoveAt(&out, &list, 0), 0);
    EXPECT_EQ(out, &nodes[3].link);
    EXPECT_EQ(Ids(list), (std::vector<int32_t>{0, 2}));
    ExpectConsistent(list);
    // Two nodes are left. The second pop takes the last one and must clear the head as well as the
    // tail.
    ListPopTail(&out, &list);
    ListPopTail(&out, &list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
}

TEST(OfoList, SortedInsertionKeepsDescendingKeysFromAnyHint) {
    // Keys with repeats, inserted with varying hints: the order stays descending, equal keys
    // keep the side the walk direction gives them.
    const int32_t keys[] = {50, 10, 90, 50, 70, 30, 50, 90, 10, 60, 20, 80, 40, 50};
    KeyNode nodes[std::size(keys)];
    OfoList list;
    OfoLink* last = nullptr;
    // The hints take turns: none, the node inserted just before, and the head. The walk thus
    // starts on either side of the right place, and the order must not depend on it.
    for (size_t i = 0; i < std::size(keys); ++i) {
        nodes[i] = KeyNode{{}, keys[i], int32_t(i)};
        OfoLink* hint = (i % 3 == 0) ? nullptr : (i % 3 == 1 ? last : list.head);
        ListInsertSorted(&nodes[i].link, hint, &list, kKeyWord);
        last = &nodes[i].link;
        // Checked after every insertion, so a failure points at the key and hint that broke the
        // links.
        ExpectConsistent(list);
    }
    // Starting from the largest value lets the first key pass. The count shows that no node was
    // lost while relinking, which the order alone would not reveal.
    int32_t previous = INT32_MAX, count = 0;
    for (OfoLink* n = list.head; n; n = n->next, ++count) {
        const int32_t key = reinterpret_cast<KeyNode*>(n)->key;
        EXPECT_LE(key, previous);
        previous = key;
    }
    EXPECT_EQ(count, int32_t(std::size(keys)));
    // A key equal to the head's goes first, one equal to the tail's goes last.
    KeyNode top{{}, 90, 100}, bottom{{}, 10, 101};
    ListInsertSorted(&top.link, nullptr, &list, kKeyWord);
    ListInsertSorted(&bottom.link, nullptr, &list, kKeyWord);
    // Compared by address, because three nodes now carry the key 90 and three the key 10.
    EXPECT_EQ(list.head, &top.link);
    EXPECT_EQ(list.tail, &bottom.link);
}

TEST(OfoList, PoolLinksNodesInMemoryOrder) {
    // The pool links the caller's memory in place, so the array must live as long as the list is
    // used.
    KeyNode nodes[5];
    OfoList list;
    ASSERT_EQ(ListBuildPool(5, sizeof(KeyNode), nodes, &list), 0);
    int i = 0;
    for (OfoLink* n = list.head; n; n = n->next, ++i)
        EXPECT_EQ(n, &nodes[i].link);
    EXPECT_EQ(i, 5);
    ExpectConsistent(list);
}

TEST(OfoList, AbbreviatedDumpShowsTenNodesTheDotsAndTheLast) {
    KeyNode nodes[25];
    OfoList list;
    ASSERT_EQ(ListBuildPool(25, sizeof(KeyNode), nodes, &list), 0);
    std::vector<std::string> lines;
    // Without captures the lambda can serve as a plain function pointer. The vector travels
    // through the context argument instead.
    auto print = [](void* context, const char* line) {
        static_cast<std::vector<std::string>*>(context)->push_back(line);
    };
    ASSERT_EQ(ListDump(&list, print, &lines, true), 0);
    // Three header lines, ten nodes, the dots and the last node make 15 lines for 25 nodes.
    ASSERT_EQ(lines.size(), 3u + 10u + 1u + 1u);
    EXPECT_EQ(lines[0].rfind("For list 0x", 0), 0u);
    EXPECT_EQ(lines[1].rfind("pHead =  0x", 0), 0u);
    EXPECT_EQ(lines[2], "No.   : (Previous   =>) Current    (=> Next)\n");
    for (int i = 0; i < 10; ++i) {
        // The prefix has 11 characters, six digits and five more, so 16 bytes leave room for the
        // terminator.
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%06d: (0x", i);
        EXPECT_EQ(lines[3 + i].rfind(prefix, 0), 0u) << lines[3 + i];
        // Fixed width whatever the pointer size.
        EXPECT_EQ(lines[3 + i].size(),
                  std::string("000000: (0x00000000 =>) 0x00000000 (=> 0x00000000)\n").size());
    }
    EXPECT_EQ(lines[13], "................\n");
    EXPECT_EQ(lines[14].rfind("000024: (0x", 0), 0u);
    EXPECT_NE(lines[14].find("(=> 0x00000000)"), std::string::npos); // the last node has no next
    // The printer only appends, so the lines of the first dump must go before the full one is
    // counted.
    lines.clear();
    ASSERT_EQ(ListDump(&list, print, &lines, false), 0);
    EXPECT_EQ(lines.size(), 3u + 25u);
}

} // namespace
