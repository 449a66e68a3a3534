/* bank.h: what a hand-in of the bank assignment implements, in bank.c.
 *
 * Two accounts, each opened with the same balance. Two clerks move money
 * between them, each in its own thread: the first moves 2 from account 0
 * to account 1, ten times; the second moves 2 back, ten times. An auditor
 * thread checks the total three times. driver.c, given, runs them.
 *
 * Every move and every audit is an entry of the bank's journal, numbered
 * from 1 in the order the entries are made, and printed as it is made,
 * one line each, exactly so:
 *
 *     #3 move 0 -> 1: 2, leaves 4
 *     #4 audit: 3 moves, total 8
 *
 * A move waits while its account holds less than the amount: no balance
 * ever falls below 0. The balances are guarded by one mutex, the journal
 * by another; whoever needs both takes the balances' first.
 */
#ifndef BANK_H
#define BANK_H

#define ACCOUNTS 2

/* Opens every account with FIRST in it. Called once, before any thread. */
void bank_open(long first);

/* Moves AMOUNT from account FROM to account TO, once FROM holds that much,
 * and journals it: "#N move FROM -> TO: AMOUNT, leaves BALANCE", the
 * balance FROM is left with. */
void bank_move(int from, int to, long amount);

/* Journals the total of the balances and the moves made so far:
 * "#N audit: MOVES moves, total TOTAL". */
void bank_audit(void);

/* The moves made, and the total of the balances. */
long bank_moves(void);
long bank_total(void);

#endif
