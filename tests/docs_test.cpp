// The pages: every relative link and picture resolves, the front page fits
// on a page, and every sample output is what its command prints now
// (tools/samples), so that no page can go stale without a test failing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "expect.hpp"
#include "trace.hpp"

namespace {

namespace fs = std::filesystem;

// README.md, HACKING.md, the pages in docs/ and each folder's README.md.
std::vector<fs::path> pages()
{
    std::vector<fs::path> found = {child::source("README.md"), child::source("HACKING.md")};
    for (const auto &entry : fs::directory_iterator(child::source("docs"))) {
        if (entry.path().extension() == ".md") {
            found.push_back(entry.path());
        }
    }
    for (const auto &entry : fs::directory_iterator(child::source(""))) {
        if (entry.is_directory() && fs::exists(entry.path() / "README.md")) {
            found.push_back(entry.path() / "README.md");
        }
    }
    return found;
}

// A heading's anchor, as the forges make it: lower case, punctuation
// dropped, spaces as hyphens.
std::string anchor_of(const std::string &heading)
{
    std::string text = heading.substr(heading.find_first_not_of('#'));
    text = text.substr(text.find_first_not_of(' '));
    std::string made;
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '_' || c >= 0x80) {
            made += static_cast<char>(std::tolower(c));
        } else if (c == ' ') {
            made += '-';
        }
    }
    return made;
}

std::set<std::string> anchors(const fs::path &page)
{
    std::set<std::string> found;
    bool code = false;
    for (const std::string &line : trace::lines(child::read_file(page))) {
        code = line.starts_with("```") ? !code : code;
        if (!code && line.starts_with("#")) {
            found.insert(anchor_of(line));
        }
    }
    return found;
}

TEST(Pages, EveryLinkAndPictureResolves)
{
    const std::regex link(R"(\]\(([^)\s]+)\))");
    int checked = 0;
    for (const fs::path &page : pages()) {
        std::string text = child::read_file(page);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            std::string target = (*it)[1];
            if (target.starts_with("http://") || target.starts_with("https://") || target.starts_with("mailto:")) {
                continue;
            }
            checked++;
            size_t hash = target.find('#');
            std::string file = target.substr(0, hash);
            fs::path to = file.empty() ? page : page.parent_path() / file;
            ASSERT_TRUE(fs::exists(to)) << page << " links to " << target << ", which is not there";
            if (hash != std::string::npos) {
                EXPECT_TRUE(anchors(to).contains(target.substr(hash + 1)))
                    << page << " links to " << target << ", a heading " << to << " does not have";
            }
        }
    }
    EXPECT_GT(checked, 20);
}

TEST(Pages, TheFrontPageFitsOnAPage)
{
    EXPECT_LE(trace::lines(child::read_file(child::source("README.md"))).size(), 250U);
}

child::Options samples(std::vector<std::string> args)
{
    child::Options options = child::tool("samples", std::move(args), std::chrono::seconds(400));
    options.cwd = child::source("");
    return options;
}

// Each sample is what its command prints: tools/samples --check passes on
// the pages as they are, and fails on a copy with one character changed
// in a sample.
TEST(Pages, EverySampleIsWhatItsCommandPrints)
{
    child::Result result = child::run(samples({"--check"}));
    EXPECT_TRUE(child::ended(result, 0)) << result.out << result.err;

    std::string dir = child::make_temp_dir();
    std::string text = child::read_file(child::source("docs/scheduler.md"));
    size_t sample = text.find("\n<!-- sample: ");
    ASSERT_NE(sample, std::string::npos) << "no exact sample in docs/scheduler.md";
    size_t letter = text.find_first_of("abcdefghijklmnopqrstuvwxyz", text.find("\n    ", sample) + 5);
    text[letter] = text[letter] == 'x' ? 'y' : 'x';
    std::string spoiled = dir + "/scheduler.md";
    std::ofstream(spoiled) << text;
    child::Result caught = child::run(samples({"--check", spoiled}));
    EXPECT_TRUE(child::ended(caught, 1)) << caught.out << caught.err;
    EXPECT_NE(caught.out.find("is not what it prints now"), std::string::npos) << caught.out;
    child::remove_tree(dir);
}

}  // namespace
