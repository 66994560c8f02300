// A second filter library for the binding tests: it exports the module's 21 names, each doing
// nothing but counting its calls. The module itself is in filter/.
#include <cstdint>

namespace {
int gCalls = 0;
}

#define IMPOSTOR(name)                                                       \
    extern "C" __attribute__((visibility("default"))) uintptr_t name(void) { \
        ++gCalls;                                                            \
        return 0;                                                            \
    }

IMPOSTOR(VwGetRtns)
IMPOSTOR(VwGetInfo)
IMPOSTOR(VwDoSpecial)
IMPOSTOR(SODummy)
IMPOSTOR(VwGetSectionData)
IMPOSTOR(VwSetSectionData)
IMPOSTOR(VwStreamReadRecord)
IMPOSTOR(VwAllocProc)
IMPOSTOR(VwFreeProc)
IMPOSTOR(VwSetUser)
IMPOSTOR(VwSetSoRtn)
IMPOSTOR(VwLocalUp)
IMPOSTOR(VwLocalDown)
IMPOSTOR(VwGetData)
IMPOSTOR(VwSetData)
IMPOSTOR(VwStreamOpen)
IMPOSTOR(VwStreamSection)
IMPOSTOR(VwStreamRead)
IMPOSTOR(VwStreamTell)
IMPOSTOR(VwStreamSeek)
IMPOSTOR(VwStreamClose)

// How often any of the names above was called.
extern "C" __attribute__((visibility("default"))) int ImpostorCalls(void) { return gCalls; }
