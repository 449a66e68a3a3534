// The bounded buffer (stockroom): its trace read line by line against the
// monitor's rules, and the ways it is run.

#include "rules.hpp"

#include <string>
#include <utility>
#include <vector>

#include "rules/parts.hpp"
#include "trace.hpp"

namespace rules {

// ---- the bounded buffer --------------------------------------------------

namespace {

constexpr int capacity = 100;
constexpr int items = 200;

// Each value is an index into the program's list of rules. with_ends puts the shared ending rule
// in front as 0, so the other four must keep the order of the strings in stockroom_program.
enum StockroomRule { stockroom_ends, stockroom_lines, stockroom_order, stockroom_range, stockroom_totals };

}  // namespace

// Keeps its own running count from 0 and holds the number on each line against it. An unended or
// malformed trace returns at once with `unended` or `aside` set, from which whole_trace mends the
// text and calls again. OBSERVED changes only when every rule here is kept, so those repeated
// calls count a run at most once.
Verdict stockroom_trace(const std::string &out, Observed &observed)
{
    bool unterminated = false;
    std::vector<std::string> rows = trace::lines(out, &unterminated);
    // Past this point there is at least one row, which front() and back() below rely on.
    if (rows.empty()) {
        return broke(stockroom_totals, "no trace at all");
    }
    if (unterminated) {
        Verdict v = broke(stockroom_lines, "the last line has no newline", excerpt(rows, rows.size(), rows.size()));
        v.unended = true;
        return v;
    }
    int count = 0;
    int deposits = 0;
    int withdrawals = 0;
    bool after_full = false;
    bool full = false;
    bool empty = false;
    // A breach of the order or of the range is noted and the reading goes
    // on, so that each rule is judged on the whole trace.
    Verdict found;
    for (size_t k = 0; k < rows.size(); k++) {
        const std::string &line = rows[k];
        size_t at = k + 1;
        std::optional<int> deposit = trace::number_in<int>(line, "P +++++++ ", " ");
        std::optional<int> withdrawal = trace::number_in<int>(line, "C --------- ", "");
        int value = deposit.value_or(withdrawal.value_or(0));
        if (deposit) {
            if (after_full) {
                add(found,
                    broke(stockroom_range, "line " + std::to_string(at) + ": a deposit right after the buffer was full",
                          excerpt(rows, at - 1, at)));
            }
            deposits++;
            count++;
        } else if (withdrawal) {
            withdrawals++;
            count--;
        } else {
            // Breaches noted so far are dropped here, but whole_trace reads the trace again
            // without this line and finds them then.
            Verdict v = broke(stockroom_lines, "line " + std::to_string(at) + " is neither a deposit nor a withdrawal",
                              excerpt(rows, at, at));
            v.aside = at;
            return v;
        }
        // The count is never reset to the number shown. After 4, deposits showing 6, 5, 7 are held
        // against 5, 6, 7: the first two break the order, the third agrees again. add() keeps the
        // first breach of each rule.
        if (value != count) {
            add(found,
                broke(stockroom_order,
                      "line " + std::to_string(at) + " shows " + std::to_string(value) + ", but the count after " +
                          (deposit ? "a deposit" : "a withdrawal") + " is " + std::to_string(count),
                      excerpt(rows, at - 1, at)));
        } else if (value < 0 || value > capacity) {
            add(found,
                broke(stockroom_range, "line " + std::to_string(at) + ": the count left 0.." + std::to_string(capacity),
                      excerpt(rows, at - 1, at)));
        }
        // Taken from the number shown, not the count. If 100 is followed by a deposit showing 101,
        // the range is broken by the deposit itself, and the second range breach at 101 adds
        // nothing.
        after_full = value == capacity;
        full = full || after_full;
        // The last line is left out, since a correct trace ends at 0 anyway.
        empty = empty || (value == 0 && at < rows.size());
    }
    if (deposits != items || withdrawals != items) {
        add(found, broke(stockroom_totals,
                         std::to_string(deposits) + " deposits and " + std::to_string(withdrawals) + " withdrawals",
                         excerpt(rows, rows.size(), rows.size())));
    } else if (rows.front() != "P +++++++ 1 " || rows.back() != "C --------- 0") {
        add(found,
            broke(stockroom_totals, "the first line is not a deposit showing 1, or the last a withdrawal showing 0",
                  excerpt(rows, 1, 1) + excerpt(rows, rows.size(), rows.size())));
    }
    if (!found.kept()) {
        // The reading got to the end, so whole_trace may take the rules not listed in `found` as
        // judged and kept.
        found.reached = every_rule;
        return found;
    }
    observed.full += full ? 1 : 0;
    observed.empty += empty ? 1 : 0;
    return {};
}

Program stockroom_program()
{
    Program program{"stockroom",
                    with_ends({"every line is a deposit \"P +++++++ N \" or a withdrawal \"C --------- N\", as written",
                               "each line shows the count right after its own change: the lines come in the order "
                               "the count changed",
                               "the count stays within 0..100: no deposit into a full buffer, no withdrawal from an "
                               "empty one",
                               "200 deposits and 200 withdrawals, from a first deposit showing 1 to a last "
                               "withdrawal showing 0"}),
                    threaded_cases(200, 50, true), [](const std::vector<std::string> &rows) {
                        int full = 0;
                        int empty = 0;
                        for (size_t k = 0; k < rows.size(); k++) {
                            full += rows[k] == "P +++++++ 100 " ? 1 : 0;
                            empty += rows[k] == "C --------- 0" && k + 1 < rows.size() ? 1 : 0;
                        }
                        return "buffer full " + times(full) + ", empty " + times(empty) + " before the end";
                    }};
    // Waits that wake for nothing, made by the fault library in real runs.
    program.cases.push_back(threaded_case({"SpuriousWakeups", false, "pthread_cond_wait"},
                                          "with waits that wake for nothing, on all processors", 200, 50));
    program.cases.push_back(threaded_case({"SpuriousWakeupsOneProcessor", true, "pthread_cond_wait"},
                                          "with waits that wake for nothing, on one processor", 200, 50));
    add_calls_rule(program,
                   "it makes two threads, a producer and a consumer, that lock its mutex, and wait on and signal "
                   "its conditions",
                   {.made = 2, .locks = 1, .waits = 1, .signals = 1});
    // Each line's third word is the count; the last line's 0 is the end,
    // and an empty buffer counts before it only.
    auto full_and_empty = [](const std::vector<std::string> &rows) {
        std::pair<long, long> counts{0, 0};
        for (size_t k = 0; k < rows.size(); k++) {
            counts.first += word_of(rows[k], 3) == "100" ? 1 : 0;
            counts.second += word_of(rows[k], 3) == "0" && k + 1 < rows.size() ? 1 : 0;
        }
        return counts;
    };
    program.summary = [full_and_empty](const std::vector<std::string> &rows) {
        long deposits = 0;
        long withdrawals = 0;
        for (const std::string &row : rows) {
            deposits += row.starts_with("P") ? 1 : 0;
            withdrawals += row.starts_with("C") ? 1 : 0;
        }
        auto [full, empty] = full_and_empty(rows);
        return std::to_string(deposits) + " deposits, " + std::to_string(withdrawals) + " withdrawals, buffer full " +
               times(full) + ", empty " + times(empty) + " before the end";
    };
    program.weight = [full_and_empty](const std::vector<std::string> &rows) {
        auto [full, empty] = full_and_empty(rows);
        return full > 0 && empty > 0 ? 1L : 0L;
    };
    program.bodies = {"prod", "cons"};
    program.blocking = {{"pthread_cond_wait", "deposer", "libre"},
                        {"pthread_cond_wait", "retirer", "plein"},
                        {"pthread_mutex_lock", "deposer", "protect"},
                        {"pthread_mutex_lock", "retirer", "protect"}};
    return program;
}

}  // namespace rules
