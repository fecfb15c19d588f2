// `spec new` and the migration's place in the full sync, end to end: the built binary in real
// repositories with a temporary HOME, state caches written by PyYAML, and the affected-elements
// text over those caches.

#include "tavrin/commands/spec/spec_cmd.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

// Every file `spec new add-payments` writes, line by line as people and agents expect them.
const std::vector<std::pair<std::string, std::string>> SCAFFOLD_FILES{
    {"proposal.md", R"(## Problem & Motivation

<!-- What problem does this feature solve? Who is affected? Why do we want to solve it? -->

## Proposed Solution

<!-- High-level approach. What changes? What stays the same? Why do it this way? -->

## Acceptance Criteria

<!-- Bullet list of must-haves for this feature to be considered complete. -->
- [ ]
)"},
    {"design.md", R"(## Design

<!-- Technical design for this feature. -->

### Approach

<!-- How will this be implemented? Key decisions and trade-offs. -->

### Architecture Changes

<!-- Any new or modified architecture elements/connections, data entities, flows, surface area, or services/dependencies. -->

### Architecture Decisions

<!-- Any new or modified architecture decisions. -->
)"},
    {"tasks.md", R"(## Tasks

<!-- Implementation checklist. -->
- [ ]
)"},
    {"deltas/architecture.md", R"(# Architecture deltas

Declare new, modified, or removed architecture elements (services,
modules, components). For connections between elements, use the form
`### Requirement: Source → Target` (the arrow signals a connection).

## ADDED

<!--
### Requirement: Rate Limit Store
In-memory cache for per-user rate limits.

### Requirement: Auth Service → Rate Limit Store
Auth service consults rate limit store on every login.
-->

## MODIFIED

## REMOVED
)"},
    {"deltas/data_model.md", R"(# Data Model deltas

Declare data entities introduced, modified, or removed by this change.

## ADDED

<!--
### Requirement: Rate Limit Bucket
Per-user request budget with sliding window.
-->

## MODIFIED

## REMOVED
)"},
    {"deltas/surface_area.md", R"(# Surface Area deltas

Declare external contracts: REST endpoints, CLI commands, queues, etc.
HTTP entries: use `### Requirement: METHOD /path` (e.g. `POST /api/auth/login`).

## ADDED

<!--
### Requirement: POST /api/auth/login
Returns session token for valid credentials.
-->

## MODIFIED

## REMOVED
)"},
    {"deltas/data_flows.md", R"(# Data Flow deltas

Declare end-to-end data movement paths.

## ADDED

<!--
### Requirement: Login Throttling
Login attempts pass through rate limit store before authentication.
-->

## MODIFIED

## REMOVED
)"},
    {"deltas/external_services.md", R"(# External Services deltas

Declare third-party / infrastructure dependencies.

## ADDED

<!--
### Requirement: Redis Cluster
In-region rate-limit storage backend.
-->

## MODIFIED

## REMOVED
)"},
    {"deltas/tech_stack.md", R"(# Tech Stack deltas

Declare languages, frameworks, libraries, and tools.

## ADDED

<!--
### Requirement: redis
Added as the rate-limit cache backend.
-->

## MODIFIED

## REMOVED
)"},
    {"deltas/rules.md", R"(# Rules deltas

Declare ADRs, principles, checks, or constraints.

## ADDED

<!--
### Requirement: rate-limits-applied-before-auth
All login endpoints must consult the rate limit store before checking credentials.
-->

## MODIFIED

## REMOVED
)"},
    {"deltas/add-payments.md", R"(# Capability deltas — add-payments

Declare user-observable, testable capabilities introduced, modified, or
removed by this change. The filename (add-payments.md) names the capability
domain. Rename this file to match your domain (e.g. auth.md, billing.md);
add additional <domain>.md files as needed.

## ADDED

<!--
### Requirement: User can rotate API keys
Admins rotate without losing scoped access. Acceptance: rotation UI; old
key invalidated within 5 seconds; new key inherits scopes.
-->

## MODIFIED

## REMOVED
)"},
};

// The exact standard output of a successful run. The slug is written into the text, so it fits
// only runs for add-payments, and it holds only while no architecture elements are cached; with
// them CONTEXT_NOTE follows.
const std::string CREATED_OUTPUT =
    "✓ Created change spec: .tavrin/changes/add-payments\n"
    "  proposal.md — what and why\n"
    "  design.md — architectural approach\n"
    "  tasks.md — implementation checklist\n"
    "  deltas/<primitive-type>.md — declared intent per primitive type\n"
    "  deltas/add-payments.md — capabilities for this domain\n"
    "\n"
    "  Tip: delete deltas/<file>.md for primitive types this change doesn't touch. Rename "
    "add-payments.md or add more <domain>.md files for capability domains beyond "
    "'add-payments'.\n";

// Appended to CREATED_OUTPUT when the design was seeded from the state cache. The leading newline
// produces the blank line between the two.
const char* const CONTEXT_NOTE =
    "\n⋮ Architectural context injected into design.md from cached state\n";

// A YAML document as PyYAML's safe_dump writes it from `json`.
std::string pyyaml(const std::string& json) {
    // The JSON travels over standard input, so quotes and non-ASCII text need no shell escaping.
    // sort_keys=False keeps the elements in the order given, which the expected texts follow, and
    // allow_unicode writes é as itself, not as an escape. Tests that call this must first check
    // that Python is available.
    return run_python(
        "import json, sys, yaml\n"
        "sys.stdout.write(yaml.safe_dump(json.load(sys.stdin), default_flow_style=False, "
        "sort_keys=False, allow_unicode=True))\n",
        json);
}

// Fixture for the command: a temporary home and a temporary repository, with run() executing the
// command inside the test process. The one test that needs a process it can kill starts the built
// binary itself.
class SpecNew : public ::testing::Test {
  protected:
    fs::path change_spec(const std::string& slug) const {
        return repo_ / ".tavrin" / "changes" / slug;
    }
    // The state cache from which the affected elements are read. The text is written as given, so
    // tests can also store broken YAML or bytes that are not UTF-8.
    void write_state(const std::string& yaml_text) const {
        write_file(repo_ / ".tavrin" / ".platform" / "tavrinstate.yaml", yaml_text);
    }
    // An empty cwd means the repository. A default argument cannot refer to the member repo_, so
    // the choice is made in the body. The environment comes from the temporary home.
    CliResult run(std::vector<std::string> args, const fs::path& cwd = {}) const {
        return run_tavrin_in_process(args,
                                     {.cwd = cwd.empty() ? repo_.path() : cwd, .env = home_.env()});
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(SpecNew, ScaffoldsEveryFileThenRefusesTheSameSlug) {
    const CliResult created = run({"spec", "new", "add-payments"});
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(created.out, CREATED_OUTPUT);

    // The file count and the content checks work together: the loop proves that every expected
    // file is there with the right text, the count that there is no further one.
    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(change_spec("add-payments")))
        if (entry.is_regular_file()) written.push_back(entry.path());
    EXPECT_EQ(written.size(), SCAFFOLD_FILES.size());
    for (const auto& [relative, expected] : SCAFFOLD_FILES)
        EXPECT_EQ(read_file(change_spec("add-payments") / relative), expected) << relative;

    // Taken after the first run, so the comparison at the end shows that the refused run neither
    // changed nor added a file anywhere in the repository.
    const auto before = snapshot_files(repo_.path());
    const CliResult again = run({"spec", "new", "add-payments"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "✘ Change spec already exists: .tavrin/changes/add-payments\n");
    EXPECT_EQ(snapshot_files(repo_.path()), before);
}

TEST_F(SpecNew, SlugsAreCheckedAsAWholeTextBeforeAnythingElse) {
    // The first character must be a lower case letter or a digit; hyphens and underscores are
    // allowed after it, even at the end as in "x--". "auth\n" is there because a pattern ending in
    // $ can accept a trailing newline, so the match has to cover the whole text.
    const std::vector<std::pair<std::string, bool>> cases{
        {"a", true},     {"7", true},      {"a_b-c", true},  {"x--", true},
        {"Auth", false}, {"-auth", false}, {"_auth", false}, {"a b", false},
        {"a/b", false},  {"a.b", false},   {"", false},      {"auth\n", false},
    };
    for (const auto& [slug, valid] : cases) {
        // "--" hands a slug that looks like an option to the command as its argument.
        const CliResult result = run({"spec", "new", "--", slug});
        // A refused slug is a usage error and exits with 2, while failures found later, such as an
        // existing change spec or a missing repository, exit with 1.
        EXPECT_EQ(result.exit_code, valid ? 0 : 2) << '"' << slug << '"' << result.err;
        EXPECT_EQ(fs::exists(change_spec(slug) / "proposal.md"), valid) << '"' << slug << '"';
        if (!valid) {
            EXPECT_NE(result.err.find("FEATURE_SLUG must use lowercase letters, digits, hyphens, "
                                      "or underscores"),
                      std::string::npos)
                << result.err;
        }
    }
    // Outside a repository the slug still comes first.
    TempDir outside;
    // The same folder gives 2 for a bad slug and 1 for a good one. Only a slug check that runs
    // before the repository lookup produces that pair.
    EXPECT_EQ(run({"spec", "new", "Bad"}, outside.path()).exit_code, 2);
    const CliResult no_repo = run({"spec", "new", "good"}, outside.path());
    EXPECT_EQ(no_repo.exit_code, 1);
    EXPECT_NE(no_repo.err.find("Not in a git repository"), std::string::npos) << no_repo.err;
}

TEST_F(SpecNew, APlainFileAtTheTargetCountsAsAnExistingChangeSpec) {
    // The target path is a file here, not a folder. The command must report it as existing and
    // leave its content alone, so a test for directories alone would not be enough.
    write_file(change_spec("auth"), "mine");
    const CliResult result = run({"spec", "new", "auth"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "✘ Change spec already exists: .tavrin/changes/auth\n");
    EXPECT_EQ(read_file(change_spec("auth")), "mine");
}

TEST_F(SpecNew, TheSlugRulesLeavesTheCapabilityTextInTheRulesDeltaFile) {
    // For this slug the capability file and the delta file for rules share the path
    // deltas/rules.md.
    ASSERT_EQ(run({"spec", "new", "rules"}).exit_code, 0);
    std::size_t deltas = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(change_spec("rules") / "deltas"))
        ++deltas;
    // A scaffold normally holds eight delta files: seven for the primitive types and one named
    // after the slug. Here two of them fall together, which leaves seven.
    EXPECT_EQ(deltas, 7U);
    // The first line shows which of the two texts ended up in the shared file: the capability
    // text, not "# Rules deltas".
    EXPECT_TRUE(read_file(change_spec("rules") / "deltas" / "rules.md")
                    .starts_with("# Capability deltas — rules\n"));
}

// A link anywhere on the way to the changes folder is refused, wherever it leads: out of the
// repository, to the work tree's root, or into .git where a folder named like a hook breaks
// every commit.
TEST_F(SpecNew, RefusesToWriteThroughAnyLinkOnTheWayToTheChangesFolder) {
    // Shared by all rounds of the loop, so it has to stay empty from the first to the last.
    TempDir elsewhere;
    // Relative targets are resolved from the folder that holds the link. Below .tavrin, ".." is
    // therefore the root of the repository and "../.git/hooks" its hooks folder.
    const std::vector<std::pair<fs::path, fs::path>> links{
        {".tavrin", elsewhere.path()},
        {".tavrin/changes", elsewhere.path()},
        {".tavrin/changes", ".."},
        {".tavrin/changes", "../.git/hooks"},
    };
    for (const auto& [link, target] : links) {
        // Clears the link of the round before. remove_all deletes a link itself and does not
        // follow it, so neither the other folder nor .git is emptied by this.
        fs::remove_all(repo_ / ".tavrin");
        // For a link at .tavrin/changes this creates .tavrin as a real folder; for a link at
        // .tavrin the parent is the repository, which already exists.
        fs::create_directories((repo_ / link).parent_path());
        fs::create_directory_symlink(target, repo_ / link);
        // Taken with the link already in place, so the setup of the round does not count as a
        // change.
        const auto before = snapshot_files(repo_.path());

        // The slug is the name of a Git hook. Written through the last link it would land at
        // .git/hooks/pre-commit, and through the one before it at the root of the work tree; both
        // places are checked below.
        const CliResult result = run({"spec", "new", "pre-commit"});
        EXPECT_EQ(result.exit_code, 1) << link << " -> " << target;
        EXPECT_TRUE(result.out.starts_with("✘ ")) << result.out;
        EXPECT_NE(result.out.find("is a link"), std::string::npos) << result.out;
        // One newline means one line: the refusal is a single message without a partial success
        // report before or after it.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
        EXPECT_TRUE(fs::is_empty(elsewhere.path())) << link << " -> " << target;
        EXPECT_FALSE(fs::exists(repo_ / "pre-commit")) << link << " -> " << target;
        EXPECT_FALSE(fs::exists(repo_ / ".git" / "hooks" / "pre-commit")) << target;
        EXPECT_EQ(snapshot_files(repo_.path()), before) << link << " -> " << target;
    }
}

// Waits until the runs whose staging folders lie in the changes folder have stopped: a killed
// process can still be exiting when the command that killed it has returned.
void wait_for_killed_runs(const fs::path& changes) {
    // With an error code the iterator does not throw when the changes folder is missing, which is
    // the case when a run was killed before it created anything. The loop then has no entries.
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(changes, error)) {
        const std::string name = entry.path().filename().string();
        // Staging folders carry the process id at the end of their names. The marker has nine
        // characters, so ".auth.partial-123" yields "123" from mark + 9 on. Finished change specs
        // have no marker and are passed over.
        const std::size_t mark = name.rfind(".partial-");
        if (mark == std::string::npos) continue;
        const fs::path stat = "/proc/" + name.substr(mark + 9) + "/stat";
        // Waits at most 200 times 10 ms, about two seconds per folder, so a process that will not
        // go away cannot hang the test.
        for (int tries = 0; tries < 200 && fs::exists(stat); ++tries) {
            // The state letter follows the command name in parentheses, and Z marks a zombie. Such
            // a process runs no more code, but its /proc entry stays until its parent collects it,
            // so waiting for the file to vanish could take the full time.
            if (text::contains(read_file(stat), ") Z ")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// Killed at any moment, a run leaves either the whole change spec or none of it, and the next
// run finishes the job with nothing left over beside it.
TEST_F(SpecNew, AKilledRunLeavesTheChangeSpecWholeOrNotAtAll) {
    // Twelve rounds with six delays: round / 2 runs from 0 to 5 and is set between "0.0" and "5",
    // which gives 0.005, 0.015 and so on up to 0.055 seconds, each used twice. Every round has its
    // own slug, so an earlier result does not block it.
    for (int round = 0; round < 12; ++round) {
        const std::string slug = "s" + std::to_string(round);
        // This has to be a separate process, since a KILL signal sent to an in-process run would
        // end the test itself. The single quotes keep paths with spaces in one piece.
        const std::string command = "cd '" + repo_.path().string() + "' && HOME='" +
                                    home_.path().string() + "' timeout -s KILL 0.0" +
                                    std::to_string(round / 2) + "5 '" + tavrin_binary().string() +
                                    "' spec new " + slug + " >/dev/null 2>&1";
        // The status is deliberately unused: depending on the delay and the machine the run may be
        // killed or may finish, and both are acceptable.
        [[maybe_unused]] const int killed = std::system(command.c_str());
        wait_for_killed_runs(repo_ / ".tavrin" / "changes");
        // A folder under its final name must already hold every file. If the name is missing, the
        // next run must succeed at once, in spite of what the killed one may have left.
        if (fs::exists(change_spec(slug))) {
            std::size_t files = 0;
            for (const auto& entry : fs::recursive_directory_iterator(change_spec(slug)))
                files += entry.is_regular_file() ? 1 : 0;
            EXPECT_EQ(files, SCAFFOLD_FILES.size()) << slug;
        } else {
            EXPECT_EQ(run({"spec", "new", slug}).exit_code, 0) << slug;
        }
        // Searches the whole .tavrin folder, so leftovers from earlier rounds would show up as
        // well, not just those of the current slug.
        for (const auto& entry : fs::recursive_directory_iterator(repo_ / ".tavrin")) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.ends_with(".tmp") || text::contains(name, ".partial-"))
                << entry.path();
        }
    }
}

// A run killed before its move leaves only its hidden staging folder: the next run builds the
// change spec and clears what the dead run left, and no temporary stays beside the result.
TEST_F(SpecNew, AScaffoldKilledHalfWayNeitherBlocksTheSlugNorStaysBehind) {
    // Above any pid the kernel hands out, so no process runs under it.
    const fs::path abandoned = repo_ / ".tavrin" / "changes" / ".auth.partial-999999999";
    // Imitates a run stopped in the middle: one file under its final name and, deeper down, one
    // temporary file that was never renamed.
    write_file(abandoned / "proposal.md", "half");
    write_file(abandoned / "deltas" / "auth.md.123.tmp", "half");

    const CliResult created = run({"spec", "new", "auth"});
    ASSERT_EQ(created.exit_code, 0) << created.out << created.err;
    // directory_iterator also lists names starting with a dot, so the staging folder would appear
    // here if it were still present. The list must hold the finished change spec and nothing else.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(repo_ / ".tavrin" / "changes"))
        entries.push_back(entry.path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"auth"});
    for (const auto& entry : fs::recursive_directory_iterator(change_spec("auth")))
        EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    EXPECT_TRUE(fs::exists(change_spec("auth") / "deltas" / "auth.md"));
}

TEST_F(SpecNew, SeedsTheDesignWithTheCachedArchitectureElements) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The "notes" entry is plain text and must be left out without affecting its neighbours. The
    // braces in "{json}" must reach the file as they are, so the text cannot be treated as a
    // format string on its way.
    write_state(pyyaml(R"({"architecture": {
        "api": {"type": "service", "description": "Serves {json} requests"},
        "notes": "not a mapping",
        "db": {"type": "datastore", "description": "Postgres"}}})"));

    const CliResult result = run({"spec", "new", "add-payments"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, CREATED_OUTPUT + CONTEXT_NOTE);
    const std::string design = read_file(change_spec("add-payments") / "design.md");
    // The match runs up to "### Approach", so it fixes the place of the section as well as its
    // text: directly before the approach, with one blank line between.
    EXPECT_NE(design.find("### Affected Elements\n\n"
                          "The following architecture elements may be affected:\n\n"
                          "- **api** (service): Serves {json} requests\n"
                          "- **db** (datastore): Postgres\n\n"
                          "### Approach\n"),
              std::string::npos)
        << design;
}

TEST_F(SpecNew, AffectedElementsTextOverTheStatesACacheCanHold) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    const std::string heading = "The following architecture elements may be affected:\n\n";
    // A description is shown up to 80 characters. Exactly 80 pass unchanged, and an 81st is cut
    // off and replaced by "...".
    const std::string eighty(80, 'd');
    // Eighty characters but 82 bytes, since é takes two bytes in UTF-8. With one more é the cut
    // must fall after the 80th character; counting bytes would cut earlier and could split a
    // letter.
    const std::string eighty_wide = std::string(78, 'd') + "éé";
    // Each case: the state as JSON (PyYAML writes it), or raw YAML when it starts with "!".
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"architecture": {"a": {"type": "service", "description": ")" + eighty + R"("}}})",
         heading + "- **a** (service): " + eighty},
        {R"({"architecture": {"a": {"type": "service", "description": ")" + eighty + R"(x"}}})",
         heading + "- **a** (service): " + eighty + "..."},
        {R"({"architecture": {"a": {"description": ")" + eighty_wide + R"(é"}}})",
         heading + "- **a** (unknown): " + eighty_wide + "..."},
        {R"({"architecture": {"a": {"type": null}}})", heading + "- **a** (None): "},
        {R"({"architecture": {"a": {"type": "svc", "description": 42},
                              "b": {"type": "svc", "description": "kept"}}})",
         heading + "- **a** (svc): 42\n- **b** (svc): kept"},
        {"!architecture:\n  a:\n    type: svc\n    description:\n  b:\n    type: svc\n",
         heading + "- **a** (svc): \n- **b** (svc): "},
        {"!architecture:\n  7:\n    type: 3\n    description: seven\n",
         heading + "- **7** (3): seven"},
        {R"({"architecture": {"a": "text", "b": ["list"], "c": null}})", ""},
        {R"({"architecture": {}})", ""},
        {R"({"architecture": ["a", "b"]})", ""},
        {R"({"data_flows": {"f": {}}})", ""},
        {R"(["architecture"])", ""},
        {"!architecture: [unclosed\n", ""},
        {"!\xff\xfe not UTF-8\n", ""},
    };
    // Two rules from the table are easy to mix up: a type that is missing prints "unknown", while
    // one that is present but null prints "None". A null description prints as nothing. Where no
    // element is a mapping, or the state cannot be read, the whole text is empty, heading
    // included.
    for (const auto& [state, expected] : cases) {
        // The leading "!" is only a mark for this table and is removed before writing. It lets a
        // case hold YAML that PyYAML would not produce from JSON, such as an integer key or an
        // unclosed list.
        write_state(state.starts_with('!') ? state.substr(1) : pyyaml(state));
        EXPECT_EQ(spec_cmd::get_affected_elements(repo_.path()), expected) << state;
    }
    // A missing state file gives the same empty text as an unreadable one, so a repository that
    // was never synced needs no special handling by the caller.
    fs::remove(repo_ / ".tavrin" / ".platform" / "tavrinstate.yaml");
    EXPECT_EQ(spec_cmd::get_affected_elements(repo_.path()), "");
}

// The full sync moves legacy folders, with or without a project; at a session start what it
// says goes to standard error, never into the agent's channel.
TEST_F(SpecNew, TheFullSyncMigratesLegacyFoldersQuietlyOnHookPaths) {
    // A folder named specs inside a change is the legacy layout; the sync has to turn it into
    // deltas with the content kept. No configuration file exists at this point.
    write_file(change_spec("auth") / "specs" / "auth.md", "delta");
    const CliResult synced = run({"sync"});
    EXPECT_NE(synced.out.find("auto-migrated auth/specs → deltas"), std::string::npos)
        << synced.out << synced.err;
    EXPECT_EQ(read_file(change_spec("auth") / "deltas" / "auth.md"), "delta");

    // The first sync has already moved auth, so the second run needs a legacy folder of its own to
    // have something to report.
    write_file(change_spec("billing") / "specs" / "billing.md", "delta");
    write_file(repo_ / ".tavrin" / ".platform" / "config.yaml", "agents: []\n");
    const CliResult session = run({"sync", "--session-start"});
    EXPECT_EQ(session.exit_code, 0);
    // Both streams are checked: the message must be absent from standard output and present on
    // standard error, so dropping it altogether would fail too.
    EXPECT_EQ(session.out.find("auto-migrated"), std::string::npos) << session.out;
    EXPECT_NE(session.err.find("auto-migrated billing/specs → deltas"), std::string::npos)
        << session.err;
    EXPECT_TRUE(fs::exists(change_spec("billing") / "deltas" / "billing.md"));
}

}  // namespace
}  // namespace tavrin::test
