// A board for the digital I/O tests: input levels set by the test, the last
// written outputs kept, and the links record what reached the acquisition side.
#pragma once

#include "foundation/os/ks_os.h"
#include "foundation/tests/os_test_util.h"
#include "foundation/tests/socket_test_util.h"
#include "inspection/dio/digital_io.h"
#include "inspection/dio/dio_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

struct TestBoard {
    static inline std::atomic<uint32_t> inputs{0};
    static inline std::atomic<uint32_t> written{0};
    static inline std::atomic<int32_t> encoder{0};
    static inline std::vector<int32_t> triggers; // product flags of direct triggers
    static inline uint32_t triggerState = 0;
    static inline std::vector<int32_t> selections; // ids asked for
    static inline int32_t knownProduct = 5;

    static uint32_t Read() { return inputs; }
    static uint32_t Write(uint32_t w) {
        written = w;
        return w;
    }
    static int32_t Encoder(int32_t) { return encoder; }
    static void SetBits(uint32_t b) { triggerState |= b; }
    static void ClearBits(uint32_t b) { triggerState &= ~b; }
    static int32_t Trigger(int32_t flag) {
        triggers.push_back(flag);
        return 0;
    }
    static bool Select(int32_t id) {
        selections.push_back(id);
        return id == knownProduct;
    }

    // Fresh state: 8 lines, 8 channels, the default functions, empty queues.
    static void Install(int32_t lines = 8, int32_t channels = 8) {
        EnsureKSInit();
        static bool pools = [] {
            CreateOutputEvents(500);
            CreateFilterEvents();
            CreateTriggerEvents(30);
            return true;
        }();
        (void)pools;
        StopDigitalIo();
        int32_t far = KSGetTicks() + 1000000;
        RunDueEvents(GetTimeQueue(), far);
        RunDueEvents(GetEncoderQueue(), far);
        inputs = 0;
        written = 0;
        encoder = 0;
        triggers.clear();
        selections.clear();
        triggerState = 0;
        SetDigitalIoBoard({lines, channels, nullptr, Read, Write, nullptr, nullptr, nullptr, Encoder});
        DigitalIoLinks links{};
        links.setTriggerStateBits = SetBits;
        links.clearTriggerStateBits = ClearBits;
        links.triggerInspection = Trigger;
        links.selectProductById = Select;
        SetDigitalIoLinks(links);
        StartDigitalIo();
        StopDigitalIo(); // the tests drive the samples themselves
    }
};
