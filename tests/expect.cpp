#include "expect.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "story.hpp"
#include "suite.hpp"

namespace child {

std::string classic(const std::string &name, bool instrumented)
{
    return build_dir() + "/classics" + (instrumented ? "/instrumented/bin/" : "/bin/") + name;
}

bool built(const std::string &dir, const std::string &name, const char *source)
{
    std::ofstream(dir + "/" + name + ".c") << source;
    return clean(run({.program = child::source("tools/synchro-cc"),
                      .args = {"-O0", "-o", dir + "/" + name, dir + "/" + name + ".c"},
                      .env = {{suite::setting::build, build_dir()}},
                      .timeout = std::chrono::seconds(60)}));
}

Result reported_run(Options options, bool explained)
{
    std::string dir = make_temp_dir();
    options.env.emplace_back(suite::variable::record, dir + "/record");
    if (explained) {
        options.env.emplace_back(suite::variable::explain, "1");
    }
    options.writable.push_back(dir);
    Result result = run(options);
    story::add(result, dir + "/record", 0, explained);
    remove_tree(dir);
    return result;
}

bool have(const char *command)
{
    // `command -v` is a shell builtin, hence the shell. The name is pasted in unquoted, so it must
    // be a plain word.
    return ended(run({.program = "/bin/sh", .args = {"-c", std::string("command -v ") + command}}), 0);
}

namespace {

// The processes that carry MARK in their environment.
std::vector<pid_t> marked(const std::string &mark)
{
    std::vector<pid_t> found;
    std::error_code ignored;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos &&
            read_file(entry.path().string() + "/environ").find(mark + '\0') != std::string::npos) {
            found.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    return found;
}

}  // namespace

int running_with(const std::string &mark)
{
    return static_cast<int>(marked(mark).size());
}

int left_after_killing(const Options &tool, int signal, std::chrono::milliseconds delay)
{
    static int calls = 0;
    std::string value = "killed-" + std::to_string(getpid()) + "-" + std::to_string(++calls);
    std::string mark = "SYNCHRO_RUNAWAY_MARK=" + value;
    Options killing = {.program = "/bin/sh",
                       .args = {"-c",
                                "setsid \"$@\" >/dev/null 2>&1 </dev/null & tool=$!\n"
                                "sleep " +
                                    std::to_string(static_cast<double>(delay.count()) / 1000) + "\nkill -" +
                                    std::to_string(signal) + " $tool\nwait $tool\nexit 0",
                                "sh", tool.program},
                       .cwd = tool.cwd,
                       .env = tool.env,
                       .timeout = std::chrono::seconds(60)};
    killing.args.insert(killing.args.end(), tool.args.begin(), tool.args.end());
    killing.env.emplace_back("SYNCHRO_RUNAWAY_MARK", value);
    run(killing);
    // What ends with the tool may take a moment to go.
    int left = running_with(mark);
    for (int tries = 0; left > 0 && tries < 100; tries++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = running_with(mark);
    }
    for (pid_t pid : marked(mark)) {
        kill(pid, SIGKILL);
    }
    return left;
}

Options tool(const std::string &name, std::vector<std::string> args, std::chrono::seconds limit)
{
    return {.program = source("tools/" + name), .args = std::move(args), .timeout = limit};
}

Options tool_on_tree(const std::string &name, std::vector<std::string> args, std::chrono::seconds limit)
{
    args.insert(args.begin(), {"--build", build_dir()});
    return tool(name, std::move(args), limit);
}

Options scheduled_run(const std::string &path, const char *policy, int seed, bool spurious, bool pinned)
{
    // A seed of 1 goes to `for_run` as run 0. Below, the program's path must be put into the
    // arguments before `setarch` replaces it as the program.
    const Scheduling how{.name = "", .pinned = pinned, .schedule = policy, .spurious = spurious};
    Options options = for_run(scheduled(path, how), how, seed - 1);
    options.args.insert(options.args.begin(), {"-R", options.program});
    options.program = "/usr/bin/setarch";
    return options;
}

std::vector<const char *> suite_programs(bool threaded_only)
{
    std::vector<const char *> names;
    for (const suite::Program &described : suite::programs) {
        if (described.threaded || !threaded_only) {
            names.push_back(described.name);
        }
    }
    return names;
}

testing::AssertionResult ended(const Result &result, int status)
{
    // The status counts only if the child was not hung, left no stray and died of no signal.
    if (result.hung || result.stray || result.signal != 0 || result.status != status) {
        return testing::AssertionFailure() << "expected exit status " << status << ", got " << describe(result);
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult clean(const Result &result)
{
    // Checked before the status, so unexpected error output is what gets reported even when the
    // status is wrong too.
    if (!result.err.empty()) {
        return testing::AssertionFailure() << "wrote on standard error: " << describe(result);
    }
    return ended(result, 0);
}

}  // namespace child

namespace rules {

int runs_of(const Case &c)
{
    // Multiplies before dividing to keep the share: if `child::runs` gives 1000, a case of 50
    // makes 250 runs. If it gives 10, a case of 10 comes to 0 and is raised to 1.
    return c.runs <= 1 ? 1 : std::max(1, child::runs(200) * c.runs / 200);
}

void expect_every_run_kept(const std::string &program, const Case &c)
{
    // The skip returns from this function alone, as does the assertion in the loop, so it must
    // stay void.
    if (c.preload) {
        SKIP_WITHOUT_FAULT_LIBRARY();
    }
    const Program &rules = *find(program);
    Subject subject = own(program);
    Observed observed;
    int runs = runs_of(c);
    for (int run = 0; run < runs; run++) {
        Verdict verdict = c.once(subject, run, observed);
        std::string which = "run " + std::to_string(run);
        if (c.replay) {
            which += "; replay it with: " + c.replay(subject, run);
        }
        // The first broken run ends the loop, and the summary below is then not printed.
        ASSERT_TRUE(kept(rules, verdict)) << which;
    }
    if (program == "stockroom") {
        std::printf("[ observed ] stockroom, %s: %d of %d runs reached a full buffer, %d touched an empty one "
                    "before the end\n",
                    c.name.c_str(), observed.full, runs, observed.empty);
    } else if (program.starts_with("tally") && runs > 1) {
        std::printf("[ observed ] %s, %s: %d of %d runs lost increments, at least %ld in all\n", program.c_str(),
                    c.name.c_str(), observed.short_runs, runs, observed.lost);
    }
}

std::vector<Named> cases_of(const std::vector<std::string> &programs)
{
    // Each entry holds its own copy of the case, in the order of the programs given.
    std::vector<Named> all;
    for (const std::string &program : programs) {
        const std::vector<Case> &cases = find(program)->cases;
        std::transform(cases.begin(), cases.end(), std::back_inserter(all), [&](const Case &c) {
            return Named{program, c};
        });
    }
    return all;
}

std::string case_name(const testing::TestParamInfo<Case> &info)
{
    return info.param.name;
}

std::string named_case_name(const testing::TestParamInfo<Named> &info)
{
    // The program comes first because cases of different programs may share a name.
    return info.param.program + "_" + info.param.c.name;
}

void PrintTo(const Case &c, std::ostream *out)
{
    *out << c.name;
}

void PrintTo(const Named &named, std::ostream *out)
{
    *out << named.program << " " << named.c.name;
}

testing::AssertionResult kept(const Program &program, const Verdict &verdict)
{
    if (verdict.kept()) {
        return testing::AssertionSuccess();
    }
    // `broken` is used as an index into the rules only here, once the verdict is known to be a
    // failure.
    return testing::AssertionFailure() << "broke the rule \"" << program.rules[verdict.broken] << "\": " << verdict.why
                                       << "\n"
                                       << verdict.lines;
}

}  // namespace rules
