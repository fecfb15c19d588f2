// `spec new` and the migration's place in the full sync, end to end: the built binary in real
// repositories with a temporary HOME, state caches written by PyYAML, and the affected-elements
// text over those caches.

#include "tavrin/commands/spec/spec_cmd.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"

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

const char* const CONTEXT_NOTE =
    "\n⋮ Architectural context injected into design.md from cached state\n";

// A YAML document as PyYAML's safe_dump writes it from `json`.
std::string pyyaml(const std::string& json) {
    return run_python(
        "import json, sys, yaml\n"
        "sys.stdout.write(yaml.safe_dump(json.load(sys.stdin), default_flow_style=False, "
        "sort_keys=False, allow_unicode=True))\n",
        json);
}

class SpecNew : public ::testing::Test {
  protected:
    fs::path change_spec(const std::string& slug) const {
        return repo_ / ".tavrin" / "changes" / slug;
    }
    void write_state(const std::string& yaml_text) const {
        write_file(repo_ / ".tavrin" / ".platform" / "tavrinstate.yaml", yaml_text);
    }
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

    std::vector<fs::path> written;
    for (const auto& entry : fs::recursive_directory_iterator(change_spec("add-payments")))
        if (entry.is_regular_file()) written.push_back(entry.path());
    EXPECT_EQ(written.size(), SCAFFOLD_FILES.size());
    for (const auto& [relative, expected] : SCAFFOLD_FILES)
        EXPECT_EQ(read_file(change_spec("add-payments") / relative), expected) << relative;

    const auto before = snapshot_files(repo_.path());
    const CliResult again = run({"spec", "new", "add-payments"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.out, "✘ Change spec already exists: .tavrin/changes/add-payments\n");
    EXPECT_EQ(snapshot_files(repo_.path()), before);
}

TEST_F(SpecNew, SlugsAreCheckedAsAWholeTextBeforeAnythingElse) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"a", true},     {"7", true},      {"a_b-c", true},  {"x--", true},
        {"Auth", false}, {"-auth", false}, {"_auth", false}, {"a b", false},
        {"a/b", false},  {"a.b", false},   {"", false},      {"auth\n", false},
    };
    for (const auto& [slug, valid] : cases) {
        // "--" hands a slug that looks like an option to the command as its argument.
        const CliResult result = run({"spec", "new", "--", slug});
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
    EXPECT_EQ(run({"spec", "new", "Bad"}, outside.path()).exit_code, 2);
    const CliResult no_repo = run({"spec", "new", "good"}, outside.path());
    EXPECT_EQ(no_repo.exit_code, 1);
    EXPECT_NE(no_repo.err.find("Not in a git repository"), std::string::npos) << no_repo.err;
}

TEST_F(SpecNew, APlainFileAtTheTargetCountsAsAnExistingChangeSpec) {
    write_file(change_spec("auth"), "mine");
    const CliResult result = run({"spec", "new", "auth"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.out, "✘ Change spec already exists: .tavrin/changes/auth\n");
    EXPECT_EQ(read_file(change_spec("auth")), "mine");
}

TEST_F(SpecNew, TheSlugRulesLeavesTheCapabilityTextInTheRulesDeltaFile) {
    ASSERT_EQ(run({"spec", "new", "rules"}).exit_code, 0);
    std::size_t deltas = 0;
    for ([[maybe_unused]] const auto& entry :
         fs::directory_iterator(change_spec("rules") / "deltas"))
        ++deltas;
    EXPECT_EQ(deltas, 7U);
    EXPECT_TRUE(read_file(change_spec("rules") / "deltas" / "rules.md")
                    .starts_with("# Capability deltas — rules\n"));
}

TEST_F(SpecNew, RefusesToWriteThroughALinkOutOfTheRepository) {
    TempDir elsewhere;
    for (const fs::path& link : {fs::path(".tavrin"), fs::path(".tavrin/changes")}) {
        fs::remove_all(repo_ / ".tavrin");
        fs::create_directories((repo_ / link).parent_path());
        fs::create_directory_symlink(elsewhere.path(), repo_ / link);

        const CliResult result = run({"spec", "new", "auth"});
        EXPECT_EQ(result.exit_code, 1) << link;
        EXPECT_TRUE(result.out.starts_with("✘ Change specs are not written through "))
            << result.out;
        EXPECT_TRUE(fs::is_empty(elsewhere.path())) << link;
    }
}

TEST_F(SpecNew, SeedsTheDesignWithTheCachedArchitectureElements) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    write_state(pyyaml(R"({"architecture": {
        "api": {"type": "service", "description": "Serves {json} requests"},
        "notes": "not a mapping",
        "db": {"type": "datastore", "description": "Postgres"}}})"));

    const CliResult result = run({"spec", "new", "add-payments"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, CREATED_OUTPUT + CONTEXT_NOTE);
    const std::string design = read_file(change_spec("add-payments") / "design.md");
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
    const std::string eighty(80, 'd');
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
    for (const auto& [state, expected] : cases) {
        write_state(state.starts_with('!') ? state.substr(1) : pyyaml(state));
        EXPECT_EQ(spec_cmd::get_affected_elements(repo_.path()), expected) << state;
    }
    fs::remove(repo_ / ".tavrin" / ".platform" / "tavrinstate.yaml");
    EXPECT_EQ(spec_cmd::get_affected_elements(repo_.path()), "");
}

// The full sync moves legacy folders, with or without a project; at a session start what it
// says goes to standard error, never into the agent's channel.
TEST_F(SpecNew, TheFullSyncMigratesLegacyFoldersQuietlyOnHookPaths) {
    write_file(change_spec("auth") / "specs" / "auth.md", "delta");
    const CliResult synced = run({"sync"});
    EXPECT_NE(synced.out.find("auto-migrated auth/specs → deltas"), std::string::npos)
        << synced.out << synced.err;
    EXPECT_EQ(read_file(change_spec("auth") / "deltas" / "auth.md"), "delta");

    write_file(change_spec("billing") / "specs" / "billing.md", "delta");
    write_file(repo_ / ".tavrin" / ".platform" / "config.yaml", "agents: []\n");
    const CliResult session = run({"sync", "--session-start"});
    EXPECT_EQ(session.exit_code, 0);
    EXPECT_EQ(session.out.find("auto-migrated"), std::string::npos) << session.out;
    EXPECT_NE(session.err.find("auto-migrated billing/specs → deltas"), std::string::npos)
        << session.err;
    EXPECT_TRUE(fs::exists(change_spec("billing") / "deltas" / "billing.md"));
}

}  // namespace
}  // namespace tavrin::test
