#pragma once
// The state of one background terminal, shared by its records and its image streaming. Everything
// here belongs to the terminal's session thread, except the shown slot, which other sessions read
// under the global lock.

#include "comms/image/image_transfer.h"
#include "imaging/draw/image_draw.h"
#include "imaging/image/imaging_params.h"

#include <cstdint>
#include <vector>

class CProduct;
struct TMState;

struct BgSubscription {
    int16_t id = -1;
    int16_t product = -1;
    int16_t code = 0;
    int16_t refs = 0;
    int8_t kind = 0; // marking list: the data kind
};

// Lists of records 0, 1, 2, 6, 7, 14, 15 and the marking list.
enum : int { BG_LIST_0, BG_LIST_1, BG_LIST_2, BG_LIST_6, BG_LIST_7, BG_LIST_14, BG_LIST_15, BG_LIST_MARKING,
             BG_LIST_COUNT };

struct BgTransfer {
    int32_t imageId = -1;
    int slot = -1;
    int32_t renderEnd = 0;
    int32_t renderDuration = 0;
    int32_t sendDuration = 0;
    int32_t throughputMs = 1000;
    int32_t throughputBytes = 4000;
    int32_t queued = 0;
    uint32_t targetMs = 1000;
    uint32_t highestLevel = 3;
    uint32_t renderSpacing = 300;
    int16_t window[4] = {};
    uint8_t dx = 0;
    uint8_t dy = 0;
    uint8_t refine = 0;
    uint8_t encoding = 0;
    uint8_t bits = 8;
    uint8_t decimation[4] = {};
    int32_t state = 0; // 0 idle, 1 preview, 2.. bands
    int32_t averageSend = 0;
    int32_t statsReset = 0;
};

class CBackgroundTerminal {
public:
    uint32_t number = 0;
    TMState* session = nullptr;
    CBackgroundTerminal* next = nullptr;

    uint8_t showInitial = 1;
    int32_t resultsState = 0;
    int32_t imageState = 0;
    uint8_t playFlag = 0;
    int32_t nextCycle = 0;
    uint32_t lastIoSequence = 0;
    bool ioSent = false;

    std::vector<BgSubscription> lists[BG_LIST_COUNT];
    int32_t counters[21] = {};
    int32_t spaceTotal = 0;
    int32_t spaceCounters[9] = {};
    int32_t spaceStart[9] = {};
    int32_t spaceCount[9] = {};

    // Images.
    uint8_t holdFlag = 1;
    int16_t imageProduct = -1;
    int8_t oneShot = 0;
    int8_t fixedProduct = 1;
    int8_t resultLow = -2;
    int8_t resultHigh = 63;
    int8_t selectionMode = 0;
    int16_t markingMode = -4;
    int16_t markingFilter = 0;
    int16_t markingLevel = -4;
    int16_t markingSensor = -1;
    uint8_t windowSubscribed = 0;
    int16_t window[4] = {};
    uint8_t dx = 0;
    uint8_t dy = 0;
    uint8_t refine = 0;
    uint8_t colourPlanes = 0;
    int8_t displayVerdict = -2; // byte 1 of the image product's verdict after a render
    CImageDraw draw;
    uint8_t* transferBuffer = nullptr;
    bool overlayInUse = false;
    CImagingParams imaging;
    BgTransfer transfer;
    ImageTransferStats stats;
};

// Records of a cycle and of a render (background_records.cpp).
bool HasCycleSubscriptions(const CBackgroundTerminal& t);
void SendAllResults(CBackgroundTerminal& t);
void SendSystemRecords(CBackgroundTerminal& t);
void SendRenderRecords(CBackgroundTerminal& t, CProduct* product);
// A one-byte control record, optionally followed by an i32 or i8 value.
void SendControl(CBackgroundTerminal& t, uint8_t code);
void SendControlInt(CBackgroundTerminal& t, uint8_t code, int32_t value);
void SendControlByte(CBackgroundTerminal& t, uint8_t code, int8_t value);
bool ListMatches(const BgSubscription& e, int16_t product, int16_t id);

// Image streaming (background_images.cpp).
void BackgroundImageStep(CBackgroundTerminal& t, bool* sent);
bool SelectNextImage(CBackgroundTerminal& t, int request, bool force);
void DropShownImage(CBackgroundTerminal& t);
void StartImageTransfer(CBackgroundTerminal& t);
// 'n': a file loaded as the next image of the image product and shown; 0 or 1.
int LoadAndShowFile(CBackgroundTerminal& t, int32_t a, int32_t b, const char* name);

// The sequence-file loader of the emulated camera, for 'B' 'n' (the digitizer registers it).
using SequenceImageLoader = bool (*)(const char* name, CImage& image, int productHandle, int mode, bool resync);
void SetSequenceImageLoader(SequenceImageLoader loader);
SequenceImageLoader GetSequenceImageLoader();
