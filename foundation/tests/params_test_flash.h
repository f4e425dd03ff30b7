// A fresh, formatted flash in process memory for each parameter-file test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "foundation/flash/emulated_flash.h"
#include "foundation/flash/flash_store.h"
#include "foundation/os/ks_os.h"

class FlashTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KSInit(), 0);
        SetFlashFileName(nullptr);
        ASSERT_EQ(InitFlashStore(), 0);
        ASSERT_EQ(IsFlashReady(), 0);
    }
    void TearDown() override { ShutdownFlashStore(); }

    // Fills the flash with a filler file until at most `left` bytes stay free.
    static void FillFlashLeaving(int left) {
        static int fillers = 0;
        const std::string name = "/filler" + std::to_string(fillers++) + ".bin";
        FsFile* file = FsOpen(name.c_str(), "w");
        ASSERT_NE(file, nullptr);
        static char chunk[4096] = {};
        while (GetFlashFreeSpace() > left + static_cast<int>(sizeof chunk)) {
            if (FsWrite(chunk, 1, sizeof chunk, file) != static_cast<int>(sizeof chunk))
                break;
        }
        int step = 512;
        while (GetFlashFreeSpace() > left && step > 0) {
            if (FsWrite(chunk, 1, step, file) != step)
                step /= 2;
        }
        ASSERT_EQ(FsClose(file), 0);
    }
};
