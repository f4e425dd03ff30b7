/*
 * Drives a CGlobalObjectStore with the 'g' commands a session would send, and in places by direct
 * calls on its lists. The fixture joins list letter, sub letter and body, runs them in a test
 * session and hands back the status and replies. Blob and colour models both come from one
 * factory, so the tests can look at names, order, rights and element content without a real
 * engine. What the lists save under /GlobalObject is checked by loading it into a second store or
 * reading the file directly.
 */
#include "foundation/params/dir_cursor.h"
#include "foundation/params/param_file_stream.h"
#include "foundation/tests/users_test_session.h"
#include "foundation/users/access_list.h"
#include "imaging/globalobj/global_data_model.h"
#include "imaging/globalobj/global_object_store.h"

#include <gtest/gtest.h>

#include <string>

// A model element as an engine would define one: a few values in stream form.
struct TestFeatures {
    int32_t area = 0;
    int32_t holes = 0;
};

// This must stand before MakeTestModel, the first use of CGlobalDataModel<TestFeatures>, which
// needs it to move elements through a stream. Both functions join two statuses with |, so the
// second call is made even when the first one fails, and the result is 0 only if both are.
template <> struct GlobalModelElementIo<TestFeatures> {
    static int Write(TestFeatures& f, CZorOStream& s) { return s.WriteInt(f.area) | s.WriteInt(f.holes); }
    static int Read(TestFeatures& f, CZorIStream& s) { return s.ReadInt(&f.area) | s.ReadInt(&f.holes); }
};

namespace {

// One factory serves both model kinds because the type is passed through. With nothrow, running
// out of memory gives a null pointer instead of an exception.
CGlobalDataObject* MakeTestModel(int32_t type) {
    return new (std::nothrow) CGlobalDataModel<TestFeatures>(type);
}

// Names travel in double quotes, so Quoted("") is a pair of quotes and not an empty body; the
// tests send it to ask for a generated name.
Bytes Quoted(const char* name) {
    Bytes b;
    AppendText(b, std::string("\"") + name + "\"");
    return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class GlobalObjectTest : public ::testing::Test {
protected:
    // Registering before each test also puts back the blob factory that
    // ModelsWithoutAnEngineCannotBeMade replaces with null. The right is needed by the commands
    // that change a list; tests that check refusals clear it themselves.
    void SetUp() override {
        ASSERT_TRUE(flash.ok);
        ASSERT_TRUE(session.ok);
        RegisterGlobalObjectFactory(GLOBAL_BLOB_MODEL, &MakeTestModel);
        RegisterGlobalObjectFactory(GLOBAL_COLOR_MODEL, &MakeTestModel);
        session.state.rights = RIGHT_SHARED_DATA;
    }
    void TearDown() override {
        store.BlobModels().DeleteAll();
        store.ColorModels().DeleteAll();
    }
    // Runs "g <list> <sub> body" on the store; the status, replies in *replies.
    int G(char list, char sub, const Bytes& body = {}, std::vector<Bytes>* replies = nullptr) {
        Bytes all = {static_cast<uint8_t>(list), static_cast<uint8_t>(sub)};
        all.insert(all.end(), body.begin(), body.end());
        // The lambda captures nothing and so cannot reach the fixture's store; it goes through
        // this static pointer. It is set before each run because every test has a fixture, and so
        // a store, of its own.
        current = &store;
        int r = session.Run([](TMState* s) { return current->HandleCommand(s); }, 'g', all);
        std::vector<Bytes> got = session.Replies();
        if (replies)
            *replies = got;
        return r;
    }
    std::string Names(CGlobalObjectMgr& list) {
        std::string names;
        // GetNext returns the object at pos and moves pos on, so the loop has no step of its own.
        for (auto pos = list.GetHead(); pos;)
            names += std::string(CGlobalObjectMgr::GetNext(pos)->m_name) + ";";
        return names;
    }

    // Members are built in this order and destroyed in reverse, so the flash is there before the
    // session and the store and outlives both.
    TestFlash flash;
    TestSession session;
    CGlobalObjectStore store;
    static CGlobalObjectStore* current;
};
CGlobalObjectStore* GlobalObjectTest::current = nullptr;

TEST_F(GlobalObjectTest, NewNamesFillTheFirstGap) {
    std::vector<Bytes> replies;
    EXPECT_EQ(G('b', 's', Quoted(""), &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], Quoted("Model_1"));
    EXPECT_EQ(G('b', 's', Quoted("")), 0);
    EXPECT_EQ(G('b', 's', Quoted("")), 0);
    // This leaves Model_1 and Model_3. The next generated name takes the free number 2, but the
    // object goes to the end of the list, hence the order 1, 3, 2.
    EXPECT_EQ(G('b', 'd', Quoted("Model_2")), 0);
    EXPECT_EQ(G('b', 's', Quoted("")), 0);
    EXPECT_EQ(Names(store.BlobModels()), "Model_1;Model_3;Model_2;");
    EXPECT_EQ(G('c', 's', Quoted("")), 0);
    EXPECT_EQ(Names(store.ColorModels()), "Color_1;");

    // A name in use is refused for a new object, but not for a rename.
    EXPECT_EQ(G('b', 's', Quoted("Model_3")), 6);
    EXPECT_EQ(store.BlobModels().GetCount(), 3);
    EXPECT_EQ(G('b', 's', Quoted("Mine"), &replies), 0);
    EXPECT_EQ(replies[0], Quoted("Mine"));
    EXPECT_EQ(G('b', 'r', Cat({Quoted("Mine"), Quoted("Model_1")})), 0);
    // Two objects are now called Model_1, and the lookup by name must give the one with id 0, not
    // the renamed one.
    EXPECT_EQ(store.BlobModels().FindByName("Model_1"), store.BlobModels().FindById(0));
    EXPECT_EQ(G('b', 'r', Cat({Quoted("None"), Quoted("X")})), 6);
    EXPECT_EQ(G('b', 'd', Quoted("None")), 6);
    // Seven changes have succeeded by now: five creations, one deletion and one rename. The test
    // asks only for more than five, not for an exact count.
    EXPECT_GT(store.BlobModels().GetChangeCount(), 5);

    EXPECT_EQ(G('x', 'Q'), 6);
    EXPECT_EQ(G('b', 'Z'), 6);
}

TEST_F(GlobalObjectTest, ReadingNeedsNoRightChangingDoes) {
    ASSERT_EQ(G('b', 's', Quoted("A")), 0);
    auto* model = static_cast<CGlobalDataModel<TestFeatures>*>(store.BlobModels().FindByName("A"));
    ASSERT_NE(model, nullptr);

    // 'S' replaces the content: name, count, elements.
    Bytes content = Quoted("A");
    AppendU32(content, 2);
    // Four words make two elements of two values each, matching the count of 2 written before
    // them.
    for (uint32_t v : {10u, 1u, 20u, 2u})
        AppendU32(content, v);
    // The name goes in twice: the first picks the object, the second is part of the new content.
    EXPECT_EQ(G('b', 'S', Cat({Quoted("A"), content})), 0);
    EXPECT_EQ(model->Elements().GetCount(), 2);

    session.state.rights = 0;
    std::vector<Bytes> replies;
    EXPECT_EQ(G('b', 'Q', {}, &replies), 0);
    EXPECT_EQ(replies, std::vector<Bytes>{Quoted("A")});
    EXPECT_EQ(G('b', 'q', Quoted("A"), &replies), 0);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], content);
    EXPECT_EQ(G('b', 'q', Quoted("B")), 6);
    // 's' with the used name "A" would give 6 if the name were looked at first; getting 2 shows
    // that the right is checked before it.
    for (char sub : {'S', 's', 'r', 'd', 'D'})
        EXPECT_EQ(G('b', sub, Quoted("A")), 2) << sub;
    EXPECT_EQ(store.BlobModels().GetCount(), 1);
}

TEST_F(GlobalObjectTest, FilesKeepOrderAndIgnoreOtherVersions) {
    for (const char* name : {"first", "second", "third"})
        ASSERT_EQ(G('b', 's', Quoted(name)), 0);
    // Saved at once; a fresh store reads them back numbered in file order.
    {
        CGlobalObjectStore other;
        ASSERT_TRUE(other.Init());
        EXPECT_EQ(Names(other.BlobModels()), "first;second;third;");
        EXPECT_EQ(other.BlobModels().FindById(0), other.BlobModels().FindByName("first"));
        EXPECT_EQ(other.BlobModels().FindById(2), other.BlobModels().FindByName("third"));
        other.BlobModels().DeleteAll();
    }

    // After 'D' the file is there again, with the version and no objects.
    EXPECT_EQ(G('b', 'D'), 0);
    EXPECT_EQ(store.BlobModels().GetCount(), 0);
    {
        CParamFileStream file;
        ASSERT_EQ(file.Open("/GlobalObject/Model.go", CParamFileStream::Reading), 0);
        // The count starts at 99 so that a read which leaves it untouched cannot pass for an empty
        // list.
        uint32_t version = 0, count = 99;
        EXPECT_EQ(file.ReadUInt(&version), 0);
        EXPECT_EQ(file.ReadUInt(&count), 0);
        EXPECT_EQ(version, CGlobalObjectMgr::kFileVersion);
        EXPECT_EQ(count, 0u);
    }

    // A file of another version is ignored.
    {
        CParamFileStream file;
        ASSERT_EQ(file.Open("/GlobalObject/Color.go", CParamFileStream::Writing), 0);
        // Apart from the version the file is complete: one object, its name and no elements. Load
        // still returns true, so a foreign version counts as an empty list and not as an error.
        file.WriteUInt(0x20070811);
        file.WriteUInt(1);
        file.WriteString("\"stranger\"");
        file.WriteUInt(0);
        ASSERT_EQ(file.Close(), 0);
    }
    CGlobalObjectMgr colors("Color", GLOBAL_COLOR_MODEL);
    EXPECT_TRUE(colors.Load());
    EXPECT_EQ(colors.GetCount(), 0);
}

TEST_F(GlobalObjectTest, SaveThatCannotWriteItsFileReportsFailure) {
    CDirCursor cursor;
    // A directory where the list's file belongs: the file cannot be opened.
    ASSERT_EQ(cursor.EnsureDirectory("/GlobalObject", false), 0);
    ASSERT_EQ(cursor.EnsureDirectory("/GlobalObject/Model.go", false), 0);
    EXPECT_FALSE(store.BlobModels().Save());
    // One list that cannot be saved makes the whole call fail, while the colour list still saves
    // when asked alone.
    EXPECT_FALSE(store.SaveLists());
    EXPECT_TRUE(store.ColorModels().Save());
}

TEST_F(GlobalObjectTest, ModelsWithoutAnEngineCannotBeMade) {
    RegisterGlobalObjectFactory(GLOBAL_BLOB_MODEL, nullptr);
    EXPECT_EQ(G('b', 's', Quoted("")), 3);
    EXPECT_EQ(store.BlobModels().CreateUnique(), nullptr);

    CGlobalDataObject* a = MakeTestModel(GLOBAL_COLOR_MODEL);
    a->SetName("same");
    CGlobalDataObject* b = MakeTestModel(GLOBAL_COLOR_MODEL);
    b->SetName("same");
    EXPECT_TRUE(store.AddObject(a));
    // The list is chosen by the object's own type. A refused object stays with the caller, which
    // is why b is deleted here.
    EXPECT_FALSE(store.AddObject(b));
    delete b;
    EXPECT_TRUE(store.RemoveObject(a));
    EXPECT_EQ(store.ColorModels().GetCount(), 0);
}

} // namespace
