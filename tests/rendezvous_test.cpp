// The two rendezvous: in every run, no thread begins its second step
// before every thread has finished its first.

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "child.hpp"
#include "trace.hpp"

namespace {

using Ids = std::multiset<unsigned long>;

// muster: five step-1 lines, then five step-2 lines, the same five threads.
testing::AssertionResult check_muster(const std::string &out)
{
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    if (unterminated || rows.size() != 10) {
        return testing::AssertionFailure() << "expected ten whole lines:\n" << out;
    }
    Ids first;
    Ids second;
    for (size_t k = 0; k < rows.size(); k++) {
        auto id = k < 5 ? trace::number_in<unsigned long>(rows[k], "Thread ", " finished step 1...")
                        : trace::number_in<unsigned long>(rows[k], "thread ", " begins step 2... ");
        if (!id) {
            return testing::AssertionFailure() << "line " << k + 1 << " is out of place or mistyped:\n" << out;
        }
        (k < 5 ? first : second).insert(*id);
    }
    if (std::set<unsigned long>(first.begin(), first.end()).size() != 5 || first != second) {
        return testing::AssertionFailure() << "not the same five distinct threads in both steps:\n" << out;
    }
    return testing::AssertionSuccess();
}

// pairmeet: both step-1 lines, then both step-2 lines; each thread keeps its
// identifier, and the two differ.
testing::AssertionResult check_pairmeet(const std::string &out)
{
    struct Text {
        const char *before;
        const char *after;
    };
    const Text step1[2] = {{"1111111 : Thread 1 with id  ", " finished step 1..."},
                           {"22222222 : Thread 2 with id  ", " finished step 1..."}};
    const Text step2[2] = {{"1111111 : thread 1 with id ", " begins step 2... "},
                           {"22222222 : thread 2 with ", " begins step 2... "}};
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    if (unterminated || rows.size() != 4) {
        return testing::AssertionFailure() << "expected four whole lines:\n" << out;
    }
    unsigned long ids[2][2] = {};  // [thread][step]
    int seen[2][2] = {};
    for (size_t k = 0; k < rows.size(); k++) {
        const Text *texts = k < 2 ? step1 : step2;
        int step = k < 2 ? 0 : 1;
        bool matched = false;
        for (int thread = 0; thread < 2 && !matched; thread++) {
            if (auto id = trace::number_in<unsigned long>(rows[k], texts[thread].before, texts[thread].after)) {
                ids[thread][step] = *id;
                seen[thread][step]++;
                matched = true;
            }
        }
        if (!matched) {
            return testing::AssertionFailure() << "line " << k + 1 << " is out of place or mistyped:\n" << out;
        }
    }
    for (int thread = 0; thread < 2; thread++) {
        if (seen[thread][0] != 1 || seen[thread][1] != 1 || ids[thread][0] != ids[thread][1]) {
            return testing::AssertionFailure() << "thread " << thread + 1 << " does not have one line per step "
                                               << "under one identifier:\n"
                                               << out;
        }
    }
    if (ids[0][0] == ids[1][0]) {
        return testing::AssertionFailure() << "both threads show the same identifier:\n" << out;
    }
    return testing::AssertionSuccess();
}

struct Case {
    const char *program;
    testing::AssertionResult (*check)(const std::string &);
};

const Case cases[] = {{"muster", check_muster}, {"pairmeet", check_pairmeet}};

class Rendezvous : public testing::TestWithParam<std::tuple<Case, child::Scheduling>> {};

TEST_P(Rendezvous, EveryRunKeepsBothStepsApart)
{
    const auto &[c, scheduling] = GetParam();
    if (scheduling.schedule != nullptr) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    child::Options options = child::scheduled(c.program, scheduling);
    for (int run = 0; run < child::runs(200); run++) {
        child::Result result = child::run(child::for_run(options, scheduling, run));
        std::string which = "run " + std::to_string(run) + child::replay(c.program, scheduling, run);
        ASSERT_TRUE(child::clean(result)) << which;
        ASSERT_TRUE(c.check(result.out)) << which;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Rendezvous,
                         testing::Combine(testing::ValuesIn(cases), testing::ValuesIn(child::threaded)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).program) + "_" + std::get<1>(info.param).name;
                         });

// The checkers refuse what a broken rendezvous or a mistyped text gives.
TEST(RendezvousChecker, RefusesBrokenTraces)
{
    const std::string muster =
        "Thread 11 finished step 1...\nThread 12 finished step 1...\nThread 13 finished step 1...\n"
        "Thread 14 finished step 1...\nThread 15 finished step 1...\n"
        "thread 13 begins step 2... \nthread 11 begins step 2... \nthread 15 begins step 2... \n"
        "thread 12 begins step 2... \nthread 14 begins step 2... \n";
    EXPECT_TRUE(check_muster(muster));
    auto changed = [](std::string text, const std::string &from, const std::string &to) {
        return text.replace(text.find(from), from.size(), to);
    };
    EXPECT_FALSE(check_muster(changed(muster, "Thread 15 finished step 1...\nthread 13 begins step 2... \n",
                                      "thread 13 begins step 2... \nThread 15 finished step 1...\n")));
    EXPECT_FALSE(check_muster(changed(muster, "thread 14 begins", "thread 13 begins")));
    EXPECT_FALSE(check_muster(changed(muster, "Thread 12 finished", "Thread 11 finished")));
    EXPECT_FALSE(check_muster(changed(muster, "thread 14 begins step 2... \n", "thread 14 begins step 2...\n")));
    EXPECT_FALSE(check_muster(changed(muster, "Thread 11", "thread 11")));

    const std::string pairmeet = "22222222 : Thread 2 with id  8 finished step 1...\n"
                                 "1111111 : Thread 1 with id  7 finished step 1...\n"
                                 "1111111 : thread 1 with id 7 begins step 2... \n"
                                 "22222222 : thread 2 with 8 begins step 2... \n";
    EXPECT_TRUE(check_pairmeet(pairmeet));
    EXPECT_FALSE(check_pairmeet(changed(
        pairmeet, "1111111 : Thread 1 with id  7 finished step 1...\n1111111 : thread 1 with id 7 begins step 2... \n",
        "1111111 : thread 1 with id 7 begins step 2... \n1111111 : Thread 1 with id  7 finished step 1...\n")));
    EXPECT_FALSE(check_pairmeet(changed(pairmeet, "with 8 begins", "with 9 begins")));
    EXPECT_FALSE(check_pairmeet(changed(pairmeet, "with 8 begins", "with id 8 begins")));
    EXPECT_FALSE(check_pairmeet(changed(pairmeet, "id  7 finished", "id 7 finished")));
    EXPECT_FALSE(check_pairmeet(changed(changed(pairmeet, "id  8", "id  7"), "with 8", "with 7")));
}

}  // namespace
