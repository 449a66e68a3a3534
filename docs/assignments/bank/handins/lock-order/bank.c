/* bank.c: a wrong hand-in of the bank assignment: the audit takes the journal first, the moves the balances first. */
#include <pthread.h>
#include <stdio.h>

#include "bank.h"

static long balance[ACCOUNTS];  /* under `balances` */
static long moves;              /* under `balances` */
static long entries;            /* under `journal` */
static pthread_mutex_t balances = PTHREAD_MUTEX_INITIALIZER;
static pthread_mutex_t journal = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t funds = PTHREAD_COND_INITIALIZER; /* a balance grew */

void bank_open(long first)
{
    for (int k = 0; k < ACCOUNTS; k++) {
        balance[k] = first;
    }
}

void bank_move(int from, int to, long amount)
{
    pthread_mutex_lock(&balances);
    while (balance[from] < amount) {
        pthread_cond_wait(&funds, &balances);
    }
    balance[from] -= amount;
    balance[to] += amount;
    moves++;
    pthread_cond_broadcast(&funds);
    pthread_mutex_lock(&journal);
    entries++;
    printf("#%ld move %d -> %d: %ld, leaves %ld\n", entries, from, to, amount, balance[from]);
    pthread_mutex_unlock(&journal);
    pthread_mutex_unlock(&balances);
}

void bank_audit(void)
{
    pthread_mutex_lock(&journal);
    pthread_mutex_lock(&balances);
    entries++;
    printf("#%ld audit: %ld moves, total %ld\n", entries, moves, balance[0] + balance[1]);
    pthread_mutex_unlock(&journal);
    pthread_mutex_unlock(&balances);
}

long bank_moves(void)
{
    pthread_mutex_lock(&balances);
    long made = moves;
    pthread_mutex_unlock(&balances);
    return made;
}

long bank_total(void)
{
    pthread_mutex_lock(&balances);
    long total = 0;
    for (int k = 0; k < ACCOUNTS; k++) {
        total += balance[k];
    }
    pthread_mutex_unlock(&balances);
    return total;
}
