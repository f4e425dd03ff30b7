// A loopback terminal session with every right over an empty product store, for the tests of
// the command groups that work on products.
#pragma once

#include "foundation/tests/users_test_session.h"
#include "inspection/product/product.h"
#include "inspection/product/product_command.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

inline void AppendU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline int16_t S16At(const Bytes& b, size_t at) {
    return static_cast<int16_t>(b[at] << 8 | b[at + 1]);
}

// Run drives the command group of kHandler, called with kLetter as the dispatcher calls it.
template <TestSession::Handler kHandler, char kLetter> class ProductSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ClearProductStore();
        ASSERT_TRUE(session.ok);
        session.state.rights = 0xFFFFFFFF;
    }
    void TearDown() override {
        ReleaseSessionProduct(&session.state);
        ClearProductStore();
    }

    int Run(const Bytes& body, std::vector<Bytes>* replies = nullptr) {
        const int r = session.Run(kHandler, kLetter, body);
        std::vector<Bytes> got = session.Replies();
        if (replies)
            *replies = got;
        return r;
    }

    TestSession session;
};
