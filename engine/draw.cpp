// Draws a run from its record (see docs/record.md), for tools/turns and
// tools/interleaving, which parse their options and print what this
// draws.
//
//   draw [--as NAME] turns RECORD TITLE    one row per thread, a column per step (a
//                              hundred at most), a mark where the thread
//                              made the step; a mark under them where it
//                              came of a choice; the schedule string
//   draw [--as NAME] interleaving RECORD   the run's first lost update as textbooks
//                              draw it: a column per thread, time going
//                              down
//
// --as NAME: the tool's name its messages begin with (default draw).
// Status 0 drawn; 1 nothing to draw (no step kept, no lost update); 2
// wrong use, or a file that holds no record.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "record.hpp"
#include "suite.hpp"

namespace {

using nlohmann::json;

const char *me = "draw";

[[noreturn]] void usage(int status)
{
    std::fputs("usage: draw [--as NAME] turns RECORD TITLE\n       draw [--as NAME] interleaving RECORD\n",
               status == 0 ? stdout : stderr);
    std::exit(status);
}

void say(const char *words)
{
    std::fprintf(stderr, "%s: %s\n", me, words);
}

// What the drawings read of a record: its threads' names, its objects'
// names, and its steps in the order they were done.
struct Run {  // NOLINT(bugprone-exception-escape): nlohmann's moves check invariants, and throw nothing
    record::Run record;
    std::map<long, std::string> threads;
    std::map<long, std::string> objects;
    std::vector<json> steps;
};

Run read_run(const std::string &path)
{
    Run run;
    run.record = record::read(path, true);
    if (!run.record.header.is_object() || !run.record.end.is_object()) {
        std::fprintf(stderr, "%s: %s holds no run's record\n", me, path.c_str());
        std::exit(2);
    }
    for (json &line : run.record.lines) {
        if (line.contains("step")) {
            run.steps.push_back(std::move(line));
        } else if (line.contains("object") && line.contains("kind")) {
            run.objects[line.value("object", 0L)] = line.value("name", "");
        } else if (line.contains("thread") && line.contains("name")) {
            run.threads[line.value("thread", 0L)] = line.value("name", "");
        }
    }
    return run;
}

std::string trimmed(std::string line)
{
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

std::string padded(const std::string &text, size_t width)
{
    return text + std::string(width > text.size() ? width - text.size() : 0, ' ');
}

// ---- turns ---------------------------------------------------------------

int turns(const Run &run, const std::string &title)
{
    if (run.steps.empty()) {
        say("the record keeps no step to draw");
        return 1;
    }
    size_t width = 7;
    for (const auto &[t, name] : run.threads) {
        width = std::max(width, name.size());
    }
    const long steps = static_cast<long>(run.steps.size());
    const long columns = std::min(steps, 100L);
    const double per = static_cast<double>(steps) / static_cast<double>(columns);
    auto first_of = [&](long c) { return static_cast<long>(static_cast<double>(c) * per) + 1; };
    long choices =
        std::count_if(run.steps.begin(), run.steps.end(), [](const json &step) { return step.value("choice", false); });
    if (run.record.number(suite::record::steps_left_out) > 0) {
        std::printf("%s under the scheduler: %ld steps; only the first %ld were kept\n", title.c_str(),
                    steps + run.record.number(suite::record::steps_left_out), steps);
    } else {
        std::printf("%s under the scheduler: %ld steps, %ld of them choices\n", title.c_str(), steps, choices);
    }
    // Who made the first step of each column, and whether any step in it
    // came of a choice.
    std::vector<long> holder(columns);
    std::vector<bool> chosen(columns);
    for (long c = 0; c < columns; c++) {
        holder[c] = run.steps[first_of(c) - 1].value("thread", -1L);
        for (long s = first_of(c); s < first_of(c + 1) && s <= steps; s++) {
            chosen[c] = chosen[c] || run.steps[s - 1].value("choice", false);
        }
    }
    std::string line = padded("step", width) + "  ";
    for (long c = 0; c < columns; c++) {
        std::string number = std::to_string(first_of(c));
        auto size = static_cast<long>(number.size());
        if (c == 0 || ((c + 1) % 10 == 0 && c + size <= columns)) {
            line += number;
            c += size - 1;
        } else {
            line += " ";
        }
    }
    std::printf("%s\n", trimmed(line).c_str());
    for (const auto &[t, name] : run.threads) {
        line = padded(name, width) + "  ";
        for (long c = 0; c < columns; c++) {
            line += holder[c] == t ? '#' : ' ';
        }
        std::printf("%s\n", trimmed(line).c_str());
    }
    line = padded("choice", width) + "  ";
    for (long c = 0; c < columns; c++) {
        line += chosen[c] ? '^' : ' ';
    }
    std::printf("%s\n", trimmed(line).c_str());
    std::string schedule = run.record.text(suite::record::schedule);
    std::printf("its schedule: %s (--replay gives this run again, step for step)\n",
                schedule.empty() ? "- (no choice was made)" : schedule.c_str());
    return 0;
}

// ---- interleaving ----------------------------------------------------------

// ", at FILE:LINE" or ", in FUNCTION" of a place of the record, or "".
std::string place_of(const json &place)
{
    std::string at = record::place(place);
    if (!at.empty()) {
        return "at " + at;
    }
    return place.contains("function") ? "in " + place.value("function", "") : "";
}

int interleaving(const Run &run)
{
    const json &end = run.record.end;
    if (!end.contains(suite::record::lost_updates) || end[suite::record::lost_updates].empty()) {
        say("the run lost no update");
        return 1;
    }
    const json &lost = end[suite::record::lost_updates][0];
    const long who = lost.value("thread", -1L);
    const long load = lost.value("load_step", 0L);
    const long store = lost.value("store_step", 0L);
    const std::string what = lost.value("object", "");
    if (run.steps.empty() || load < 1 || store > static_cast<long>(run.steps.size())) {
        say("the record keeps no steps of its lost update (record it with tools/schedule --record)");
        return 1;
    }
    // Between the load and the store: who went on first, and the stores by
    // others to the same place.
    long next_one = -1;
    long next_step = 0;
    long others = 0;
    const json *last = nullptr;
    for (long s = load + 1; s < store; s++) {
        const json &step = run.steps[s - 1];
        long t = step.value("thread", -1L);
        if (next_one < 0 && t != who) {
            next_one = t;
            next_step = s;
        }
        std::string op = step.value("op", "");
        bool stores = op == "store" || op == "update";
        if (t != who && stores && run.objects.count(step.value("object", 0L)) != 0 &&
            run.objects.at(step.value("object", 0L)) == what) {
            others++;
            last = &step;
        }
    }
    if (next_one < 0 || last == nullptr) {
        say("the record does not show the stores its lost update wiped out");
        return 1;
    }
    long writer = last->value("thread", -1L);
    std::vector<long> order = {who, next_one, writer};
    order.erase(std::unique(order.begin(), order.end()), order.end());
    if (order.size() == 3 && order[2] == order[0]) {
        order.pop_back();
    }
    std::string stores = std::to_string(others) + (others == 1 ? " store" : " stores");
    // The cells: a row per step told, a column per thread.
    std::vector<std::vector<std::string>> rows(5, std::vector<std::string>(order.size() + 1));
    auto column = [&](long t) { return std::find(order.begin(), order.end(), t) - order.begin() + 1; };
    rows[0][0] = "step";
    for (size_t c = 0; c < order.size(); c++) {
        rows[0][c + 1] = run.threads.count(order[c]) != 0 ? run.threads.at(order[c]) : "thread";
    }
    rows[1][0] = std::to_string(load);
    rows[1][column(who)] = "loads " + what + " = " + std::to_string(lost.value("read", 0L));
    rows[2][0] = std::to_string(next_step);
    rows[2][column(who)] = "switched out";
    rows[2][column(next_one)] = "goes on";
    rows[3][column(writer)] = stores + " (the last: " + what + " = " + std::to_string(last->value("wrote", 0L)) + ")";
    rows[4][0] = std::to_string(store);
    rows[4][column(who)] = "stores " + what + " = " + std::to_string(lost.value("wrote", 0L));
    std::vector<size_t> width(order.size() + 1);
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size(); c++) {
            width[c] = std::max(width[c], row[c].size());
        }
    }
    for (const auto &row : rows) {
        std::string line = std::string(width[0] - row[0].size(), ' ') + row[0];
        for (size_t c = 1; c < row.size(); c++) {
            line += "   " + padded(row[c], width[c]);
        }
        std::printf("%s\n", trimmed(line).c_str());
    }
    std::printf("%s's store wipes out %s it never saw: a lost update\n", rows[0][column(who)].c_str(), stores.c_str());
    std::string loaded_at = place_of(lost.value("load", json::object()));
    std::string stored_at = place_of(lost.value("store", json::object()));
    if (!loaded_at.empty() && !stored_at.empty()) {
        std::printf("the load %s, the store %s\n", loaded_at.c_str(), stored_at.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        usage(0);
    }
    if (argc > 2 && std::strcmp(argv[1], "--as") == 0) {
        me = argv[2];
        argc -= 2;
        argv += 2;
    }
    try {
        if (argc == 4 && std::strcmp(argv[1], "turns") == 0) {
            return turns(read_run(argv[2]), argv[3]);
        }
        if (argc == 3 && std::strcmp(argv[1], "interleaving") == 0) {
            return interleaving(read_run(argv[2]));
        }
    } catch (const nlohmann::json::exception &) {
        std::fprintf(stderr, "%s: %s holds no run's record that can be read\n", me, argv[2]);
        return 2;
    }
    usage(2);
}
