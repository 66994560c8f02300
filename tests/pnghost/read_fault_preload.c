/* Preloaded into pnghost by the message tests: reads of one file fail with EIO from an offset
 * on, as a failing disk's do. PNGHOST_FAULT_FILE is the file's name (the end of its path),
 * PNGHOST_FAULT_FROM the first byte whose read fails; a read across it comes back short.
 * pread and pread64 are both defined, each with its own offset type: not under the 32-bit
 * builds' _FILE_OFFSET_BITS=64, which would make pread itself pread64. */
#undef _FILE_OFFSET_BITS
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*Pread64Fn)(int, void*, size_t, off64_t);

/* The count that may be read at `at`, or -1 when the read fails (with errno EIO). */
static ssize_t Allowed(int fd, size_t count, off64_t at) {
    const char* name = getenv("PNGHOST_FAULT_FILE");
    const char* from = getenv("PNGHOST_FAULT_FROM");
    if (!name || !from) return (ssize_t)count;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 0) return (ssize_t)count;
    path[n] = 0;
    size_t len = strlen(name);
    if ((size_t)n < len || strcmp(path + n - len, name) != 0) return (ssize_t)count;
    off64_t first = (off64_t)strtoll(from, NULL, 10);
    if (at >= first) {
        errno = EIO;
        return -1;
    }
    return at + (off64_t)count > first ? (ssize_t)(first - at) : (ssize_t)count;
}

ssize_t pread(int fd, void* buf, size_t count, off_t at) {
    ssize_t allowed = Allowed(fd, count, at);
    if (allowed < 0) return -1;
    return ((PreadFn)dlsym(RTLD_NEXT, "pread"))(fd, buf, (size_t)allowed, at);
}
ssize_t pread64(int fd, void* buf, size_t count, off64_t at) {
    ssize_t allowed = Allowed(fd, count, at);
    if (allowed < 0) return -1;
    return ((Pread64Fn)dlsym(RTLD_NEXT, "pread64"))(fd, buf, (size_t)allowed, at);
}
