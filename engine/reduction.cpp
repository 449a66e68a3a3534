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
    // Blind stores of one value, one after another with no load between,
    // are one set of writes: in any order, the same trace.
    struct History {
        std::uint64_t writes = 0;  // a rolling hash of its sets of writes, in order
        std::uint64_t reads = 0;   // the sum of its reads' hashes, each with the writes before it
        std::uint64_t set = 0;     // the sum of the open set's writes
        bool open = false;         // a set is open: no load since its first write
        bool alike = false;        // ... of blind stores of VALUE
        std::uint32_t value = 0;
    };
    auto close = [](History &h) {
        h.writes = h.open ? h.writes * 0x100000001b3ULL + explored::mix(h.set) : h.writes;
        h.open = false;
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
            if (touch.writes == 2 && h.open && h.alike && h.value == touch.value) {
                h.set += event;
            } else if (touch.writes != 0) {
                close(h);
                h = {h.writes, h.reads, event, true, touch.writes == 2, touch.value};
            } else {
                close(h);
                h.reads += explored::mix(event ^ h.writes);
            }
        }
    }
    std::uint64_t trace = 0;
    for (auto &[place, h] : places) {
        close(h);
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

template <typename T>
bool has(const std::vector<T> &set, T value)
{
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

class Tree::Walk {
public:
    Walk(Tree &tree, int run, const Record &record, bool &beyond);
    std::vector<Branch> branches();

private:
    using Nodes = std::unordered_map<std::uint64_t, Node>;

    // Each thread's last steps at a place: a step older than its thread's
    // last one that J depends on is ordered before J through it, and is no
    // race of J. A taking weighs the steps before the last release.
    // Blind stores of one value commute: where the thread's last steps
    // there are such stores, its last step before them is the last one a
    // store of that value depends on.
    struct Last {
        int thread = 0;
        long any = -1;  // its last step there
        long write = -1;
        long kept = -1;  // ... that was not a release
        long kept_write = -1;
        bool sets = false;  // its last step there was a blind store of VALUE,
        std::uint32_t value = 0;
        long under = -1;  // ... and this the step before its last such stores
    };
    // WRITES are the last writes no other write follows there: one, or
    // blind stores of VALUE with no load between, each after what the
    // first followed (FLOOR), none after another.
    struct Place {
        long write = -1;           // the last write
        std::vector<long> writes;  // the last set of writes
        bool alike = false;        // ... blind stores of VALUE
        std::uint32_t value = 0;
        std::vector<int> floor;   // ... and the order before them
        std::vector<long> reads;  // since the last write
        std::vector<Last> by_thread;
    };

    void own_decisions(int run);
    std::uint64_t key(size_t x) const;
    long costs(size_t x, int option) const;
    bool conflict(const explored::Step &a, const explored::Step &b) const;
    bool asleep(size_t x, int thread) const;
    std::pair<Nodes::iterator, int> node_at(size_t x);
    bool known(size_t x, int option);
    bool ask(size_t x, int option);
    std::vector<Sleeper> sleepers(size_t x, int option, int first, const Node &node) const;

    void walk_asleep();
    std::vector<long> awaited() const;
    long spin_end(size_t k, std::vector<std::uint64_t> &loaded) const;
    bool writes(const explored::Step &step) const;
    bool writes_to(const explored::Step &step, const std::vector<std::uint64_t> &places) const;
    bool ask_first_awake(size_t x);
    void ask_every_wakeup();

    void set_up_clocks();
    int *clock(long k);
    void join(int *into, long k);
    void join(int *into, const int *other) const;
    long chooser(size_t k) const;
    void order(size_t j);
    void look_at_places(size_t j);
    void join_before(int *mine, Place &p, const explored::Touch &touch);
    void races_of(size_t j);
    void branch_race(long k, size_t j, long x);
    void initials(long k, size_t j);
    void leave_places(size_t j);

    Tree &tree_;
    const Record &record_;
    const std::vector<explored::Decision> &ds_;
    const std::vector<explored::Step> &steps_;
    bool &beyond_;
    const size_t count_;
    const bool sleeping_;
    const long from_;
    std::vector<Branch> added_;

    std::vector<int> owner_;  // whose each decision is
    std::vector<long> cost_;  // the preemptions before each decision

    // Who sleeps at each decision, in a pool: those asleep at the one
    // before, and the threads explored there before the one taken, each
    // while its next step commutes with every step since.
    std::vector<int> asleep_pool_;
    std::vector<size_t> asleep_at_;
    std::vector<size_t> steps_before_;  // the steps before each decision's
    size_t end_;                        // the steps the races are looked for in
    size_t decided_;                    // the decisions looked at

    // The order the steps had: vector clocks, one slot per thread.
    size_t width_ = 1;
    std::vector<int> clocks_;
    std::vector<int> position_;  // the step's place among its thread's
    std::vector<long> last_;     // each thread's last step
    std::vector<long> maker_;    // the step that made a thread not yet started
    // The clock jumps only when nobody can go on: each thread's first step
    // after a jump comes after every step before it, in any order of the
    // trace. ALL joins the order of every step so far; AT_JUMP, that of
    // the steps before the last jump, which came before step JUMPED.
    std::vector<int> all_;
    std::vector<int> at_jump_;
    long jumped_ = -1;
    size_t jumps_ = 0;
    std::unordered_map<std::uint64_t, Place> places_;
    size_t first_new_ = 0;     // the first step after the run's own first decision
    std::vector<int> before_;  // step J's own thread's order, for its races
    std::vector<long> candidates_;
    std::vector<int> first_;
    std::vector<int> initial_;
    std::vector<Place *> at_places_;  // the places of step J, looked up once
};

Tree::Walk::Walk(Tree &tree, int run, const Record &record, bool &beyond)
    : tree_(tree), record_(record), ds_(record.decisions), steps_(record.steps), beyond_(beyond),
      count_(record.decisions.size()), sleeping_(tree.bound_ < 0), from_(tree.runs_[static_cast<size_t>(run)].from),
      owner_(count_, 0), cost_(count_ + 1, 0), asleep_at_(count_ + 1, 0),
      steps_before_(count_ + 1, record.steps.size()), end_(record.steps.size()), decided_(count_)
{
    own_decisions(run);
    for (size_t x = 0; x < count_; x++) {
        cost_[x + 1] = costs(x, ds_[x].chosen);
    }
}

// Whose each decision is: this run's from FROM on, its parent's before,
// and so on up to the first run.
void Tree::Walk::own_decisions(int run)
{
    for (int at = run, below = static_cast<int>(count_); at >= 0; at = tree_.runs_[static_cast<size_t>(at)].parent) {
        long start = std::min<long>(tree_.runs_[static_cast<size_t>(at)].from, below);
        for (long x = start; x < below; x++) {
            owner_[static_cast<size_t>(x)] = at;
        }
        below = static_cast<int>(std::max<long>(start, 0));
    }
}

std::uint64_t Tree::Walk::key(size_t x) const
{
    return (static_cast<std::uint64_t>(owner_[x]) << 32U) | static_cast<std::uint64_t>(x);
}

// The preemptions of a run that takes OPTION at decision X.
long Tree::Walk::costs(size_t x, int option) const
{
    return cost_[x] + (is_preemption(record_, x, option) ? 1 : 0);
}

bool Tree::Walk::conflict(const explored::Step &a, const explored::Step &b) const
{
    for (int i = a.first; i < a.end; i++) {
        for (int k = b.first; k < b.end; k++) {
            if (explored::conflict(record_.touches[static_cast<size_t>(i)], record_.touches[static_cast<size_t>(k)])) {
                return true;
            }
        }
    }
    return false;
}

bool Tree::Walk::asleep(size_t x, int thread) const
{
    for (size_t k = asleep_at_[x]; k < asleep_at_[x + 1]; k++) {
        if (asleep_pool_[k] == thread) {
            return true;
        }
    }
    return false;
}

// The node at decision X, if one was made there, and its first choice: a
// decision asked for nothing yet holds the first run's choice.
std::pair<Tree::Walk::Nodes::iterator, int> Tree::Walk::node_at(size_t x)
{
    auto found = tree_.nodes_.find(key(x));
    return {found, found != tree_.nodes_.end() ? found->second.first : ds_[x].chosen};
}

// Whether OPTION at decision X is taken or asked for there, or asleep
// there: explored from an earlier state, and nothing since depends on it.
bool Tree::Walk::known(size_t x, int option)
{
    auto [found, first] = node_at(x);
    return option == first || (found != tree_.nodes_.end() && has(found->second.asked, option)) ||
           (sleeping_ && asleep(x, option));
}

// Asks for OPTION at decision X, unless taken or asked for before, or
// asleep there, or past the bound; true when it is (or was) asked for.
bool Tree::Walk::ask(size_t x, int option)
{
    const explored::Decision &d = ds_[x];
    std::span<const int> options = record_.options_of(d);
    if (std::find(options.begin(), options.end(), option) == options.end() ||
        (d.kind == 't' && d.voluntary && option == d.me)) {
        return false;
    }
    if (known(x, option)) {
        return true;
    }
    auto [found, first] = node_at(x);
    long with = costs(x, option);
    if (tree_.bound_ >= 0 && with > tree_.bound_) {
        beyond_ = true;
        return false;
    }
    Node &node = found != tree_.nodes_.end() ? found->second : tree_.nodes_[key(x)];
    node.first = first;
    Branch branch{static_cast<long>(x), option, with, {}};
    if (sleeping_) {
        branch.asleep = sleepers(x, option, first, node);
    }
    node.asked.push_back(option);
    added_.push_back(std::move(branch));
    return true;
}

// Asleep where a branch for OPTION at decision X begins: those asleep
// before, and the threads taken there before this one, each with its next
// step.
std::vector<Sleeper> Tree::Walk::sleepers(size_t x, int option, int first, const Node &node) const
{
    std::vector<int> who(asleep_pool_.begin() + static_cast<long>(asleep_at_[x]),
                         asleep_pool_.begin() + static_cast<long>(asleep_at_[x + 1]));
    if (ds_[x].kind == 't') {
        who.push_back(first);
        who.insert(who.end(), node.asked.begin(), node.asked.end());
    }
    std::vector<Sleeper> there;
    for (int thread : who) {
        auto next = std::find_if(steps_.begin() + static_cast<long>(steps_before_[x]), steps_.end(),
                                 [&](const explored::Step &s) { return s.thread == thread; });
        if (thread == option || next == steps_.end() ||
            std::any_of(there.begin(), there.end(), [&](const Sleeper &s) { return s.thread == thread; })) {
            continue;
        }
        there.push_back({thread, {record_.touches.begin() + next->first, record_.touches.begin() + next->end}});
    }
    return there;
}

std::vector<Branch> Tree::Walk::branches()
{
    if (sleeping_) {
        walk_asleep();
    }
    ask_every_wakeup();
    set_up_clocks();
    for (size_t j = 0; j < end_; j++) {
        order(j);
        look_at_places(j);
        if (j >= first_new_) {
            races_of(j);
        }
        leave_places(j);
    }
    return std::move(added_);
}

// With no bound, walk the decisions: who sleeps, and where this run took a
// sleeping thread (what follows repeats a trace run before).
void Tree::Walk::walk_asleep()
{
    std::vector<long> next_same(steps_.size(), -1);
    std::vector<long> pending;  // each thread's next step
    for (size_t k = steps_.size(); k-- > 0;) {
        size_t t = static_cast<size_t>(steps_[k].thread);
        if (t >= pending.size()) {
            pending.resize(t + 1, -1);
        }
        next_same[k] = pending[t];
        pending[t] = static_cast<long>(k);
    }
    const std::vector<long> waited_for = awaited();
    size_t at = 0;  // the steps passed
    std::vector<int> now;
    for (size_t x = 0; x < count_; x++) {
        while (at < steps_.size() && steps_[at].decisions <= static_cast<int>(x)) {
            pending[static_cast<size_t>(steps_[at].thread)] = next_same[at];
            at++;
        }
        steps_before_[x] = at;
        asleep_at_[x] = asleep_pool_.size();
        asleep_pool_.insert(asleep_pool_.end(), now.begin(), now.end());
        asleep_at_[x + 1] = asleep_pool_.size();
        const explored::Decision &d = ds_[x];
        std::vector<int> candidates = now;
        if (d.kind == 't') {
            auto found = tree_.nodes_.find(key(x));
            if (found != tree_.nodes_.end() && d.chosen != found->second.first) {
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
        while (to < steps_.size() && steps_[to].decisions <= static_cast<int>(x) + 1) {
            to++;
        }
        now.clear();
        bool repeats = false;
        bool chose_asleep = false;
        for (int thread : candidates) {
            long next = static_cast<size_t>(thread) < pending.size() ? pending[static_cast<size_t>(thread)] : -1;
            if (has(now, thread) || next < 0) {
                continue;
            }
            bool commutes = true;
            for (size_t k = at; k < to && k < static_cast<size_t>(next) && commutes; k++) {
                commutes = waited_for[k] == next || !conflict(steps_[k], steps_[static_cast<size_t>(next)]);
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
        if (repeats && static_cast<long>(x) + 1 >= from_) {
            // Taken at the decision, rather than as the only one that
            // could go on: a thread awake there goes first instead.
            end_ = at;
            decided_ = x + 1;
            if (chose_asleep) {
                ask_first_awake(x);
            }
            return;
        }
    }
}

bool Tree::Walk::writes(const explored::Step &step) const
{
    return std::any_of(record_.touches.begin() + step.first, record_.touches.begin() + step.end,
                       [](const explored::Touch &touch) { return touch.writes != 0; });
}

// Whether STEP writes one of PLACES.
bool Tree::Walk::writes_to(const explored::Step &step, const std::vector<std::uint64_t> &places) const
{
    return std::any_of(record_.touches.begin() + step.first, record_.touches.begin() + step.end,
                       [&](const explored::Touch &touch) { return touch.writes != 0 && has(places, touch.place); });
}

// The end (kind w) of the spin whose first turn is step K, its thread
// only loading until then, or -1 where there is none near; LOADED gets the
// places its thread loads from K to there.
long Tree::Walk::spin_end(size_t k, std::vector<std::uint64_t> &loaded) const
{
    constexpr size_t reach = 4096;
    loaded.clear();
    for (size_t m = k; m < steps_.size() && m < k + reach; m++) {
        const explored::Step &s = steps_[m];
        if (s.thread != steps_[k].thread) {
            continue;
        }
        if (writes(s)) {
            return -1;
        }
        for (int i = s.first; i < s.end; i++) {
            loaded.push_back(record_.touches[static_cast<size_t>(i)].place);
        }
        if (s.kind == 'w') {
            return static_cast<long>(m);
        }
    }
    return -1;
}

// For each first turn of a spin (kind f), the store it waited for, or -1:
// from that turn on, its thread only loads until its spin ends (kind w);
// that store is the one write by another thread in between to a place the
// thread loaded there, and the end sees it. Had the store come before the
// first turn, that turn would have seen all the end saw and been the end:
// the same trace. So the first turn wakes no thread whose next step is
// that store.
std::vector<long> Tree::Walk::awaited() const
{
    std::vector<long> found(steps_.size(), -1);
    std::vector<std::uint64_t> loaded;
    for (size_t k = 0; k < steps_.size(); k++) {
        long end = steps_[k].kind == 'f' ? spin_end(k, loaded) : -1;
        long store = -1;
        int stores = 0;
        for (long m = static_cast<long>(k) + 1; m < end; m++) {
            const explored::Step &s = steps_[static_cast<size_t>(m)];
            if (s.thread != steps_[k].thread && writes_to(s, loaded)) {
                store = m;
                stores++;
            }
        }
        // The end only loads: it sees the store where the two conflict.
        if (stores == 1 && conflict(steps_[static_cast<size_t>(store)], steps_[static_cast<size_t>(end)])) {
            found[k] = store;
        }
    }
    return found;
}

// Asks for the first option at decision X that is awake and can be asked
// for; false where none can.
bool Tree::Walk::ask_first_awake(size_t x)
{
    std::span<const int> options = record_.options_of(ds_[x]);
    return std::any_of(options.begin(), options.end(),
                       [&](int option) { return !asleep(x, option) && ask(x, option); });
}

// A waiter woken, or a wake-up without a signal: every choice there is its
// own trace.
void Tree::Walk::ask_every_wakeup()
{
    for (size_t x = static_cast<size_t>(std::max<long>(from_, 0)); x < decided_; x++) {
        if (ds_[x].kind != 't') {
            for (int option : record_.options_of(ds_[x])) {
                ask(x, option);
            }
        }
    }
}

void Tree::Walk::set_up_clocks()
{
    int threads = 1;
    for (size_t k = 0; k < steps_.size(); k++) {
        threads = std::max({threads, steps_[k].thread + 1, record_.made[k] + 1});
    }
    width_ = static_cast<size_t>(threads);
    clocks_.assign(end_ * width_, 0);
    position_.assign(end_, 0);
    last_.assign(width_, -1);
    maker_.assign(width_, -1);
    all_.assign(width_, 0);
    at_jump_.assign(width_, 0);
    before_.assign(width_, 0);
    first_.assign(width_, 0);
    while (first_new_ < steps_.size() && steps_[first_new_].decisions < from_) {
        first_new_++;
    }
}

int *Tree::Walk::clock(long k)
{
    return clocks_.data() + static_cast<size_t>(k) * width_;
}

void Tree::Walk::join(int *into, long k)
{
    join(into, clock(k));
}

// Joins the order OTHER into INTO, both clocks of one slot per thread.
void Tree::Walk::join(int *into, const int *other) const
{
    for (size_t t = 0; t < width_; t++) {
        into[t] = std::max(into[t], other[t]);
    }
}

// The decision that chose step K, when a decision of who goes on did.
long Tree::Walk::chooser(size_t k) const
{
    int x = steps_[k].decisions - 1;
    if (x < 0 || static_cast<size_t>(x) >= decided_ || ds_[static_cast<size_t>(x)].kind != 't' ||
        (k > 0 && steps_[k - 1].decisions == steps_[k].decisions)) {
        return -1;
    }
    return x;
}

// Step J's clock from its thread's order, the step that made the thread,
// and the jumps of the clock before it.
void Tree::Walk::order(size_t j)
{
    const size_t t = static_cast<size_t>(steps_[j].thread);
    int *mine = clock(static_cast<long>(j));
    if (last_[t] >= 0) {
        join(mine, last_[t]);
    }
    if (maker_[t] >= 0) {
        join(mine, maker_[t]);
        maker_[t] = -1;
    }
    for (; jumps_ < record_.jumps.size() && record_.jumps[jumps_] <= j; jumps_++) {
        at_jump_ = all_;
        jumped_ = static_cast<long>(record_.jumps[jumps_]);
    }
    if (last_[t] < jumped_) {
        join(mine, at_jump_.data());
    }
    before_.assign(mine, mine + width_);
    position_[j] = (last_[t] >= 0 ? position_[static_cast<size_t>(last_[t])] : 0) + 1;
}

// Joins into step J's clock the steps before it at its places, and gathers
// those of other threads it may race with.
void Tree::Walk::look_at_places(size_t j)
{
    const explored::Step &s = steps_[j];
    int *mine = clock(static_cast<long>(j));
    candidates_.clear();
    at_places_.clear();
    for (int i = s.first; i < s.end; i++) {
        const explored::Touch &touch = record_.touches[static_cast<size_t>(i)];
        Place &p = places_[touch.place];
        at_places_.push_back(&p);
        join_before(mine, p, touch);
        if (j < first_new_) {
            continue;
        }
        for (const Last &l : p.by_thread) {
            long k = l.any;
            if (s.kind == 'a') {
                k = touch.writes != 0 ? l.kept : l.kept_write;
            } else if (touch.writes == 0) {
                k = l.write;
            } else if (touch.writes == 2 && l.sets && l.value == touch.value) {
                k = l.under;
            }
            if (k >= 0 && l.thread != s.thread) {
                candidates_.push_back(k);
            }
        }
    }
    mine[s.thread] = position_[j];
}

// Joins into MINE the steps at P that a step touching it as TOUCH does
// follows: a load, the last writes; a write, those and the loads since,
// or, a blind store of the value the last writes all stored with no load
// since, what the first of them followed.
void Tree::Walk::join_before(int *mine, Place &p, const explored::Touch &touch)
{
    if (touch.writes == 0) {
        for (long w : p.writes) {
            join(mine, w);
        }
        return;
    }
    if (touch.writes == 2 && p.alike && p.value == touch.value && p.reads.empty()) {
        join(mine, p.floor.data());
        return;
    }
    // A blind store keeps what it follows there, for the next of its value.
    p.alike = touch.writes == 2;
    p.value = touch.value;
    int *into = mine;
    if (p.alike) {
        p.floor.assign(width_, 0);
        into = p.floor.data();
    }
    for (long k : p.writes) {
        join(into, k);
    }
    for (long r : p.reads) {
        join(into, r);
    }
    if (p.alike) {
        join(mine, p.floor.data());
    }
    p.writes.clear();
}

// The races of J: the steps before it it depends on, of other threads,
// that nothing between orders before it. A release and a taking of what it
// released are no race: the taking could not come first.
void Tree::Walk::races_of(size_t j)
{
    const explored::Step &s = steps_[j];
    std::sort(candidates_.begin(), candidates_.end(), std::greater<>());
    candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
    for (long k : candidates_) {
        const explored::Step &other = steps_[static_cast<size_t>(k)];
        if (other.kind == 'r' && s.kind == 'a') {
            continue;
        }
        // A spin's end and the store it waited for: before that store the
        // load would have been one more turn of the spin, and after it the
        // spin's first turn would have been its end: the same trace either
        // way. A turn of a spin that came round and loaded the place
        // again: the races of the later load stand for its own.
        bool ends_spin = s.kind == 'w' && std::any_of(at_places_.begin(), at_places_.end(),
                                                      [&](const Place *p) { return p->write == k; });
        long x = chooser(static_cast<size_t>(k));
        if (!ends_spin && other.kind != 'f' && x >= 0 &&
            before_[static_cast<size_t>(other.thread)] < position_[static_cast<size_t>(k)]) {
            branch_race(k, j, x);
        }
        join(before_.data(), k);
    }
}

// A race of K and J, K chosen at decision X: at the state before K, a
// thread that can begin what follows K without depending on it, then J.
void Tree::Walk::branch_race(long k, size_t j, long x)
{
    const int thread = steps_[static_cast<size_t>(k)].thread;
    initials(k, j);
    // With a bound, no sleeper stands for the other order where the search
    // comes back: J's own thread, where it can begin that order, is asked
    // for before any other that can (the classic reduction's choice), as
    // the others may need more preemptions to reach it.
    if (!sleeping_) {
        auto own = std::find(initial_.begin(), initial_.end(), steps_[j].thread);
        if (own != initial_.end()) {
            std::rotate(initial_.begin(), own, own + 1);
        }
    }
    // With a bound, steps of K's thread that touch nothing, just before it
    // (its start, a yield), commute with every step: the branch goes
    // before them instead, where it may cost no preemption, unless it costs
    // more there. Not with sleep sets: a branch before the state the race
    // is in would leave that state's sleepers standing for what it adds.
    size_t g = static_cast<size_t>(k);
    while (g > 0 && steps_[g - 1].thread == thread && steps_[g - 1].first == steps_[g - 1].end) {
        g--;
    }
    const size_t at = static_cast<size_t>(x);
    long sooner = tree_.bound_ >= 0 && g < static_cast<size_t>(k) ? chooser(g) : -1;
    // With sleep sets, an initial taken, asked for or asleep there already
    // stands for the other order.
    bool there = sleeping_ && std::any_of(initial_.begin(), initial_.end(), [&](int q) { return known(at, q); });
    for (size_t q = 0; q < initial_.size() && !there; q++) {
        there = sooner >= 0 && costs(static_cast<size_t>(sooner), initial_[q]) <= costs(at, initial_[q]) &&
                ask(static_cast<size_t>(sooner), initial_[q]);
        there = there || ask(at, initial_[q]);
    }
    // With a bound, the same at the start of the run of steps K belongs
    // to, where a switch costs no more than the one made there: the bound
    // can keep the branch at K from showing the other order.
    size_t f = static_cast<size_t>(k);
    while (f > 0 && steps_[f - 1].thread == thread) {
        f--;
    }
    long earlier = tree_.bound_ >= 0 ? chooser(f) : -1;
    for (size_t q = 0; q < initial_.size() && earlier >= 0 && earlier != x; q++) {
        if (ask(static_cast<size_t>(earlier), initial_[q])) {
            break;
        }
    }
}

// The threads whose first step after K, up to J, follows no other step
// between that does not follow K.
void Tree::Walk::initials(long k, size_t j)
{
    const size_t u = static_cast<size_t>(steps_[static_cast<size_t>(k)].thread);
    std::fill(first_.begin(), first_.end(), 0);  // each thread's first such step
    initial_.clear();
    for (size_t m = static_cast<size_t>(k) + 1; m <= j; m++) {
        const int *c = m == j ? before_.data() : clock(static_cast<long>(m));
        if (m != j && c[u] >= position_[static_cast<size_t>(k)]) {
            continue;  // it follows K
        }
        size_t v = static_cast<size_t>(steps_[m].thread);
        if (first_[v] != 0) {
            continue;
        }
        bool starts = true;
        for (size_t r = 0; r < width_ && starts; r++) {
            starts = first_[r] == 0 || c[r] < first_[r];
        }
        first_[v] = position_[m];
        if (starts) {
            initial_.push_back(steps_[m].thread);
        }
    }
}

// Step J as the last at its places, and in its thread's order.
void Tree::Walk::leave_places(size_t j)
{
    const explored::Step &s = steps_[j];
    for (int i = s.first; i < s.end; i++) {
        const explored::Touch &touch = record_.touches[static_cast<size_t>(i)];
        Place &p = *at_places_[static_cast<size_t>(i - s.first)];
        if (touch.writes != 0) {
            p.write = static_cast<long>(j);
            p.writes.push_back(static_cast<long>(j));
            p.reads.clear();
        } else {
            p.reads.push_back(static_cast<long>(j));
        }
        auto l = std::find_if(p.by_thread.begin(), p.by_thread.end(),
                              [&](const Last &each) { return each.thread == s.thread; });
        if (l == p.by_thread.end()) {
            l = p.by_thread.insert(p.by_thread.end(), Last{s.thread});
        }
        bool sets = touch.writes == 2;
        if (sets && !(l->sets && l->value == touch.value)) {
            l->under = l->any;
        }
        l->sets = sets;
        l->value = touch.value;
        l->any = static_cast<long>(j);
        l->write = touch.writes != 0 ? static_cast<long>(j) : l->write;
        if (s.kind != 'r') {
            l->kept = static_cast<long>(j);
            l->kept_write = touch.writes != 0 ? static_cast<long>(j) : l->kept_write;
        }
    }
    join(all_.data(), clock(static_cast<long>(j)));
    last_[static_cast<size_t>(s.thread)] = static_cast<long>(j);
    if (record_.made[j] >= 0) {
        maker_[static_cast<size_t>(record_.made[j])] = static_cast<long>(j);
    }
}

std::vector<Branch> Tree::add(int run, const Record &record, bool &beyond)
{
    return Walk(*this, run, record, beyond).branches();
}

}  // namespace reduction
