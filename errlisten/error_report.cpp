#include "errlisten/error_report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace errlisten {

bool IsErrorReport(std::span<const char> datagram) {
    const std::size_t n = std::min(datagram.size(), kErrorMarker.size());
    return n == 0 || std::memcmp(datagram.data(), kErrorMarker.data(), n) == 0;
}

std::string FormatErrorRecord(std::span<const char> datagram, const std::tm& local) {
    // Both fields are eight characters for any valid time; the arrays leave room
    // for a malformed tm so that strftime never runs out of space silently.
    char date[32] = "";
    char time[32] = "";
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);

    std::size_t textLength = datagram.size();
    if (textLength > 0) {
        const void* zero = std::memchr(datagram.data(), '\0', datagram.size());
        if (zero)
            textLength = static_cast<std::size_t>(static_cast<const char*>(zero) - datagram.data());
    }

    std::string record;
    record.reserve(64 + textLength);
    record += date;
    record += " : ";
    record += time;
    record += " : ";
    record += std::to_string(datagram.size());
    record += " bytes\n";
    if (textLength > 0)
        record.append(datagram.data(), textLength);
    record += '\n';
    return record;
}

} // namespace errlisten
