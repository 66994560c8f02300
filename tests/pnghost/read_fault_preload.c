/* Preloaded into pnghost by the message tests: reads of one file fail with EIO from an offset
 * on, as a failing disk's do. PNGHOST_FAULT_FILE is the file's name (the end of its path),
 * PNGHOST_FAULT_FROM the first byte whose read fails; a read across it comes back short. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);

/* The count that may be read at `at`, or -1 when the read fails. */
static ssize_t Allowed(int fd, size_t count, off_t at) {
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
    off_t first = (off_t)strtoll(from, NULL, 10);
    if (at >= first) return -1;
    return at + (off_t)count > first ? (ssize_t)(first - at) : (ssize_t)count;
}

static ssize_t Faulty(const char* real, int fd, void* buf, size_t count, off_t at) {
    ssize_t allowed = Allowed(fd, count, at);
    if (allowed < 0) {
        errno = EIO;
        return -1;
    }
    PreadFn next = (PreadFn)dlsym(RTLD_NEXT, real);
    return next(fd, buf, (size_t)allowed, at);
}

ssize_t pread(int fd, void* buf, size_t count, off_t at) {
    return Faulty("pread", fd, buf, count, at);
}
ssize_t pread64(int fd, void* buf, size_t count, off_t at) {
    return Faulty("pread64", fd, buf, count, at);
}
