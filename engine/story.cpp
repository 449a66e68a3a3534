// The story of a run, told from its record. Each part walks the record's
// steps: a lost update from the store the scheduler marked (its `wiped`)
// back to the load it split; a line of output back to the wait that let
// its writer through and the post or signal that wait took (its `from`),
// and so on back; a switch from the step before it. A deadlock's report
// is told from the facts in the record's end.

#include "story.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <numeric>
#include <unordered_map>
#include <utility>

#include "suite.hpp"

namespace story {

namespace {

using nlohmann::json;
using L = record::Line;

// printf into a string, for the story's lines.
template <typename... Values>
std::string format(const char *pattern, Values... values)
{
    // NOLINTNEXTLINE(clang-diagnostic-format-nonliteral,cppcoreguidelines-pro-type-vararg): the story's patterns
    int size = std::snprintf(nullptr, 0, pattern, values...);
    std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
    // NOLINTNEXTLINE(clang-diagnostic-format-nonliteral,cppcoreguidelines-pro-type-vararg)
    std::snprintf(text.data(), text.size() + 1, pattern, values...);
    return text;
}

const char *plural(long n, const char *many = "s")
{
    return n == 1 ? "" : many;
}

// Where in the program a step was made.
struct Place {
    std::string file;
    long line = 0;
    std::string function;
};

Place place_of(const json &at)
{
    return at.is_object() ? Place{at.value("file", ""), at.value("line", 0L), at.value("function", "")} : Place{};
}

struct Step {
    long number = 0;
    int thread = -1;
    std::string op;
    int object = 0;
    bool has_read = false;
    bool has_wrote = false;
    long long read = 0;
    long long wrote = 0;
    long from = 0;
    bool spurious = false;
    bool failed = false;
    bool preempted = false;
    bool spinning = false;
    long long until = -1;
    long wiped = 0;
    Place at;
};

// A switch: the step TO made next, from FROM, which was about to do WHAT.
struct Switch {
    long step = 0;
    int from = -1;
    int to = -1;
    std::string op;  // FROM's next call
    std::string object;
    long long until = -1;
    bool preempted = false;
    bool spinning = false;
};

// A lost update, as the story tells it.
struct Lost {
    int thread = -1;
    std::string object;
    long long loaded = 0;
    long loaded_step = 0;
    std::string loaded_at;  // ", at FILE:LINE", ", in FUNCTION" or ""
    long out_step = -1;
    int out_to = -1;
    long wiped = 0;
    int other = -1;
    long long other_value = 0;
    long long stored = 0;
    long stored_step = 0;
    std::string stored_at;
};

struct Stale {
    long step = 0;
    int reader = -1;
    long store = 0;
};

struct Source {
    long line = 0;
    std::string text;
    bool has_above = false;
    std::string above;
};

constexpr std::size_t switches_kept = 8;
constexpr std::size_t lost_kept = 3;
constexpr std::size_t wakeups_kept = 8;
constexpr int wakeups_each = 2;
constexpr std::size_t stale_kept = 4;
constexpr std::size_t cited_kept = 64;

const char *const unplaced = "  (the program has no debug information for the lines of its steps: they are placed by "
                             "their function; build it with -g, as synchro-cc does, for their lines)\n";

// PATTERN with its %s, if any, made NAME.
std::string with_name(std::string pattern, const std::string &name)
{
    std::size_t at = pattern.find("%s");
    if (at != std::string::npos) {
        pattern.replace(at, 2, name);
    }
    return pattern;
}

// What a thread about to make OP on OBJECT is about to do.
std::string doing(const std::string &op, const std::string &object)
{
    static const std::map<std::string, const char *> words = {
        {"start", "start"},
        {"create", "make a thread"},
        {"join", "join %s"},
        {"exit", "end"},
        {"end_process", "end the process"},
        {"lock", "lock mutex %s"},
        {"unlock", "unlock mutex %s"},
        {"trylock", "try mutex %s"},
        {"wait", "wait on condition %s"},
        {"wake", "return from its wait on condition %s"},
        {"signal", "signal condition %s"},
        {"broadcast", "broadcast condition %s"},
        {"sem_wait", "wait on semaphore %s"},
        {"sem_post", "post semaphore %s"},
        {"sem_trywait", "try semaphore %s"},
        {"read_lock", "lock %s for reading"},
        {"write_lock", "lock %s for writing"},
        {"try_rwlock", "try read-write lock %s"},
        {"rw_unlock", "unlock read-write lock %s"},
        {"barrier_arrive", "arrive at barrier %s"},
        {"barrier_depart", "leave barrier %s"},
        {"once", "run pthread_once %s"},
        {"sleep", "sleep"},
        {"yield", "yield"},
        {"output", "write its output"},
        {"load", "load %s"},
        {"store", "store %s"},
        {"update", "update %s"},
    };
    auto found = words.find(op);
    return with_name(found == words.end() ? op : found->second, object);
}

// Whether a line of source opens an if (and no loop): what a wait under
// it does not test again once it returns.
bool opens_if(const std::string &text)
{
    const char *at = text.c_str() + std::strspn(text.c_str(), " \t}");
    if (std::strncmp(at, "else ", 5) == 0) {
        at += 5 + std::strspn(at + 5, " \t");
    }
    bool is_if = std::strncmp(at, "if (", 4) == 0 || std::strncmp(at, "if(", 3) == 0;
    return is_if && text.find("while") == std::string::npos && text.find("for (") == std::string::npos;
}

class Teller {
public:
    // RUN holds the header and the end of the record written in TEXT.
    Teller(const record::Run &run, const std::string &text, long line) : run_(run), line_(line)
    {
        read_lines(text);
        find_switches();
    }

    Told tell();
    // Who waits on what at a deadlock, and who holds which mutex: a line each.
    std::vector<std::string> stuck_lines();

private:
    const record::Run &run_;
    long line_;
    std::map<int, std::string> threads_;
    std::map<int, std::string> objects_;
    std::map<std::pair<std::string, long>, Source> sources_;
    std::vector<Step> steps_;
    std::unordered_map<long, std::size_t> index_;
    std::vector<Stale> stale_;
    std::vector<Switch> switches_;
    std::vector<std::size_t> next_;  // each step's thread's next step, or the count of steps
    std::vector<long> cited_;
    std::string out_;
    bool by_function_ = false;  // a place it told is a function's, not a line's

    void read_lines(const std::string &text);
    void take_line(const record::Line &f);
    void take_step(const record::Line &f);
    void find_switches();
    [[nodiscard]] std::string thread_name(int t) const;
    [[nodiscard]] std::string object_name(int n) const;
    [[nodiscard]] const Step *step(long number) const;
    void cite(long step);
    void put(const std::string &line);
    std::string code_place(const Place &at);
    std::string at_place(const Place &at);

    [[nodiscard]] Switch pending(int from, std::size_t at) const;
    void tell_switch(const Switch &s);
    [[nodiscard]] Lost lost_at(const Step &store);
    [[nodiscard]] Lost lost_of(const json &fact);
    void tell_lost(const Lost &l);
    void tell_wait_source(const Place &at, bool only_under_if);
    [[nodiscard]] long wait_before(const Step &wake) const;
    void tell_wakeups();
    [[nodiscard]] std::string last_seen(int t, long before) const;
    const Step *passage_before(int t, long before, long &passed) const;
    void tell_passage(int t, long before);
    void tell_cause(const Step &written);
    void tell_process_end();
    void tell_stale();
    void tell_switches();

    [[nodiscard]] std::string callers(const json &acts, bool (*pick)(const std::string &), bool less_stuck);
    void tell_waited(const json &object);
    void tell_unwaited(const json &object);
    void tell_deadlock();

    friend std::string deadlock_report(const record::Run &run, bool &by_function);
};

void Teller::take_step(const record::Line &f)
{
    Step s;
    s.number = f.number(L::k_step);
    s.thread = static_cast<int>(f.number(L::k_thread, -1));
    s.op = f.text(L::k_op);
    s.object = static_cast<int>(f.number(L::k_object));
    s.has_read = f.has[L::k_read];
    s.has_wrote = f.has[L::k_wrote];
    s.read = f.number(L::k_read);
    s.wrote = f.number(L::k_wrote);
    s.from = f.number(L::k_from);
    s.spurious = (f.number(L::k_spurious) != 0);
    s.failed = (f.number(L::k_failed) != 0);
    s.preempted = (f.number(L::k_preempted) != 0);
    s.spinning = (f.number(L::k_spinning) != 0);
    s.until = f.number(L::k_until, -1);
    s.wiped = f.number(L::k_wiped);
    s.at = {f.text(L::k_file), f.number(L::k_line), f.text(L::k_function)};
    index_[s.number] = steps_.size();
    steps_.push_back(std::move(s));
}

void Teller::take_line(const record::Line &f)
{
    if (f.has[L::k_step]) {
        take_step(f);
    } else if (f.has[L::k_stale]) {
        stale_.push_back({f.number(L::k_stale), static_cast<int>(f.number(L::k_thread, -1)), f.number(L::k_store)});
    } else if (f.has[L::k_source]) {
        Source s{f.number(L::k_line), f.text(L::k_text), f.has[L::k_above], f.text(L::k_above)};
        sources_[{f.text(L::k_source), s.line}] = s;
    } else if (f.has[L::k_object] && f.has[L::k_kind]) {
        objects_[static_cast<int>(f.number(L::k_object))] = f.text(L::k_name);
    } else if (f.has[L::k_thread] && f.has[L::k_name]) {
        threads_[static_cast<int>(f.number(L::k_thread))] = f.text(L::k_name);
    }
}

void Teller::read_lines(const std::string &text)
{
    record::each_line(text, [this](const record::Line &line) { take_line(line); });
}

std::string Teller::thread_name(int t) const
{
    auto found = threads_.find(t);
    return found != threads_.end() ? found->second : t == 0 ? "main" : "thread " + std::to_string(t);
}

std::string Teller::object_name(int n) const
{
    auto found = objects_.find(n);
    return found != objects_.end() ? found->second : "";
}

const Step *Teller::step(long number) const
{
    auto found = index_.find(number);
    return found == index_.end() ? nullptr : &steps_[found->second];
}

void Teller::cite(long step)
{
    if (step > 0 && cited_.size() < cited_kept && std::find(cited_.begin(), cited_.end(), step) == cited_.end()) {
        cited_.push_back(step);
    }
}

// "at stockroom.cpp:52", "in produce", or "": where AT was made.
std::string Teller::code_place(const Place &at)
{
    if (at.line > 0) {
        return "at " + at.file + ":" + std::to_string(at.line);
    }
    by_function_ = by_function_ || !at.function.empty();
    return at.function.empty() ? "" : "in " + at.function;
}

std::string Teller::at_place(const Place &at)
{
    std::string place = code_place(at);
    return place.empty() ? "" : ", " + place;
}

void Teller::put(const std::string &line)
{
    out_ += line;
    out_ += '\n';
}

// ---- switches ----------------------------------------------------------------

// What FROM, switched out before the step at AT (FROM made the step
// before), was about to do: its next step; where it made none, the call
// the end of the record finds it about to make, or the end it had just
// made.
Switch Teller::pending(int from, std::size_t at) const
{
    Switch s;
    std::size_t next = next_[at - 1];
    if (next < steps_.size()) {
        s.op = steps_[next].op;
        s.object = object_name(steps_[next].object);
        s.until = steps_[next].until;
        return s;
    }
    const json pending = run_.end.value(suite::record::pending, json::array());
    auto waiting =
        std::find_if(pending.begin(), pending.end(), [&](const json &p) { return p.value("thread", -1) == from; });
    if (waiting != pending.end()) {
        s.op = waiting->value("op", "");
        s.object = waiting->value("object", "");
        s.until = waiting->value("until", -1LL);
        return s;
    }
    s.op = at > 0 ? steps_[at - 1].op : "";
    return s;
}

void Teller::find_switches()
{
    // Each step's thread's next step, found from the end.
    next_.assign(steps_.size(), steps_.size());
    std::map<int, std::size_t> later;
    for (std::size_t k = steps_.size(); k-- > 0;) {
        auto found = later.find(steps_[k].thread);
        next_[k] = found == later.end() ? steps_.size() : found->second;
        later[steps_[k].thread] = k;
    }
    for (std::size_t k = 1; k < steps_.size(); k++) {
        const Step &now = steps_[k];
        int from = steps_[k - 1].thread;
        if (now.thread == from) {
            continue;
        }
        Switch s = pending(from, k);
        s.step = now.number;
        s.from = from;
        s.to = now.thread;
        s.preempted = now.preempted;
        s.spinning = now.spinning;
        switches_.push_back(s);
    }
}

void Teller::tell_switch(const Switch &s)
{
    std::string from = thread_name(s.from);
    std::string to = thread_name(s.to);
    if (s.op == "exit" && !s.preempted) {
        put(format("  step %ld: %s ends, and %s goes on", s.step, from.c_str(), to.c_str()));
    } else if (s.op == "sleep" && !s.preempted) {
        put(format("  step %ld: %s sleeps until %.3f ms, and %s goes on", s.step, from.c_str(),
                   static_cast<double>(s.until) / 1e6, to.c_str()));
    } else if (s.op == "yield") {
        put(format("  step %ld: %s yields, and %s goes on", s.step, from.c_str(), to.c_str()));
    } else if (s.preempted) {
        put(format("  step %ld: %s, about to %s, is preempted, and %s goes on", s.step, from.c_str(),
                   doing(s.op, s.object).c_str(), to.c_str()));
    } else if (s.spinning) {
        put(format("  step %ld: %s spins, waiting for another thread's store, and %s goes on", s.step, from.c_str(),
                   to.c_str()));
    } else {
        put(format("  step %ld: %s cannot %s yet, and %s goes on", s.step, from.c_str(), doing(s.op, s.object).c_str(),
                   to.c_str()));
    }
}

void Teller::tell_switches()
{
    if (switches_.size() <= switches_kept) {
        if (!switches_.empty()) {
            put("  the switches:");
        }
        for (const Switch &s : switches_) {
            tell_switch(s);
        }
        return;
    }
    std::vector<Switch> first;
    std::copy_if(switches_.begin(), switches_.end(), std::back_inserter(first),
                 [](const Switch &one) { return one.preempted; });
    if (!first.empty()) {
        put(format("  the %s preemptions:", first.size() <= switches_kept ? "run's" : "first"));
        first.resize(std::min(first.size(), switches_kept));
        std::for_each(first.begin(), first.end(), [this](const Switch &one) { tell_switch(one); });
    }
    put("  the last switches:");
    for (std::size_t k = switches_.size() - switches_kept; k < switches_.size(); k++) {
        tell_switch(switches_[k]);
    }
}

// ---- lost updates ------------------------------------------------------------

// The lost update the store STORE makes: back from it to its thread's load
// of the place, the last switch out of that thread between them, and the
// last store to the place before it.
Lost Teller::lost_at(const Step &store)
{
    Lost l;
    l.thread = store.thread;
    l.object = object_name(store.object);
    l.wiped = store.wiped;
    l.stored = store.wrote;
    l.stored_step = store.number;
    l.stored_at = at_place(store.at);
    std::size_t at = index_.at(store.number);
    for (std::size_t k = at; k-- > 0;) {
        const Step &s = steps_[k];
        if (s.object != store.object) {
            continue;
        }
        bool writes = s.op == "store" || (s.op == "update" && !(s.has_read && s.read == s.wrote));
        if (writes && l.other < 0) {
            l.other = s.thread;
            l.other_value = s.wrote;
        }
        if (s.thread == store.thread && s.op == "load") {
            l.loaded = s.read;
            l.loaded_step = s.number;
            l.loaded_at = at_place(s.at);
            break;
        }
    }
    auto out = std::find_if(switches_.rbegin(), switches_.rend(),
                            [&](const Switch &s) { return s.from == store.thread && s.step <= store.number; });
    if (out != switches_.rend() && out->step > l.loaded_step) {
        l.out_step = out->step;
        l.out_to = out->to;
    }
    return l;
}

// A lost update as the end of the record gives it.
Lost Teller::lost_of(const json &fact)
{
    Lost l;
    // The threads it names, where no line of the record declares them.
    threads_.emplace(fact.value("thread", -1), fact.value("name", ""));
    threads_.emplace(fact.value("out_to", -1), fact.value("out_to_name", ""));
    threads_.emplace(fact.value("other", -1), fact.value("other_name", ""));
    l.thread = fact.value("thread", -1);
    l.object = fact.value("object", "");
    l.loaded = fact.value("read", 0LL);
    l.loaded_step = fact.value("load_step", 0L);
    l.loaded_at = at_place(place_of(fact.value("load", json())));
    l.out_step = fact.value("out_step", -1L);
    l.out_to = fact.value("out_to", -1);
    l.wiped = fact.value("wiped", 0L);
    l.other = fact.value("other", -1);
    l.other_value = fact.value("other_value", 0LL);
    l.stored = fact.value("wrote", 0LL);
    l.stored_step = fact.value("store_step", 0L);
    l.stored_at = at_place(place_of(fact.value("store", json())));
    return l;
}

void Teller::tell_lost(const Lost &l)
{
    cite(l.loaded_step);
    cite(l.out_step);
    cite(l.stored_step);
    std::string who = thread_name(l.thread);
    const char *where = l.object.c_str();
    put(format("  step %ld: %s loads %s = %lld%s", l.loaded_step, who.c_str(), where, l.loaded, l.loaded_at.c_str()));
    if (l.out_step >= 0) {
        put(format("  step %ld: %s is switched out before its store, and %s goes on", l.out_step, who.c_str(),
                   thread_name(l.out_to).c_str()));
    }
    put(format("  meanwhile %ld store%s by others, the last by %s: %s = %lld", l.wiped, plural(l.wiped),
               thread_name(l.other).c_str(), where, l.other_value));
    if (l.wiped == 1) {
        put(format("  step %ld: %s stores %s = %lld%s: a lost update, wiping out that store", l.stored_step,
                   who.c_str(), where, l.stored, l.stored_at.c_str()));
    } else {
        put(format("  step %ld: %s stores %s = %lld%s: a lost update, wiping out those %ld stores", l.stored_step,
                   who.c_str(), where, l.stored, l.stored_at.c_str(), l.wiped));
    }
}

// ---- waits -------------------------------------------------------------------

// The source around a wait (AT, its step's line): its line and the one
// above it, and, where that is an if, that nothing tests the condition
// again; with ONLY_UNDER_IF, nothing for a wait that is not.
void Teller::tell_wait_source(const Place &at, bool only_under_if)
{
    auto found = sources_.find({at.file, at.line});
    if (found == sources_.end()) {
        return;
    }
    const Source &s = found->second;
    bool under_if = opens_if(s.text) || (s.has_above && opens_if(s.above));
    if (only_under_if && !under_if) {
        return;
    }
    if (s.has_above) {
        put(format("      %ld | %s", s.line - 1, s.above.c_str()));
    }
    put(format("      %ld | %s", s.line, s.text.c_str()));
    if (under_if) {
        put("  the wait is under an if, not a while: once it returns, nothing tests the condition again");
    }
}

// The wait whose return WAKE is: its thread's wait just before it, where
// the wake-up without a signal was decided.
long Teller::wait_before(const Step &wake) const
{
    for (std::size_t k = index_.at(wake.number); k-- > 0;) {
        if (steps_[k].thread == wake.thread && steps_[k].op == "wait") {
            return steps_[k].number;
        }
    }
    return wake.number;
}

// The waits that returned without a signal: the first few on each
// condition, so that a rare one on another condition is told too.
void Teller::tell_wakeups()
{
    std::vector<std::pair<long, const Step *>> all;
    for (const Step &s : steps_) {
        if (s.op == "wake" && s.spurious) {
            all.emplace_back(wait_before(s), &s);
        }
    }
    if (all.empty()) {
        return;
    }
    std::sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    std::vector<std::pair<long, const Step *>> told;
    for (const auto &one : all) {
        auto same = std::count_if(told.begin(), told.end(),
                                  [&](const auto &t) { return t.second->object == one.second->object; });
        if (told.size() < wakeups_kept && same < wakeups_each) {
            told.push_back(one);
        }
    }
    put(format("  %zu wait%s returned without a signal%s:", all.size(), plural(static_cast<long>(all.size())),
               all.size() > told.size() ? "; the first on each condition" : ""));
    for (const auto &[wait, wake] : told) {
        cite(wait);
        put(format("  step %ld: %s wakes from its wait on %s%s, though nobody signalled", wait,
                   thread_name(wake->thread).c_str(), object_name(wake->object).c_str(), at_place(wake->at).c_str()));
        tell_wait_source(wake->at, true);
    }
}

// What thread T had last seen of the shared data before step BEFORE: its
// last load or store, as "count = 1"; "" where it had none.
std::string Teller::last_seen(int t, long before) const
{
    auto at = index_.find(before);
    std::size_t from = at != index_.end() ? at->second : steps_.size();
    for (std::size_t k = from; k-- > 0;) {
        const Step &s = steps_[k];
        if (s.thread != t || (s.op != "load" && s.op != "store" && s.op != "update")) {
            continue;
        }
        return format("%s = %lld", object_name(s.object).c_str(), s.has_wrote ? s.wrote : s.read);
    }
    return "";
}

// Back from thread T, before step BEFORE, to who let it through: the post
// its semaphore wait took, the signal that woke its condition wait; and
// from that one to who let it, a few times at most.
// Thread T's latest passage before step BEFORE: a semaphore wait that
// took a token, or a condition wait a signal woke, counted from the
// signal (PASSED); nullptr for none.
const Step *Teller::passage_before(int t, long before, long &passed) const
{
    const Step *took = nullptr;
    passed = -1;
    for (const Step &s : steps_) {
        if (s.thread != t || s.failed) {
            continue;
        }
        long at = -1;
        if (s.op == "sem_wait" || s.op == "sem_trywait") {
            at = s.number;
        } else if (s.op == "wake" && s.from > 0) {
            at = s.from;
        }
        if (at >= 0 && at < before && at > passed) {
            passed = at;
            took = &s;
        }
    }
    return took;
}

void Teller::tell_passage(int t, long before)
{
    long last_step = before;
    for (int depth = 0; depth < 3 && t >= 0; depth++) {
        long passed = -1;
        const Step *took = passage_before(t, last_step, passed);
        if (took == nullptr) {
            return;
        }
        std::string who = thread_name(t);
        std::string what = object_name(took->object);
        std::string waited_at = at_place(took->at);
        bool semaphore = took->op != "wake";
        cite(passed);
        const Step *gift = took->from > 0 ? step(took->from) : nullptr;
        if (semaphore && gift == nullptr) {
            put(format("  step %ld: %s's wait on semaphore %s%s returned with the semaphore's first value", passed,
                       who.c_str(), what.c_str(), waited_at.c_str()));
            return;
        }
        if (gift == nullptr) {
            return;
        }
        std::string giver = thread_name(gift->thread);
        std::string given_at = code_place(gift->at);
        bool own = gift->thread == t;
        std::string seen = last_seen(gift->thread, gift->number);
        if (!seen.empty()) {
            seen = format(", when %s had last seen %s", own ? "it" : giver.c_str(), seen.c_str());
        }
        const char *space = given_at.empty() ? "" : " ";
        cite(gift->number);
        if (semaphore) {
            std::string line = format("  step %ld: %s's wait on semaphore %s%s, returned with ", passed, who.c_str(),
                                      what.c_str(), waited_at.c_str());
            if (took->read > 1) {
                line += format("one of %lld posts not yet taken, the oldest ", took->read);
            }
            if (own) {
                line += format("its own post%s%s (step %ld)%s", space, given_at.c_str(), gift->number, seen.c_str());
            } else {
                line += format("%spost by %s%s%s (step %ld)%s", took->read > 1 ? "" : "the ", giver.c_str(), space,
                               given_at.c_str(), gift->number, seen.c_str());
            }
            put(line);
        } else {
            put(format("  step %ld: %s's %s of condition %s%s%s woke %s from its wait%s%s", gift->number, giver.c_str(),
                       gift->op == "broadcast" ? "broadcast" : "signal", what.c_str(), space, given_at.c_str(),
                       own ? "itself" : who.c_str(), waited_at.c_str(), seen.c_str()));
            tell_wait_source(took->at, true);
        }
        last_step = gift->number;
        t = gift->thread;
    }
}

// ---- the line asked for --------------------------------------------------------

// What led to the line asked for: who wrote it, the step that let it, and
// the switches just before.
void Teller::tell_cause(const Step &written)
{
    int t = written.thread;
    std::string who = thread_name(t);
    put(format("  line %ld was written by %s at step %ld%s; what led to it:", line_, who.c_str(), written.number,
               at_place(written.at).c_str()));
    cite(written.number);
    std::size_t at = index_.at(written.number);
    const Step *wakeup = nullptr;
    for (std::size_t k = at; k-- > 0 && wakeup == nullptr;) {
        if (steps_[k].thread == t && steps_[k].op == "wake" && steps_[k].spurious) {
            wakeup = &steps_[k];
        }
    }
    if (wakeup != nullptr) {
        long wait = wait_before(*wakeup);
        cite(wait);
        put(format("  step %ld: %s woke from its wait on %s%s, though nobody signalled", wait, who.c_str(),
                   object_name(wakeup->object).c_str(), at_place(wakeup->at).c_str()));
        tell_wait_source(wakeup->at, false);
    } else {
        tell_passage(t, written.number);
    }
    for (std::size_t k = at; k-- > 0;) {
        if (steps_[k].wiped > 0) {
            tell_lost(lost_at(steps_[k]));
            break;
        }
    }
    auto upto =
        std::find_if(switches_.begin(), switches_.end(), [&](const Switch &one) { return one.step > written.number; });
    if (upto != switches_.begin()) {
        put("  the switches before it:");
    }
    auto from = upto - std::min(upto - switches_.begin(), static_cast<std::ptrdiff_t>(switches_kept));
    std::for_each(from, upto, [this](const Switch &one) { tell_switch(one); });
    put("  the whole run:");
}

// The threads that never ended, as the process ended under them: those
// the end of the record finds still waiting for their turn.
void Teller::tell_process_end()
{
    auto end = std::find_if(steps_.begin(), steps_.end(), [](const Step &s) { return s.op == "end_process"; });
    if (end == steps_.end()) {
        return;
    }
    std::string others;
    int count = 0;
    for (const json &p : run_.end.value(suite::record::pending, json::array())) {
        if (p.value("thread", -1) != end->thread) {
            others += (count == 0 ? "" : ", ") + p.value("name", "");
            count++;
        }
    }
    if (count > 0) {
        cite(end->number);
        put(format("  step %ld: %s ended the process (%s) while %s had not ended: %s", end->number,
                   thread_name(end->thread).c_str(),
                   end->thread == 0 ? "main returned, or exit was called" : "it called exit", others.c_str(),
                   count == 1 ? "it never ran again" : "they never ran again"));
    }
}

// The loads that read an older value while a store to their place waited
// in another thread's buffer, and the fence that mends each.
void Teller::tell_stale()
{
    if (stale_.empty()) {
        return;
    }
    put(format("  the store buffers: %zu load%s read an older value while a store to its place waited", stale_.size(),
               plural(static_cast<long>(stale_.size()))));
    std::vector<std::pair<int, long>> stores;  // each told: its writer, its step
    for (std::size_t k = 0; k < stale_.size() && k < stale_kept; k++) {
        const Stale &s = stale_[k];
        const Step *load = step(s.step);
        const Step *store = step(s.store);
        if (load == nullptr || store == nullptr) {
            continue;
        }
        std::string writer = thread_name(store->thread);
        const std::string &function = store->at.function;
        cite(s.step);
        cite(s.store);
        put(format("  step %ld: %s loads %s = %lld, while %s's store %s = %lld (step %ld%s%s) still waits in %s's "
                   "store buffer",
                   s.step, thread_name(s.reader).c_str(), object_name(load->object).c_str(), load->read, writer.c_str(),
                   object_name(store->object).c_str(), store->wrote, s.store, function.empty() ? "" : ", in ",
                   function.c_str(), writer.c_str()));
        if (std::find(stores.begin(), stores.end(), std::pair{store->thread, s.store}) == stores.end()) {
            stores.emplace_back(store->thread, s.store);
        }
    }
    if (stale_.size() > stale_kept) {
        put(format("  and %zu more such loads", stale_.size() - stale_kept));
    }
    for (const auto &[writer, store] : stores) {
        put(format("  a full fence in %s after step %ld, before its next load (__sync_synchronize(), or "
                   "std::atomic_thread_fence(std::memory_order_seq_cst)), would have drained that store first",
                   thread_name(writer).c_str(), store));
    }
}

Told Teller::tell()
{
    const json &end = run_.end;
    // A crash: what let the thread the signal killed reach its last step.
    if (end.contains(suite::record::crashed) && !steps_.empty()) {
        tell_passage(end.value(suite::record::crashed, -1), steps_.back().number + 1);
    }
    long switches = end.value(suite::record::handovers, 0L);
    long flushes_first = end.value(suite::record::flushes_first, 0L);
    long counted = end.value(suite::record::preemptions, 0L);
    long lost = end.value(suite::record::lost, 0L);
    std::string flushes =
        flushes_first > 0 ? format(" and %ld flush%s put first,", flushes_first, plural(flushes_first, "es")) : "";
    put(format("schedule: the story of this run (%s): %ld steps, %ld shared accesses, %ld switch%s%s of which %ld "
               "preemption%s, %ld lost update%s",
               run_.header.value(suite::record::policy, "").c_str(), end.value(suite::record::steps, 0L),
               end.value(suite::record::accesses, 0L), switches, plural(switches, "es"), flushes.c_str(), counted,
               plural(counted), lost, plural(lost)));
    if (line_ > 0) {
        long outputs = 0;
        auto written = std::find_if(steps_.begin(), steps_.end(),
                                    [&](const Step &s) { return s.op == "output" && ++outputs == line_; });
        if (written != steps_.end()) {
            tell_cause(*written);
        }
    }
    tell_process_end();
    tell_wakeups();
    tell_stale();
    if (lost > 0) {
        std::size_t told = 0;
        for (const Step &s : steps_) {
            if (s.wiped > 0 && told < lost_kept) {
                tell_lost(lost_at(s));
                told++;
            }
        }
        if (lost > static_cast<long>(lost_kept)) {
            put(format("  and %ld more lost updates", lost - static_cast<long>(lost_kept)));
        }
    } else {
        tell_switches();
    }
    // The deadlock's report, told before, placed its threads too.
    for (const char *key : {suite::record::waiting, suite::record::held}) {
        for (const json &each : end.value(key, json::array())) {
            code_place(place_of(each));
        }
    }
    for (const json &object : end.value(suite::record::waited, json::array())) {
        for (const json &act : object.value("acts", json::array())) {
            code_place(place_of(act));
        }
    }
    if (by_function_) {
        out_ += unplaced;
    }
    return {out_, cited_};
}

// ---- a deadlock ------------------------------------------------------------------

bool is_post(const std::string &op)
{
    return op == "sem_post";
}
bool is_take(const std::string &op)
{
    return op == "sem_wait" || op == "sem_trywait";
}
bool is_wait(const std::string &op)
{
    return op == "wait";
}
bool is_signal(const std::string &op)
{
    return op == "signal" || op == "broadcast";
}

std::string times_words(long n)
{
    return n == 1 ? "once" : format("%ld times", n);
}

// How many times the ACTS that PICK keeps were made, less those still
// under way when LESS_STUCK.
long times(const json &acts, bool (*pick)(const std::string &), bool less_stuck)
{
    return std::accumulate(acts.begin(), acts.end(), 0L, [&](long total, const json &act) {
        bool counted = pick(act.value("op", ""));
        return total + (counted ? act.value("count", 0L) - (less_stuck && act.value("stuck", false) ? 1 : 0) : 0);
    });
}

// "prod at stockroom.cpp:52 and cons at stockroom.cpp:66": the acts PICK
// keeps, each thread and place once; with LESS_STUCK, none that is only
// the wait under way.
std::string Teller::callers(const json &acts, bool (*pick)(const std::string &), bool less_stuck)
{
    std::vector<std::pair<int, std::string>> told;  // each thread, and its place
    for (const json &act : acts) {
        if (!pick(act.value("op", "")) || (less_stuck && act.value("count", 0L) == 1 && act.value("stuck", false))) {
            continue;
        }
        std::pair<int, std::string> one{act.value("thread", -1), code_place(place_of(act))};
        threads_.emplace(one.first, act.value("name", ""));
        if (std::find(told.begin(), told.end(), one) == told.end()) {
            told.push_back(one);
        }
    }
    std::string words;
    for (std::size_t k = 0; k < told.size(); k++) {
        words += k == 0 ? "" : k + 1 == told.size() ? " and " : ", ";
        words += thread_name(told[k].first) + (told[k].second.empty() ? "" : " " + told[k].second);
    }
    return words;
}

// What an object a thread waits on saw: who posted or signalled it, and
// where, or that nobody did.
void Teller::tell_waited(const json &object)
{
    std::string name = object.value("object", "");
    const json &acts = object.value("acts", json::array());
    if (object.value("kind", "") == "semaphore") {
        std::string line = "  semaphore " + name;
        if (object.contains("value")) {
            line += format(", now %ld", object.value("value", 0L));
        }
        long posts = times(acts, is_post, false);
        if (posts == 0) {
            put(line + ": nobody posted it in this run");
            return;
        }
        line += ": posted " + times_words(posts) + ", by " + callers(acts, is_post, false);
        long takes = times(acts, is_take, true);
        if (takes > 0) {
            line += "; taken " + times_words(takes) + ", by " + callers(acts, is_take, true);
        }
        put(line);
        return;
    }
    std::string line = "  condition " + name + ": waited on by " + callers(acts, is_wait, false);
    long signals = times(acts, is_signal, false);
    if (signals == 0) {
        put(line + "; nobody signalled it in this run");
        return;
    }
    line += "; signalled " + times_words(signals);
    long unheard = object.value("unheard", 0L);
    if (unheard > 0) {
        line += format(" (%ld while nobody waited)", unheard);
    }
    put(line + ", by " + callers(acts, is_signal, false));
}

// A condition signalled that nobody ever waited on: often the one meant
// for the threads that wait on another.
void Teller::tell_unwaited(const json &object)
{
    const json &acts = object.value("acts", json::array());
    put("  condition " + object.value("object", "") + ": signalled " + times_words(times(acts, is_signal, false)) +
        ", by " + callers(acts, is_signal, false) + ", and nobody ever waited on it");
}

// Who waits on what, and who holds which mutex: a line each.
std::vector<std::string> Teller::stuck_lines()
{
    static const std::map<std::string, const char *> words = {
        {"sem_wait", "waits on semaphore %s"},
        {"join", "waits to join %s"},
        {"read_lock", "waits to read read-write lock %s"},
        {"write_lock", "waits to write read-write lock %s"},
        {"barrier_depart", "waits at barrier %s"},
        {"once", "waits for pthread_once %s to finish"},
    };
    std::vector<std::string> lines;
    for (const json &w : run_.end.value(suite::record::waiting, json::array())) {
        std::string name = w.value("name", "");
        std::string op = w.value("op", "");
        std::string object = w.value("object", "");
        std::string place = at_place(place_of(w));
        if (op == "lock") {
            lines.push_back(format("  %s waits on mutex %s%s%s", name.c_str(), object.c_str(), place.c_str(),
                                   w.value("holds_it", false) ? ", which it holds itself" : ""));
        } else if (op == "wait" && w.value("woken", false)) {
            lines.push_back(format("  %s waits on mutex %s, woken from its wait on condition %s%s", name.c_str(),
                                   w.value("mutex", "").c_str(), object.c_str(), place.c_str()));
        } else if (op == "wait") {
            lines.push_back(format("  %s waits on condition %s%s", name.c_str(), object.c_str(), place.c_str()));
        } else if (auto found = words.find(op); found != words.end()) {
            lines.push_back(format("  %s %s%s", name.c_str(), with_name(found->second, object).c_str(), place.c_str()));
        }
    }
    const json &held = run_.end.value(suite::record::held, json::array());
    for (const json &h : held) {
        std::string place = code_place(place_of(h));
        lines.push_back(format("  mutex %s is held by %s%s%s%s", h.value("mutex", "").c_str(),
                               h.value("name", "").c_str(), place.empty() ? "" : ", locked ", place.c_str(),
                               h.value("ended", false) ? ", which has ended" : ""));
    }
    if (held.empty()) {
        lines.emplace_back("  no mutex is held");
    }
    return lines;
}

// First what the run did with what the threads wait on, where the cause
// most often shows (nobody posted, nobody signalled); then who waits on
// what, and who holds what; then the lost updates that came before.
void Teller::tell_deadlock()
{
    bool on_condition = false;
    for (const json &object : run_.end.value(suite::record::waited, json::array())) {
        tell_waited(object);
        on_condition = on_condition || object.value("kind", "") == "condition";
    }
    if (on_condition) {
        for (const json &object : run_.end.value(suite::record::unwaited, json::array())) {
            tell_unwaited(object);
        }
    }
    for (const std::string &line : stuck_lines()) {
        put(line);
    }
    // The lost updates before it, from the end too (a run that keeps no
    // steps has them there): how many, and the first.
    const json &facts = run_.end.value(suite::record::lost_updates, json::array());
    long lost = run_.end.value(suite::record::lost, 0L);
    if (lost > 0 && !facts.empty()) {
        put(format("  before it, %ld lost update%s; the first:", lost, plural(lost)));
        tell_lost(lost_of(facts[0]));
    }
}

// The deadlock's report, from the end of the record; BY_FUNCTION, whether
// it placed a step by its function alone.
std::string deadlock_report(const record::Run &run, bool &by_function)
{
    Teller teller(run, "", 0);
    teller.tell_deadlock();
    by_function = teller.by_function_;
    return teller.out_;
}

}  // namespace

std::string deadlock_why(const record::Run &run)
{
    Teller teller(run, "", 0);
    std::string words;
    for (const std::string &line : teller.stuck_lines()) {
        words += (words.empty() ? "" : "; ") + line.substr(2);
    }
    return words;
}

Told tell(const std::string &text, long line)
{
    record::Run run = record::of(text);
    return Teller(run, text, line).tell();
}

void add(child::Result &run, const std::string &record_path, long line, bool explained)
{
    std::string text = child::read_file(record_path);
    record::Run recorded = record::of(text);
    if (!recorded.end.is_object()) {
        return;
    }
    if (recorded.text(suite::record::end) == "deadlock") {
        bool by_function = false;
        run.err += deadlock_report(recorded, by_function);
        if (by_function && !explained) {
            run.err += unplaced;
        }
    }
    if (!explained) {
        return;
    }
    Told told = Teller(recorded, text, line).tell();
    run.err += told.text;
    if (!told.cited.empty()) {
        record::add_to_end(record_path, text, suite::record::cause, told.cited);
    }
}

}  // namespace story
