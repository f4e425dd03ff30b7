/*
 * Checks when array handles share, keep or replace their storage block, and what becomes of the
 * elements. Copying or assigning a handle shares the block and raises its count; SetSize and
 * Resize are the calls after which a handle may be written without changing the others. Resize
 * keeps the leading elements, while SetSize makes no such promise. The helpers look at the block
 * itself, because capacity and count tell apart cases in which size and contents agree. The last
 * test repeats the sharing rules with two threads working from the same originals.
 */
#include "foundation/base/zor_array.h"
#include "foundation/base/zor_string.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Reads a handle's block through a member pointer formed in a derived class.
template <class T> struct BlockOf : CZorArray<T> {
    // Forming the pointer through BlockOf satisfies the access rule for a protected member. The
    // member belongs to the base, so the pointer has the base's type and works on a plain
    // CZorArray.
    static const CZorArrayBlock<T>* Get(const CZorArray<T>& a) {
        constexpr auto member = &BlockOf::m_pBlock;
        return a.*member;
    }
};

// Returns -1 for a handle without a block, which keeps that apart from a block of capacity 0.
template <class T> int Capacity(const CZorArray<T>& a) {
    const CZorArrayBlock<T>* block = BlockOf<T>::Get(a);
    return block ? block->capacity : -1;
}

// The handle must have a block; there is no null check here.
template <class T> int Refs(const CZorArray<T>& a) {
    return BlockOf<T>::Get(a)->refs.load();
}

// Two doubles make 16 bytes, so four spare elements come to exactly 64 bytes, the limit tested
// below.
struct DPoint {
    double x, y;
};

// Writes straight into the block, so call it while the array is unshared, or the other handles see
// the values too.
void Fill(CZorArray<int>& a, int base) {
    for (int i = 0; i < a.GetSize(); ++i)
        a[i] = base + i;
}

TEST(ArraySizing, ShrinkReallocatesOnlyPastSixtyFourSpareBytes) {
    CZorArray<int32_t> a;
    ASSERT_TRUE(a.SetSize(10, false));
    EXPECT_EQ(10, a.GetSize());
    EXPECT_EQ(10, Capacity(a));
    ASSERT_TRUE(a.SetSize(5, true)); // 20 spare bytes
    EXPECT_EQ(5, a.GetSize());
    EXPECT_EQ(10, Capacity(a));

    CZorArray<int32_t> b(30);
    // 25 unused elements of 4 bytes pass the 64-byte limit, so the block is replaced by one of
    // exactly 5.
    ASSERT_TRUE(b.SetSize(5, true)); // 100 spare bytes
    EXPECT_EQ(5, Capacity(b));
    ASSERT_TRUE(b.SetSize(3, false));
    EXPECT_EQ(5, Capacity(b));
    ASSERT_TRUE(b.SetSize(7, false)); // exact size, no reserve
    EXPECT_EQ(7, Capacity(b));

    CZorArray<DPoint> p(10);
    // The limit itself still keeps the block: 4 * 16 = 64 is not past 64, while one element fewer
    // below gives 80.
    ASSERT_TRUE(p.Resize(6, true)); // 64 spare bytes
    EXPECT_EQ(10, Capacity(p));
    CZorArray<DPoint> q(10);
    ASSERT_TRUE(q.Resize(5, true)); // 80 spare bytes
    EXPECT_EQ(5, Capacity(q));
}

TEST(ArraySizing, EmptyHandlesAndZeroSizes) {
    CZorArray<int> none;
    EXPECT_TRUE(none.SetSize(0, true));
    EXPECT_EQ(nullptr, BlockOf<int>::Get(none));
    EXPECT_TRUE(none.Resize(0, false));
    EXPECT_EQ(nullptr, BlockOf<int>::Get(none));
    EXPECT_EQ(nullptr, BlockOf<int>::Get(CZorArray<int>(0)));

    CZorArray<int> three;
    EXPECT_TRUE(three.Resize(3, false));
    EXPECT_EQ(3, three.GetSize());
    EXPECT_EQ(3, Capacity(three));

    // A negative size fails and also empties the array; the old three elements are not kept.
    EXPECT_FALSE(three.SetSize(-1, false));
    EXPECT_EQ(0, three.GetSize());

    // A byte size beyond 32 bits cannot be allocated.
    CZorArray<DPoint> huge;
    // 0x10000000 elements of 16 bytes are 2^32 bytes, which would wrap to 0 in 32-bit arithmetic
    // and pass for a tiny request.
    EXPECT_FALSE(huge.SetSize(0x10000000, false));
    EXPECT_EQ(0, huge.GetSize());
    EXPECT_EQ(nullptr, huge.GetData());
}

TEST(ArraySizing, ResizeKeepsTheLeadingElements) {
    CZorArray<int> a(4);
    Fill(a, 10);
    // Only the first two values are checked after growing back, since the other two were given up
    // by the shrink.
    ASSERT_TRUE(a.Resize(2, false));
    ASSERT_TRUE(a.Resize(4, false));
    EXPECT_EQ(10, a[0]);
    EXPECT_EQ(11, a[1]);
    ASSERT_TRUE(a.Resize(100, true));
    EXPECT_EQ(10, a[0]);
    EXPECT_EQ(11, a[1]);
    EXPECT_EQ(100, Capacity(a));
}

TEST(ArraySharing, SetSizeGivesTheWriterItsOwnBlock) {
    CZorArray<int> a(4);
    Fill(a, 0);
    CZorArray<int> b;
    b = a;
    EXPECT_EQ(a.GetData(), b.GetData());
    EXPECT_EQ(2, Refs(a));
    const CZorArray<int>& self = b;
    b = self;
    b = a; // same block: nothing changes
    EXPECT_EQ(2, Refs(a));

    // The size is already 4, yet b must still leave the shared block, or the write to b[0] would
    // change a.
    ASSERT_TRUE(b.SetSize(4, false));
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_EQ(1, Refs(a));
    EXPECT_EQ(1, Refs(b));
    b[0] = 99;
    EXPECT_EQ(0, a[0]);
    EXPECT_EQ(3, a[3]);
}

TEST(ArraySharing, ResizeOfASharedBlockCopiesFirst) {
    CZorArray<int> a(4);
    Fill(a, 1);
    CZorArray<int> b(a);
    ASSERT_TRUE(b.Resize(6, false));
    // a still describes its own, untouched storage.
    ASSERT_EQ(4, a.GetSize());
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(4, a[3]);
    EXPECT_EQ(1, b[0]);
    EXPECT_EQ(4, b[3]);
    EXPECT_EQ(1, Refs(a));
    EXPECT_EQ(1, Refs(b));

    CZorArray<int> c(a);
    ASSERT_TRUE(c.Resize(4, false)); // same size still unshares before anyone writes
    c[0] = -1;
    EXPECT_EQ(1, a[0]);

    CZorArray<int> d(a);
    // Going to zero on a shared block must drop only d's share, not set the size that a reads.
    ASSERT_TRUE(d.Resize(0, true));
    EXPECT_EQ(4, a.GetSize());
}

TEST(ArrayAttach, CallerStorageIsNeverFreed) {
    int buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    {
        // Both handles end in this scope while they use the caller's buffer. It is a local array,
        // so freeing it would be an error.
        CZorArray<int> a;
        a.Attach(buffer, 8);
        EXPECT_EQ(8, a.GetSize());
        EXPECT_EQ(buffer, a.GetData());
        CZorArray<int> shared(a);
    }
    CZorArray<int> b;
    b.Attach(buffer, 8);
    ASSERT_TRUE(b.SetSize(16, false));
    EXPECT_NE(buffer, b.GetData());
    Fill(b, 100);
    EXPECT_EQ(1, buffer[0]);
    EXPECT_EQ(8, buffer[7]);

    CZorArray<int> c;
    c.Attach(buffer, 8);
    // Growing past the attached 8 elements copies them to a new block. c[7] shows the copy was
    // full, and the write to c[0] no longer reaches the buffer.
    ASSERT_TRUE(c.Resize(10, false));
    EXPECT_EQ(8, c[7]);
    c[0] = 0;
    EXPECT_EQ(1, buffer[0]);
}

TEST(ArrayClassElements, StringsAndNestedArraysAreConstructedAssignedAndDestroyed) {
    CZorArray<CZORString> names(3);
    for (const CZORString& n : {names[0], names[1], names[2]})
        EXPECT_TRUE(n.IsEmpty());
    names[0] = "zero";
    names[1] = "one";
    names[2] = "two";
    CZorArray<CZORString> copy(names);
    // The new slots 3 and 4 must be constructed as empty strings, and the first three copied as
    // objects. Shrinking names afterwards destroys its own "one" and "two" but not those in copy.
    ASSERT_TRUE(copy.Resize(5, false));
    EXPECT_STREQ("one", copy[1]);
    EXPECT_TRUE(copy[4].IsEmpty());
    ASSERT_TRUE(names.Resize(1, true));
    EXPECT_STREQ("zero", names[0]);
    EXPECT_STREQ("two", copy[2]);

    CZorArray<CZorArray<int>> planes(2);
    ASSERT_TRUE(planes[0].SetSize(3, false));
    Fill(planes[0], 7);
    CZorArray<CZorArray<int>> other;
    other = planes;
    // The inner array in other starts empty again, while planes keeps its own: 7 + 2 = 9 at index
    // 2.
    ASSERT_TRUE(other.SetSize(1, false)); // unshared, contents not kept
    EXPECT_EQ(0, other[0].GetSize());
    EXPECT_EQ(9, planes[0][2]);
}

// Two threads keep copying one shared array and changing their copies: a write into the shared
// block shows as a changed original, and a count changed outside the lock as a double free.
TEST(ArraySharing, TwoThreadsChangingCopiesOfOneArray) {
    CZorArray<int> original(64);
    Fill(original, 1000);
    CZorArray<CZORString> names(4);
    names[0] = "kept";

    std::vector<std::thread> threads;
    // The tags are negative, so they can't be mistaken for the original values 1000 to 1063.
    for (int tag : {-1, -2}) {
        threads.emplace_back([&original, &names, tag] {
            for (int i = 0; i < 20000; ++i) {
                CZorArray<int> copy(original);
                CZorArray<int> other;
                other = copy;
                // Even steps resize to 64 up to 70 elements, which covers both growth and the
                // same-size case; odd steps take the SetSize path.
                if (i % 2 == 0) {
                    copy.Resize(64 + i % 7, false);
                } else {
                    copy.SetSize(64, false);
                }
                copy[0] = tag;
                CZorArray<CZORString> n(names);
                n.Resize(4, false);
                n[0] = "changed";
                if (original[0] != 1000 || other[0] != 1000 || other.GetSize() != 64 ||
                    original[63] != 1063 || names[0] != "kept") {
                    ADD_FAILURE() << "copy-on-write broken at step " << i;
                    return;
                }
            }
        });
    }
    // Counts are read only after both threads have ended and their copies are gone. A lost update
    // would then leave a count other than 1.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1, Refs(original));
    EXPECT_EQ(1, Refs(names));
    EXPECT_EQ(1000, original[0]);
}

} // namespace
