// The record of a run: every step the run made, in the order it made
// them, each link from a step to the one it took something from true of
// the run (a load reads what its store wrote, a lock follows an unlock of
// its mutex, a wake-up a signal of its condition, a semaphore wait a post
// of its semaphore), each call placed at its source line; a deadlock's and
// a lost update's facts as fields; and the tools that read and write it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "expect.hpp"
#include "record.hpp"
#include "story.hpp"
#include "suite.hpp"

namespace {

using nlohmann::json;

std::string mistake(const std::string &name)
{
    return child::build_dir() + "/tests/mistakes/" + name;
}

// PATH run under the scheduler with SEED, its record (with its steps)
// read back.
record::Run recorded(const std::string &path, const char *policy, int seed, child::Result *ran = nullptr,
                     const char *memory = "sc")
{
    std::string dir = child::make_temp_dir();
    child::Options options = child::scheduled_run(path, policy, seed);
    options.env.emplace_back(suite::variable::memory, memory);
    options.env.emplace_back(suite::variable::record, dir + "/record");
    options.env.emplace_back(suite::variable::record_steps, "1");
    options.writable.push_back(dir);
    child::Result result = child::run(options);
    story::add(result, dir + "/record", 0, false);
    if (ran != nullptr) {
        *ran = result;
    }
    record::Run run = record::read(dir + "/record", true);
    child::remove_tree(dir);
    return run;
}

// What a record's lines declare and do, checked as they are read: every
// object and thread declared before a step names it, each step's link
// true of the run. Empty when all holds, else what broke.
std::string broken_link(const record::Run &run, const std::string &source)
{
    std::map<long, json> objects;
    std::set<long> threads;
    std::map<long, json> done;    // each step by its number, once done
    std::map<long, long> holder;  // each mutex object's holder, or none
    std::map<long, long> values;  // each semaphore's value, once a call found it
    for (const json &line : run.lines) {
        if (line.contains("object") && line.contains("kind")) {
            objects[line["object"].get<long>()] = line;
            continue;
        }
        if (line.contains("name") && line.contains("thread") && !line.contains("step")) {
            threads.insert(line["thread"].get<long>());
            continue;
        }
        if (line.contains("flush") || line.contains("source")) {
            continue;  // a store reaching memory (see the test of store buffers), a line of source
        }
        if (line.contains("stale")) {
            // A load that read past a store still in another thread's buffer.
            long store = line.value("store", 0L);
            bool other = done.count(store) != 0 && done[store].value("op", "") == "store" &&
                         done[store].value("thread", -1L) != line.value("thread", -1L);
            if (!other) {
                return "a stale load past step " + std::to_string(store) + ", no other thread's store: " + line.dump();
            }
            continue;
        }
        long number = line.value("step", 0L);
        std::string op = line.value("op", "");
        long t = line.value("thread", -1L);
        std::string at = "step " + std::to_string(number) + " (" + op + "): ";
        if (number == 0 || threads.count(t) == 0) {
            return at + "a step of an undeclared thread, or no step at all: " + line.dump();
        }
        long object = line.value("object", 0L);
        if (line.contains("object") && objects.count(object) == 0) {
            return at + "an undeclared object";
        }
        std::string kind = object > 0 ? objects[object]["kind"].get<std::string>() : "";
        bool call = kind == "mutex" || kind == "condition" || kind == "semaphore";
        if (call && (line.value("file", "") != source || line.value("line", 0L) <= 0)) {
            return at.append("not placed in ").append(source).append(": ").append(line.dump());
        }
        if (line.contains("from")) {
            long from = line["from"].get<long>();
            if (done.count(from) == 0) {
                return at.append("it took from step ").append(std::to_string(from)).append(", not done before it");
            }
            const json &giver = done[from];
            std::string gave = giver.value("op", "");
            bool same = giver.value("object", 0L) == object || (gave == "wait" && giver.value("mutex", 0L) == object);
            bool fits = (op == "lock" && (gave == "unlock" || gave == "wait")) ||
                        (op == "wake" && (gave == "signal" || gave == "broadcast")) ||
                        (op == "sem_wait" && gave == "sem_post") ||
                        ((op == "load" || op == "update") && (gave == "store" || gave == "update"));
            if (!same || !fits) {
                return at.append("it took from step ")
                    .append(std::to_string(from))
                    .append(" (" + gave + "), which gives it nothing");
            }
            if (op == "load" && giver.contains("wrote") && line.value("read", 0L) != giver["wrote"].get<long>()) {
                return at + "it read " + line["read"].dump() + ", but its store wrote " + giver["wrote"].dump();
            }
        }
        // Each semaphore's value goes down by a wait, up by a post.
        if ((op == "sem_wait" || op == "sem_trywait" || op == "sem_post") && line.contains("read")) {
            long found = line["read"].get<long>();
            if (values.count(object) != 0 && values[object] != found) {
                return at + "it found the semaphore at " + std::to_string(found) + ", not at " +
                       std::to_string(values[object]);
            }
            values[object] = found + (op == "sem_post" ? 1 : -1);
        }
        // Each mutex held by one thread at a time: a lock, or a wake-up
        // taking it again, while nobody holds it.
        long mutex = op == "wait" || op == "wake" ? line.value("mutex", 0L) : kind == "mutex" ? object : 0;
        if ((op == "lock" && !line.value("failed", false)) || op == "wake") {
            if (holder.count(mutex) != 0) {
                return at + "the mutex is locked while thread " + std::to_string(holder[mutex]) + " holds it";
            }
            holder[mutex] = t;
        } else if (op == "unlock" || op == "wait") {
            holder.erase(mutex);
        }
        done[number] = line;
    }
    return "";
}

// The suite's threaded programs, each under a few seeds: every record
// holds the run's steps, each write to the output with what it wrote, and
// every link in it is true of the run.
class EveryRecord : public testing::TestWithParam<const char *> {};

TEST_P(EveryRecord, HoldsTheRunsStepsAndTrueLinks)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    const std::string program = GetParam();
    for (int seed = 1; seed <= 3; seed++) {
        child::Result result;
        record::Run run = recorded(child::instrumented(program), "random", seed, &result);
        ASSERT_TRUE(run.header.is_object() && run.end.is_object())
            << "seed " << seed << ": " << child::describe(result);
        EXPECT_EQ(run.header.value("version", 0), 1);
        EXPECT_EQ(run.header.value("program", ""), program);
        EXPECT_FALSE(run.text(suite::record::schedule).empty());
        long next = 1;
        long written = 0;  // what the writes to standard output wrote, in all
        for (const json &line : run.lines) {
            if (line.contains("step")) {
                ASSERT_EQ(line["step"].get<long>(), next)
                    << "seed " << seed << ": the steps in the order they were done";
                next++;
                written += line.value("op", "") == "output" ? line.value("wrote", -1L) : 0;
            }
        }
        EXPECT_EQ(written, static_cast<long>(result.out.size())) << "seed " << seed << ": the output, write by write";
        EXPECT_GE(next - 1, run.number(suite::record::steps)) << "seed " << seed << ": a finished run did every step";
        EXPECT_EQ(broken_link(run, program + ".cpp"), "") << "seed " << seed;
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryRecord, testing::ValuesIn(child::suite_programs(true)));

// The facts a story tells are fields of the record's end: who waits on
// what, where; the lost updates' loads and stores with their lines.
TEST(Record, HoldsADeadlocksAndALostUpdatesFactsAsFields)
{
    std::string path = mistake("stockroom-missing-signal");
    if (!std::filesystem::exists(path)) {
        GTEST_SKIP() << "no copy of the mistake stockroom-missing-signal was built";
    }
    record::Run stuck = recorded(path, "none", 1);
    ASSERT_EQ(stuck.text(suite::record::end), "deadlock");
    bool cons_waits = false;
    for (const json &w : stuck.end[suite::record::waiting]) {
        cons_waits = cons_waits || (w.value("name", "") == "cons" && w.value("op", "") == "wait" &&
                                    w.value("object", "") == "plein" && w.value("kind", "") == "condition" &&
                                    w.value("file", "") == "stockroom-missing-signal.cpp" && w.value("line", 0) > 0);
    }
    EXPECT_TRUE(cons_waits) << stuck.end.dump();

    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    record::Run lost = recorded(child::instrumented("tallyloose"), "random", 1);
    ASSERT_GT(lost.number(suite::record::lost), 0);
    const json &first = lost.end[suite::record::lost_updates].at(0);
    EXPECT_EQ(first.value("object", ""), "i");
    EXPECT_LT(first.value("load_step", 0L), first.value("store_step", 0L));
    EXPECT_EQ(first["load"].value("file", ""), "tallyloose.cpp");
    EXPECT_GT(first["store"].value("line", 0), 0);
    EXPECT_GT(first.value("wiped", 0L), 0);
    // ... its steps those of the record: the load read what it says, the
    // store wrote what it says, both by its thread.
    std::map<long, json> by_number;
    for (const json &line : lost.lines) {
        if (line.contains("step")) {
            by_number[line["step"].get<long>()] = line;
        }
    }
    const json &load = by_number[first.value("load_step", 0L)];
    const json &store = by_number[first.value("store_step", 0L)];
    EXPECT_EQ(load.value("op", ""), "load");
    EXPECT_EQ(load.value("read", -1L), first.value("read", -2L));
    EXPECT_EQ(store.value("op", ""), "store");
    EXPECT_EQ(store.value("wrote", -1L), first.value("wrote", -2L));
    EXPECT_EQ(store.value("thread", -1), first.value("thread", -2));
}

// SOURCE built with g++ and FLAGS into DIR/NAME; its path.
std::string built(const std::string &dir, const std::string &name, const std::string &source,
                  std::vector<std::string> flags)
{
    std::ofstream(dir + "/" + name + ".cpp") << source;
    flags.insert(flags.end(), {"-pthread", "-o", dir + "/" + name, dir + "/" + name + ".cpp"});
    child::Result made = child::run({.program = "/usr/bin/g++", .args = flags, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(child::ended(made, 0)) << child::describe(made);
    return dir + "/" + name;
}

// A semaphore's tokens are taken oldest first, those of its first value
// before any post: the first wait takes one of those, the second the post.
TEST(Record, TakesASemaphoresFirstTokensBeforeItsPosts)
{
    std::string dir = child::make_temp_dir();
    std::string path = built(dir, "tokens",
                             "#include <pthread.h>\n#include <semaphore.h>\n"
                             "sem_t s;\n"
                             "void *poster(void *) { sem_post(&s); return nullptr; }\n"
                             "int main() {\n"
                             "    sem_init(&s, 0, 1);\n"
                             "    pthread_t t; pthread_create(&t, nullptr, poster, nullptr);\n"
                             "    pthread_join(t, nullptr);\n"
                             "    sem_wait(&s);\n    sem_wait(&s);\n}\n",
                             {"-O0", "-g"});
    record::Run run = recorded(path, "none", 1);
    child::remove_tree(dir);
    std::vector<json> waits;
    long post = 0;
    for (const json &line : run.lines) {
        std::string op = line.value("op", "");
        post = op == "sem_post" ? line.value("step", 0L) : post;
        if (op == "sem_wait") {
            waits.push_back(line);
        }
    }
    ASSERT_EQ(waits.size(), 2U) << run.end.dump();
    EXPECT_FALSE(waits[0].contains("from")) << waits[0].dump();
    EXPECT_EQ(waits[1].value("from", 0L), post) << waits[1].dump();
}

// A call that took nothing is marked so, and names no giver: a trylock
// that found its mutex taken, a timed wait that ran out.
TEST(Record, MarksACallThatTookNothing)
{
    std::string dir = child::make_temp_dir();
    std::string path = built(dir, "nothing",
                             "#include <pthread.h>\n#include <time.h>\n"
                             "pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;\n"
                             "pthread_cond_t c = PTHREAD_COND_INITIALIZER;\n"
                             "void *other(void *) { return (void *)(long)pthread_mutex_trylock(&m); }\n"
                             "int main() {\n"
                             "    pthread_mutex_lock(&m);\n"
                             "    pthread_t t; pthread_create(&t, nullptr, other, nullptr);\n"
                             "    pthread_join(t, nullptr);\n"
                             "    timespec at; clock_gettime(CLOCK_REALTIME, &at); at.tv_sec += 1;\n"
                             "    pthread_cond_timedwait(&c, &m, &at);\n"
                             "    pthread_mutex_unlock(&m);\n}\n",
                             {"-O0", "-g"});
    record::Run run = recorded(path, "none", 1);
    child::remove_tree(dir);
    std::map<std::string, json> last;
    for (const json &line : run.lines) {
        last[line.value("op", "")] = line;
    }
    for (const char *op : {"trylock", "wake"}) {
        ASSERT_TRUE(last.count(op) != 0) << op << ": " << run.end.dump();
        EXPECT_TRUE(last[op].value("failed", false)) << last[op].dump();
        EXPECT_FALSE(last[op].contains("from") || last[op].contains("spurious")) << last[op].dump();
    }
}

// A program built with no debug information: each place is its
// function, the story says so once, and the record has the function alone.
TEST(Record, PlacesAProgramWithNoLinesByFunctionAndSaysSoOnce)
{
    std::string dir = child::make_temp_dir();
    std::string path = built(dir, "nolines",
                             "#include <pthread.h>\n#include <semaphore.h>\n"
                             "sem_t a, b;\n"
                             "void *one(void *) { sem_post(&a); sem_wait(&a); sem_wait(&b); return nullptr; }\n"
                             "int main() {\n"
                             "    sem_init(&a, 0, 0); sem_init(&b, 0, 0);\n"
                             "    pthread_t t; pthread_create(&t, nullptr, one, nullptr);\n"
                             "    pthread_join(t, nullptr);\n}\n",
                             {"-O0", "-g0"});
    child::Result result;
    record::Run run = recorded(path, "none", 1, &result);
    child::remove_tree(dir);
    EXPECT_TRUE(child::ended(result, suite::status::deadlock)) << child::describe(result);
    const std::string note = "(the program has no debug information for the lines of its steps";
    size_t at = result.err.find(note);
    EXPECT_NE(at, std::string::npos) << result.err;
    EXPECT_EQ(result.err.find(note, at + 1), std::string::npos) << "said once\n" << result.err;
    EXPECT_NE(result.err.find("one waits on semaphore b, in one"), std::string::npos) << result.err;
    ASSERT_TRUE(run.end.is_object());
    const json &waiting = run.end[suite::record::waiting];
    auto one = std::find_if(waiting.begin(), waiting.end(), [](const json &w) { return w.value("name", "") == "one"; });
    ASSERT_NE(one, waiting.end()) << run.end.dump();
    EXPECT_EQ(one->value("function", ""), "one");
    EXPECT_FALSE(one->contains("line"));
}

// Under store buffers each store waits in its thread's buffer until a
// flush takes it to memory, oldest first; a load reads its own thread's
// newest store to the place while it waits there, and memory's otherwise.
// The record's flushes and links, played back through buffers of its own,
// say the same, and each load read the value its store wrote.
std::string broken_buffers(const record::Run &run)
{
    std::map<long, std::vector<json>> buffers;  // each thread's stores waiting, oldest first
    std::map<long, long> memory;                // each place's last store to reach it
    long flushes = 0;
    long calling = -1;  // the thread of the last call, which drains its buffer as it is made
    std::string call;
    for (const json &line : run.lines) {
        long t = line.value("thread", -1L);
        if (line.contains("step") && calling >= 0 && !buffers[calling].empty()) {
            return "a call made with stores still in its thread's buffer: " + call;
        }
        if (line.contains("step")) {
            calling = -1;
        }
        long place = line.value("object", 0L);
        if (line.contains("flush")) {
            std::vector<json> &mine = buffers[t];
            if (mine.empty() || mine.front()["step"].get<long>() != line["flush"].get<long>() ||
                mine.front().value("wrote", 0L) != line.value("wrote", 1L) || line.value("after", 0L) <= 0) {
                return "a flush that is not of its thread's oldest store: " + line.dump();
            }
            memory[place] = line["flush"].get<long>();
            mine.erase(mine.begin());
            flushes++;
            continue;
        }
        std::string op = line.value("op", "");
        if (op == "store") {
            buffers[t].push_back(line);
        } else if (op == "load") {
            const std::vector<json> &mine = buffers[t];
            auto own = std::find_if(mine.rbegin(), mine.rend(), [&](const json &s) { return s["object"] == place; });
            long from = own != mine.rend() ? (*own)["step"].get<long>() : memory.count(place) ? memory[place] : 0;
            if (line.value("from", 0L) != from) {
                return "a load that names step " + std::to_string(line.value("from", 0L)) + ", not " +
                       std::to_string(from) + ": " + line.dump();
            }
        } else if (line.contains("step") && op != "output" && op != "start" && op != "end_process") {
            // A call drains its thread's buffer as it is made: by the next step.
            calling = t;
            call = line.dump();
        }
    }
    return flushes > 0 ? "" : "no flush at all";
}

TEST(Record, TellsEachFlushAndTheStoreALoadReadUnderStoreBuffers)
{
    for (const char *name : {"stores", "stores-broken", "peterson-broken"}) {
        std::string path = child::build_dir() + "/fixtures/instrumented/bin/" + name;
        if (!std::filesystem::exists(path)) {
            GTEST_SKIP() << "no instrumented copy of the fixtures";
        }
        for (int seed = 1; seed <= 5; seed++) {
            record::Run run = recorded(path, "random", seed, nullptr, "tso");
            ASSERT_EQ(run.header.value("memory", ""), "tso");
            EXPECT_EQ(broken_buffers(run), "") << name << " seed " << seed;
            EXPECT_EQ(broken_link(run, std::string(name).substr(0, std::string(name).find('-')) + ".c"), "")
                << name << " seed " << seed;
        }
    }
}

// The shell tools' reader of a record's fields: a field's value, and the
// statuses of wrong use.
TEST(RecordField, PrintsAFieldAndRefusesWrongUse)
{
    std::string dir = child::make_temp_dir();
    std::string file = dir + "/record";
    {
        std::ofstream out(file);
        out << R"({"record":"synchro-run","version":1,"schedule":"0.1x3"})"
            << "\n"
            << R"({"step":1,"thread":0,"op":"create"})"
            << "\n"
            << R"({"end":"finished","steps":7,"increments":true})"
            << "\n";
    }
    const std::string tool = child::build_dir() + "/engine/record-field";
    struct Use {
        std::vector<std::string> args;
        int status;
        std::string out;
    };
    const Use uses[] = {
        {{file, "steps", "schedule", "increments"}, 0, "7\n0.1x3\n1\n"},
        {{"--help"}, 0, ""},
        {{}, 2, ""},
        {{file}, 2, ""},
        {{file, "nothing"}, 2, ""},
        {{"/dev/null", "steps"}, 1, ""},
    };
    for (const Use &use : uses) {
        child::Result result = child::run({.program = tool, .args = use.args});
        EXPECT_TRUE(child::ended(result, use.status)) << testing::PrintToString(use.args);
        if (!use.out.empty()) {
            EXPECT_EQ(result.out, use.out);
        }
    }
    child::remove_tree(dir);
}

// The checker's records, as the report reads them: the table tools/check
// ends with, a missing record's row, and a file that is no record refused.
TEST(CheckerRecord, MakesTheTableAndRefusesWhatIsNoRecord)
{
    std::string dir = child::make_temp_dir();
    auto write = [&](const std::string &name, const json &record) {
        std::ofstream(dir + "/" + name) << record.dump() << "\n";
        return dir + "/" + name;
    };
    auto rules = [](const char *first, const char *second) {
        return json::array({{{"number", 1}, {"state", first}, {"text", "a"}, {"detail", ""}},
                            {{"number", 2}, {"state", second}, {"text", "b"}, {"detail", "line 3: \"x\"\n"}}});
    };
    auto of = [&](int status, const char *summary, const json &each) {
        return json{{"record", "synchro-check"}, {"version", 1},       {"program", "pairmeet"},
                    {"status", status},          {"summary", summary}, {"rules", each}};
    };
    std::string good = write("good", of(0, "every rule kept", rules("kept", "kept")));
    std::string bad = write("bad", of(1, "rule 2 broken:\nline 3", rules("kept", "broken")));
    std::string unbuilt = write("unbuilt", of(1, "does not compile: x.cpp:1: error", rules("unjudged", "unjudged")));
    const std::string tool = child::build_dir() + "/engine/report";
    child::Result table = child::run(
        {.program = tool, .args = {"--table", "a.cpp", good, "bb.cpp", bad, "c.cpp", unbuilt, "d.cpp", dir + "/none"}});
    ASSERT_TRUE(child::ended(table, 0)) << child::describe(table);
    EXPECT_EQ(table.out, "file    1 2  verdict\n"
                         "a.cpp   + +  every rule kept\n"
                         "bb.cpp  + X  rule 2 broken: line 3\n"
                         "c.cpp   - -  does not compile: x.cpp:1: error\n"
                         "d.cpp   ? ?  its check left no record: it was stopped before it could write one\n");
    json wrong_type = of(0, "x", rules("kept", "kept"));
    wrong_type["status"] = "none";
    for (const std::string &stray : {write("stray", json{{"record", "synchro-run"}, {"version", 1}}),
                                     write("wrong-type", wrong_type), write("torn", json("{\"record\":"))}) {
        child::Result refused = child::run({.program = tool, .args = {"--table", "a.cpp", stray}});
        EXPECT_TRUE(child::ended(refused, 2)) << stray;
        EXPECT_NE(refused.err.find("is not a checker's record"), std::string::npos) << refused.err;
    }
    child::remove_tree(dir);
}

// tools/schedule --record: the run told, every step, into the user's file;
// its schedule replays it; none where no run failed, and it says so.
TEST(ScheduleTool, WritesTheRecordOfTheRunItTells)
{
    SKIP_WITHOUT_INSTRUMENTED_COPIES();
    std::string dir = child::make_temp_dir();
    std::string file = dir + "/run.jsonl";
    child::Result seeded = child::run(child::tool_on_tree("schedule", {"pairmeet", "--seed", "4", "--record", file}));
    ASSERT_TRUE(child::ended(seeded, 0)) << child::describe(seeded);
    record::Run run = record::read(file, true);
    ASSERT_TRUE(run.end.is_object());
    EXPECT_FALSE(run.lines.empty());
    child::Result replayed = child::run(child::tool_on_tree(
        "schedule", {"pairmeet", "--replay", run.text(suite::record::schedule), "--record", file + ".again"}));
    EXPECT_TRUE(child::ended(replayed, 0));
    EXPECT_EQ(replayed.out, seeded.out);
    record::Run again = record::read(file + ".again", true);
    EXPECT_EQ(again.lines, run.lines) << "a replay's steps are the run's own";
    EXPECT_EQ(again.end, run.end);

    child::Result none =
        child::run(child::tool_on_tree("schedule", {"pairmeet", "--runs", "2", "--record", dir + "/none.jsonl"}));
    EXPECT_TRUE(child::ended(none, 0));
    EXPECT_FALSE(std::filesystem::exists(dir + "/none.jsonl"));
    EXPECT_NE(none.err.find("no run failed, so no record was written"), std::string::npos) << none.err;

    // --all: the simplest failing schedule's record, its end the deadlock.
    std::string stuck = mistake("stockroom-missing-signal");
    if (std::filesystem::exists(stuck)) {
        child::Result all = child::run(child::tool_on_tree(
            "schedule", {"--all", "--preemptions", "0", "--record", dir + "/all.jsonl", "--", stuck}));
        EXPECT_TRUE(child::ended(all, suite::status::deadlock)) << child::describe(all);
        record::Run found = record::read(dir + "/all.jsonl", true);
        EXPECT_EQ(found.text(suite::record::end), "deadlock");
        EXPECT_FALSE(found.lines.empty());
    }
    EXPECT_TRUE(child::ended(child::run(child::tool_on_tree("schedule", {"pairmeet", "--record"})), 2));
    child::remove_tree(dir);
}

}  // namespace

// The story is told from the record alone: small records written by hand,
// each with the lines its story must tell and the steps it names first.
struct Told {
    const char *name;
    std::vector<std::string> record;  // the lines between the header and the end
    std::string end;
    long line;  // the output line it leads with, or 0
    std::vector<std::string> says;
    std::vector<long> cited;
};

std::vector<Told> told_cases()
{
    return {
        // Back from a line to the post its writer's wait took, and what the
        // poster had last seen.
        {"passage",
         {R"({"thread":0,"name":"main"})", R"({"thread":1,"name":"p1"})",
          R"({"object":1,"name":"count","kind":"data","address":"0x1"})",
          R"({"step":1,"thread":1,"op":"load","object":1,"read":1,"file":"t.c","line":20,"function":"p1"})",
          R"({"object":2,"name":"s","kind":"semaphore","address":"0x2"})",
          R"({"step":2,"thread":1,"op":"sem_post","object":2,"read":0,"file":"t.c","line":26,"function":"p1"})",
          R"({"step":3,"thread":1,"op":"exit"})", R"({"thread":2,"name":"p2"})",
          R"({"step":4,"thread":2,"op":"sem_wait","object":2,"read":1,"from":2,"file":"t.c","line":35,"function":"p2"})",
          R"({"object":3,"name":"standard output","kind":"output","address":"0x3"})",
          R"({"step":5,"thread":2,"op":"output","object":3,"wrote":6,"file":"t.c","line":36,"function":"p2"})"},
         R"({"end":"finished","steps":5,"handovers":1,"accesses":1,"preemptions":0,"flushes_first":0,"lost":0})",
         1,
         {"  line 1 was written by p2 at step 5, at t.c:36; what led to it:",
          "  step 4: p2's wait on semaphore s, at t.c:35, returned with the post by p1 at t.c:26 (step 2), when p1 had "
          "last seen count = 1",
          "  step 4: p1 ends, and p2 goes on"},
         {5, 4, 2}},
        // A thread that gave way and never made its next call: what the end
        // found it about to do.
        {"pending",
         {R"({"thread":0,"name":"main"})",
          R"({"step":1,"thread":0,"op":"create","file":"t.c","line":40,"function":"main"})",
          R"({"thread":1,"name":"w"})", R"({"step":2,"thread":1,"op":"start"})",
          R"({"step":3,"thread":1,"op":"exit"})"},
         R"({"end":"exit","steps":2,"handovers":1,"accesses":0,"preemptions":0,"flushes_first":0,"lost":0,)"
         R"("pending":[{"thread":0,"name":"main","op":"join","object":"w"}]})",
         0,
         {"  step 2: main cannot join w yet, and w goes on"},
         {}},
        // A lost update, from its marked store back to the load it split.
        {"lost update",
         {R"({"thread":1,"name":"a"})", R"({"object":1,"name":"i","kind":"data","address":"0x1"})",
          R"({"step":1,"thread":1,"op":"load","object":1,"read":5,"file":"t.c","line":31,"function":"f"})",
          R"({"thread":2,"name":"b"})",
          R"({"step":2,"thread":2,"op":"load","object":1,"read":5,"preempted":true,"file":"t.c","line":31,"function":"f"})",
          R"({"step":3,"thread":2,"op":"store","object":1,"wrote":6,"file":"t.c","line":31,"function":"f"})",
          R"({"step":4,"thread":1,"op":"store","object":1,"wrote":6,"wiped":1,"file":"t.c","line":31,"function":"f"})"},
         R"({"end":"finished","steps":4,"handovers":2,"accesses":4,"preemptions":1,"flushes_first":0,"lost":1})",
         0,
         {"  step 1: a loads i = 5, at t.c:31", "  step 2: a is switched out before its store, and b goes on",
          "  meanwhile 1 store by others, the last by b: i = 6",
          "  step 4: a stores i = 6, at t.c:31: a lost update, wiping out that store"},
         {1, 2, 4}},
        // A wait that returned with no signal, under an if: its source, from
        // the record's own line of it.
        {"wake-up under an if",
         {R"({"thread":1,"name":"c"})", R"({"object":1,"name":"m","kind":"mutex","address":"0x1"})",
          R"({"object":2,"name":"full","kind":"condition","address":"0x2"})",
          R"({"step":1,"thread":1,"op":"wait","object":2,"mutex":1,"file":"t.c","line":62,"function":"c"})",
          R"({"source":"t.c","line":62,"text":"        pthread_cond_wait(&full, &m);","above":"    if (count == 0) {"})",
          R"({"step":2,"thread":1,"op":"wake","object":2,"mutex":1,"spurious":true,"file":"t.c","line":62,"function":"c"})",
          R"({"object":3,"name":"standard output","kind":"output","address":"0x3"})",
          R"({"step":3,"thread":1,"op":"output","object":3,"wrote":2,"file":"t.c","line":65,"function":"c"})"},
         R"({"end":"finished","steps":3,"handovers":0,"accesses":0,"preemptions":0,"flushes_first":0,"lost":0})",
         1,
         {"  step 1: c woke from its wait on full, at t.c:62, though nobody signalled",
          "      61 |     if (count == 0) {", "      62 |         pthread_cond_wait(&full, &m);",
          "  the wait is under an if, not a while: once it returns, nothing tests the condition again",
          "  1 wait returned without a signal:"},
         {3, 1}},
        // The process ended under a thread that never ran.
        {"process end",
         {R"({"thread":0,"name":"main"})",
          R"({"step":1,"thread":0,"op":"create","file":"t.c","line":9,"function":"main"})",
          R"({"step":2,"thread":0,"op":"end_process"})"},
         R"({"end":"exit","steps":2,"handovers":0,"accesses":0,"preemptions":0,"flushes_first":0,"lost":0,)"
         R"("pending":[{"thread":1,"name":"w","op":"start"}]})",
         0,
         {"  step 2: main ended the process (main returned, or exit was called) while w had not ended: it never ran "
          "again"},
         {2}},
    };
}

TEST(Story, IsToldFromTheRecordAlone)
{
    const std::string header =
        R"({"record":"synchro-run","version":1,"program":"t","policy":"random, seed 1","memory":"sc","schedule":""})";
    for (const Told &c : told_cases()) {
        std::string text = header + "\n";
        for (const std::string &line : c.record) {
            text += line + "\n";
        }
        text += c.end + "\n";
        story::Told told = story::tell(text, c.line);
        EXPECT_TRUE(told.text.starts_with("schedule: the story of this run (random, seed 1): ")) << c.name;
        for (const std::string &line : c.says) {
            EXPECT_NE(told.text.find(line + "\n"), std::string::npos) << c.name << ": " << line << "\n" << told.text;
        }
        EXPECT_EQ(told.cited, c.cited) << c.name << "\n" << told.text;
    }
}
