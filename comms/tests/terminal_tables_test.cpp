/*
 * Checks the tables behind the terminals and services: the driver list, the stored port settings,
 * the list of status callbacks and the device information table. These tables are global and
 * outlive a single test. The tests therefore count from the state they find, or put back what they
 * replaced before they end. Settings are tried first against files held in memory, where bytes can
 * be inspected and writes made to fail, and then against the flash store.
 */
#include "comms/services/service_callback.h"
#include "comms/terminal/terminal_driver.h"
#include "comms/terminal/terminal_records.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"

#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace {

void NoSession(TMState*) {}

// Constructing a CTerminalDriver registers it at the end of the table, or at the front when its
// last argument is true. Positions are relative to before, as other drivers may be registered
// already.
TEST(TerminalDriverTable, FirstRegistrationGoesInFrontAndLookupRunsFromTheEnd) {
    ASSERT_TRUE(RegisterTerminalDriver(0, "System Driver", NoSession, true));
    int before = GetTerminalDriverCount();
    EXPECT_STREQ(GetTerminalDriver(0)->name, "System Driver");
    CTerminalDriver fanuc(6, "Fanuc Driver", NoSession);
    CTerminalDriver abb(13, "ABB Serial Driver", NoSession);
    CTerminalDriver abbAgain(13, "Second ABB", NoSession);
    // With before at 1, the three drivers stand at positions 1, 2 and 3. Id 13 is at 2 and 3, and
    // the search from the end finds 3.
    EXPECT_EQ(FindTerminalDriver(13), before + 2);
    EXPECT_EQ(FindTerminalDriver(2), -1);
    // An unknown id runs the driver at position 0.
    EXPECT_STREQ(ResolveTerminalDriver(2)->name, "System Driver");

    CTerminalDriver front(99, "Front", NoSession, true);
    EXPECT_STREQ(GetTerminalDriver(0)->name, "Front");
    EXPECT_STREQ(GetTerminalDriver(1)->name, "System Driver");
    // The new front entry has pushed the others up by one, so id 6 moved from before to before +
    // 1.
    EXPECT_EQ(FindTerminalDriver(6), before + 1);
    EXPECT_EQ(GetTerminalDriver(GetTerminalDriverCount()), nullptr);
}

// Stands in for the flash: file contents by name, filled by WriteFile and read by ReadFile.
std::map<std::string, std::vector<uint8_t>> g_files;
bool g_writeFails;

// A file of another size counts as unreadable, so data is either filled completely or left alone.
bool ReadFile(const char* name, uint8_t* data, int size) {
    auto it = g_files.find(name);
    if (it == g_files.end() || static_cast<int>(it->second.size()) != size)
        return false;
    std::memcpy(data, it->second.data(), static_cast<size_t>(size));
    return true;
}

bool WriteFile(const char* name, const uint8_t* data, int size) {
    if (g_writeFails)
        return false;
    g_files[name].assign(data, data + size);
    return true;
}

TEST(TerminalSettings, DefaultsFileLayoutAndVersionCheck) {
    g_files.clear();
    SetTerminalParamsStorage(ReadFile, WriteFile);
    // No file exists yet, and loading still succeeds: it fills in the defaults checked below.
    ASSERT_TRUE(LoadTerminalParams(0));
    // A reference into the record itself, so later loads and saves act on the same values.
    TerminalPortSettings& s = GetTerminalRecord(0)->settings;
    EXPECT_EQ(s.baudRate, 38400);
    EXPECT_EQ(s.dataBits, 8);
    EXPECT_EQ(s.parity, 0);
    EXPECT_EQ(s.flowControl, 0);
    EXPECT_EQ(s.flags & 1, 1u);
    EXPECT_EQ(s.driverId, 0);
    EXPECT_FALSE(LoadTerminalParams(4));
    EXPECT_FALSE(SaveTerminalParams(4));

    s.baudRate = 115200;
    s.driverId = 13;
    s.flags = 30;
    ASSERT_TRUE(SaveTerminalParams(0));
    // The leading 1 stands high byte first, the other fields low byte first. 115200 is 0x1C200 and
    // appears from offset 16 as 0, 0xC2, 1, 0.
    const std::vector<uint8_t> expected = {0, 0, 0, 1,    24, 0, 1,  0, 1, 0, 13, 0, 0, 0,
                                           0, 0, 0, 0xC2, 1,  0, 30, 0, 0, 0, 8,  0, 0, 0};
    EXPECT_EQ(g_files["TERMINAL_0_PARAM.def"], expected);

    // Wipes the record, so the values checked next can only have come from the file.
    s = TerminalPortSettings{};
    ASSERT_TRUE(LoadTerminalParams(0));
    EXPECT_EQ(s.baudRate, 115200);
    EXPECT_EQ(s.driverId, 13);
    EXPECT_EQ(s.flags, 30u);

    g_files["TERMINAL_0_PARAM.def"][3] = 2; // another version: defaults
    ASSERT_TRUE(LoadTerminalParams(0));
    EXPECT_EQ(s.baudRate, 38400);

    // The result has the opposite sense to SaveTerminalParams: true means that a write failed.
    EXPECT_FALSE(SaveAllTerminalParams());
    g_writeFails = true;
    EXPECT_TRUE(SaveAllTerminalParams());
    g_writeFails = false;
    // Puts the flash functions back, which the next test relies on.
    SetTerminalParamsStorage(ReadTerminalParamsFile, WriteTerminalParamsFile);
}

TEST(TerminalSettings, FilesOnTheFlashRoundTripAndDamageKeepsDefaults) {
    ASSERT_EQ(KSInit(), 0);
    SetFlashFileName(nullptr);
    ASSERT_EQ(InitFlashStore(), 0);
    TerminalPortSettings& s = GetTerminalRecord(2)->settings;
    s.baudRate = 9600;
    s.parity = 2;
    ASSERT_TRUE(SaveTerminalParams(2));
    s = TerminalPortSettings{};
    ASSERT_TRUE(LoadTerminalParams(2));
    EXPECT_EQ(s.baudRate, 9600);
    EXPECT_EQ(s.parity, 2);

    // A cut file is not taken for settings.
    uint8_t bytes[28];
    // Both damaged files are made from these valid 28 bytes, so their length is the only thing
    // wrong with them.
    ASSERT_TRUE(ReadTerminalParamsFile("TERMINAL_2_PARAM.def", bytes, 28));
    ASSERT_TRUE(WriteTerminalParamsFile("TERMINAL_2_PARAM.def", bytes, 20));
    // The record still holds 9600 here, so reading 38400 afterwards shows that the load wrote the
    // defaults over it.
    ASSERT_TRUE(LoadTerminalParams(2));
    EXPECT_EQ(s.baudRate, 38400);
    // Nor is one with bytes beyond the settings.
    uint8_t longer[29] = {};
    std::memcpy(longer, bytes, 28);
    ASSERT_TRUE(WriteTerminalParamsFile("TERMINAL_2_PARAM.def", longer, 29));
    ASSERT_TRUE(LoadTerminalParams(2));
    EXPECT_EQ(s.baudRate, 38400);
    ShutdownFlashStore();
}

TEST(TerminalSettings, ApplyingCopiesEchoAndDriverAndClearsSessionMarks) {
    TerminalRecord* record = GetTerminalRecord(1);
    record->settings.flags = 31;
    record->settings.driverId = 5;
    // The three session marks start non-zero, so that their clearing can be seen.
    record->state.portSettingsChanged = 1;
    record->state.systemDriverOverride = 1;
    record->state.mode = 1;
    ApplyTerminalPortSettings(record);
    EXPECT_EQ(record->state.echo, 1);
    EXPECT_EQ(record->state.driverId, 5);
    EXPECT_EQ(record->state.portSettingsChanged, 0);
    EXPECT_EQ(record->state.systemDriverOverride, 0);
    EXPECT_EQ(record->state.mode, 0u);
}

// Answers with its own code and ignores the stream, so a walk over the list can be recorded as
// numbers, with a null stream.
class CCountingReporter : public CServiceCallback {
public:
    explicit CCountingReporter(int code) : m_code(code) {}
    int WriteStatus(CZorOStream*) override { return m_code; }
    int m_code;
};

void Collect(CServiceCallback* reporter, void* context) {
    static_cast<std::vector<int>*>(context)->push_back(reporter->WriteStatus(nullptr));
}

// Adding 7, 2 and 7 again must give 7, 2, 7 on the walk, followed by whatever was registered
// before.
TEST(ServiceStatusRegistry, NewestFirstDuplicatesKeptAndAllGoAtDestruction) {
    // Services started by other tests of this program stay registered for its whole life.
    std::vector<int> before;
    ForEachServiceCallback(Collect, &before);
    std::vector<int> seen;
    {
        CCountingReporter ftp(7), modbus(2);
        ASSERT_TRUE(AddServiceCallback(&ftp));
        ASSERT_TRUE(AddServiceCallback(&modbus));
        ASSERT_TRUE(AddServiceCallback(&ftp));
        ForEachServiceCallback(Collect, &seen);
        std::vector<int> expected{7, 2, 7};
        expected.insert(expected.end(), before.begin(), before.end());
        EXPECT_EQ(seen, expected);
    }
    // Both reporters are destroyed by now, and the one added twice must have lost both of its
    // entries.
    seen.clear();
    ForEachServiceCallback(Collect, &seen);
    EXPECT_EQ(seen, before);
}

TEST(DeviceInformation, NoTableAnswersMinusOneAndATableKeepsTheLastKey) {
    int32_t value = 0;
    EXPECT_EQ(GetDeviceInfoValue(17, &value), -1);
    EXPECT_EQ(SetDeviceInfoValue(17, 3), -1);

    // Key 0 ends the table and key -1 marks a free entry. Key 17 appears twice, and the later
    // value 2 is the one found.
    DeviceInfoEntry table[] = {{17, 1}, {-1, -1}, {5, 9}, {17, 2}, {0, 0}};
    SetDeviceInfoTable(table);
    EXPECT_EQ(GetDeviceInfoValue(17, &value), 0);
    EXPECT_EQ(value, 2);
    // The key of free entries cannot be looked up, even though the table contains one.
    EXPECT_EQ(GetDeviceInfoValue(-1, &value), -1);
    EXPECT_EQ(SetDeviceInfoValue(8, 4), 0);
    EXPECT_EQ(table[1].key, 8);
    EXPECT_EQ(SetDeviceInfoValue(9, 4), -1); // no free entry left
    // The keys 17, 8, 5, 17 become 8, 5, 17: the earlier duplicate goes, the rest keep their
    // order, and the entry left over at the end becomes free.
    CompactDeviceInfoTable();
    EXPECT_EQ(table[0].key, 8);
    EXPECT_EQ(table[1].key, 5);
    EXPECT_EQ(table[2].key, 17);
    EXPECT_EQ(table[2].value, 2);
    EXPECT_EQ(table[3].key, -1);
    // The table is a local array, so the global pointer to it must be dropped before the test
    // returns.
    SetDeviceInfoTable(nullptr);
}

} // namespace
