// What a search's run costs before the program does anything of its own:
// a fork of the server, THREADS threads made and joined, the exit, and
// the wait for it, RUNS times over. With STACKS the threads take stacks
// mapped once before the forks, as the server's runs do.
// Usage: bench/forks RUNS THREADS [stacks]   (taskset -c 3 for one processor)

#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

constexpr int most_threads = 64;
constexpr size_t stack_size = size_t{8} << 20U;
constexpr size_t guard_size = 4096;

static void *body(void *argument)
{
    return argument;
}

// ARGUMENT as a whole number, or -1 if it is not one.
static int whole(const char *argument)
{
    char *end = nullptr;
    long value = std::strtol(argument, &end, 10);
    return end != argument && *end == '\0' && value >= 0 && value <= 1000000 ? static_cast<int>(value) : -1;
}

static double now()
{
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int main(int argc, char **argv)
{
    int runs = argc > 1 ? whole(argv[1]) : -1;
    int threads = argc > 2 ? whole(argv[2]) : -1;
    bool kept = argc > 3 && std::strcmp(argv[3], "stacks") == 0;
    if (runs <= 0 || threads < 0 || threads > most_threads) {
        std::fprintf(stderr, "usage: forks RUNS THREADS [stacks]   (THREADS at most %d)\n", most_threads);
        return 2;
    }
    char *stacks = nullptr;
    if (kept) {
        size_t length = (guard_size + stack_size) * static_cast<size_t>(threads);
        int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK;
        // cppcheck-suppress invalidFunctionArg
        void *region = mmap(nullptr, length, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (region == MAP_FAILED) {
            std::perror("forks: mmap");
            return 1;
        }
        stacks = static_cast<char *>(region);
        for (int k = 0; k < threads; k++) {
            mprotect(stacks + (guard_size + stack_size) * static_cast<size_t>(k), guard_size, PROT_NONE);
        }
    }
    double began = now();
    for (int run = 0; run < runs; run++) {
        pid_t pid = fork();
        if (pid < 0) {
            std::perror("forks: fork");
            return 1;
        }
        if (pid == 0) {
            pthread_t made[most_threads];
            for (int k = 0; k < threads; k++) {
                pthread_attr_t attributes;
                pthread_attr_init(&attributes);
                size_t low = (guard_size + stack_size) * static_cast<size_t>(k) + guard_size;
                bool ready = stacks == nullptr || pthread_attr_setstack(&attributes, stacks + low, stack_size) == 0;
                if (!ready || pthread_create(&made[k], &attributes, body, nullptr) != 0) {
                    _exit(1);
                }
                pthread_attr_destroy(&attributes);
            }
            for (int k = 0; k < threads; k++) {
                pthread_join(made[k], nullptr);
            }
            _exit(0);
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "forks: a run failed\n");
            return 1;
        }
    }
    double each = (now() - began) / runs;
    std::printf("%d runs of a fork and %d threads%s: %.0f us a run, at most %.0f runs a second\n", runs, threads,
                kept ? " with stacks kept" : "", each * 1e6, 1 / each);
    return 0;
}
