// A memory HostStream for tests that can misbehave on purpose: short reads, a failing call,
// a tell that fails or writes nothing, derived streams refused or inflated by the plain stream.
#pragma once

#include <cstdint>
#include <vector>

#include "pngfilter/pngfilter.h"

namespace testing_support {

struct TestStream {
    HostStream ops;  // first: a HostStream* to it is the whole record
    std::vector<uint8_t> data;
    int64_t pos = 0;

    uint32_t maxReadBytes = 0;       // 0: reads deliver all they can; else at most this many
    int failReadAfter = -1;          // the read call with this index (from 0) and later return -5
    int failSeekAfter = -1;          // the same for seeks
    bool tellFails = false;          // tell returns -3 and writes nothing
    bool tellWritesNothing = false;  // tell returns 0 and writes nothing
    bool refuseDerived = false;      // slot 6 returns -7
    uint32_t refuseKind = 0;         // slot 6 refuses only this kind (0: see refuseDerived)
    bool plainInflate = false;       // kind 0x13 opens a PlainInflate, not the platform's
    uint32_t handlelessKind = 0;     // slot 6 answers 0 for this kind but opens nothing...
    bool handlelessWritesNull = false;  // ...and leaves the handle as it was, or writes null
    int readCalls = 0;
    int seekCalls = 0;
    int derivedOpens = 0;  // successful slot-6 opens through this stream

    // Slot 6 cannot tell which stream it was called through (it gets no stream argument), so
    // it follows the flags of the TestStream constructed last on this thread.
    explicit TestStream(std::vector<uint8_t> bytes);
    ~TestStream();
    HostStream* stream() { return &ops; }
};

}  // namespace testing_support
