// ISA-L loaded on first use. Loading it at start (it binds its 194 relocations eagerly) costs
// about 140 us of every process, more than it saves over zlib on a small image.
// What is called when is the callers' (inflate_engine.cpp, checksum.cpp, host_streams.cpp).
#include "streams/isal_calls.h"

#if HOSTPLATFORM_HAVE_ISAL
#include <dlfcn.h>

#include <atomic>

namespace platform {

namespace {

std::atomic<const IsalCalls*> gLoaded{nullptr};

template <typename Fn>
bool Bind(void* library, const char* name, Fn* fn) {
    *fn = reinterpret_cast<Fn>(dlsym(library, name));
    return *fn != nullptr;
}

const IsalCalls* Load() {
    static IsalCalls calls;
    // Never closed: the table stays valid for the life of the process.
    void* library = dlopen(HOSTPLATFORM_ISAL_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    if (!Bind(library, "isal_inflate_init", &calls.initState) ||
        !Bind(library, "isal_inflate_set_dict", &calls.setDict) ||
        !Bind(library, "isal_inflate", &calls.run) ||
        !Bind(library, "crc32_gzip_refl", &calls.crcGzip)) {
        dlclose(library);
        return nullptr;
    }
    return &calls;
}

}  // namespace

const IsalCalls* Isal() {
    static const IsalCalls* calls = Load();  // a thread-safe first call
    if (calls != nullptr) gLoaded.store(calls, std::memory_order_release);
    return calls;
}

const IsalCalls* IsalIfLoaded() { return gLoaded.load(std::memory_order_acquire); }

}  // namespace platform
#endif
