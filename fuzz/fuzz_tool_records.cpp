// Records of every tool type the composed program registers, through the registry's own paths.
// Byte 0 picks the path, byte 1 the type: its number when that type is registered, else the n-th
// registered module (modulo their count), so every type is reachable and seeds keep their type as
// types are added:
//   0: a product's tool list, as a product file holds it (LoadProductSensors: each record names
//      its own type, so byte 1 is unused);
//   1: a new tool of the picked type reading tagged records (tag, record, tag, record, ...);
//   2: the same, as a client sends its parameter records (ReceiveParam on a session's request).
// Every tool read is written back and run once on a small image, so that settings no client
// should send still end in a status, not in a fault.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "foundation/msg/msg_stream.h"
#include "foundation/msg/tm_state.h"
#include "foundation/os/ks_os.h"
#include "foundation/stream/piece_table_stream.h"
#include "foundation/stream/raw_stream.h"
#include "foundation/users/access_list.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/image.h"
#include "imaging/tests/image_test_util.h"
#include "inspection/product/product.h"
#include "inspection/sensor/inspection_context.h"
#include "inspection/sensor/sensor.h"
#include "inspection/sensor/sensor_module.h"
#include "program/compose_program.h"
#include "vision/tables/filter_tables.h"

namespace {

struct Scene {
    Scene() {
        InitFilterTables();
        InstallFakeCamera(64, 48, false);
        image.SetWindow(CPackedPoint(0, 0), CPackedPoint(63, 47), 1);
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x)
                image.GetRows()[y][x] =
                    static_cast<uint8_t>((x - 32) * (x - 32) + (y - 24) * (y - 24) < 200 ? 200 : 40);
        draw.AttachImage(&image, false);
    }
    CImage image;
    CImageDraw draw;
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

void RunAll(CProduct& product) {
    for (CSensor* s = FirstSensor(&product); s; s = NextSensor(&product, s)) {
        // A record may ask for any time limit; the run must end at one, so it is held short.
        s->m_timeLimit1 = std::min<int32_t>(s->m_timeLimit1 < 0 ? 1000 : s->m_timeLimit1, 1000);
        uint32_t bits[2] = {0, 0};
        RunSensor(&TheScene().draw, s, kRunKindTestImage, bits, &product, nullptr, 0);
    }
}

void ClientRecords(CSensor* tool, const std::uint8_t* data, std::size_t size) {
    TMState session;
    session.request = MsgStreamCreate(CMsgStream::MAX_CAPACITY, 2);
    session.reply = MsgStreamCreate(CMsgStream::MAX_CAPACITY, 2);
    session.sessionNumber = 7;
    BeginTerminalSession(&session);
    session.rights = ALL_RIGHTS;
    if (session.request && session.reply && session.request->Write(data, static_cast<int>(size)) == 0)
        tool->ReceiveParam(&session);
    EndTerminalSession(&session);
    MsgStreamDelete(session.request);
    MsgStreamDelete(session.reply);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KSInit();
    ComposeProgram();
    TheScene();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    // A run without the tools would test nothing.
    const int count = GetSensorModuleCount();
    if (count == 0)
        __builtin_trap();
    CZorRawInStream in(data + 2, static_cast<int>(size - 2));
    CPieceTableStream out;
    CProduct product(false);
    const int path = data[0] % 3;
    if (path == 0) {
        LoadProductSensors(in, product.m_sensorRing, &product);
    } else {
        const CSensorModule* module = FindSensorModule(data[1]);
        if (!module)
            module = GetSensorModuleAt(data[1] % count);
        CSensor* tool = CreateSensor(module->GetType());
        if (!tool)
            return 0;
        AddSensorToProduct(&product, tool);
        if (path == 1) {
            while (in.GetRemaining() > 0) {
                unsigned char tag = 0;
                if (in.ReadUChar(&tag) != 0 || tool->Load(in, tag) != 0)
                    break;
            }
        } else {
            ClientRecords(tool, data + 2, size - 2);
        }
    }
    SaveProductSensors(product.m_sensorRing, &out);
    RunAll(product);
    while (CSensor* s = FirstSensor(&product)) {
        UnlinkSensor(&product, s);
        delete s;
    }
    return 0;
}
