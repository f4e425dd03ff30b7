// Images a client uploads to the composed program, through their own input functions: the image
// download of 'I' 'l' (header, pixel, end and close records) and the field-of-view balance's
// reference and background images, record by record, plus the balance's stored stream form.
// Byte 0 picks the session's framing (hex, text, binary); then records follow, each
//   [kind][length high][length low][length bytes]
// kind 0: an 'I' 'l' record as the client sends it (its code byte first);
// kind 1: pixels for the open download: the entry puts the pixel code and the id the header's
//         reply gave in front, which a client reads and a fuzzer cannot guess;
// kind 2, 3: a record of the reference, background image;
// kind 4: the balance's stored form (both images), read as the file is.
// A short length takes what remains. Replies are drained after each record. The download and
// the balance images an input left are given back after it, so inputs do not pile up state.
#include "comms/image/image_transfer.h"
#include "comms/terminal/terminal_session.h"
#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/msg/msg_stream.h"
#include "foundation/msg/stream_entries.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/port/socket_port.h"
#include "foundation/stream/raw_stream.h"
#include "fuzz/fuzz_net.h"
#include "host/camera_model.h"
#include "imaging/calib_store/fov_balance.h"
#include "imaging/image/image_services.h"
#include "inspection/acquisition/acquisition_controller.h"
#include "inspection/acquisition/ccd_driver.h"
#include "inspection/acquisition/image_pool.h"
#include "program/compose_program.h"

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMaxInput = 16384;

struct Record {
    uint8_t kind;
    const uint8_t* bytes;
    size_t size;
};

std::vector<Record> Split(const uint8_t* data, size_t size) {
    std::vector<Record> records;
    size_t at = 0;
    while (at < size) {
        Record r{static_cast<uint8_t>(data[at] % 5), nullptr, 0};
        size_t length = at + 2 < size ? (size_t{data[at + 1]} << 8 | data[at + 2]) : 0;
        at = at + 3 < size ? at + 3 : size;
        r.bytes = data + at;
        r.size = length < size - at ? length : size - at;
        at += r.size;
        records.push_back(r);
    }
    return records;
}

// Reads what the session sent since the last call; given id, keeps the int a reply starts with.
void DrainReplies(int s, int framing, int32_t* id) {
    uint8_t buffer[8192];
    const ssize_t n = recv(s, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0 || !id)
        return;
    // One reply: a type byte, in binary framing two length bytes, the payload, the line end.
    const size_t head = framing == CZorOStream::ModeBinary ? 3 : 1;
    if (size_t(n) <= head)
        return;
    CMsgStream reply;
    if (reply.Allocate(CMsgStream::MAX_CAPACITY, framing) != 0)
        return;
    reply.Write(buffer + head, int(size_t(n) - head));
    int32_t value = 0;
    if (reply.ReadInt(&value) == 0)
        *id = value;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    // The emulator's default model, its flash kept in memory.
    SelectCameraModel(GetSelectedTypeCode());
    SetFlashFileName(nullptr);
    InitFlashStore();
    ComposeProgram();
    // A camera and its image pool, as start-up brings them up: downloads go into a free slot.
    InitAcquisitionController();
    InitCameraDrivers();
    InitImageManager();
    StartCameraDriver();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput)
        return 0;
    const int framing = data[0] % 3;
    const std::vector<Record> records = Split(data + 1, size - 1);
    int pair[2];
    if (!fuzz_net::OpenPair(pair))
        return 0;
    shutdown(pair[1], SHUT_WR);

    TMState state;
    if (!InitTerminalSession(&state, 0, uint32_t(framing), 3246)) {
        close(pair[0]);
        close(pair[1]);
        return 0;
    }
    state.networkSession = 1;
    state.port = state.peer = CreateSocketPort(3246, pair[0], 1);
    MsgStreamSetFraming(state.request, framing);
    MsgStreamSetFraming(state.reply, framing);
    CFOVBalance& fov = GetFOVBalance();
    int32_t downloadId = -1;
    for (const Record& r : records) {
        MsgStreamReset(state.request);
        if (r.kind == 1) {
            StreamWriteUChar(state.request, IMAGE_RECORD_DATA);
            StreamWriteInt(state.request, downloadId);
        }
        if (r.kind != 4 && state.request->Write(r.bytes, static_cast<int>(r.size)) != 0)
            continue;
        switch (r.kind) {
        case 0:
        case 1:
            ReceiveImageRecord(&state);
            break;
        case 2:
            fov.ReceiveReferenceImage(&state);
            break;
        case 3:
            fov.ReceiveBackgroundImage(&state);
            break;
        default: {
            CZorRawInStream in(r.bytes, static_cast<int>(r.size));
            fov.Read(in);
            break;
        }
        }
        // Of the download records only the header replies.
        DrainReplies(pair[1], framing, r.kind == 0 ? &downloadId : nullptr);
    }
    EndImageDownload(&state);
    CleanupTerminalSession(&state);
    FreeTerminalSessionResources(&state); // closes pair[0]
    close(pair[1]);
    fov.FreeImages();
    return 0;
}
