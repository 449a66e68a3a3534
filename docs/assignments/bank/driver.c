/* driver.c: runs a hand-in of the bank assignment. Given; not handed in.
 * Prints "opened: 2 accounts, total T" first and "moves: N, total T" last,
 * and every journal entry of bank.c between them. */
#include <pthread.h>
#include <stdio.h>

#include "bank.h"

enum { MOVES_EACH = 10, AUDITS = 3 };

static void *clerk(void *arg)
{
    int from = *(const int *)arg;
    for (int k = 0; k < MOVES_EACH; k++) {
        bank_move(from, 1 - from, 2);
    }
    return NULL;
}

static void *auditor(void *arg)
{
    (void)arg;
    for (int k = 0; k < AUDITS; k++) {
        bank_audit();
    }
    return NULL;
}

int main(void)
{
    static const int from[2] = {0, 1};
    pthread_t clerks[2];
    pthread_t audit;
    bank_open(4);
    printf("opened: %d accounts, total %ld\n", ACCOUNTS, bank_total());
    for (int k = 0; k < 2; k++) {
        pthread_create(&clerks[k], NULL, clerk, (void *)&from[k]);
    }
    pthread_create(&audit, NULL, auditor, NULL);
    for (int k = 0; k < 2; k++) {
        pthread_join(clerks[k], NULL);
    }
    pthread_join(audit, NULL);
    printf("moves: %ld, total %ld\n", bank_moves(), bank_total());
    return 0;
}
