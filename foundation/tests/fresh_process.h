// Runs a test body in a freshly started copy of the test program, for tests whose subject is
// process-wide state with no way back (a worker that lives for good, a one-way selection): the
// other tests of the same program neither see what it leaves nor leave anything for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

// Ends the copy: its own report is not shown, so its failures travel on stderr, which the
// parent prints.
[[noreturn]] inline void ExitTellingFailures() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (part.failed())
            std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
    }
    std::exit(::testing::Test::HasFailure() ? 1 : 0);
}

// The threadsafe style executes the program again, filtered to the current test.
inline void ExpectPassesInFreshProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            ExitTellingFailures();
        },
        ::testing::ExitedWithCode(0), "");
}
