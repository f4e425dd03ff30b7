#include "foundation/version/mac_address.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

struct HostAdapter {
    int ifindex;
    bool loopback;
    bool hasAddress; // a six-byte hardware address
    uint8_t mac[6];
};

bool ReadSysText(const std::string& path, char* text, size_t size) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return false;
    bool ok = std::fgets(text, static_cast<int>(size), file) != nullptr;
    std::fclose(file);
    return ok;
}

void CollectFromIfaddrs(std::vector<HostAdapter>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET)
            continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        HostAdapter adapter{};
        adapter.ifindex = link->sll_ifindex;
        adapter.loopback = link->sll_hatype == ARPHRD_LOOPBACK;
        adapter.hasAddress = link->sll_halen == 6;
        if (adapter.hasAddress)
            std::memcpy(adapter.mac, link->sll_addr, 6);
        out.push_back(adapter);
    }
    freeifaddrs(list);
}

// The kernel's link table alone: what getifaddrs reports as its packet entries, without the address
// tables it reads besides. The socket is kept between look-ups (making one costs about as much as a
// look-up); a reply to an earlier request that failed midway is told apart by its number.
std::mutex g_linkTableLock;
int g_linkSocket = -1;
uint32_t g_linkRequest = 0;

// The table read last stays valid until the kernel reports a change of a link (added, removed, its
// address or state changed) to a socket that listens to the link group: a look-up that finds no
// report waiting answers from it without another dump. Without that socket every look-up dumps.
int g_watchSocket = -1;
bool g_watchFailed = false;
bool g_haveTable = false;
std::vector<HostAdapter> g_table;

// True when a link changed since the last call (or nothing can tell). Under the lock.
bool LinksChanged() {
    if (g_watchSocket < 0 && !g_watchFailed) {
        g_watchSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        sockaddr_nl group{};
        group.nl_family = AF_NETLINK;
        group.nl_groups = RTMGRP_LINK;
        if (g_watchSocket >= 0 &&
            bind(g_watchSocket, reinterpret_cast<sockaddr*>(&group), sizeof group) != 0) {
            close(g_watchSocket);
            g_watchSocket = -1;
        }
        g_watchFailed = g_watchSocket < 0;
        return true;
    }
    if (g_watchSocket < 0)
        return true;
    bool changed = false;
    char report[512]; // only whether one came matters: the rest of a longer one is dropped
    for (;;) {
        const ssize_t n = recv(g_watchSocket, report, sizeof report, MSG_DONTWAIT | MSG_TRUNC);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // Reports lost to an overflow (ENOBUFS) count as a change as well.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            changed = true;
        if (n < 0 && errno == ENOBUFS)
            continue;
        return changed;
    }
}

bool DumpLinkTable(std::vector<HostAdapter>& out);

// False when the table could not be read.
bool CollectFromLinkTable(std::vector<HostAdapter>& out) {
    std::lock_guard<std::mutex> lock(g_linkTableLock);
    // Looked at before the dump, so a change while it runs is seen by the next look-up.
    if (!LinksChanged() && g_haveTable) {
        out.insert(out.end(), g_table.begin(), g_table.end());
        return true;
    }
    g_haveTable = false;
    std::vector<HostAdapter> found;
    if (!DumpLinkTable(found))
        return false;
    if (g_watchSocket >= 0) {
        g_table = found;
        g_haveTable = true;
    }
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

// The kernel's reply to one dump request. Under the lock.
bool DumpLinkTable(std::vector<HostAdapter>& out) {
    if (g_linkSocket < 0) {
        g_linkSocket = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (g_linkSocket < 0)
            return false;
        const timeval bound{1, 0}; // the kernel answers at once; never wait for ever
        setsockopt(g_linkSocket, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    }
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = ++g_linkRequest;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    bool ok = sendto(g_linkSocket, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(sizeof request);
    bool done = !ok;
    std::vector<HostAdapter> found;
    alignas(nlmsghdr) static char buffer[32768]; // under the lock
    while (!done) {
        const ssize_t n = recv(g_linkSocket, buffer, sizeof buffer, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        size_t left = static_cast<size_t>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq)
                continue;
            if (h->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                done = true;
                ok = false;
                break;
            }
            if (h->nlmsg_type != RTM_NEWLINK)
                continue;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
            HostAdapter adapter{};
            adapter.ifindex = info->ifi_index;
            adapter.loopback = info->ifi_type == ARPHRD_LOOPBACK;
            int length = static_cast<int>(IFLA_PAYLOAD(h));
            for (auto* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(a) == 6) {
                    adapter.hasAddress = true;
                    std::memcpy(adapter.mac, RTA_DATA(a), 6);
                }
            }
            found.push_back(adapter);
        }
    }
    if (!ok) {
        close(g_linkSocket);
        g_linkSocket = -1;
        return false;
    }
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

void CollectFromSysfs(std::vector<HostAdapter>& out) {
    DIR* dir = opendir("/sys/class/net");
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/sys/class/net/") + entry->d_name + "/";
        char text[64];
        HostAdapter adapter{};
        if (!ReadSysText(base + "ifindex", text, sizeof text))
            continue;
        adapter.ifindex = std::atoi(text);
        if (ReadSysText(base + "type", text, sizeof text))
            adapter.loopback = std::atoi(text) == ARPHRD_LOOPBACK;
        unsigned b[6];
        if (ReadSysText(base + "address", text, sizeof text) &&
            std::sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) == 6) {
            adapter.hasAddress = true;
            for (int i = 0; i < 6; ++i)
                adapter.mac[i] = static_cast<uint8_t>(b[i]);
        }
        out.push_back(adapter);
    }
    closedir(dir);
}

// While one address look-up runs on this thread, the table it read first: its status and
// enumeration steps then see one view of the adapters, read once rather than at every step.
thread_local const std::vector<HostAdapter>* t_lookupTable = nullptr;

// Adapter table in the order the adapters are numbered: real interfaces first so that
// adapter 0 is the one a host would name, the loopback (which has no address) last.
std::vector<HostAdapter> HostAdapters() {
    if (t_lookupTable)
        return *t_lookupTable;
    std::vector<HostAdapter> adapters;
    if (!CollectFromLinkTable(adapters))
        CollectFromIfaddrs(adapters);
    if (adapters.empty())
        CollectFromSysfs(adapters);
    std::stable_sort(adapters.begin(), adapters.end(), [](const HostAdapter& a, const HostAdapter& b) {
        if (a.loopback != b.loopback)
            return !a.loopback;
        return a.ifindex < b.ifindex;
    });
    return adapters;
}

bool HostAdapterStatus(int adapter, uint8_t mac[6]) {
    const std::vector<HostAdapter> adapters = HostAdapters();
    if (adapter < 0 || adapter >= static_cast<int>(adapters.size()))
        return false;
    const HostAdapter& entry = adapters[static_cast<size_t>(adapter)];
    static constexpr uint8_t kZero[6] = {};
    if (entry.loopback || !entry.hasAddress || std::memcmp(entry.mac, kZero, 6) == 0)
        return false;
    std::memcpy(mac, entry.mac, 6);
    return true;
}

int HostEnumerate(uint8_t* numbers, int max) {
    const int count = std::min(static_cast<int>(HostAdapters().size()), std::min(max, 255));
    for (int i = 0; i < count; ++i)
        numbers[i] = static_cast<uint8_t>(i);
    return count;
}

} // namespace

const MacAdapterSource& HostMacAdapterSource() {
    static const MacAdapterSource source{HostAdapterStatus, HostEnumerate};
    return source;
}

int GetMacAddressFrom(const MacAdapterSource& source, uint8_t mac[6]) {
    if (!mac)
        return -1;
    if (source.adapterStatus(0, mac))
        return 1;
    uint8_t numbers[255];
    const int count = source.enumerate(numbers, 255);
    // The last entry of the list is never tried: it is the loopback, which has no address.
    for (int i = 0; i < count - 1; ++i) {
        if (source.adapterStatus(numbers[i], mac))
            return 1;
    }
    return -1;
}

int GetMacAddress(int /*ignored*/, uint8_t mac[6]) {
    const std::vector<HostAdapter> table = HostAdapters();
    t_lookupTable = &table;
    const int result = GetMacAddressFrom(HostMacAdapterSource(), mac);
    t_lookupTable = nullptr;
    return result;
}

bool GetAdapterMac(int adapter, uint8_t mac[6]) {
    return mac && HostAdapterStatus(adapter, mac);
}
