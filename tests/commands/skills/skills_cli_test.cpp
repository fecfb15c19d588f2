// `skills show` and `skills add` through the built command in a temporary HOME, beside a
// temporary repository and the loopback hosted service: which rows each invocation reads, what
// each output form holds, the checks on the content, both write paths and what --force changes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/config/personal_tree.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

// These tests run the command against three sources of skills: the repository's cache, the
// personal tree in the temporary home and a local fake service. The fixture plants files or
// personal skills, sets the service's replies, runs the command with or without a key, and then
// checks output, stored files and the service's request log. That log is how a test proves whether
// the service was asked, so tests that make several runs compare counts taken before and after.
// The row below is the skill the service offers by default; its slug, review, collides on purpose
// with a personal skill named Review.
const Map HOSTED_REVIEW{{"id", "s1"},
                        {"contextType", "skill:review"},
                        {"content", "Hosted review"},
                        {"metadata", Map{{"name", "Review"}, {"personas", List{"lead"}}}}};

class SkillsCommand : public ::testing::Test {
  protected:
    // Both default replies hold the same row in different shapes: an object with a skills list for
    // a given project or team, and a bare list for the route without an id. The command has to
    // read both.
    SkillsCommand() {
        service_.on("GET", "/api/agent/:scopes/:id/skills",
                    Reply::json(Map{{"skills", List{HOSTED_REVIEW}}}));
        // Without a team id the service answers the credential's own team.
        service_.on("GET", "/api/agent/skills", Reply::json(List{HOSTED_REVIEW}));
    }
    // Project 5 is the id that turns up later in the hosted request path.
    void link() const {
        write_file(paths::platform_dir(repo_.path()) / "config.yaml", "project_id: 5\n");
    }
    void cache(const std::string& name, const std::string& text) const {
        write_file(paths::platform_dir(repo_.path()) / "skills" / name, text);
    }
    // Saves through the library rather than `skills add`, so the tests of `skills show` do not
    // depend on the add command working.
    static void personal(const std::string& name, const std::string& content = "Mine.") {
        personal_tree::save_personal_skill({.name = name, .content = content});
    }
    // An empty cwd means the repository, and an empty input means that no standard input is
    // supplied at all. A test of blank piped content therefore has to pass whitespace, not an
    // empty string.
    CliResult run(std::vector<std::string> args, bool with_key = true, const fs::path& cwd = {},
                  const std::string& input = "") const {
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_URL", service_.url());
        if (with_key) env.emplace_back("TAVRIN_API_KEY", "sk-test");
        return run_tavrin_in_process(args,
                                     {.cwd = cwd.empty() ? repo_.path() : cwd,
                                      .input = input.empty() ? std::nullopt : std::optional(input),
                                      .env = env});
    }
    // The slugs of a `skills show --json` line.
    static std::vector<std::string> slugs(const CliResult& result) {
        std::vector<std::string> found;
        const Value line = json::parse(result.out);
        for (const Value& item : line["data"]["skills"].as_list())
            found.push_back(item["slug"].as_string());
        return found;
    }
    // Counts requests by the end of their path, whatever the method, so posts to a skills route
    // are included as well as reads. Adding the bool adds one for each match.
    std::size_t skill_requests() const {
        std::size_t count = 0;
        for (const auto& request : service_.requests()) count += request.path.ends_with("/skills");
        return count;
    }

    const TempHome home_;
    const TempRepo repo_;
    FakeService service_;
};

TEST_F(SkillsCommand, RowsReadByEachInvocation) {
    personal("Review");  // shadowed wherever the repository has a review skill
    personal("Notes");
    const TempDir outside;
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool linked;
        bool key;
        bool cached;  // a cache with one skill, "deploy"
        bool outside;
        std::vector<std::string> listed;  // the text list's names, in order
        std::size_t requests;
    };
    // A cache answers without a request; with none, the service is asked only when the repository
    // is linked and a key is present. The hosted Review then comes first and hides the personal
    // one, so the name appears once. An explicit project scope goes past the cache to the service,
    // while --local and the personal scope skip the cached row too.
    const std::vector<Case> cases{
        {"outside a repository", {}, true, true, true, true, {"Notes", "Review"}, 0},
        {"cache rows over personal",
         {},
         true,
         true,
         true,
         false,
         {"skill:deploy", "Notes", "Review"},
         0},
        {"no cache, not linked", {}, false, true, false, false, {"Notes", "Review"}, 0},
        {"no cache, linked, no key", {}, true, false, false, false, {"Notes", "Review"}, 0},
        {"no cache, linked with a key", {}, true, true, false, false, {"Review", "Notes"}, 1},
        {"personal scope",
         {"--scope", "personal"},
         true,
         true,
         true,
         false,
         {"Notes", "Review"},
         0},
        {"local", {"--local"}, true, true, true, false, {"Notes", "Review"}, 0},
        {"project scope", {"--scope", "project"}, true, true, true, false, {"Review"}, 1},
        {"team scope without an id", {"--scope", "team"}, false, true, false, false, {"Review"}, 1},
    };
    for (const Case& c : cases) {
        // Removes the previous case's link and cache. The personal skills live in the home and
        // stay for the whole table.
        fs::remove_all(paths::platform_dir(repo_.path()));
        if (c.linked) link();
        if (c.cached) cache("deploy.md", "---\nscope: project\n---\nDeploy.\n");
        // The service keeps its log across cases, so each case is measured by the difference.
        const std::size_t before = skill_requests();
        std::vector<std::string> args{"skills", "show"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const CliResult result = run(args, c.key, c.outside ? outside.path() : fs::path());
        EXPECT_EQ(result.exit_code, 0) << c.what << result.err;
        std::vector<std::string> listed;
        // Takes the word after the two-space indent: in "  Notes (skill) (personal)" the next
        // space is at index 7, so 7 - 2 = 5 characters give "Notes". A name containing a space
        // would be cut short.
        for (const std::string& line : output_lines(result.out))
            listed.push_back(line.substr(2, line.find(' ', 2) - 2));
        EXPECT_EQ(listed, c.listed) << c.what << "\n" << result.out;
        EXPECT_EQ(skill_requests() - before, c.requests) << c.what;
    }
    // Relies on the team case being last in the table: without a team id the request must go to
    // the route that names no team.
    EXPECT_EQ(service_.requests().back().path, "/api/agent/skills");
}

TEST_F(SkillsCommand, AnEmptyCacheAsksNobodyAndTheJsonOfALinkedRepositoryDropsPersonalSkills) {
    link();
    personal("Notes");
    // An empty list counts as a cache that was read, unlike a missing one. The repository is
    // linked and has a key, yet no request may follow.
    write_file(paths::platform_dir(repo_.path()) / "skills.json", "[]");
    EXPECT_EQ(run({"skills", "show"}).out, "  Notes (skill) (personal)\n");
    // The text form above lists Notes, but the JSON form leaves personal skills out in a linked
    // repository unless the personal scope is asked for, as the last check does.
    EXPECT_EQ(slugs(run({"skills", "show", "--json"})), std::vector<std::string>{});
    EXPECT_EQ(skill_requests(), 0u);

    const TempDir outside;
    EXPECT_EQ(slugs(run({"skills", "show", "--json"}, true, outside.path())),
              std::vector<std::string>{"notes"});
    EXPECT_EQ(slugs(run({"skills", "show", "--json", "--scope", "personal"})),
              std::vector<std::string>{"notes"});
}

TEST_F(SkillsCommand, FiltersSlugAndNotFound) {
    link();
    // The two files differ in how personas is written, as a list here and as plain text in the
    // next, because the persona filter matches them differently.
    cache("spec.md", "---\nname: Spec\ncategory: context\npersonas: [writer]\n---\nSpec body.\n");
    cache("deploy.md", "---\ncategory: ops\npersonas: release-lead\n---\nDeploy.\n");
    personal("Notes");
    EXPECT_EQ(slugs(run({"skills", "show", "--json", "-c", "context"})),
              std::vector<std::string>{"spec"});
    EXPECT_EQ(slugs(run({"skills", "show", "--json", "-p", "lead"})),
              std::vector<std::string>{"deploy"})
        << "a persona written as text matches as a part of it";
    // Filters combine, so a skill must meet both: spec has the persona but not the category, and
    // deploy the reverse.
    EXPECT_EQ(slugs(run({"skills", "show", "--json", "-p", "writer", "-c", "ops"})),
              std::vector<std::string>{});
    EXPECT_EQ(run({"skills", "show", "-c", "none"}).out, "⋮ No skills found.\n");

    const CliResult detail = run({"skills", "show", "spec"});
    EXPECT_EQ(detail.exit_code, 0);
    EXPECT_TRUE(detail.out.starts_with(
        "Spec\n  category: context\n  personas: writer\n  status: enabled\n\n"))
        << detail.out;
    EXPECT_NE(detail.out.find("Spec body."), std::string::npos);
    // Filters also apply when a slug is given. The skill exists, but its category is context, so
    // the lookup ends as not found.
    EXPECT_EQ(run({"skills", "show", "spec", "-c", "ops"}).exit_code, 1);

    const CliResult missing = run({"skills", "show", "[x]"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.out,
              "✘ Skill not found: [x]\n⋮ Run tavrin skills show to list available skills.\n");
    // In JSON form an unknown slug is an empty result with status 0, where the text form fails
    // with 1. Scripts must look at the list, not the status.
    const CliResult missing_json = run({"skills", "show", "nope", "--json"});
    EXPECT_EQ(missing_json.exit_code, 0);
    EXPECT_EQ(missing_json.out, "{\"v\":1,\"data\":{\"skills\":[]}}\n");
    EXPECT_EQ(run({"skills", "show", ""}).out.find("  skill:deploy"), 0u) << "an empty slug lists";
}

TEST_F(SkillsCommand, AFailedHostedReadPrintsNothingButTheError) {
    link();
    personal("Notes");
    // This reply has to win over the general route set in the constructor, or the read would
    // succeed.
    service_.on("GET", "/api/agent/projects/:id/skills", Reply::json(Map{{"detail", "no"}}, 500));
    // The default listing could have fallen back on the personal Notes; the empty output shows
    // that a failed read is not hidden behind a partial list.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"skills", "show"}, {"skills", "show", "--scope", "project"}}) {
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
    }
    // Contradictory options are a usage error with status 2, distinct from the 1 of a failed read.
    // The scope value below is refused the same way because its case does not match.
    const CliResult refused = run({"skills", "show", "--local", "--scope", "system"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("--local cannot be combined with a hosted --scope"),
              std::string::npos);
    EXPECT_EQ(run({"skills", "show", "--scope", "Team"}).exit_code, 2);
}

TEST_F(SkillsCommand, ContentChecksComeFirst) {
    write_file(repo_ / "blank.md", "\n   \n\t\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // A directory gets the same message as a missing file. The last case asks for a hosted scope
    // in an unlinked repository, and the content message must still be the one reported.
    for (const Case& c :
         std::vector<Case>{{{"missing.md"}, "File not found: missing.md"},
                           {{"."}, "File not found: ."},
                           {{"blank.md"}, "Skill content is empty."},
                           {{"blank.md", "--scope", "system"}, "Skill content is empty."}}) {
        std::vector<std::string> args{"skills", "add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"-n", "X"});
        const CliResult text = run(args);
        EXPECT_EQ(text.exit_code, 1);
        EXPECT_EQ(text.out, "✘ " + c.message + "\n");
        // The same arguments run again in JSON form, where the message moves to standard error
        // without its mark and standard output stays empty for a parser.
        args.push_back("--json");
        const CliResult json_form = run(args);
        EXPECT_EQ(json_form.exit_code, 1);
        EXPECT_EQ(json_form.out, "");
        EXPECT_EQ(json_form.err, c.message + "\n");
    }
    // None of the refused runs may leave even an empty skills folder behind.
    EXPECT_FALSE(fs::exists(personal_tree::skills_dir()));
    EXPECT_EQ(run({"skills", "add", "-", "-n", "X"}, true, {}, " \n").out,
              "✘ Skill content is empty.\n");
}

TEST_F(SkillsCommand, PersonalPathAndWhatForceChanges) {
    // The blank lines around the text are there to be trimmed: the stored content is expected to
    // be "# Debug\n\nSteps." and nothing more.
    write_file(repo_ / "x.md", "\n\n# Debug\n\nSteps.\n\n");
    const CliResult saved = run({"skills", "add", "./x.md", "-n", "X [1]"});
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    // The slug comes from the name: "X [1]" becomes x-1, with the brackets gone and a single
    // hyphen between the parts.
    const fs::path file = personal_tree::skills_dir() / "x-1" / "SKILL.md";
    EXPECT_EQ(saved.out, "✓ Skill saved: X [1] (x-1)\n  saved to your personal (local) context — " +
                             file.string() + "\n");
    EXPECT_NE(read_file(file).find("\n# Debug\n\nSteps.\n"), std::string::npos);

    struct Case {
        std::vector<std::string> extra;
        int exit_code;
        std::string operation;  // empty: refused
    };
    // The order matters, since each row builds on the files left before it. The save above created
    // x-1, so the first row is refused and the second updates it; "fresh" is created by the third
    // row, which lets the fourth report an update.
    for (const Case& c : std::vector<Case>{{{}, 1, ""},
                                           {{"--force"}, 0, "updated"},
                                           {{"--slug", "fresh"}, 0, "created"},
                                           {{"--slug", "fresh", "--force"}, 0, "updated"},
                                           {{"--slug", "Bad Slug"}, 1, ""}}) {
        std::vector<std::string> args{"skills", "add", "x.md", "-n", "X [1]", "--json"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const CliResult result = run(args);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
        // For a refusal only the stream is checked here; the exact wording is checked in text form
        // after the loop.
        if (c.operation.empty()) {
            EXPECT_EQ(result.out, "");
            EXPECT_FALSE(result.err.empty());
            continue;
        }
        const Value data = json::parse(result.out)["data"];
        EXPECT_EQ(data["primitive"], "skill");
        EXPECT_EQ(data["operation"], c.operation);
        EXPECT_EQ(data["item"]["owningScope"], "personal");
        EXPECT_EQ(data["item"]["metadata"], (Map{{"name", "X [1]"}, {"description", ""}}));
        EXPECT_EQ(data["item"]["content"], "# Debug\n\nSteps.");
    }
    const CliResult refused = run({"skills", "add", "x.md", "-n", "X [1]"});
    EXPECT_EQ(refused.out, "✘ a skill 'x-1' already exists — use --force to overwrite\n");
    // A key was supplied on each run, but the repository is not linked, so the saves stay local.
    EXPECT_EQ(skill_requests(), 0u);
}

// Agents in parallel sessions may save the same skill at once: exactly one creates it, every
// other adder is told it exists, and the file holds the winner's content.
TEST_F(SkillsCommand, ConcurrentAddsOfOneSlugCreateItOnce) {
    std::vector<std::vector<std::string>> runs;
    for (int i = 0; i < 8; ++i) {
        const fs::path source = repo_.path() / ("race-" + std::to_string(i) + ".md");
        // Each run brings its own content, so the stored file shows which one won.
        write_file(source, "content " + std::to_string(i) + "\n");
        runs.push_back({"skills", "add", source.string(), "-n", "Race", "--json"});
    }
    // No API key is set and the repository is not linked, so the runs compete only for the
    // personal file.
    Env env = home_.env();
    env.emplace_back("TAVRIN_API_URL", service_.url());
    const std::vector<CliResult> results =
        run_tavrin_at_once(runs, {.cwd = repo_.path(), .env = env});
    int created = 0;
    std::string winner;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].exit_code == 0) {
            ++created;
            EXPECT_EQ(json::parse(results[i].out)["data"]["operation"], Value("created"));
            // Depends on results being in the order of runs: index i leads back to the source file
            // race-i.md.
            winner = "content " + std::to_string(i);
        } else {
            EXPECT_EQ(results[i].exit_code, 1);
            EXPECT_EQ(results[i].err, "a skill 'race' already exists — use --force to overwrite\n");
        }
    }
    EXPECT_EQ(created, 1);
    const std::string stored = read_file(personal_tree::skills_dir() / "race" / "SKILL.md");
    // The leading newline makes the match cover the whole last line, so a line mixed from two
    // writers would fail.
    EXPECT_TRUE(stored.ends_with("\n" + winner + "\n")) << stored;
}

TEST_F(SkillsCommand, PipedContentSavesTheSameSkillAsTheFile) {
    // The text carries its own front matter with a name that differs from the one given by -n, to
    // show which of them is used where.
    const std::string text = "---\nname: Release\n---\n\nCheck the list.\n";
    const TempDir outside;
    const CliResult piped =
        run({"skills", "add", "-", "-n", "Y", "--json"}, true, outside.path(), text);
    EXPECT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(json::parse(piped.out)["data"]["item"]["slug"], "y");
    const std::string stored = read_file(personal_tree::skills_dir() / "y" / "SKILL.md");
    write_file(outside / "f.md", text);
    // --force is needed because the piped run has already created y. The comparison that follows
    // is on the complete file, front matter included.
    EXPECT_EQ(run({"skills", "add", "f.md", "-n", "Y", "--force"}, true, outside.path()).exit_code,
              0);
    EXPECT_EQ(read_file(personal_tree::skills_dir() / "y" / "SKILL.md"), stored);

    const CliResult shown = run({"skills", "show", "y"}, true, outside.path());
    // The slug y came from -n, but the title shown is the name in the content's own front matter.
    EXPECT_TRUE(shown.out.starts_with("Release\n  source: personal\n")) << shown.out;
}

TEST_F(SkillsCommand, LinkedWithoutAKeyFallsBackWithANotice) {
    link();
    write_file(repo_ / "x.md", "Body.");
    const std::string notice =
        "No API key found — saved to your personal (local) context only. Sign in to save it to "
        "the project.";
    const CliResult text = run({"skills", "add", "x.md", "-n", "X"}, false);
    EXPECT_TRUE(text.out.starts_with("⚠ " + notice + "\n✓ Skill saved: X (x)\n")) << text.out;
    // The first run saved x, so this one needs --force and reports an update. The notice goes to
    // standard error here, which keeps standard output parseable.
    const CliResult json_form =
        run({"skills", "add", "x.md", "-n", "X", "--force", "--json"}, false);
    EXPECT_EQ(json_form.err, notice + "\n");
    EXPECT_EQ(json::parse(json_form.out)["data"]["operation"], "updated");
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SkillsCommand, HostedPathSendsTheSkillData) {
    link();
    write_file(repo_ / "x.md", "  Body.  \n");
    // The replies are used up in order, one for each add below. The first describes a stored skill
    // and names no operation; the second gives the slug and the operation directly.
    service_.on("POST", "/api/agent/:scopes/:id/skills",
                in_turn({Reply::json(Map{{"id", "s9"}, {"contextType", "skill:x"}}),
                         Reply::json(Map{{"slug", "x"}, {"operation", "updated"}})}));
    const CliResult plain = run({"skills", "add", "x.md", "-n", "X"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out,
              "⋮ Creating skill: X\n✓ Skill created: X\n  tavrin sync to update your "
              "local cache\n");
    EXPECT_EQ(service_.last().path, "/api/agent/projects/5/skills");
    // Compared as raw text: the content is trimmed and options that were not given are absent, not
    // sent as empty values.
    EXPECT_EQ(service_.last().body, R"({"name":"X","content":"Body."})");

    // The explicit team scope and id take precedence over the linked project, so the path changes
    // from projects/5 to teams/3.
    const CliResult full = run({"skills", "add", "x.md", "-n", "X", "--slug", "x", "-d", "Why",
                                "--force", "--scope", "team", "--team-id", "3", "--json"});
    EXPECT_EQ(full.exit_code, 0) << full.err;
    EXPECT_EQ(service_.last().path, "/api/agent/teams/3/skills");
    EXPECT_EQ(service_.last().json(), json::parse(R"({"name":"X","content":"Body.","slug":"x",)"
                                                  R"("description":"Why","force":true})"));
    const Value data = json::parse(full.out)["data"];
    EXPECT_EQ(data["operation"], "updated");
    EXPECT_EQ(data["item"]["owningScope"], "team");
    EXPECT_EQ(data["item"]["scopeId"], 3);
    // The second reply carries no id, so this one is put together from the owning scope and the
    // slug.
    EXPECT_EQ(data["item"]["id"], "team:skill:x");

    // Setting the route again replaces the two replies used above.
    service_.on("POST", "/api/agent/:scopes/:id/skills", Reply::json(Map{{"detail", "no"}}, 403));
    const CliResult refused = run({"skills", "add", "x.md", "-n", "X", "--json"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("Failed to create skill: ")) << refused.err;
    // A refused hosted save must not fall back to the personal tree; that fallback is for a
    // missing key.
    EXPECT_FALSE(fs::exists(personal_tree::skills_dir()));
}

TEST_F(SkillsCommand, SyncedSkillsAreListedOverPersonalOnes) {
    link();
    // The two Review skills have different bodies, so the detail view at the end shows which
    // source answered.
    personal("Review", "Personal review.");
    personal("Notes");
    service_.on("GET", "/api/agent/projects/:id/skills",
                Reply::json(Map{{"skills", List{Map{{"contextType", "skill:review"},
                                                    {"content", "Team review."},
                                                    {"source", "project"},
                                                    {"metadata", Map{{"name", "Review"}}}}}}}));
    const CliResult sync = run({"sync"});
    ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
    // Counted after the sync, whose own requests must not be charged to the listing.
    const std::size_t before = skill_requests();
    const CliResult listed = run({"skills", "show"});
    // Review appears once, from the synced copy, and the hidden personal one is mentioned on
    // standard error so that the list itself stays clean.
    EXPECT_EQ(listed.out, "  Review (custom)\n  Notes (skill) (personal)\n");
    EXPECT_NE(listed.err.find("is shadowed by a repo skill"), std::string::npos) << listed.err;
    EXPECT_NE(run({"skills", "show", "review"}).out.find("Team review."), std::string::npos);
    EXPECT_EQ(skill_requests(), before) << "the cache answers";
}

}  // namespace
}  // namespace tavrin::test
