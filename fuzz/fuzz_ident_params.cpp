// The parameter blocks of the two identification tools and their model-name lists. Byte 0 picks
// the block (even: blob identification, odd: colour identification), the rest is its record. A
// record that reads is written again, and that form must read back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/os/ks_os.h"
#include "foundation/stream/raw_stream.h"
#include "sensors/ident/ident_params.h"

namespace {

template <class P> std::string Written(const P& p) {
    std::vector<char> block(1 << 20);
    CZorRawOutStream out(block.data(), static_cast<int>(block.size()));
    if (p.Write(out) != 0)
        return {};
    return std::string(block.data(), static_cast<size_t>(out.GetLength()));
}

template <class P> void RoundTrip(const std::uint8_t* data, std::size_t size) {
    P p;
    CZorRawInStream in(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if (p.Read(in) != 0)
        return;
    const std::string first = Written(p);
    if (first.empty())
        return; // larger than the output block: nothing to compare
    P q;
    CZorRawInStream again(first.data(), static_cast<int>(first.size()));
    if (q.Read(again) != 0 || Written(q) != first)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    if (data[0] % 2 == 0)
        RoundTrip<BlobIdentificationParams>(data + 1, size - 1);
    else
        RoundTrip<ColorIdentificationParams>(data + 1, size - 1);
    return 0;
}
