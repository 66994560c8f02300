// peak-rss RESULT PROGRAM [ARGS...]: runs PROGRAM and writes "PEAK_KIB STATUS" to RESULT.
// A program's ru_maxrss starts from the high-water mark of whoever spawned it (the memory
// shared until exec), so the benchmark, which holds large images, spawns through this one.
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: peak-rss RESULT PROGRAM [ARGS...]\n");
        return 2;
    }
    pid_t pid;
    if (posix_spawn(&pid, argv[2], NULL, NULL, argv + 2, environ) != 0) {
        perror(argv[2]);
        return 127;
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) < 0) {
        perror("wait4");
        return 127;
    }
    FILE* result = fopen(argv[1], "w");
    if (!result || fprintf(result, "%ld %d\n", usage.ru_maxrss, status) < 0 || fclose(result)) {
        perror(argv[1]);
        return 127;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
