/*
 * Exercises a list of transforms through lookups, id and name assignment, file content, host
 * messages, replies on a channel and the saved file. The usual path is to fill a source list, turn
 * it into bytes with Content or HostMessage, read those into another list and compare ids and
 * names. Failure cases cut, alter or overfill the bytes. They show two different rules:
 * ReadContent may leave the entries it got before an error, while ReadAll either replaces the
 * whole list or leaves it as it was.
 */
#include "imaging/calib/transform_list.h"

#include "foundation/msg/msg_stream.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/version/model_identity.h"
#include "imaging/tests/calib_test_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class TransformListTest : public ::testing::Test {
protected:
    // The identity is process-wide, so a value set by an earlier test would otherwise carry over
    // into this one.
    void SetUp() override { GetModelIdentity() = ModelIdentity{}; }

    // The list's file content in binary, as the parameter file holds it once inflated.
    static std::vector<uint8_t> Content(CTransformList& list) {
        std::vector<uint8_t> block(256 * 1024);
        CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
        EXPECT_EQ(list.WriteContent(out), 0);
        // Cut to the written length, since tests address the content from its end as well as from
        // its start.
        block.resize(static_cast<size_t>(out.GetLength()));
        return block;
    }

    // Ids in list order, so comparing the result checks the order of the entries as well as which
    // ones exist.
    static std::vector<int> Ids(CTransformList& list) {
        std::vector<int> ids;
        for (int i = 0; i < list.GetCount(); ++i)
            ids.push_back(list.GetAt(i)->id);
        return ids;
    }
};

TEST_F(TransformListTest, LookupsNeverYieldNothing) {
    CTransformList list;
    // Addresses are compared, not values: a failed lookup has to return the one shared identity
    // transform, so callers get a usable reference even from an empty list.
    EXPECT_EQ(&list.FindById(1), &GetIdentityTransform());
    EXPECT_STREQ(GetIdentityTransform().name, "Identity");
    EXPECT_EQ(GetIdentityTransform().transformLevel, 1);
    EXPECT_FALSE(GetIdentityTransform().perspectiveOn || GetIdentityTransform().distortionOn);
    EXPECT_TRUE(GetIdentityTransform().ChecksumIsCurrent());

    list.AddNew();
    list.AddNew();
    EXPECT_EQ(list.FindById(2).id, 2);
    EXPECT_EQ(&list.FindById(-1), &GetIdentityTransform());
    EXPECT_EQ(&list.FindById(7), &GetIdentityTransform());
    EXPECT_EQ(&list.FindByName(""), &GetIdentityTransform());
    EXPECT_EQ(&list.FindByName(" \t "), &GetIdentityTransform());
    // Blanks and tabs around the name are dropped before the comparison, but upper and lower case
    // stay distinct, as the next line shows.
    EXPECT_EQ(list.FindByName("  Transform2\t").id, 2);
    EXPECT_EQ(&list.FindByName("transform2"), &GetIdentityTransform());
    // Access by position differs from the lookups: an index outside 0 to count - 1 gives null, not
    // the identity.
    EXPECT_EQ(list.GetAt(2), nullptr);
    EXPECT_EQ(list.GetAt(-1), nullptr);
}

TEST_F(TransformListTest, IdsOnlyGrowAndNamesStayUnique) {
    CTransformList list;
    EXPECT_EQ(list.AddNewId(), 1);
    EXPECT_EQ(list.AddNewId(), 2);
    EXPECT_EQ(list.AddNewId(), 3);
    list.RemoveById(2);
    // Removing an id that is not in the list does nothing.
    list.RemoveById(42);
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 3}));
    // The freed id 2 is not handed out again; numbering goes on after 3.
    EXPECT_EQ(list.AddNewId(), 4);
    EXPECT_STREQ(list.FindById(4).name, "Transform4");
    EXPECT_TRUE(list.FindById(4).ChecksumIsCurrent());

    // A host named others after the next ids.
    list.GetAt(0)->SetName("Transform5");
    // GetAt takes positions: after the removal above, position 1 holds id 3 and position 2 holds
    // id 4.
    list.GetAt(1)->SetName("Transform6");
    list.AddNew();
    EXPECT_STREQ(list.FindById(5).name, "Transform5_1");
    list.GetAt(2)->SetName("Transform6_1");
    // Id 6 finds both Transform6 and Transform6_1 taken, so the suffix counts up to 2.
    list.AddNew();
    EXPECT_STREQ(list.FindById(6).name, "Transform6_2");
}

TEST_F(TransformListTest, FileContentRoundTripsAndSkipsUsedIds) {
    CTransformList list;
    for (int i = 0; i < 3; ++i)
        list.AddNew();
    list.GetAt(1)->units = 5;
    list.GetAt(1)->SetName("Conveyor");
    const std::vector<uint8_t> content = Content(list);
    // The content opens with a four-byte stamp and closes with -1 as a 16-bit value, the same end
    // mark that HostMessage writes.
    EXPECT_EQ(std::vector<uint8_t>(content.begin(), content.begin() + 4),
              (std::vector<uint8_t>{0x20, 0x05, 0x06, 0x14}));
    EXPECT_EQ(std::vector<uint8_t>(content.end() - 2, content.end()), (std::vector<uint8_t>{0xFF, 0xFF}));

    CTransformList fresh;
    CZorRawInStream in(content.data(), static_cast<int>(content.size()));
    EXPECT_EQ(fresh.ReadContent(in), 0);
    EXPECT_EQ(Ids(fresh), (std::vector<int>{1, 2, 3}));
    EXPECT_STREQ(fresh.FindById(2).name, "Conveyor");
    EXPECT_EQ(fresh.FindById(2).units, 5);
    // Reading moves the id counter past the highest id read, here 3, so a new entry cannot collide
    // with a loaded one.
    EXPECT_EQ(fresh.AddNewId(), 4);
    EXPECT_STREQ(fresh.FindById(4).name, "Transform4");
}

TEST_F(TransformListTest, EntryLimitAndVersionStamp) {
    // 101 entries are the most that ReadContent accepts. AddNew does not enforce this, so a source
    // of 102 can be built; reading it reports ErrRecord, yet the 102 entries stay in the list.
    for (int entries : {101, 102}) {
        SCOPED_TRACE(entries);
        CTransformList source;
        for (int i = 0; i < entries; ++i)
            source.AddNew();
        const std::vector<uint8_t> content = Content(source);
        CTransformList list;
        CZorRawInStream in(content.data(), static_cast<int>(content.size()));
        EXPECT_EQ(list.ReadContent(in), entries == 101 ? 0 : CTransformList::ErrRecord);
        EXPECT_EQ(list.GetCount(), entries);
    }

    CTransformList source;
    source.AddNew();
    std::vector<uint8_t> content = Content(source);
    // Flips the lowest bit of the last stamp byte, 0x14 to 0x15. A wrong stamp is refused before
    // the list is touched, so its own two entries survive.
    content[3] ^= 1;
    CTransformList list;
    list.AddNew();
    list.AddNew();
    CZorRawInStream in(content.data(), static_cast<int>(content.size()));
    EXPECT_EQ(list.ReadContent(in), CTransformList::ErrRecord);
    EXPECT_EQ(Ids(list), (std::vector<int>{1, 2}));
}

TEST_F(TransformListTest, ContentCutShortStopsWithAnError) {
    CTransformList source;
    source.AddNew();
    source.AddNew();
    const std::vector<uint8_t> content = Content(source);
    // Five bytes leave one byte after the stamp, half the size ends among the records, and the
    // last cut splits the end mark.
    for (size_t cut : {size_t(5), content.size() / 2, content.size() - 1}) {
        SCOPED_TRACE(cut);
        CTransformList list;
        CZorRawInStream in(content.data(), static_cast<int>(cut));
        EXPECT_EQ(list.ReadContent(in), CTransformList::ErrRecord);
        // Records read before the cut may remain, so only an upper bound holds for the count.
        EXPECT_LE(list.GetCount(), 2);
    }
}

TEST_F(TransformListTest, SendToChannelOneReplyPerTransform) {
    CaptureReplyPort port;
    CMsgStream msg;
    ASSERT_EQ(msg.Allocate(CMsgStream::MAX_CAPACITY, 2), 0);
    CTransformList list;
    // An empty list still sends one reply holding only the end mark, so the receiver knows that
    // the list is over.
    EXPECT_TRUE(list.SendToChannel(msg, &port));
    EXPECT_EQ(port.Replies(), (std::vector<std::string>{"\xFF\xFF"}));

    port.bytes.clear();
    list.AddNew();
    list.AddNew();
    list.GetAt(0)->id = -1; // never sent
    EXPECT_TRUE(list.SendToChannel(msg, &port));
    const auto replies = port.Replies();
    ASSERT_EQ(replies.size(), 2u);
    // The record starts with id 2, high byte first, then form byte 1. The explicit length is
    // needed because the literal begins with a zero byte.
    EXPECT_EQ(replies[0].substr(0, 3), std::string("\x00\x02\x01", 3));
    EXPECT_EQ(replies[1], "\xFF\xFF");
}

// A host message: records of the list's own form and the end mark, in a message stream's framing.
std::string HostMessage(CTransformList& from, int mode) {
    CMsgStream msg;
    msg.Allocate(CMsgStream::MAX_CAPACITY, mode);
    for (int i = 0; i < from.GetCount(); ++i)
        from.GetAt(i)->Write(msg);
    // The end mark stands where the next id would be, which is how the reader tells it from
    // another record.
    msg.WriteShort(-1);
    return std::string(reinterpret_cast<const char*>(msg.Message()), static_cast<size_t>(msg.Length()));
}

bool ReadMessage(CTransformList& list, const std::string& bytes, int mode) {
    CMsgStream msg;
    msg.Allocate(CMsgStream::MAX_CAPACITY, mode);
    msg.Write(bytes.data(), static_cast<int>(bytes.size()));
    return list.ReadAll(msg);
}

TEST_F(TransformListTest, ReadAllKeepsTheHostIds) {
    CTransformList host;
    host.AddNew();
    host.AddNew();
    // Ids out of ascending order, and unlike those AddNew would give: they must be kept as sent,
    // and the list's former entry must be gone.
    host.GetAt(0)->id = 40;
    host.GetAt(1)->id = 7;
    host.GetAt(1)->SetName("Gate");
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        CTransformList list;
        list.AddNew();
        EXPECT_TRUE(ReadMessage(list, HostMessage(host, mode), mode));
        EXPECT_EQ(Ids(list), (std::vector<int>{40, 7}));
        EXPECT_STREQ(list.FindById(7).name, "Gate");
    }
}

TEST_F(TransformListTest, MalformedHostMessageLeavesTheList) {
    CTransformList host;
    host.AddNew();
    host.AddNew();
    const std::string good = HostMessage(host, 2);
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases = {
        {"empty", ""},
        {"no end mark", good.substr(0, good.size() - 2)},
        {"cut in a record", good.substr(0, good.size() / 2)},
        {"id only", std::string("\x00\x05", 2)},
        {"half an id", std::string("\x00", 1)},
    };
    cases.push_back({"garbage", std::string(300, '\x01')});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTransformList list;
        list.AddNew();
        list.AddNew();
        // Leaves id 2 alone in the list, so a list that was emptied and refilled with new ids
        // would show up in the checks below.
        list.RemoveById(1);
        const int next = list.nextId;
        EXPECT_FALSE(ReadMessage(list, c.bytes, 2));
        EXPECT_EQ(Ids(list), (std::vector<int>{2}));
        EXPECT_STREQ(list.FindById(2).name, "Transform2");
        EXPECT_EQ(list.nextId, next);
    }

    // Text framing: a letter where a number belongs.
    CTransformList list;
    list.AddNew();
    // The 5 reads as an id, then the letter stops the record; the entry already in the list must
    // not be lost.
    EXPECT_FALSE(ReadMessage(list, " 5 x", 1));
    EXPECT_EQ(Ids(list), (std::vector<int>{1}));
}

TEST_F(TransformListTest, ReadAllRefusesMoreThanTheEntryLimit) {
    CTransformList list;
    list.AddNew();
    // Records written straight to a raw stream: a message stream could not hold 102 of them.
    std::vector<uint8_t> block(256 * 1024);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    CTransform t;
    for (int i = 0; i < 102; ++i) {
        t.id = static_cast<int16_t>(100 + i);
        t.Write(out);
    }
    out.WriteShort(-1);
    CZorRawInStream in(block.data(), out.GetLength());
    EXPECT_FALSE(list.ReadAll(in));
    EXPECT_EQ(Ids(list), (std::vector<int>{1}));

    // Same records with the end mark moved after the 101st.
    std::vector<uint8_t> shorter(block.begin(), block.begin() + out.GetLength());
    CZorCountingStream count;
    t.id = 0;
    t.Write(count);
    // The records differ only in their two-byte ids and so have equal length. Dropping the two end
    // mark bytes and one record length leaves exactly 101 records.
    shorter.resize(shorter.size() - 2 - static_cast<size_t>(count.GetCount()));
    shorter.push_back(0xFF);
    shorter.push_back(0xFF);
    CZorRawInStream in101(shorter.data(), static_cast<int>(shorter.size()));
    EXPECT_TRUE(list.ReadAll(in101));
    // 101 and not 102: a successful read replaces the entry that was in the list.
    EXPECT_EQ(list.GetCount(), 101);
}

} // namespace

#include "foundation/tests/params_test_flash.h"

namespace {

class TransformListFileTest : public FlashTest {};

TEST_F(TransformListFileTest, SaveAndLoad) {
    CTransformList list;
    list.AddNew();
    EXPECT_EQ(list.Load(), 0); // no file yet: the list stays
    EXPECT_EQ(list.GetCount(), 1);

    list.AddNew();
    list.GetAt(1)->SetName("Belt");
    EXPECT_EQ(list.Save(), 0);
    CTransformList loaded;
    EXPECT_EQ(loaded.Load(), 0);
    ASSERT_EQ(loaded.GetCount(), 2);
    EXPECT_STREQ(loaded.FindById(2).name, "Belt");
    // The check value is compared too, so a field that was lost or changed on the way through the
    // file would show.
    EXPECT_EQ(loaded.FindById(2).checkValue, list.FindById(2).checkValue);
}

TEST_F(TransformListFileTest, SaveOnAFullFlashFails) {
    CTransformList list;
    for (int i = 0; i < 20; ++i)
        list.AddNew();
    // Leaves too little room for twenty entries; Save has to report the failure to its caller.
    FillFlashLeaving(64);
    EXPECT_EQ(list.Save(), CTransformList::ErrOpen);
}

} // namespace
