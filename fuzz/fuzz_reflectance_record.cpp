// Stored and transferred calibration records. Byte 0 picks the reader:
//   0: the reflectance record of "REFLECTANCE_CAL.def" (after its stamp), written back afterwards;
//   1: ReceiveTables requests, each as a 2-byte big-endian length and its payload, then a whole
//      SendTables transfer of what arrived;
//   2: the field-of-view balance record of "FOV_BALANCE_DATA.def" (after its stamp), written back.
// Every table access is bounded by the table, so any stray position shows up under the sanitizers.

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/stream/raw_stream.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/calib_store/reflectance_cal.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

void Requests(CReflectanceCal& cal, const uint8_t* data, size_t size) {
    CMsgStream request;
    request.Allocate(CMsgStream::MAX_CAPACITY, 2);
    CMsgStream reply;
    reply.Allocate(CMsgStream::MAX_CAPACITY, 2);
    TMState session;
    session.request = &request;
    session.reply = &reply;
    size_t at = 0;
    while (at + 2 <= size) {
        size_t length = size_t(data[at]) << 8 | data[at + 1];
        at += 2;
        if (length > size - at)
            length = size - at;
        request.Reset();
        request.Write(data + at, int(length));
        at += length;
        cal.ReceiveTables(&session);
    }
    // Three tables at most, each in a bounded number of parts.
    for (int part = 0; part < 64; ++part) {
        reply.Reset();
        cal.SendTables(&session);
        if (cal.GetTransferPhase() == 0)
            break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    CZorRawInStream in(data + 1, int(size - 1));
    CZorCountingStream count;
    switch (data[0] % 3) {
    case 0: {
        auto cal = std::make_unique<CReflectanceCal>();
        cal->Read(in);
        cal->Write(count);
        break;
    }
    case 1: {
        auto cal = std::make_unique<CReflectanceCal>();
        Requests(*cal, data + 1, size - 1);
        break;
    }
    default: {
        CFOVBalance balance;
        balance.Read(in);
        balance.Write(count);
        break;
    }
    }
    return 0;
}
