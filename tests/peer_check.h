#pragma once
// The peers tests compare with (Python modules such as Pillow, SciPy and OpenCV, the OCR fonts,
// tesseract) may be missing on a developer's machine: such a test then skips. Where every peer is
// installed on purpose (CI=true, or MORVANTIS_REQUIRE_PEERS=1, which ./test.sh sets after installing
// them) a missing peer fails the test instead, so a broken install step cannot pass as skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace test_peers {

inline bool Required() {
    const char* ci = std::getenv("CI");
    const char* required = std::getenv("MORVANTIS_REQUIRE_PEERS");
    return (ci && std::strcmp(ci, "true") == 0) || (required && std::strcmp(required, "1") == 0);
}

} // namespace test_peers

// For a check that only adds a peer's view to a test that stands without it: whether to run it; a
// missing peer fails the test where peers are required.
inline bool UsePeer(bool present, const char* what) {
    if (!present && test_peers::Required())
        ADD_FAILURE() << what << " (required: CI=true or MORVANTIS_REQUIRE_PEERS=1)";
    return present;
}

// In a test body or SetUp: goes on when `present`, otherwise skips (or fails where peers are
// required) naming the missing peer `what`.
#define REQUIRE_PEER(present, what)                                                                          \
    if (present) {                                                                                           \
    } else if (test_peers::Required())                                                                       \
        GTEST_FAIL() << what << " (required: CI=true or MORVANTIS_REQUIRE_PEERS=1)";                         \
    else                                                                                                     \
        GTEST_SKIP() << what
