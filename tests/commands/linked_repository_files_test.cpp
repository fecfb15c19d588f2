// Every file the tool reads or writes inside a repository, carried by a clone as a link to a file
// of the user outside it or to the repository's own post-commit hook, through the commands and
// hooks that touch it: the target keeps its bytes, nothing of it reaches the service, and each
// run names the refused file once.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "tavrin/services/commits/attestation_log.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view MARKER = "MARKER-4711";

// One command or hook the user runs; what it printed.
using Flow = std::function<std::string(const SetUpRepo&)>;

std::string commit(const SetUpRepo& repo) {
    static int commits = 0;
    repo.repo().write("work.txt", "work " + std::to_string(++commits) + "\n");
    repo.git({"add", "work.txt"});
    // The gate wants an attestation; the post-commit hook, which records the commit, runs anyway.
    return repo.git({"commit", "--no-verify", "-m", "Add work"}).output;
}

std::string tavrin(const SetUpRepo& repo, const std::vector<std::string>& args) {
    const CliResult result = repo.tavrin(args);
    return result.out + result.err;
}

const Flow COMMIT = commit;
const Flow SYNC = [](const SetUpRepo& repo) { return tavrin(repo, {"sync"}); };
const Flow ENSURE = [](const SetUpRepo& repo) {
    return tavrin(repo, {"setup", "ensure", "--agent", "claude-code"});
};
const Flow ATTEST = [](const SetUpRepo& repo) {
    repo.repo().write("work.txt", "attested work\n");
    repo.git({"add", "work.txt"});
    const CliResult result = repo.attest("Attested work");
    EXPECT_NE(result.exit_code, 0);
    return result.out + result.err;
};
const Flow MARK_UNNAMED = [](const SetUpRepo& repo) {
    return tavrin(repo, {"ledger", "mark", "spec-approved", "--evidence", "note=x"});
};
const Flow MEMORY_SHOW = [](const SetUpRepo& repo) { return tavrin(repo, {"memory", "show"}); };
const Flow RULES_SHOW = [](const SetUpRepo& repo) { return tavrin(repo, {"rules", "show"}); };
const Flow STATE_SHOW = [](const SetUpRepo& repo) { return tavrin(repo, {"state", "show"}); };
const Flow STATE_LOOKUP = [](const SetUpRepo& repo) {
    return tavrin(repo, {"state", "lookup", "--file", "src/main.cpp"});
};
const Flow DIAGRAM_SHOW = [](const SetUpRepo& repo) {
    return tavrin(repo, {"diagram", "show", "architecture", "--json"});
};
const Flow ATTENTION_RECORD = [](const SetUpRepo& repo) {
    return tavrin(repo, {"attention", "record", "--text", "Review the plan"});
};
const Flow ATTENTION_SHOW = [](const SetUpRepo& repo) {
    return tavrin(repo, {"attention", "show"});
};
// A spec the service does not serve: the read notes the failed fetch.
const Flow SPEC_SHOW_UNSERVED = [](const SetUpRepo& repo) {
    return tavrin(repo, {"spec", "show", "billing", "--json"});
};
const Flow MARK = [](const SetUpRepo& repo) {
    const CliResult result = repo.tavrin(
        {"ledger", "mark", "spec-approved", "--slug", "feat-x", "--evidence", "note=$(id)"});
    EXPECT_NE(result.exit_code, 0);
    return result.out + result.err;
};

struct Step {
    Flow flow;
    // The post-commit hook keeps to itself what the CLI says while it records an unattested
    // commit: such a step names the file at most once.
    bool may_be_silent = false;
};

struct Row {
    const char* file;  // relative to the repository root; HEAD stands for the commit's id
    std::vector<Step> steps;
    // Runs before the link is put in place: what makes the file's name known.
    std::optional<Flow> before = std::nullopt;
    // What else must hold once the steps ran.
    std::function<void(const SetUpRepo&)> then = [](const SetUpRepo&) {};
};

// The commit made with a linked pending attestation has the record of an unattested commit.
void recorded_unattested(const SetUpRepo& repo) {
    const std::string head = repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40);
    const auto logged = commits::logged_entry(paths::log_jsonl(repo.root()), head);
    ASSERT_TRUE(logged);
    EXPECT_EQ((*logged)["event"], Value("commit_unattested"));
}

const Row ROWS[] = {
    {".tavrin/.platform/log.jsonl", {{COMMIT, true}, {SYNC}}},
    {".tavrin/.commit-attestation.yaml", {{ATTEST}, {COMMIT}}, std::nullopt, recorded_unattested},
    {".tavrin/.platform/config.yaml", {{ENSURE}, {SYNC}}},
    {".tavrin/.platform/ledgers/feat-x.jsonl", {{MARK}}},
    // The record of a commit not uploaded yet, swapped for a link before the upload.
    {".tavrin/.platform/attestations/HEAD.yaml", {{SYNC}}, COMMIT},
    {".tavrin/.platform/memories.json", {{SYNC}, {MEMORY_SHOW}}},
    {".tavrin/state/attention.jsonl", {{ATTENTION_RECORD}, {ATTENTION_SHOW}}},
    {".tavrin/.platform/ledgers/.active-default.yaml", {{MARK_UNNAMED}}},
    {".tavrin/.platform/tavrinrules.yaml", {{SYNC}, {RULES_SHOW}}},
    {".tavrin/.platform/tavrinrules.added-constraints.json", {{SYNC}}},
    {".tavrin/.platform/tavrinstate.yaml", {{SYNC}, {STATE_SHOW}}},
    {".tavrin/.platform/tavrinmap.yaml", {{SYNC}, {STATE_LOOKUP}}},
    {".tavrin/.platform/tavrindiagram.yaml", {{SYNC}, {DIAGRAM_SHOW}}},
    {".tavrin/.platform/hydrate-attempts.yaml", {{SYNC}, {SPEC_SHOW_UNSERVED}, {SYNC}}},
    {".tavrin/.platform/skills/review.md", {{SYNC}}},
};

// The service answers with content wherever a sync writes what it is told: a memory, a
// constraint among the guardrails and a skill.
void serve_content(FakeService& service) {
    service.on("GET", "/api/agent/projects/:id/memories",
               Reply::json(Map{{"memories", List{Map{{"contextType", "memory:build"},
                                                     {"content", "Build with ninja."},
                                                     {"metadata", Map{{"name", "build"}}}}}}}));
    service.on("GET", "/api/agent/projects/:id/govern/rules/resolved",
               Reply::json(Map{{"rules", List{Map{{"ruleType", "constraint"},
                                                  {"name", "no-secrets"},
                                                  {"checkCondition", "{}"}}}},
                               {"guardrails", List{}}}));
    service.on("GET", "/api/agent/projects/:id/skills",
               Reply::json(Map{{"skills", List{Map{{"slug", "review"},
                                                   {"name", "Review"},
                                                   {"description", "Reviews a change"},
                                                   {"content", "Review the change."}}}}}));
}

fs::path file_of(const Row& row, const SetUpRepo& repo) {
    std::string file = row.file;
    if (const auto at = file.find("HEAD"); at != std::string::npos)
        file.replace(at, 4, repo.repo().git({"rev-parse", "HEAD"}).substr(0, 40));
    return repo / file;
}

enum class Target { outside, hook_inside };

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t found = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

class LinkedRepositoryFile : public ::testing::TestWithParam<std::tuple<int, Target>> {};

TEST_P(LinkedRepositoryFile, IsLeftAloneByEveryCommandAndHookThatTouchesIt) {
    const Row& row = ROWS[std::get<0>(GetParam())];
    SetUpRepo repo;
    serve_content(repo.service());
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    if (row.before) (*row.before)(repo);
    const fs::path link = file_of(row, repo);
    const fs::path hook = repo / ".git/hooks/post-commit";
    const fs::path outside = repo.home().path() / ".bashrc";
    write_file(outside, std::string("api_key: ") + std::string(MARKER) + "\n");
    write_file(hook, read_file(hook) + "# " + std::string(MARKER) + "\n");
    const bool inside = std::get<1>(GetParam()) == Target::hook_inside;
    const fs::path target = inside ? hook : outside;
    const std::string before = read_file(target);
    fs::remove(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(inside ? hook.lexically_relative(link.parent_path()) : outside, link);

    for (const Step& step : row.steps) {
        const std::string said = step.flow(repo);
        const std::size_t mentions = count(said, link.string() + " is left alone: ");
        if (step.may_be_silent)
            EXPECT_LE(mentions, 1u) << said;
        else
            EXPECT_EQ(mentions, 1u) << said;
    }
    EXPECT_EQ(read_file(target), before);
    EXPECT_TRUE(fs::is_symlink(link));
    row.then(repo);
    for (const RecordedRequest& request : repo.service().requests()) {
        EXPECT_FALSE(text::contains(request.body, MARKER)) << request.path;
        EXPECT_FALSE(text::contains(request.query, MARKER)) << request.path;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFile, LinkedRepositoryFile,
                         ::testing::Combine(::testing::Range(0, int(std::size(ROWS))),
                                            ::testing::Values(Target::outside,
                                                              Target::hook_inside)));

}  // namespace
}  // namespace tavrin::test
