// The explorer's reduction (see reduction.hpp).

#include "reduction.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "suite.hpp"

namespace reduction {

namespace {

template <typename T>
bool read_array(int from, std::vector<T> &into, size_t count)
{
    into.resize(count);
    char *at = reinterpret_cast<char *>(into.data());
    size_t left = sizeof(T) * count;
    while (left > 0) {
        ssize_t got = read(from, at, left);
        if (got <= 0) {
            return false;
        }
        at += got;
        left -= static_cast<size_t>(got);
    }
    return true;
}

}  // namespace

Record read_record(const std::string &path)
{
    Record record;
    int from = open((path + ".run").c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) {
        return record;
    }
    std::vector<explored::Header> header;
    std::vector<explored::Step> steps;
    bool whole = read_array(from, header, 1) && read_array(from, record.decisions, header[0].decisions) &&
                 read_array(from, record.options, header[0].options) && read_array(from, steps, header[0].steps) &&
                 read_array(from, record.touches, header[0].touches);
    close(from);
    if (!whole) {
        return {};
    }
    record.header = header[0];
    // A made thread is told as an entry of its own after the step that
    // made it: kept with that step.
    record.steps.reserve(steps.size());
    record.made.reserve(steps.size());
    for (const explored::Step &step : steps) {
        if (step.kind == 'c') {
            record.jumps.push_back(record.steps.size());
            continue;
        }
        if (step.kind == 'm') {
            if (!record.made.empty()) {
                record.made.back() = step.thread;
            }
            continue;
        }
        record.steps.push_back(step);
        record.made.push_back(-1);
    }
    return record;
}

bool is_preemption(const Record &record, size_t x, int option)
{
    const explored::Decision &d = record.decisions[x];
    if (d.kind != 't') {
        return false;
    }
    if (option >= suite::number::flush_option) {
        return true;
    }
    std::span<const int> options = record.options_of(d);
    return !d.voluntary && option != d.me && std::find(options.begin(), options.end(), d.me) != options.end();
}

std::uint64_t trace_of(const Record &record)
{
    struct History {
        std::uint64_t writes = 0;  // a rolling hash of its writes, in order
        std::uint64_t reads = 0;   // the sum of its reads' hashes, each with the writes before it
    };
    std::unordered_map<std::uint64_t, History> places;
    std::vector<std::uint64_t> counts;  // each thread's steps that touched anything
    for (const explored::Step &step : record.steps) {
        if (step.kind == 'f' || step.first == step.end) {
            continue;
        }
        size_t t = static_cast<size_t>(step.thread);
        if (t >= counts.size()) {
            counts.resize(t + 1, 0);
        }
        std::uint64_t event = explored::mix((static_cast<std::uint64_t>(t) << 40U) ^ ++counts[t]);
        for (int i = step.first; i < step.end; i++) {
            const explored::Touch &touch = record.touches[static_cast<size_t>(i)];
            History &h = places[touch.place];
            if (touch.writes != 0) {
                h.writes = h.writes * 0x100000001b3ULL + event;
            } else {
                h.reads += explored::mix(event ^ h.writes);
            }
        }
    }
    std::uint64_t trace = 0;
    for (const auto &[place, h] : places) {
        trace += explored::mix(place ^ explored::mix(h.writes + 0x9e3779b97f4a7c15ULL * h.reads));
    }
    return trace;
}

Tree::Tree(long bound) : bound_(bound) {}

int Tree::root()
{
    runs_.assign(1, {});
    return 0;
}

int Tree::child(int parent, long decision)
{
    runs_.push_back({parent, decision + 1});
    return static_cast<int>(runs_.size()) - 1;
}

namespace {

bool has(const std::vector<int> &set, int value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

std::vector<Branch> Tree::add(int run, const Record &record, bool &beyond)
{
    std::vector<Branch> added;
    const auto &ds = record.decisions;
    const auto &steps = record.steps;
    const size_t count = ds.size();
    const bool sleeping = bound_ < 0;
    const long from = runs_[static_cast<size_t>(run)].from;

    // Whose each decision is: this run's from FROM on, its parent's before,
    // and so on up to the first run.
    std::vector<int> owner(count, 0);
    for (int at = run, below = static_cast<int>(count); at >= 0; at = runs_[static_cast<size_t>(at)].parent) {
        long start = std::min<long>(runs_[static_cast<size_t>(at)].from, below);
        for (long x = start; x < below; x++) {
            owner[static_cast<size_t>(x)] = at;
        }
        below = static_cast<int>(std::max<long>(start, 0));
    }
    auto key = [&](size_t x) { return (static_cast<std::uint64_t>(owner[x]) << 32U) | static_cast<std::uint64_t>(x); };
    // The preemptions before each decision.
    std::vector<long> cost(count + 1, 0);
    // ... and those of a run that takes OPTION at decision X.
    auto costs = [&](size_t x, int option) { return cost[x] + (is_preemption(record, x, option) ? 1 : 0); };
    for (size_t x = 0; x < count; x++) {
        cost[x + 1] = costs(x, ds[x].chosen);
    }

    auto conflict = [&](const explored::Step &a, const explored::Step &b) {
        for (int i = a.first; i < a.end; i++) {
            for (int k = b.first; k < b.end; k++) {
                if (explored::conflict(record.touches[static_cast<size_t>(i)],
                                       record.touches[static_cast<size_t>(k)])) {
                    return true;
                }
            }
        }
        return false;
    };

    // Who sleeps at each decision, in a pool: those asleep at the one
    // before, and the threads explored there before the one taken, each
    // while its next step commutes with every step since.
    std::vector<int> asleep_pool;
    std::vector<size_t> asleep_at(count + 1, 0);
    std::vector<size_t> steps_before(count + 1, steps.size());  // the steps before each decision's
    auto asleep = [&](size_t x, int thread) {
        for (size_t k = asleep_at[x]; k < asleep_at[x + 1]; k++) {
            if (asleep_pool[k] == thread) {
                return true;
            }
        }
        return false;
    };

    // The node at decision X, if one was made there, and its first choice:
    // a decision asked for nothing yet holds the first run's choice.
    auto node_at = [&](size_t x) {
        auto found = nodes_.find(key(x));
        return std::pair{found, found != nodes_.end() ? found->second.first : ds[x].chosen};
    };
    // Whether OPTION at decision X is taken or asked for there, or asleep
    // there: explored from an earlier state, and nothing since depends on it.
    auto known = [&](size_t x, int option) {
        auto [found, first] = node_at(x);
        return option == first || (found != nodes_.end() && has(found->second.asked, option)) ||
               (sleeping && asleep(x, option));
    };

    // Asks for OPTION at decision X, unless taken or asked for before, or
    // asleep there, or past the bound; true when it is (or was) asked for.
    auto ask = [&](size_t x, int option) {
        const explored::Decision &d = ds[x];
        std::span<const int> options = record.options_of(d);
        if (std::find(options.begin(), options.end(), option) == options.end() ||
            (d.kind == 't' && d.voluntary && option == d.me)) {
            return false;
        }
        if (known(x, option)) {
            return true;
        }
        auto [found, first] = node_at(x);
        long with = costs(x, option);
        if (bound_ >= 0 && with > bound_) {
            beyond = true;
            return false;
        }
        Node &node = found != nodes_.end() ? found->second : nodes_[key(x)];
        node.first = first;
        Branch branch{static_cast<long>(x), option, with, {}};
        if (sleeping) {
            // Asleep there: those asleep before, and the threads taken
            // there before this one, each with its next step.
            std::vector<int> who(asleep_pool.begin() + static_cast<long>(asleep_at[x]),
                                 asleep_pool.begin() + static_cast<long>(asleep_at[x + 1]));
            if (d.kind == 't') {
                who.push_back(first);
                who.insert(who.end(), node.asked.begin(), node.asked.end());
            }
            for (int thread : who) {
                auto next = std::find_if(steps.begin() + static_cast<long>(steps_before[x]), steps.end(),
                                         [&](const explored::Step &s) { return s.thread == thread; });
                if (thread == option || next == steps.end() ||
                    std::any_of(branch.asleep.begin(), branch.asleep.end(),
                                [&](const Sleeper &s) { return s.thread == thread; })) {
                    continue;
                }
                branch.asleep.push_back(
                    {thread, {record.touches.begin() + next->first, record.touches.begin() + next->end}});
            }
        }
        node.asked.push_back(option);
        added.push_back(std::move(branch));
        return true;
    };

    // With no bound, walk the decisions: who sleeps, and where this run
    // took a sleeping thread (what follows repeats a trace run before).
    size_t end = steps.size();  // the steps the races are looked for in
    size_t decided = count;     // the decisions looked at
    if (sleeping) {
        std::vector<long> next_same(steps.size(), -1);
        std::vector<long> pending;  // each thread's next step
        for (size_t k = steps.size(); k-- > 0;) {
            size_t t = static_cast<size_t>(steps[k].thread);
            if (t >= pending.size()) {
                pending.resize(t + 1, -1);
            }
            next_same[k] = pending[t];
            pending[t] = static_cast<long>(k);
        }
        size_t at = 0;  // the steps passed
        std::vector<int> now;
        for (size_t x = 0; x < count; x++) {
            while (at < steps.size() && steps[at].decisions <= static_cast<int>(x)) {
                pending[static_cast<size_t>(steps[at].thread)] = next_same[at];
                at++;
            }
            steps_before[x] = at;
            asleep_at[x] = asleep_pool.size();
            asleep_pool.insert(asleep_pool.end(), now.begin(), now.end());
            asleep_at[x + 1] = asleep_pool.size();
            const explored::Decision &d = ds[x];
            std::vector<int> candidates = now;
            if (d.kind == 't') {
                auto found = nodes_.find(key(x));
                if (found != nodes_.end() && d.chosen != found->second.first) {
                    candidates.push_back(found->second.first);
                    for (int option : found->second.asked) {
                        if (option == d.chosen) {
                            break;
                        }
                        candidates.push_back(option);
                    }
                }
            }
            size_t to = at;
            while (to < steps.size() && steps[to].decisions <= static_cast<int>(x) + 1) {
                to++;
            }
            now.clear();
            bool repeats = false;
            bool chose_asleep = false;
            for (int thread : candidates) {
                if (has(now, thread)) {
                    continue;
                }
                long next = static_cast<size_t>(thread) < pending.size() ? pending[static_cast<size_t>(thread)] : -1;
                if (next < 0) {
                    continue;
                }
                bool commutes = true;
                for (size_t k = at; k < to && k < static_cast<size_t>(next) && commutes; k++) {
                    commutes = !conflict(steps[k], steps[static_cast<size_t>(next)]);
                }
                if (commutes && static_cast<size_t>(next) < to) {
                    repeats = true;
                    chose_asleep = static_cast<size_t>(next) == at && d.kind == 't';
                    break;
                }
                if (commutes) {
                    now.push_back(thread);
                }
            }
            if (repeats && static_cast<long>(x) + 1 >= from) {
                // Taken at the decision, rather than as the only one that
                // could go on: a thread awake there goes first instead.
                end = at;
                decided = x + 1;
                if (chose_asleep) {
                    for (int option : record.options_of(d)) {
                        if (!asleep(x, option) && ask(x, option)) {
                            break;
                        }
                    }
                }
                break;
            }
        }
    }

    // A waiter woken, or a wake-up without a signal: every choice there is
    // its own trace.
    for (size_t x = static_cast<size_t>(std::max<long>(from, 0)); x < decided; x++) {
        if (ds[x].kind != 't') {
            for (int option : record.options_of(ds[x])) {
                ask(x, option);
            }
        }
    }

    // The order the steps had: vector clocks, one slot per thread.
    int threads = 1;
    for (size_t k = 0; k < steps.size(); k++) {
        threads = std::max({threads, steps[k].thread + 1, record.made[k] + 1});
    }
    const size_t width = static_cast<size_t>(threads);
    std::vector<int> clocks(end * width, 0);
    std::vector<int> position(end, 0);   // the step's place among its thread's
    std::vector<long> last(width, -1);   // each thread's last step
    std::vector<long> maker(width, -1);  // the step that made a thread not yet started
    // The clock jumps only when nobody can go on: each thread's first step
    // after a jump comes after every step before it, in any order of the
    // trace. ALL joins the order of every step so far; AT_JUMP, that of
    // the steps before the last jump, which came before step JUMPED.
    std::vector<int> all(width, 0);
    std::vector<int> at_jump(width, 0);
    long jumped = -1;
    size_t jumps = 0;
    // Each thread's last steps at a place: a step older than its thread's
    // last one that J depends on is ordered before J through it, and is no
    // race of J. A taking weighs the steps before the last release.
    struct Last {
        int thread = 0;
        long any = -1;  // its last step there
        long write = -1;
        long kept = -1;  // ... that was not a release
        long kept_write = -1;
    };
    struct Place {
        long write = -1;
        std::vector<long> reads;  // since that write
        std::vector<Last> by_thread;
    };
    std::unordered_map<std::uint64_t, Place> places;
    auto clock = [&](long k) { return clocks.data() + static_cast<size_t>(k) * width; };
    auto join = [&](int *into, long k) {
        const int *other = clock(k);
        for (size_t t = 0; t < width; t++) {
            into[t] = std::max(into[t], other[t]);
        }
    };
    // The decision that chose step K, when a decision of who goes on did.
    auto chooser = [&](size_t k) -> long {
        int x = steps[k].decisions - 1;
        if (x < 0 || static_cast<size_t>(x) >= decided || ds[static_cast<size_t>(x)].kind != 't' ||
            (k > 0 && steps[k - 1].decisions == steps[k].decisions)) {
            return -1;
        }
        return x;
    };
    size_t first_new = 0;  // the first step after the run's own first decision
    while (first_new < steps.size() && steps[first_new].decisions < from) {
        first_new++;
    }
    std::vector<int> before(width);
    std::vector<long> candidates;
    std::vector<int> first(width);
    std::vector<int> initial;
    std::vector<Place *> at_places;  // the places of step J, looked up once
    for (size_t j = 0; j < end; j++) {
        const explored::Step &s = steps[j];
        int *mine = clock(static_cast<long>(j));
        size_t t = static_cast<size_t>(s.thread);
        if (last[t] >= 0) {
            join(mine, last[t]);
        }
        if (maker[t] >= 0) {
            join(mine, maker[t]);
            maker[t] = -1;
        }
        for (; jumps < record.jumps.size() && record.jumps[jumps] <= j; jumps++) {
            at_jump = all;
            jumped = static_cast<long>(record.jumps[jumps]);
        }
        if (last[t] < jumped) {
            for (size_t u = 0; u < width; u++) {
                mine[u] = std::max(mine[u], at_jump[u]);
            }
        }
        before.assign(mine, mine + width);  // its own thread's order, for the races
        position[j] = (last[t] >= 0 ? position[static_cast<size_t>(last[t])] : 0) + 1;
        candidates.clear();
        at_places.clear();
        for (int i = s.first; i < s.end; i++) {
            const explored::Touch &touch = record.touches[static_cast<size_t>(i)];
            Place &p = places[touch.place];
            at_places.push_back(&p);
            if (p.write >= 0) {
                join(mine, p.write);
            }
            if (touch.writes != 0) {
                for (long r : p.reads) {
                    join(mine, r);
                }
            }
            if (j >= first_new) {
                for (const Last &l : p.by_thread) {
                    long k = s.kind == 'a' ? (touch.writes != 0 ? l.kept : l.kept_write)
                                           : (touch.writes != 0 ? l.any : l.write);
                    if (k >= 0 && l.thread != s.thread) {
                        candidates.push_back(k);
                    }
                }
            }
        }
        mine[t] = position[j];
        if (j >= first_new) {
            // The races of J: the steps before it it depends on, of other
            // threads, that nothing between orders before it. A release
            // and a taking of what it released are no race: the taking
            // could not come first.
            std::sort(candidates.begin(), candidates.end(), std::greater<>());
            candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
            for (long k : candidates) {
                const explored::Step &other = steps[static_cast<size_t>(k)];
                if (other.kind == 'r' && s.kind == 'a') {
                    continue;
                }
                // A spin's end and the store it waited for: before that
                // store the load would have been one more turn of the
                // spin, and after it the spin's first turn would have
                // been its end: the same trace either way. A turn of a
                // spin that came round and loaded the place again: the
                // races of the later load stand for its own.
                if ((s.kind == 'w' &&
                     std::any_of(at_places.begin(), at_places.end(), [&](const Place *p) { return p->write == k; })) ||
                    other.kind == 'f') {
                    join(before.data(), k);
                    continue;
                }
                const size_t u = static_cast<size_t>(other.thread);
                long x = chooser(static_cast<size_t>(k));
                if (before[u] < position[static_cast<size_t>(k)] && x >= 0) {
                    // A race of K and J: at the state before K, a thread
                    // that can begin what follows K without depending on
                    // it, then J.
                    std::fill(first.begin(), first.end(), 0);  // each thread's first such step
                    initial.clear();
                    for (size_t m = static_cast<size_t>(k) + 1; m <= j; m++) {
                        const int *c = m == j ? before.data() : clock(static_cast<long>(m));
                        if (m != j && c[u] >= position[static_cast<size_t>(k)]) {
                            continue;  // it follows K
                        }
                        size_t v = static_cast<size_t>(steps[m].thread);
                        if (first[v] != 0) {
                            continue;
                        }
                        bool starts = true;
                        for (size_t r = 0; r < width && starts; r++) {
                            starts = first[r] == 0 || c[r] < first[r];
                        }
                        first[v] = position[m];
                        if (starts) {
                            initial.push_back(steps[m].thread);
                        }
                    }
                    // With a bound, steps of K's thread that touch nothing,
                    // just before it (its start, a yield), commute with
                    // every step: the branch goes before them instead,
                    // where it may cost no preemption, unless it costs
                    // more there. Not with sleep sets: a branch before the
                    // state the race is in would leave that state's
                    // sleepers standing for what it adds.
                    size_t g = static_cast<size_t>(k);
                    while (g > 0 && steps[g - 1].thread == other.thread && steps[g - 1].first == steps[g - 1].end) {
                        g--;
                    }
                    long sooner = bound_ >= 0 && g < static_cast<size_t>(k) ? chooser(g) : -1;
                    // With sleep sets, an initial taken, asked for or
                    // asleep there already stands for the other order.
                    bool there = sleeping && std::any_of(initial.begin(), initial.end(),
                                                         [&](int q) { return known(static_cast<size_t>(x), q); });
                    for (size_t q = 0; q < initial.size() && !there; q++) {
                        there = sooner >= 0 &&
                                costs(static_cast<size_t>(sooner), initial[q]) <=
                                    costs(static_cast<size_t>(x), initial[q]) &&
                                ask(static_cast<size_t>(sooner), initial[q]);
                        there = there || ask(static_cast<size_t>(x), initial[q]);
                    }
                    // With a bound, the same at the start of the run of
                    // steps K belongs to, where a switch costs no more
                    // than the one made there: the bound can keep the
                    // branch at K from showing the other order.
                    size_t f = static_cast<size_t>(k);
                    while (f > 0 && steps[f - 1].thread == other.thread) {
                        f--;
                    }
                    long earlier = bound_ >= 0 ? chooser(f) : -1;
                    for (size_t q = 0; q < initial.size() && earlier >= 0 && earlier != x; q++) {
                        if (ask(static_cast<size_t>(earlier), initial[q])) {
                            break;
                        }
                    }
                }
                join(before.data(), k);
            }
        }
        for (int i = s.first; i < s.end; i++) {
            const explored::Touch &touch = record.touches[static_cast<size_t>(i)];
            Place &p = *at_places[static_cast<size_t>(i - s.first)];
            if (touch.writes != 0) {
                p.write = static_cast<long>(j);
                p.reads.clear();
            } else {
                p.reads.push_back(static_cast<long>(j));
            }
            auto l = std::find_if(p.by_thread.begin(), p.by_thread.end(),
                                  [&](const Last &each) { return each.thread == s.thread; });
            if (l == p.by_thread.end()) {
                l = p.by_thread.insert(p.by_thread.end(), Last{s.thread});
            }
            l->any = static_cast<long>(j);
            l->write = touch.writes != 0 ? static_cast<long>(j) : l->write;
            if (s.kind != 'r') {
                l->kept = static_cast<long>(j);
                l->kept_write = touch.writes != 0 ? static_cast<long>(j) : l->kept_write;
            }
        }
        for (size_t u = 0; u < width; u++) {
            all[u] = std::max(all[u], mine[u]);
        }
        last[t] = static_cast<long>(j);
        if (record.made[j] >= 0) {
            maker[static_cast<size_t>(record.made[j])] = static_cast<long>(j);
        }
    }
    return added;
}

}  // namespace reduction
