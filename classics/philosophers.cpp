// philosophers: five philosophers round a table, a fork between each two.
//
// Each one takes the fork on their left, then the one on their right, eats,
// and puts both down, three times. If all five take their left fork at
// once, each waits for a right fork that a neighbour holds: a deadlock, the
// textbook's cycle of waits. A real run seldom gets there; the scheduler
// finds the schedule where every left fork is taken first.
// The fix (philosophers-fixed.cpp): the last philosopher takes the right
// fork first, which breaks the cycle.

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
