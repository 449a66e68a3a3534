// The two rendezvous: in every run, no thread begins its second step
// before every thread has finished its first.

#include <gtest/gtest.h>

#include "expect.hpp"

namespace {

// Runs muster and pairmeet through each of their cases, then tries the two trace checkers on texts
// written by hand. A checker's broken is -1 when the trace keeps the rules, and otherwise the
// number of a rule: 1 for the form of the lines, 2 for the order of the steps, 3 for which threads
// appear.
class Rendezvous : public testing::TestWithParam<rules::Named> {};

TEST_P(Rendezvous, EveryRunKeepsBothStepsApart)
{
    rules::expect_every_run_kept(GetParam().program, GetParam().c);
}

INSTANTIATE_TEST_SUITE_P(Programs, Rendezvous, testing::ValuesIn(rules::cases_of({"muster", "pairmeet"})),
                         rules::named_case_name);

int check_muster(const std::string &out)
{
    return rules::muster_trace(out).broken;
}

int check_pairmeet(const std::string &out)
{
    return rules::pairmeet_trace(out).broken;
}

// The checkers refuse what a broken rendezvous or a mistyped text gives.
TEST(RendezvousChecker, RefusesBrokenTraces)
{
    // The threads begin step 2 in another order than they finished step 1, which the rules allow.
    const std::string muster =
        "Thread 11 finished step 1...\nThread 12 finished step 1...\nThread 13 finished step 1...\n"
        "Thread 14 finished step 1...\nThread 15 finished step 1...\n"
        "thread 13 begins step 2... \nthread 11 begins step 2... \nthread 15 begins step 2... \n"
        "thread 12 begins step 2... \nthread 14 begins step 2... \n";
    EXPECT_EQ(check_muster(muster), -1);
    // Works on a copy, so the good trace stays whole for the next check. Only the first match is
    // replaced, and from must occur in the text: otherwise find gives npos and replace throws.
    auto changed = [](std::string text, const std::string &from, const std::string &to) {
        return text.replace(text.find(from), from.size(), to);
    };
    // Thread 13 now begins step 2 while thread 15 has yet to finish step 1.
    EXPECT_EQ(check_muster(changed(muster, "Thread 15 finished step 1...\nthread 13 begins step 2... \n",
                                   "thread 13 begins step 2... \nThread 15 finished step 1...\n")),
              2);
    // Thread 13 begins twice and thread 14 never; the next check does the same to step 1 with 11
    // and 12.
    EXPECT_EQ(check_muster(changed(muster, "thread 14 begins", "thread 13 begins")), 3);
    EXPECT_EQ(check_muster(changed(muster, "Thread 12 finished", "Thread 11 finished")), 3);
    EXPECT_EQ(check_muster(changed(muster, "thread 14 begins step 2... \n", "thread 14 begins step 2...\n")), 1);
    EXPECT_EQ(check_muster(changed(muster, "Thread 11", "thread 11")), 1);

    // The uneven wording counts: two spaces after "id" in step 1, and no "id" for thread 2 in step
    // 2. The checks below refuse a text that evens it out.
    const std::string pairmeet = "22222222 : Thread 2 with id  8 finished step 1...\n"
                                 "1111111 : Thread 1 with id  7 finished step 1...\n"
                                 "1111111 : thread 1 with id 7 begins step 2... \n"
                                 "22222222 : thread 2 with 8 begins step 2... \n";
    EXPECT_EQ(check_pairmeet(pairmeet), -1);
    EXPECT_EQ(check_pairmeet(changed(pairmeet,
                                     "1111111 : Thread 1 with id  7 finished step 1...\n1111111 : thread 1 with id 7 "
                                     "begins step 2... \n",
                                     "1111111 : thread 1 with id 7 begins step 2... \n1111111 : Thread 1 with id  7 "
                                     "finished step 1...\n")),
              2);
    // Id 9 finished no first step, since thread 2 gave 8 there.
    EXPECT_EQ(check_pairmeet(changed(pairmeet, "with 8 begins", "with 9 begins")), 3);
    EXPECT_EQ(check_pairmeet(changed(pairmeet, "with 8 begins", "with id 8 begins")), 1);
    EXPECT_EQ(check_pairmeet(changed(pairmeet, "id  7 finished", "id 7 finished")), 1);
    // Both lines of thread 2 change, so they still agree with each other; what breaks rule 3 is
    // that two threads share id 7.
    EXPECT_EQ(check_pairmeet(changed(changed(pairmeet, "id  8", "id  7"), "with 8", "with 7")), 3);
}

}  // namespace
