#include "comms/terminal/terminal_driver.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// The sensor types in their order of registration, as the registry's type table lists them.
const std::vector<std::pair<int, std::string>> kRegistrationOrder = {
    {11, "One-D Barcode"},
    {62, "Datum"},
    {5, "Math"},
    {65, "Statistics"},
    {13, "OCR"},
    {9, "Script"},
    {43, "Edge Line Find"},
    {64, "Edge Line Caliper"},
    {45, "Fiducial"},
    {42, "2D Position"},
    {51, "2D Counting"},
    {40, "Position Line"},
    {63, "Caliper Line"},
    {41, "2D Reader"},
    {50, "Counting Line"},
    {21, "Color Monitoring"},
    {20, "Defect Detection"},
    {26, "Flexible Flaw Detection"},
    {22, "Filter"},
    {17, "Color Tool"},
    {19, "Spectrograph"},
    {72, "Label Inspection"},
    {82, "Color Identification"},
    {81, "Blob Identification"},
    {71, "Bead Inspection"},
    {83, "Replication"},
    {46, "Edge qLine Find"},
};

std::vector<std::pair<int, std::string>> RegistryFromHead() {
    std::vector<std::pair<int, std::string>> modules;
    for (int i = 0; i < GetSensorModuleCount(); ++i) {
        const CSensorModule* m = GetSensorModuleAt(i);
        modules.emplace_back(m->GetType(), m->GetDisplayName());
    }
    return modules;
}

std::vector<std::pair<int, std::string>> DriverTable() {
    std::vector<std::pair<int, std::string>> drivers;
    for (int i = 0; i < GetTerminalDriverCount(); ++i)
        drivers.emplace_back(GetTerminalDriver(i)->id, GetTerminalDriver(i)->name);
    return drivers;
}

} // namespace

// Every built type is in the registry, in the table's order of registration (a type not built yet
// leaves a gap), so the head of the registry is the last registered: "Edge qLine Find".
TEST(ComposeProgram, SensorRegistryRunsInReverseOrderOfTheTypeTable) {
    ComposeProgram();
    const auto registry = RegistryFromHead();
    ASSERT_GE(registry.size(), 14u);
    EXPECT_EQ(registry.front(), std::make_pair(46, std::string("Edge qLine Find")));
    EXPECT_EQ(GetSensorModuleAt(0), FindSensorModule(46));
    EXPECT_EQ(GetSensorModuleAt(static_cast<int>(registry.size())), nullptr);
    // Walk the registry from its tail (the first registered) along the table.
    size_t at = 0;
    for (auto it = registry.rbegin(); it != registry.rend(); ++it) {
        while (at < kRegistrationOrder.size() && kRegistrationOrder[at] != *it)
            ++at;
        ASSERT_LT(at, kRegistrationOrder.size())
            << it->first << " \"" << it->second << "\" is not in the table, or out of its order";
        ++at;
    }
}

TEST(ComposeProgram, DriverTableStartsWithTheSystemDriverAndNamesEveryDriver) {
    ComposeProgram();
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "System Driver"},         {1, "Data Link Driver"},   {3, "ModBus Driver"},
        {4, "ModBus RTU Driver"},     {5, "MotoMan Driver"},     {6, "Fanuc Driver"},
        {8, "Brackwell Arms Driver"}, {13, "ABB Serial Driver"},
    };
    EXPECT_EQ(DriverTable(), expected);
    EXPECT_STREQ(ResolveTerminalDriver(2)->name, "System Driver");
}

// A second composition (main and a test fixture, or two fuzz initialisations) adds nothing.
TEST(ComposeProgram, SecondCallChangesNothing) {
    ComposeProgram();
    const auto registry = RegistryFromHead();
    const auto drivers = DriverTable();
    ComposeProgram();
    EXPECT_EQ(RegistryFromHead(), registry);
    EXPECT_EQ(DriverTable(), drivers);
}
