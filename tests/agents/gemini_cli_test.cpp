/*
 * Checks the Gemini CLI adapter apart from its chats: registration, the hook row, detection from
 * the environment, mirroring of skills and the session id taken from the telemetry outfile. The
 * tests reach the adapter through the registry and go to the detail functions where the adapter
 * would hide an exception. Environment, home and working directory are replaced by scoped helpers,
 * so the order in which these are declared matters. The outfile tests share a fixture that points
 * the telemetry variable at a file in a temporary home.
 */
#include "tavrin/agents/gemini_cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guidance/guidance_test_support.hpp"
#include "support/hook_rows.hpp"
#include "support/temp.hpp"
#include "tavrin/agents/adapter_registry.hpp"
#include "tavrin/agents/hook_phases.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::gemini_cli {
namespace {

using test::ScopedCwd;
using test::ScopedEnv;
using test::TempDir;
using test::TempHome;
using test::TempRepo;

// Comparing values as compact text covers keys, values and their order in one check and shows
// readable JSON when it fails.
std::string compact(const Value& value) {
    return json::dump(value, {.layout = json::Layout::compact, .ensure_ascii = false});
}

const adapter::AgentAdapter& adapter() {
    const adapter::AgentAdapter* found = adapter_registry::get_adapter_by_name("gemini-cli");
    // A missing registration ends the test with a clear message instead of a null pointer being
    // used.
    if (found == nullptr) throw std::runtime_error("gemini-cli is not registered");
    return *found;
}

fs::path fixture(const std::string& name) {
    return fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/agents/gemini" / name;
}

TEST(GeminiCliAdapter, IsRegisteredUnderItsNameWithItsTraits) {
    // Makes sure that the name leads to this very class, not just to some registered adapter.
    EXPECT_NE(dynamic_cast<const GeminiCliAdapter*>(&adapter()), nullptr);
    EXPECT_EQ(adapter().provider(), "google");
    EXPECT_EQ(compact(adapter().session_facts_capabilities()),
              R"({"tokens":false,"trace":false,"writes":false,"steps":false,"makeup":false})");
    EXPECT_TRUE(adapter().session_id_env_vars().empty());
    EXPECT_FALSE(adapter().get_session_start_config());
}

TEST(GeminiCliAdapter, TheSessionStartRowIsExact) {
    const List rows = test::hook_rows_value(adapter().get_hook_configs());
    EXPECT_EQ(
        compact(rows),
        R"j([{"type":"gemini-hook","event":"SessionStart","matcher":"","command":"tavrin rules context --phase session_start --event SessionStart --agent gemini-cli","phase":"session_start"}])j");
    EXPECT_TRUE(hook_phases::is_declared(Value(adapter().get_hook_configs()[0].phase)));
    // A copy is changed here, and the next call must still give the original row: callers cannot
    // alter the adapter's configuration through what they receive.
    auto first = adapter().get_hook_configs();
    first[0].command = "changed";
    EXPECT_EQ(compact(test::hook_row_value(adapter().get_hook_configs()[0])), compact(rows[0]));
}

TEST(GeminiCliAdapter, ItsSessionVariableIsASessionAndExportedSettingsAWeakSign) {
    const struct {
        const char* name;
        std::optional<std::string> gemini_cli;
        std::optional<std::string> api_key;
        std::optional<std::string> outfile;
        bool session;
        // "session" is the answer of detect_session and "detected" that of detect. The key or the
        // outfile variable alone satisfies only detect, and a key that is set but empty satisfies
        // neither.
        bool detected;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt, false, false},
        {"session variable", "1", std::nullopt, std::nullopt, true, true},
        {"empty key", std::nullopt, "", std::nullopt, false, false},
        {"key", std::nullopt, "dummy", std::nullopt, false, true},
        {"outfile variable", std::nullopt, std::nullopt, "/tmp/x.json", false, true},
    };
    for (const auto& c : cases) {
        TempHome home;
        TempDir top;
        // The settings file that wiring Gemini CLI writes is no sign at all.
        test::write_file(home.path() / ".gemini" / "settings.json", "{}\n");
        test::write_file(top / ".gemini" / "settings.json", "{}\n");
        const ScopedEnv session("GEMINI_CLI", c.gemini_cli);
        const ScopedEnv key("GEMINI_API_KEY", c.api_key);
        const ScopedEnv outfile("GEMINI_TELEMETRY_OUTFILE", c.outfile);
        // Declared after the folder it enters, so it is undone first and the working directory is
        // left before the folder is removed.
        const ScopedCwd here(top.path());
        EXPECT_EQ(adapter().detect_session(), c.session) << c.name;
        EXPECT_EQ(adapter().detect(), c.detected) << c.name;
    }
}

TEST(GeminiCliAdapter, SkillsGoToGeminisOwnSkillFolder) {
    TempRepo repo;
    // Even an empty list creates the skill folder.
    adapter().write_skills(repo.path(), List{});
    EXPECT_TRUE(fs::is_directory(repo / ".gemini" / "skills"));
    adapter().write_skills(repo.path(),
                           List{guidance::test_support::skill_record("review", "Review it.\n")});
    EXPECT_NE(test::read_file(repo / ".gemini/skills/tavrin-review/SKILL.md").find("Review it."),
              std::string::npos);
    EXPECT_FALSE(fs::exists(repo / ".agents"));

    TempRepo blocked;
    // A plain file in place of .gemini makes it impossible to create the folder below. The adapter
    // swallows that error, while write_skills_impl lets it through.
    test::write_file(blocked / ".gemini", "a file where the folder should be");
    EXPECT_NO_THROW(adapter().write_skills(blocked.path(), List{}));
    EXPECT_THROW(detail::write_skills_impl(blocked.path(), List{}), std::exception);
}

// Gemini CLI reads .agents/skills too and warns of a conflict for a skill in both folders.
TEST(GeminiCliAdapter, ASkillAlreadyInTheSharedFolderIsNotMirroredAgain) {
    TempRepo repo;
    const List skills{guidance::test_support::skill_record("deploy", "Ship it.\n"),
                      guidance::test_support::skill_record("review", "Review it.\n"),
                      guidance::test_support::skill_record("lint", "Lint it.\n")};
    // The first run mirrors all three skills, so the second has earlier copies to take away and
    // not merely new ones to leave out.
    adapter().write_skills(repo.path(), skills);
    ASSERT_TRUE(fs::exists(repo / ".gemini/skills/tavrin-deploy/SKILL.md"));

    // Written for Codex CLI, and placed by the skills installer under its own name.
    test::write_file(repo / ".agents/skills/tavrin-deploy/SKILL.md", "deploy\n");
    test::write_file(repo / ".agents/skills/review/SKILL.md", "review\n");
    adapter().write_skills(repo.path(), skills);
    // Both names in the shared folder count as the same skill, with the tavrin- prefix and
    // without. Only lint has no counterpart there and keeps its mirror.
    EXPECT_FALSE(fs::exists(repo / ".gemini/skills/tavrin-deploy"));
    EXPECT_FALSE(fs::exists(repo / ".gemini/skills/tavrin-review"));
    EXPECT_TRUE(fs::exists(repo / ".gemini/skills/tavrin-lint/SKILL.md"));
    EXPECT_EQ(test::read_file(repo / ".agents/skills/tavrin-deploy/SKILL.md"), "deploy\n");
}

// A .gemini/skills kept as a link to the shared folder is the shared folder: the installer's
// entry there is no earlier mirror to remove.
TEST(GeminiCliAdapter, ASkillFolderLinkedToTheSharedOneIsLeftAlone) {
    TempRepo repo;
    test::write_file(repo / ".agents/skills/tavrin-deploy/SKILL.md", "deploy\n");
    fs::create_directories(repo / ".gemini");
    // The relative target is resolved from .gemini, where the link lies, and so leads to
    // .agents/skills in the same repository.
    fs::create_directory_symlink("../.agents/skills", repo / ".gemini/skills");
    // Called directly so that an exception fails the test; through the adapter it would go
    // unnoticed.
    detail::write_skills_impl(repo.path(),
                              List{guidance::test_support::skill_record("deploy", "Ship it.\n"),
                                   guidance::test_support::skill_record("lint", "Lint it.\n")});
    EXPECT_EQ(test::read_file(repo / ".agents/skills/tavrin-deploy/SKILL.md"), "deploy\n");
    // A new skill is not written through the link either, as it would land in the shared folder.
    EXPECT_FALSE(fs::exists(repo / ".agents/skills/tavrin-lint"));
}

// The telemetry outfile of a temporary home.
class GeminiOutfile : public ::testing::Test {
  protected:
    std::optional<std::string> id_of(const std::string& content) {
        test::write_file(outfile_, content);
        // The repository does not exist, so no chat can supply an id and the outfile is the only
        // source left.
        return adapter().get_session_id("/no/such/repository");
    }

    TempHome home_;
    // Members are initialised in the order declared: this path needs home_, and variable_ needs
    // this path, so the three must keep their order.
    fs::path outfile_ = home_.path() / ".gemini" / "telemetry.log";
    ScopedEnv variable_{"GEMINI_TELEMETRY_OUTFILE", outfile_.string()};
};

TEST_F(GeminiOutfile, ARecordedOutfileGivesItsSessionId) {
    // copy_file does not create folders, and nothing has made .gemini in the fresh home yet.
    fs::create_directories(outfile_.parent_path());
    fs::copy_file(fixture("telemetry.log"), outfile_);
    EXPECT_EQ(adapter().get_session_id(fs::path()), test::read_file(fixture("session-id.txt")));
}

// A null argument leaves its part out, while an empty map is written as an empty object. The
// indented form spreads a record over several lines, so a reader cannot treat each line as one
// record.
std::string record(const Value& resource_attributes, const Value& own_attributes) {
    Map record;
    if (!resource_attributes.is_null())
        record.set("resource", Map{{"attributes", resource_attributes}});
    if (!own_attributes.is_null()) record.set("attributes", own_attributes);
    return json::dump(record, {.layout = json::Layout::indented, .indent = 2}) + "\n";
}

TEST_F(GeminiOutfile, TheFirstRecordCarryingAnIdWins) {
    const Value none;
    const struct {
        const char* name;
        std::string content;
        std::optional<std::string> id;
    } cases[] = {
        {"first of two",
         record(none, Map{{"session.id", "one"}}) + record(none, Map{{"session.id", "two"}}),
         "one"},
        {"resource before own", record(Map{{"session.id", "a"}}, Map{{"session.id", "b"}}), "a"},
        {"empty resource id", record(Map{{"session.id", ""}}, Map{{"session.id", "x"}}), "x"},
        {"integer id", record(none, Map{{"session.id", 12345}}), "12345"},
        {"no id at all", record(Map{{"service.name", "gemini-cli"}}, Map{}), std::nullopt},
        {"resource not a map, then an id",
         "{\"resource\": null}\n" + record(none, Map{{"session.id", "later"}}), "later"},
        {"records on one line each and pretty",
         "{\"attributes\":{}}\n{\"attributes\":{\"session.id\":\"flat\"}}\n" +
             record(none, Map{{"session.id", "pretty"}}),
         "flat"},
        {"words and an array between",
         "[1, 2]\n42\nplain words\n" + record(none, Map{{"session.id", "after"}}), "after"},
        // The resource object completes, so its "attributes" count as that record's own.
        {"cut-off record with a complete resource",
         R"({"resource": {"attributes": {"session.id": "inner"}}, "attributes": {"sess)", "inner"},
        {"undecodable bytes", "\xFF\xFE " + record(none, Map{{"session.id", "ok"}}), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(id_of(c.content), c.id) << c.name;
}

TEST_F(GeminiOutfile, OnlyAFileInsideHomeAndWithinTheCeilingIsRead) {
    const std::string content = record(Value(), Map{{"session.id", "s"}});
    EXPECT_EQ(id_of(content), "s");
    std::string padded = content;
    // Blanks up to the exact limit leave the file readable; the single extra one below makes it
    // too large.
    padded.resize(MAX_FILE_BYTES, ' ');
    EXPECT_EQ(id_of(padded), "s");
    EXPECT_EQ(id_of(padded + " "), std::nullopt);

    TempDir outside;
    test::write_file(outside / "telemetry.log", content);
    // The link cannot be created while a file of that name exists.
    fs::remove(outfile_);
    fs::create_symlink(outside / "telemetry.log", outfile_);
    EXPECT_EQ(adapter().get_session_id(fs::path()), std::nullopt);
    // The link itself lies inside the home, but its target does not, and the target decides.
    EXPECT_FALSE(detail::validate_outfile_path(outfile_));
    // The home folder passes the path check, yet the block below gets no id from it, since a
    // folder has no records to read. Passing the check alone does not make a path a usable
    // outfile.
    EXPECT_TRUE(detail::validate_outfile_path(home_.path()));
    {
        const ScopedEnv home_itself("GEMINI_TELEMETRY_OUTFILE", home_.path().string());
        EXPECT_EQ(adapter().get_session_id(fs::path()), std::nullopt);
    }
    // An empty value overrides the fixture's path until the end of the scope and gives no id, just
    // as if no outfile were named.
    const ScopedEnv unset("GEMINI_TELEMETRY_OUTFILE", "");
    EXPECT_EQ(adapter().get_session_id(fs::path()), std::nullopt);
}

}  // namespace
}  // namespace tavrin::gemini_cli
