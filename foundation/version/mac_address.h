// The network adapter's hardware address, looked up on demand from the host's
// interfaces. Adapters are numbered like a LAN-adapter table: the host's
// Ethernet-like interfaces in interface-index order, then the loopback last.
#pragma once

#include <cstdint>

// Where adapters are asked; replaceable so the order of tries can be checked.
struct MacAdapterSource {
    // True with the six address bytes when the adapter answers.
    bool (*adapterStatus)(int adapter, uint8_t mac[6]);
    // Fills up to max adapter numbers; the count, or -1 when enumeration fails.
    int (*enumerate)(uint8_t* numbers, int max);
};

// The host's own interfaces (getifaddrs, else /sys/class/net).
const MacAdapterSource& HostMacAdapterSource();

// 1 with the address of the first adapter that answers; -1 when none does.
int GetMacAddressFrom(const MacAdapterSource& source, uint8_t mac[6]);

int GetMacAddress(int ignored, uint8_t mac[6]);
bool GetAdapterMac(int adapter, uint8_t mac[6]);
