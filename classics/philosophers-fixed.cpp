// philosophers-fixed: five philosophers, and no cycle of waits.
//
// The last philosopher takes the right fork first, then the left: the
// forks are always taken in the order of their numbers, so whoever holds a
// fork waits only for a higher one, and the holder of the highest fork
// taken can always eat. No schedule deadlocks.

#include <pthread.h>

#include <cstdio>

constexpr int seats = 5;
static pthread_mutex_t forks[seats];
static int meals[seats];  // each philosopher's own
static int seat[seats] = {0, 1, 2, 3, 4};

static void *philosopher(void *place)
{
    int me = *static_cast<int *>(place);
    pthread_mutex_t *left = &forks[me];
    pthread_mutex_t *right = &forks[(me + 1) % seats];
    if (me == seats - 1) {
        pthread_mutex_t *first = right;  // fork 0, the lower one
        right = left;
        left = first;
    }
    for (int k = 0; k < 3; k++) {
        pthread_mutex_lock(left);
        pthread_mutex_lock(right);
        meals[me] = meals[me] + 1;
        std::printf("philosopher %d eats\n", me);
        pthread_mutex_unlock(right);
        pthread_mutex_unlock(left);
    }
    return nullptr;
}

int main()
{
    pthread_t diners[seats];
    for (int k = 0; k < seats; k++) {
        pthread_mutex_init(&forks[k], nullptr);
    }
    for (int k = 0; k < seats; k++) {
        pthread_create(&diners[k], nullptr, philosopher, &seat[k]);
    }
    for (int k = 0; k < seats; k++) {
        pthread_join(diners[k], nullptr);
    }
    std::printf("everyone ate %d times\n", meals[0]);
    return 0;
}
