// malloc, calloc, realloc, free and the aligned allocators, forwarded to glibc's own entry
// points, with usable sizes counted while counting is on. Single-threaded use only.
#include "heap_count.h"

#include <dlfcn.h>
#include <malloc.h>

#include <cerrno>
#include <cstddef>

// AddressSanitizer brings its own allocator: no hooks then, and no heap figures.
#if defined(__SANITIZE_ADDRESS__)
#define PNGBENCH_HEAP_HOOKS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PNGBENCH_HEAP_HOOKS 0
#endif
#endif
#ifndef PNGBENCH_HEAP_HOOKS
#define PNGBENCH_HEAP_HOOKS 1
#endif

namespace {

bool counting = false;
int64_t live = 0;
int64_t peak = 0;

}  // namespace

#if PNGBENCH_HEAP_HOOKS

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

inline void Added(void* p) {
    if (!counting || p == nullptr) return;
    live += int64_t(malloc_usable_size(p));
    if (live > peak) peak = live;
}

inline void Removing(void* p) {
    if (!counting || p == nullptr) return;
    live -= int64_t(malloc_usable_size(p));
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
    void* p = __libc_malloc(size);
    Added(p);
    return p;
}

void* calloc(size_t count, size_t size) {
    void* p = __libc_calloc(count, size);
    Added(p);
    return p;
}

void* realloc(void* old, size_t size) {
    Removing(old);
    void* p = __libc_realloc(old, size);
    // A failed realloc keeps the old block.
    Added(p != nullptr || size == 0 ? p : old);
    return p;
}

void free(void* p) {
    Removing(p);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) {
    void* p = __libc_memalign(alignment, size);
    Added(p);
    return p;
}

void* aligned_alloc(size_t alignment, size_t size) { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* p = memalign(alignment, size);
    if (p == nullptr) return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) { return memalign(4096, size); }

void* pvalloc(size_t size) { return memalign(4096, (size + 4095) & ~size_t(4095)); }

}  // extern "C"

#endif  // PNGBENCH_HEAP_HOOKS

namespace bench {

void HeapCountStart() {
    live = 0;
    peak = 0;
    counting = true;
}

void HeapCountStop() { counting = false; }

int64_t HeapCountPeak() { return peak; }

bool HeapCountWorks() {
    if (!PNGBENCH_HEAP_HOOKS) return false;
    // Shared objects reach malloc through the global scope: it must find this one.
    return dlsym(RTLD_DEFAULT, "malloc") == reinterpret_cast<void*>(&malloc) &&
           dlsym(RTLD_DEFAULT, "free") == reinterpret_cast<void*>(&free);
}

}  // namespace bench
