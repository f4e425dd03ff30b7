// Sensor grouping (dependency order, replication groups) and product sensor sets.
#include "foundation/stream/piece_table_stream.h"
#include "inspection/grouping/sensor_grouping.h"
#include "inspection/grouping/sensor_sets.h"
#include "inspection/product/product.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A sensor whose references the test sets directly and whose inspection does nothing, so that only
// the grouping is exercised.
class RefSensor : public CSensor {
public:
    using CSensor::CSensor;
    CSensorOutput* CreateOutput() override { return new CSensorOutput; }
    int Inspect(CInspectionContext&, CSensorOutput*) override { return 0; }
    // Reads refs at the time of the call, so a test can change them after all sensors exist, which
    // it needs to build cycles.
    bool CollectReferences(CSensorIdList& list) override {
        for (int id : refs)
            list.Add(id);
        return true;
    }
    std::vector<int> refs;
};

// Records the ids it is given, in the order of the calls, so that a test can compare the member
// list with the ring order.
class ReplicationSensor : public RefSensor, public CReplicationMembers {
public:
    using RefSensor::RefSensor;
    // Without this reset, a second grouping would append to the members of the first.
    void ResetMembers() override { members.clear(); }
    bool AddMember(CSensor* s) override {
        members.push_back(s->m_id);
        return true;
    }
    std::vector<int> members;
};

template <class T> class Module : public CSensorModule {
public:
    explicit Module(int16_t type) : CSensorModule(type, 1, "Grouping", 0) {}
    // Takes the module out of the registry before the fixture member it points to is gone.
    ~Module() override { UnregisterSensorModule(this); }
    CSensor* CreateSensor() override { return new T(this); }
};

class GroupingTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearProductStore();
        product = CreateProduct(nullptr);
        AddProduct(product);
        // Gives up the creator's reference. The product stays in the store's list, and the plain
        // pointer is usable until the store is cleared.
        ReleaseProductRef(product);
    }
    // TearDown runs before the fixture's members are destroyed, so the store is cleared while both
    // modules still exist.
    void TearDown() override { ClearProductStore(); }

    // Adds a sensor with the given references (ids) and returns its id.
    RefSensor* Add(std::vector<int> refs, bool replication = false) {
        CSensor* s = replication ? replicationModule.CreateSensor() : plainModule.CreateSensor();
        s->CreateInitialOutputs();
        AddSensorToProduct(product, s);
        // Works for both modules, because ReplicationSensor derives from RefSensor.
        auto* r = dynamic_cast<RefSensor*>(s);
        r->refs = std::move(refs);
        return r;
    }
    std::vector<int> Order() {
        std::vector<int> ids;
        // NextSensor ends the walk with null, although the m_next links themselves close to a
        // ring.
        for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s))
            ids.push_back(s->m_id);
        return ids;
    }

    Module<RefSensor> plainModule{5201};
    Module<ReplicationSensor> replicationModule{kReplicationSensorType};
    CProduct* product = nullptr;
};

TEST_F(GroupingTest, SortPutsEverySensorAfterItsReferences) {
    RefSensor* a = Add({});
    RefSensor* b = Add({});
    RefSensor* c = Add({});
    RefSensor* d = Add({});
    // References are set after all four sensors exist, because a refers to d, which is added
    // later.
    a->refs = {d->m_id};
    b->refs = {a->m_id, c->m_id};
    EXPECT_EQ(0, GroupSensors(product));
    // c and d refer to nothing and keep their order. a has to wait for d, and b for both a and c,
    // so a, b, c, d becomes c, d, a, b.
    EXPECT_EQ((std::vector<int>{c->m_id, d->m_id, a->m_id, b->m_id}), Order());
    for (CSensor* s = FirstSensor(product); s; s = NextSensor(product, s)) {
        EXPECT_EQ(-1, s->m_replicationGroup);
        EXPECT_EQ(GROUPING_OK, s->m_groupingStatus);
    }
    // Ring links stay consistent both ways.
    EXPECT_EQ(FirstSensor(product)->m_prev->m_id, b->m_id);
    EXPECT_EQ(b->m_next, FirstSensor(product));
}

TEST_F(GroupingTest, ACycleWithoutReplicationSensorFails) {
    RefSensor* a = Add({});
    RefSensor* b = Add({a->m_id});
    a->refs = {b->m_id};
    Add({});
    // One cycle fails the call for the whole product, even though the third sensor has no
    // references.
    EXPECT_EQ(-1, GroupSensors(product));
    CProduct* empty = CreateProduct(nullptr);
    EXPECT_EQ(0, GroupSensors(empty));
    // This product was never added to the store, so the test deletes it itself.
    delete empty;
}

TEST_F(GroupingTest, ReplicationGroupsGatherDependentsAndMarkConflicts) {
    auto* r1 = static_cast<ReplicationSensor*>(Add({}, true));
    auto* r2 = static_cast<ReplicationSensor*>(Add({}, true));
    RefSensor* m1 = Add({r1->m_id});   // direct member of r1
    RefSensor* m2 = Add({m1->m_id});   // member through m1
    RefSensor* both = Add({m1->m_id}); // member of r1 ...
    both->refs.push_back(r2->m_id);    // ... and refers to r2 too
    RefSensor* n1 = Add({r2->m_id});   // member of r2
    RefSensor* free = Add({});         // belongs to nobody
    r2->refs = {m2->m_id};             // a replication sensor reached by r1's group

    EXPECT_EQ(0, GroupSensors(product));
    EXPECT_EQ(r1->m_id, m1->m_replicationGroup);
    EXPECT_EQ(r1->m_id, m2->m_replicationGroup);
    EXPECT_EQ(r2->m_id, n1->m_replicationGroup);
    EXPECT_EQ(-1, free->m_replicationGroup);
    // both reaches r1 through m1 and r2 directly, so it cannot belong to one group alone.
    EXPECT_EQ(GROUPING_CONFLICT, both->m_groupingStatus);
    // r2 refers to m2, which leads through m1 to r1. It is therefore marked as nested, yet it
    // still gathers n1 below.
    EXPECT_EQ(GROUPING_NESTED, r2->m_groupingStatus);
    EXPECT_EQ(GROUPING_OK, m2->m_groupingStatus);
    // Members are rebuilt in ring order after the sort.
    std::vector<int> expected;
    // The expected list is taken from the sorted ring, starting behind r1, so it holds whatever
    // order the sort chose among the members.
    for (CSensor* s = NextSensor(product, r1); s; s = NextSensor(product, s))
        if (s->m_replicationGroup == r1->m_id)
            expected.push_back(s->m_id);
    EXPECT_EQ(expected, r1->members);
    // The conflicting sensor is missing here despite its direct reference to r2.
    EXPECT_EQ((std::vector<int>{n1->m_id}), r2->members);
    EXPECT_EQ(0, r1->m_groupingCandidate);
}

TEST_F(GroupingTest, AReplicationSensorBreaksACycleThroughItsGroup) {
    auto* r = static_cast<ReplicationSensor*>(Add({}, true));
    RefSensor* m = Add({r->m_id});
    r->refs = {m->m_id};
    EXPECT_EQ(0, GroupSensors(product));
    EXPECT_EQ(GROUPING_CYCLE_BREAKER, r->m_groupingStatus);
    // m must follow r, so r goes first and its own reference back to m is the one the order does
    // not honour.
    EXPECT_EQ((std::vector<int>{r->m_id, m->m_id}), Order());
    EXPECT_EQ((std::vector<int>{m->m_id}), r->members);
}

TEST(SensorSets, IdsAreAllocatedOnwardsAndDeletedEntriesReused) {
    CProductItemList list;
    // An empty list already answers true for id 3, while 7, the first id that AddSet hands out, is
    // false until a set has it.
    EXPECT_TRUE(list.HasKey(3, 99));
    EXPECT_FALSE(list.HasKey(7, 99));
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(0, list.AddSet(new CProductItem));
    // Three sets received the ids 7, 8 and 9.
    ASSERT_NE(nullptr, list.FindSet(9));
    EXPECT_EQ(0, list.DeleteSet(8));
    EXPECT_EQ(6, list.DeleteSet(8));
    auto* again = new CProductItem;
    again->sensorIds = {4, 99};
    ASSERT_EQ(0, list.AddSet(again));
    // The freed id 8 is not given out again: the next id after 9 is 10.
    EXPECT_EQ(10, again->id);
    EXPECT_TRUE(list.HasKey(10, 99));

    CProductItem change;
    change.id = 10;
    change.name = "Renamed";
    EXPECT_EQ(0, list.ReplaceSet(change));
    EXPECT_STREQ("Renamed", list.FindSet(10)->name);
    change.id = 42;
    // ReplaceSet looks the set up by the id in its argument and returns 6 for an unknown one, as
    // DeleteSet does.
    EXPECT_EQ(6, list.ReplaceSet(change));

    // The stored count covers the live sets only, and the ids come back as they were.
    EXPECT_EQ(0, list.DeleteSet(7));
    CPieceTableStream s;
    ASSERT_EQ(0, list.Save(s));
    CProductItemList copy;
    ASSERT_EQ(0, copy.Load(s));
    // With 7 and 8 deleted, sets 9 and 10 remain.
    EXPECT_EQ(2, copy.GetCount());
    EXPECT_NE(nullptr, copy.FindSet(9));
    EXPECT_NE(nullptr, copy.FindSet(10));
    EXPECT_EQ(nullptr, copy.FindSet(7));
    // The id -2 removes all sets at once.
    EXPECT_EQ(0, copy.DeleteSet(-2));
    EXPECT_EQ(0, copy.GetCount());
}

TEST(SensorSets, ADamagedCountIsRefused) {
    CPieceTableStream s;
    s.WriteInt(-5);
    CProductItemList list;
    EXPECT_EQ(-1, list.Load(s));
    CPieceTableStream t;
    t.WriteInt(1);
    // One set with an id and a quoted name comes first, so that reading gets as far as the id
    // count.
    t.WriteShort(7);
    t.WriteString("\"n\"\"d\"");
    t.WriteInt(0x7FFFFFFF); // an id count no set can hold
    EXPECT_EQ(-1, list.Load(t));
}

} // namespace
