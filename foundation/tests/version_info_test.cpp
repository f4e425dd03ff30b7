#include "foundation/version/mac_address.h"
#include "foundation/version/model_identity.h"
#include "foundation/version/version_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string VersionText() {
    char text[128];
    GetVersionString(text, sizeof text);
    return text;
}

// The record and the identity are process-wide: each test starts from a fresh record and leaves
// the identity of a program that selected no model.
class VersionRecord : public ::testing::Test {
protected:
    void SetUp() override { GetVersionInfo() = CVersionInfo{}; }
    void TearDown() override { GetModelIdentity() = ModelIdentity{}; }
};

} // namespace

TEST_F(VersionRecord, FillingFollowsModelCode) {
    EXPECT_EQ(GetModelIdentity().modelCode, -1);
    EXPECT_EQ(GetModelIdentity().imagerType, -1);
    struct Case {
        int32_t model;
        const char* text;
    };
    const Case cases[] = {
        {-1, "Morvantis Version 1.5.1 (Build 27062008)"},
        {7, "Morvantis Version 1.5.1 (Build 27062008)"},
        {516, "FFD Corvane 1.4.0 (Build 16032007)"},
        {512, "FFD Corvane 1.4.0 (Build 16032007)"},
        {513, "Morvantis Version 1.5.1 (Build 27062008)"},
        {1035, "KELMIRA Lornabrisk Version 1.5.0 (ALPHA 1 - Test Lornabrisk on morvantis)"},
        {1024, "KELMIRA Lornabrisk Version 1.5.0 (ALPHA 1 - Test Lornabrisk on morvantis)"},
        {2048, "Morvantis Version 1.5.1 (Build 27062008)"},
    };
    for (const Case& c : cases) {
        GetModelIdentity().modelCode = c.model;
        InitVersionInfo();
        EXPECT_EQ(VersionText(), c.text) << "model " << c.model;
    }
    // Release fillings drop their patch text but keep the alpha text.
    GetModelIdentity().modelCode = 516;
    InitVersionInfo();
    EXPECT_STREQ(GetVersionInfo().patchText, "");
    EXPECT_STREQ(GetVersionInfo().alphaText, "Japanese UI Test");
}

TEST_F(VersionRecord, KindsAndTruncation) {
    CVersionInfo& info = GetVersionInfo();
    info.Set("Cam", CVersionInfo::KindBeta, 2, 10, 3, 7, 0x01022009);
    EXPECT_EQ(VersionText(), "Cam 2.10.3 (BETA 7) (Build 01022009)");
    info.SetPatchText("ignored");
    EXPECT_STREQ(info.patchText, "");
    info.Set("Cam", CVersionInfo::KindPatch, 2, 0, 0, 4, 0);
    info.SetPatchText("Fix");
    EXPECT_EQ(VersionText(), "Cam 2.0.0 (PATCH 4 - Fix)");
    info.Set("Cam", 9, 1, 2, 3, 0, 0xABCDEF);
    EXPECT_EQ(VersionText(), "Cam 1.2.3 (Build 00abcdef)");

    char small[6];
    std::memset(small, 'x', sizeof small);
    GetVersionString(small, sizeof small);
    EXPECT_STREQ(small, "Cam 1");
    char untouched[4] = {'a', 'b', 'c', 0};
    GetVersionString(untouched, 0);
    GetVersionString(nullptr, 10);
    EXPECT_STREQ(untouched, "abc");
    GetModelIdentity().modelCode = -1;
    InitVersionInfo();
}

namespace {

// Scripted adapters: which numbers answer, the enumeration list, and every adapter asked.
std::vector<int> g_asked;
std::vector<int> g_answering;
std::vector<uint8_t> g_listed;
bool g_enumerationFails = false;

bool FakeStatus(int adapter, uint8_t mac[6]) {
    g_asked.push_back(adapter);
    for (int a : g_answering) {
        if (a == adapter) {
            for (int i = 0; i < 6; ++i)
                mac[i] = static_cast<uint8_t>(0x10 * adapter + i);
            return true;
        }
    }
    return false;
}

int FakeEnumerate(uint8_t* numbers, int max) {
    if (g_enumerationFails)
        return -1;
    int n = 0;
    for (uint8_t v : g_listed) {
        if (n < max)
            numbers[n++] = v;
    }
    return n;
}

} // namespace

TEST(MacAddress, OrderOfTries) {
    const MacAdapterSource source{FakeStatus, FakeEnumerate};
    struct Case {
        std::vector<int> answering;
        std::vector<uint8_t> listed;
        bool enumerationFails;
        int result;
        std::vector<int> asked;
    };
    const Case cases[] = {
        {{0}, {0, 1}, false, 1, {0}},
        {{}, {3}, false, -1, {0}},             // one listed adapter: the last entry is never tried
        {{5}, {4, 5, 6}, false, 1, {0, 4, 5}}, // listed order, first answer wins
        {{6}, {4, 5, 6}, false, -1, {0, 4, 5}},
        {{2}, {2, 1}, true, -1, {0}}, // no enumeration, no further tries
    };
    for (const Case& c : cases) {
        g_asked.clear();
        g_answering = c.answering;
        g_listed = c.listed;
        g_enumerationFails = c.enumerationFails;
        uint8_t mac[6] = {};
        EXPECT_EQ(GetMacAddressFrom(source, mac), c.result);
        EXPECT_EQ(g_asked, c.asked);
        if (c.result == 1) {
            EXPECT_EQ(mac[0], 0x10 * g_asked.back());
        }
    }
}

TEST(MacAddress, HostAdapterMatchesSysfs) {
    // The kernel's own view: each interface's number, link type and address. Adapters are numbered
    // real interfaces first by number, the loopback last; the address is the first that answers.
    struct Link {
        int index;
        bool loopback;
        std::string address;
    };
    std::vector<Link> links;
    FILE* pipe = popen("cd /sys/class/net && for i in *; do echo $(cat $i/ifindex) $(cat $i/type) "
                       "$(cat $i/address 2>/dev/null); done 2>/dev/null",
                       "r");
    ASSERT_NE(pipe, nullptr);
    char line[128];
    while (std::fgets(line, sizeof line, pipe)) {
        int index = 0, type = 0;
        char address[64] = {};
        if (std::sscanf(line, "%d %d %63s", &index, &type, address) >= 2)
            links.push_back({index, type == 772, address});
    }
    pclose(pipe);
    std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
        return a.loopback != b.loopback ? !a.loopback : a.index < b.index;
    });
    std::string expected;
    for (size_t i = 0; i < links.size() && expected.empty(); ++i) {
        const Link& l = links[i];
        if ((i == 0 || i + 1 < links.size()) && !l.loopback && l.address.size() == 17 &&
            l.address != "00:00:00:00:00:00")
            expected = l.address;
    }

    uint8_t mac[6] = {};
    const int result = GetMacAddress(0, mac);
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    EXPECT_EQ(result, expected.empty() ? -1 : 1);
    if (result == 1) {
        EXPECT_EQ(text, expected);
        uint8_t again[6] = {};
        EXPECT_EQ(GetAdapterMac(0, again), links.front().address == expected);
    }
}

namespace {

std::string MacText() {
    uint8_t mac[6] = {};
    if (GetMacAddress(0, mac) != 1)
        return "none";
    char text[32];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4],
                  mac[5]);
    return text;
}

// In a network namespace of its own: each change of the links shows in the next look-up, however
// often the table was read before it. Exit code: 0, or the step that read a stale address.
int FollowsLinkChanges() {
    if (unshare(CLONE_NEWNET) != 0)
        return 10;
    struct Step {
        const char* command;
        const char* expected;
    } steps[] = {
        {"true", "none"},
        // Both ends carry the same address: which of them is numbered first does not matter.
        {"ip link add mv0 address 02:00:00:00:00:01 type veth peer name mv1 address 02:00:00:00:00:01",
         "02:00:00:00:00:01"},
        {"ip link set mv0 address 02:00:00:00:00:0a && ip link set mv1 address 02:00:00:00:00:0a",
         "02:00:00:00:00:0a"},
        {"ip link del mv1", "none"},
    };
    int n = 0;
    for (const Step& step : steps) {
        ++n;
        if (std::system(step.command) != 0)
            return 20 + n;
        for (int read = 0; read < 3; ++read)
            if (MacText() != step.expected)
                return n;
    }
    return 0;
}

} // namespace

TEST(MacAddress, KeptTableFollowsLinkChanges) {
    // A process of its own: the table and its sockets belong to the namespace they were made in.
    const pid_t probe = fork();
    if (probe == 0)
        std::_Exit(unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = -1;
    waitpid(probe, &status, 0);
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && !std::getenv("CI"))
        GTEST_SKIP() << "no right to make a network namespace";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(FollowsLinkChanges()), ::testing::ExitedWithCode(0), "");
}
