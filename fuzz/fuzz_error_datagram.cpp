// A datagram as the error listener receives it: cut to the receive buffer,
// filtered, and written down when accepted. The bytes are handed over in a
// buffer of exactly their size, so any read past the datagram shows up.
#include "errlisten/error_report.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::size_t received = size < errlisten::kReceiveBufferSize ? size : errlisten::kReceiveBufferSize;
    std::vector<char> datagram(data, data + received);
    const std::span<const char> view(datagram.data(), datagram.size());

    const bool accepted = errlisten::IsErrorReport(view);
    const std::size_t prefix =
        received < errlisten::kErrorMarker.size() ? received : errlisten::kErrorMarker.size();
    if (accepted !=
        (prefix == 0 || std::memcmp(datagram.data(), errlisten::kErrorMarker.data(), prefix) == 0))
        std::abort();
    if (!accepted)
        return 0;

    std::tm local{};
    local.tm_year = 124;
    local.tm_mon = 2;
    local.tm_mday = 7;
    const std::string record = errlisten::FormatErrorRecord(view, local);
    // Header, then at most the datagram's bytes, then one line feed; no zero byte.
    const std::size_t header = record.find('\n');
    if (header == std::string::npos || record.size() > header + 1 + received + 1 || record.back() != '\n' ||
        record.find('\0') != std::string::npos)
        std::abort();
    return 0;
}
