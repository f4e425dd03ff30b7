// The 'S' command group over a loopback session, as the dispatcher calls it.
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "inspection/sensorcmd/sensor_command.h"
#include "inspection/tests/product_session_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class SavedOutput : public CSensorOutput {
public:
    // Output records answer 1 once written.
    int Save(CZorOStream& s) override {
        // A fixed word that the output test can recognise in the reply.
        s.WriteUInt(0xFEEDF00D);
        return 1;
    }
};

// Passes every inspection and keeps the last match string it was given, which shows where a text
// command was delivered.
class CmdSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new SavedOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
    bool SetMatchString(const char* text) override {
        match = text;
        return true;
    }
    std::string match;
};

class CmdModule : public CSensorModule {
public:
    // These four values come back in the type list: type and 4 as 16-bit numbers at offsets 0 and
    // 2, 9 as 32 bits at offset 4, and the name from byte 8 on.
    CmdModule() : CSensorModule(5301, 4, "Caliper", 9) {}
    ~CmdModule() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new CmdSensor(this); }
};

// Builds the common start of a command body, a letter followed by a 16-bit id; further arguments
// are appended to it.
Bytes Id(char letter, int id) {
    Bytes b = {static_cast<uint8_t>(letter)};
    AppendU16(b, static_cast<uint16_t>(id));
    return b;
}

class SensorCommandTest : public ProductSessionTest<SensorCommand, 'S'> {
protected:
    // Sends a product command through the same session and discards its replies, so that they are
    // not taken for those of a later sensor command.
    int RunProduct(const Bytes& body) {
        const int r = session.Run(ProductCommand, 'P', body);
        session.Replies();
        return r;
    }
    // A product selected as the session's and the inspection product.
    CProduct* Select() {
        CProduct* p = CreateProduct(nullptr);
        AddProduct(p);
        // The product list holds its own reference after AddProduct, so the one from creation can
        // go and the pointer stays usable.
        ReleaseProductRef(p);
        EXPECT_EQ(0, RunProduct(Id('S', p->m_handle)));
        SelectInspectionProduct(p);
        return p;
    }
    // The body is the type number followed by the name, and the only reply carries the new id. The
    // checks do not stop the test, hence the -1 when no reply came.
    int16_t AddSensor(const std::string& name) {
        Bytes body = Id('A', module.GetType());
        AppendText(body, name);
        std::vector<Bytes> replies;
        EXPECT_EQ(0, Run(body, &replies));
        EXPECT_EQ(1u, replies.size());
        return replies.empty() ? -1 : S16At(replies[0], 0);
    }

    CmdModule module;
};

TEST_F(SensorCommandTest, WithoutSessionProduct) {
    // Two different refusals: 'L' and 'z' answer 6 without a product, 'Q' and 'A' answer 1.
    EXPECT_EQ(6, Run({'L'}));
    EXPECT_EQ(1, Run({'Q'}));
    EXPECT_EQ(1, Run(Id('A', module.GetType())));
    EXPECT_EQ(6, Run({'z'}));
    // The type list needs no product.
    std::vector<Bytes> replies;
    ASSERT_EQ(0, Run({'M'}, &replies));
    ASSERT_GE(replies.size(), 2u);
    // The first reply holds the number of types, and one reply per type follows.
    EXPECT_EQ(static_cast<int16_t>(replies.size() - 1), S16At(replies[0], 0));
    bool listed = false;
    // Other modules may be registered as well, so the entry is searched for and not expected at a
    // fixed place.
    for (size_t i = 1; i < replies.size(); ++i)
        listed |= S16At(replies[i], 0) == 5301 && S16At(replies[i], 2) == 4 && U32At(replies[i], 4) == 9 &&
                  std::string(replies[i].begin() + 8, replies[i].end()) == "Caliper";
    EXPECT_TRUE(listed);
}

TEST_F(SensorCommandTest, AddListRenameDelete) {
    CProduct* p = Select();
    EXPECT_EQ(1, Run(Id('A', 4999))); // no such type
    const int16_t a = AddSensor("Left edge");
    const int16_t b = AddSensor("");
    EXPECT_EQ(5301, FindSensorById(p, b)->GetModuleId());

    std::vector<Bytes> replies;
    ASSERT_EQ(0, Run({'L'}, &replies));
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(a, S16At(replies[0], 0));
    EXPECT_EQ(5301, S16At(replies[0], 2));
    EXPECT_EQ(-1, S16At(replies[0], 4));
    EXPECT_EQ("Left edge", std::string(replies[0].begin() + 6, replies[0].end()));

    // Renaming to the current name changes nothing.
    SetProductModified(p, 0);
    // Both marks are cleared first, so that whatever is set afterwards comes from the rename
    // alone.
    session.state.settingsChanged = 0;
    Bytes same = Id('N', a);
    AppendText(same, "Left edge");
    EXPECT_EQ(0, Run(same));
    EXPECT_EQ(0, p->m_modified);
    EXPECT_EQ(0, session.state.settingsChanged);
    Bytes rename = Id('N', a);
    AppendText(rename, "Right edge");
    EXPECT_EQ(0, Run(rename));
    EXPECT_STREQ("Right edge", FindSensorById(p, a)->m_name);
    EXPECT_EQ(1, p->m_modified);
    EXPECT_EQ(1, session.state.settingsChanged);

    // b runs on a's image: a cannot go while b refers to it, nor be renumbered.
    FindSensorById(p, b)->m_imageSource.id = static_cast<uint16_t>(a);
    EXPECT_EQ(1, Run(Id('D', a)));
    Bytes renumber = Id('I', a);
    AppendU16(renumber, 40);
    EXPECT_EQ(1, Run(renumber));
    // Refused commands leave neither busy mark set, so the product is not blocked for the commands
    // that follow.
    EXPECT_EQ(0, p->m_busy[0]);
    EXPECT_EQ(0, p->m_busy[1]);
    // An id already in use is refused as a new number.
    Bytes taken = Id('I', b);
    AppendU16(taken, static_cast<uint16_t>(a));
    EXPECT_EQ(1, Run(taken));
    // Nothing refers to b, so it can be renumbered although it refers to a itself.
    Bytes moveB = Id('I', b);
    AppendU16(moveB, 40);
    EXPECT_EQ(0, Run(moveB));
    EXPECT_NE(nullptr, FindSensorById(p, 40));

    // A sensor that refers only to itself cannot be deleted either.
    FindSensorById(p, 40)->m_imageSource.id = 40;
    EXPECT_EQ(1, Run(Id('D', 40)));
    // 0xFFFF stands for no image source. With the reference gone sensor 40 can be deleted, and a,
    // which it had referred to earlier, can follow.
    FindSensorById(p, 40)->m_imageSource.id = 0xFFFF;
    EXPECT_EQ(0, Run(Id('D', 40)));
    EXPECT_EQ(0, Run(Id('D', a)));
    // The second delete of the same id finds no sensor.
    EXPECT_EQ(1, Run(Id('D', a)));
    EXPECT_EQ(nullptr, FirstSensor(p));
}

TEST_F(SensorCommandTest, OutputRecordAnswersDoneWhenWritten) {
    Select();
    const int16_t a = AddSensor("Out");
    std::vector<Bytes> replies;
    // The record's Save answers 1, but the command reports success as 0.
    ASSERT_EQ(0, Run(Id('O', a), &replies));
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(0xFEEDF00Du, U32At(replies[0], 0));
    // An unknown id and a missing id are both answered with 1.
    EXPECT_EQ(1, Run(Id('O', 99)));
    EXPECT_EQ(1, Run({'O'}));
}

TEST_F(SensorCommandTest, ParametersCountsAndMatchStrings) {
    CProduct* p = Select();
    const int16_t a = AddSensor("First");
    const int16_t b = AddSensor("Second");
    SetProductModified(p, 0);

    // Tagged parameters: b disabled and placed on a's image; the regrouping moves it after a.
    Bytes params = Id('P', b);
    // Each parameter is a tag byte followed by its value, one byte for the enabled flag and two
    // for the image source; several may follow each other in one body.
    params.push_back(CSensor::TAG_ENABLED);
    params.push_back(0);
    params.push_back(CSensor::TAG_IMAGE_SOURCE);
    AppendU16(params, static_cast<uint16_t>(a));
    EXPECT_EQ(0, Run(params));
    CSensor* sb = FindSensorById(p, b);
    EXPECT_EQ(0, sb->m_enabled);
    EXPECT_EQ(a, sb->m_imageSource.id);
    EXPECT_EQ(1, p->m_modified);
    EXPECT_EQ(1, Run(Id('P', 77)));

    sb->m_passCount = 5;
    sb->m_failCount = 6;
    std::vector<Bytes> replies;
    ASSERT_EQ(0, Run(Id('q', b), &replies));
    // The first reply starts with the id and the second has the counters. They sit at offsets 1
    // and 5 because a single byte precedes them.
    ASSERT_EQ(2u, replies.size());
    EXPECT_EQ(b, S16At(replies[0], 0));
    EXPECT_EQ(0, replies[0][2]);
    EXPECT_EQ(5u, U32At(replies[1], 1));
    EXPECT_EQ(6u, U32At(replies[1], 5));
    EXPECT_EQ(0, Run(Id('R', b)));
    EXPECT_EQ(0, sb->m_passCount);
    Bytes foreign = Id('R', b);
    // A second 16-bit value after the sensor id is looked at too: 0x8001 gets the reset refused.
    AppendU16(foreign, 0x8001);
    EXPECT_EQ(1, Run(foreign));

    // A line without TAB goes to every sensor; with one, to the named sensor only.
    Bytes all = {'m'};
    AppendText(all, "LOT 42");
    EXPECT_EQ(0, Run(all));
    EXPECT_EQ("LOT 42", static_cast<CmdSensor*>(FindSensorById(p, a))->match);
    EXPECT_EQ("LOT 42", static_cast<CmdSensor*>(sb)->match);
    Bytes one = {'m'};
    // Only the text after the TAB reaches the sensor; the part before it is the name to look up.
    AppendText(one, "Second\tLOT 43");
    EXPECT_EQ(0, Run(one));
    EXPECT_EQ("LOT 42", static_cast<CmdSensor*>(FindSensorById(p, a))->match);
    EXPECT_EQ("LOT 43", static_cast<CmdSensor*>(sb)->match);
    Bytes none = {'m'};
    // A name that matches no sensor is an error, not a message to everyone.
    AppendText(none, "Nobody\tx");
    EXPECT_EQ(1, Run(none));

    // By product and sensor name.
    SetProductName(p, "Lid");
    Bytes named = {'p'};
    // Product name, dot and sensor name end with a space; the tagged parameters follow as bytes,
    // in the form used by 'P'.
    AppendText(named, "Lid.Second ");
    named.push_back(CSensor::TAG_ENABLED);
    named.push_back(1);
    EXPECT_EQ(0, Run(named));
    EXPECT_EQ(1, sb->m_enabled);
    Bytes unknown = {'p'};
    // The sensor name exists, but the product name does not match, so the command is refused.
    AppendText(unknown, "Cap.Second ");
    EXPECT_EQ(1, Run(unknown));
}

} // namespace
