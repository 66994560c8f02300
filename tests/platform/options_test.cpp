// The host utility library's option sets and UTGetOption, as the module calls it.
#include "util/options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "pngfilter/pngfilter.h"

namespace {

// Checks that an option set answers lookups with its own values, and stops answering once
// destroyed. The first test fills two sets, runs a table of lookups over them and then destroys
// them one after the other, so a surviving set is read after its neighbour has gone. The second
// runs the whole create, put, get, destroy cycle on eight threads at once. Size is passed in as
// the room and comes back as the bytes written.
TEST(Options, GetAnswersFromTheSetItWasPutIn) {
    uint32_t a = UTOptionSetCreate();
    uint32_t b = UTOptionSetCreate();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    ASSERT_NE(a, b);
    UTOptionSetPut(a, HostOptionEndAfterHeader, 0x01020301);
    UTOptionSetPut(a, 7, 5);
    UTOptionSetPut(a, 7, 6);  // replaces
    UTOptionSetPut(b, HostOptionEndAfterHeader, 0);
    struct Case {
        const char* name;
        uint32_t set, id, size;
        int expectFound;
        uint32_t expectValue, expectSize;  // value: the 4 bytes after the call, from 0xEEEEEEEE
    };
    const Case cases[] = {
        {"found, 4 bytes", a, HostOptionEndAfterHeader, 4, 1, 0x01020301, 4},
        {"replaced value", a, 7, 4, 1, 6, 4},
        {"other set", b, HostOptionEndAfterHeader, 4, 1, 0, 4},
        {"2-byte room", a, HostOptionEndAfterHeader, 2, 1, 0xEEEE0301, 2},
        {"8-byte room writes 4", a, 7, 8, 1, 6, 4},
        {"unknown id", a, 8, 4, 0, 0xEEEEEEEE, 4},
        {"unknown set", a + b + 1000, 7, 4, 0, 0xEEEEEEEE, 4},
        {"set 0", 0, HostOptionEndAfterHeader, 4, 0, 0xEEEEEEEE, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second word is a guard: with 8 bytes of room it must still read 0xEEEEEEEE. With 2
        // bytes of room just the low half of 0x01020301 arrives, which leaves 0xEEEE0301 on a
        // little-endian machine.
        uint32_t value[2] = {0xEEEEEEEE, 0xEEEEEEEE};
        uint32_t size = c.size;
        int32_t r = UTGetOption(c.set, c.id, value, &size);
        EXPECT_EQ(r == 0, c.expectFound == 1);
        EXPECT_EQ(value[0], c.expectValue);
        EXPECT_EQ(value[1], 0xEEEEEEEEu);
        EXPECT_EQ(size, c.expectSize);
    }
    UTOptionSetDestroy(a);
    uint32_t value = 0, size = 4;
    EXPECT_NE(UTGetOption(a, 7, &value, &size), 0);  // gone
    EXPECT_EQ(UTGetOption(b, HostOptionEndAfterHeader, &value, &size), 0);
    UTOptionSetDestroy(b);
    UTOptionSetDestroy(b);  // twice: harmless
    EXPECT_NE(UTGetOption(b, HostOptionEndAfterHeader, &value, &size), 0);
    EXPECT_NE(UTGetOption(b, 1, nullptr, &size), 0);
}

TEST(Options, SetsAreSafeAcrossThreads) {
    std::vector<std::thread> threads;
    // Each thread writes its own element and the main thread reads after the joins, so no lock is
    // needed.
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &failures] {
            for (uint32_t i = 0; i < 500; ++i) {
                uint32_t set = UTOptionSetCreate();
                // The thread number is part of the value, so an answer from another thread's set
                // for the same id is noticed.
                UTOptionSetPut(set, i, i * 3 + uint32_t(t));
                uint32_t value = 0, size = 4;
                if (UTGetOption(set, i, &value, &size) != 0 || value != i * 3 + uint32_t(t))
                    ++failures[size_t(t)];
                UTOptionSetDestroy(set);
            }
        });
    for (std::thread& th : threads) th.join();
    for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace
