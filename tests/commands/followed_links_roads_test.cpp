// Links a repository keeps to the tool's own files (the scripts git's hooks run, a submodule's
// .git pointer, git's hooks folder) and a cached spec domain kept as a link, inside the tree or
// out of it, through the roads that write the agents' files and the cache: `setup ensure`, a sync
// by hand against the loopback service and an agent's session start. Each road leaves the
// link's target as it was and makes nothing inside .git, names each refusal once, does the rest
// of its work and ends with the status it promises.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/set_up_repo.hpp"
#include "support/refusal_lines.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

enum class Road { ensure, sync, session_start };

const char* name_of(Road road) {
    switch (road) {
        case Road::ensure:
            return "setup ensure";
        case Road::sync:
            return "sync";
        case Road::session_start:
            return "session start";
    }
    return "";
}

struct LinkCase {
    const char* name;
    const char* link;    // relative to the root
    const char* target;  // what the link holds; HOME stands for a folder of the user's
    const char* agent;   // the agent `setup ensure` wires up, and the sync writes for too
    std::vector<Road> roads;
    // A link to a folder: every file the road would write below it is named once, so it may be
    // named more than once in all; a link to a file is named exactly once.
    bool folder = false;
    // What else holds once a road ran.
    std::function<void(const SetUpRepo&, Road, const CliResult&)> then = [](const SetUpRepo&, Road,
                                                                            const CliResult&) {};
};

// The other spec domains and the canonical doc of the answer were written all the same.
void other_domains_written(const SetUpRepo& repo, Road road, const CliResult& result) {
    if (road == Road::ensure) return;
    EXPECT_EQ(read_file(repo / ".tavrin/specs/billing/spec.md"), "# Billing\n");
    EXPECT_EQ(read_file(repo / ".tavrin/docs/overview.md"), "# Overview\n");
    if (road == Road::sync) {
        EXPECT_TRUE(
            text::contains(result.out, "Context cache refreshed but for 1 file left alone."))
            << result.out;
    }
}

// The rows and the MCP entry of the agent went in beside the refused instruction file.
void claude_code_wired(const SetUpRepo& repo, Road road, const CliResult& result) {
    EXPECT_TRUE(text::contains(read_file(repo / ".claude/settings.json"), "--session-start"));
    EXPECT_TRUE(fs::exists(repo / ".mcp.json"));
    if (road == Road::sync) {
        EXPECT_TRUE(
            text::contains(result.out, "Context cache refreshed but for 1 file left alone."))
            << result.out;
    }
}

const LinkCase CASES[] = {
    {"an instruction file linked to the gate script",
     "CLAUDE.md",
     "scripts/tavrin-attestation-check.sh",
     "claude-code",
     {Road::ensure, Road::sync, Road::session_start},
     false,
     claude_code_wired},
    {"an instruction file linked to the capture script",
     "CLAUDE.md",
     "scripts/tavrin-post-commit-upload.sh",
     "claude-code",
     {Road::ensure, Road::sync, Road::session_start},
     false,
     claude_code_wired},
    {"an instruction file linked to a submodule's git pointer",
     "AGENTS.md",
     "sub/.git",
     "codex",
     {Road::ensure, Road::sync, Road::session_start}},
    {"an agent's folder linked to git's hooks",
     ".cursor",
     ".git/hooks",
     "cursor",
     {Road::ensure, Road::sync, Road::session_start},
     true},
    {"a spec domain linked inside the tree",
     ".tavrin/specs/auth",
     "../../docs/auth",
     "claude-code",
     {Road::sync, Road::session_start},
     true,
     other_domains_written},
    {"a spec domain linked out of the tree",
     ".tavrin/specs/auth",
     "HOME/auth",
     "claude-code",
     {Road::sync, Road::session_start},
     true,
     other_domains_written},
};

// The specs answer serves the linked domain and another, and a canonical doc.
void serve_two_domains(FakeService& service) {
    service.on(
        "GET", "/api/state/:id/specs",
        Reply::json(
            Map{{"specs", List{Map{{"domain", "auth"}, {"content", "# Auth\n"}},
                               Map{{"domain", "billing"}, {"content", "# Billing\n"}}}},
                {"canonical_docs", List{Map{{"name", "overview"}, {"content", "# Overview\n"}}}}}));
}

CliResult run_road(const SetUpRepo& repo, Road road, const std::string& agent) {
    switch (road) {
        case Road::ensure:
            return repo.tavrin({"setup", "ensure", "--agent", agent});
        case Road::sync:
            return repo.tavrin({"sync"});
        case Road::session_start:
            return repo.tavrin({"sync", "--session-start"});
    }
    return {};
}

class FollowedLink : public ::testing::TestWithParam<int> {};

TEST_P(FollowedLink, LeavesTheToolsOwnFilesAloneAndEveryRoadDoesTheRest) {
    const LinkCase& c = CASES[GetParam()];
    SetUpRepo repo;
    serve_two_domains(repo.service());
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    Map config = local_config::load_local_config(repo.root());
    config.set("agents", List{"claude-code", c.agent});
    local_config::save_local_config(repo.root(), config);
    write_file(repo / "sub/.git", "gitdir: ../.git/modules/sub\n");
    write_file(repo / "docs/auth/spec.md", "# Auth, kept by hand\n");
    write_file(repo.home().path() / "auth/spec.md", "# The user's own\n");
    std::string target = c.target;
    if (target.starts_with("HOME")) target = (repo.home().path() / target.substr(5)).string();
    const fs::path link = repo / c.link;
    const fs::path leads_to = fs::path(target).is_absolute()
                                  ? fs::path(target)
                                  : (link.parent_path() / target).lexically_normal();
    ASSERT_TRUE(fs::exists(leads_to)) << leads_to;
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
    const auto target_before =
        fs::is_directory(leads_to)
            ? snapshot_entries(leads_to)
            : std::map<fs::path, std::string>{{leads_to, read_file(leads_to)}};
    const auto hooks_before = snapshot_entries(repo / ".git/hooks");

    for (const Road road : c.roads) {
        SCOPED_TRACE(name_of(road));
        const CliResult result = run_road(repo, road, c.agent);
        const std::string said = result.out + result.err;
        EXPECT_EQ(result.exit_code, 0) << said;
        // The refusals of the files the road would have written through the link.
        const std::size_t named =
            count_of(said, " is left alone: " + std::string(c.link) + " is a link to ");
        if (c.folder) {
            EXPECT_GE(named, 1u) << said;
        } else {
            EXPECT_EQ(named, 1u) << said;
        }
        expect_each_refusal_once(said);
        if (road == Road::session_start) {
            EXPECT_TRUE(result.out.starts_with("tavrin session context loaded")) << result.out;
            EXPECT_FALSE(text::contains(result.out, "left alone")) << result.out;
        }
        const auto target_now =
            fs::is_directory(leads_to)
                ? snapshot_entries(leads_to)
                : std::map<fs::path, std::string>{{leads_to, read_file(leads_to)}};
        EXPECT_EQ(target_now, target_before);
        EXPECT_EQ(snapshot_entries(repo / ".git/hooks"), hooks_before);
        EXPECT_TRUE(fs::is_symlink(link));
        c.then(repo, road, result);
    }
}

// Three files refused at once on the cache's, the instruction files' and the skill writer's
// roads: the sync names each once and counts the same three.
TEST(FollowedLinks, TheSyncCountsTheRefusedFilesItNames) {
    SetUpRepo repo;
    serve_two_domains(repo.service());
    repo.service().on("GET", "/api/agent/:scopes/:id/skills",
                      Reply::json(Map{{"skills", List{Map{{"contextType", "skill:review"},
                                                          {"content", "Review.\n"},
                                                          {"source", "project"}}}}}));
    ASSERT_EQ(repo.setup_run().exit_code, 0) << repo.setup_run().err;
    write_file(repo / "docs/auth/spec.md", "# Auth, kept by hand\n");
    const TempDir outside;
    const std::pair<std::string, std::string> links[] = {
        {".tavrin/specs/auth", "../../docs/auth"},
        {"CLAUDE.md", "scripts/tavrin-attestation-check.sh"},
        {".claude/skills", outside.path().string()}};
    for (const auto& [link, target] : links) {
        fs::remove_all(repo / link);
        fs::create_directories((repo / link).parent_path());
        fs::create_symlink(target, repo / link);
    }

    const CliResult result = repo.tavrin({"sync"});
    const std::string said = result.out + result.err;
    EXPECT_EQ(result.exit_code, 0) << said;
    for (const auto& [link, target] : links)
        EXPECT_EQ(count_of(said, " is left alone: " + link + " is a link to "), 1u) << said;
    EXPECT_EQ(count_of(said, " is left alone: "), 3u) << said;
    EXPECT_TRUE(text::contains(result.out, "Context cache refreshed but for 3 files left alone."))
        << said;
    EXPECT_TRUE(fs::is_empty(outside.path()));
}

INSTANTIATE_TEST_SUITE_P(EveryLink, FollowedLink, ::testing::Range(0, int(std::size(CASES))));

}  // namespace
}  // namespace tavrin::test
