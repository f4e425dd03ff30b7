#pragma once
// Error reports as they arrive on the error port: which datagrams count as a
// report and how each accepted one is written down.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace errlisten {

inline constexpr std::uint16_t kErrorPort = 5000;
inline constexpr std::string_view kErrorMarker{"SYSTEM ERROR!\n"};
// Longer datagrams are cut to this many bytes; the size reported is then this too.
inline constexpr std::size_t kReceiveBufferSize = 2048;

// True when the datagram starts with the marker. A datagram shorter than the
// marker counts when it is a beginning of it, so an empty one counts too.
bool IsErrorReport(std::span<const char> datagram);

// One record: "mm/dd/yy : hh:mm:ss : <size> bytes\n<text>\n". The text ends at
// the first zero byte or at the end of the datagram, whichever comes first;
// nothing outside the datagram is ever read.
std::string FormatErrorRecord(std::span<const char> datagram, const std::tm& local);

} // namespace errlisten
