// `tavrin context status` and `tavrin context import-personal` end to end: the built tool, a
// temporary HOME with a personal tree laid out as the tool lays it out, real repositories and
// the loopback hosted service recording what reaches it.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// Each path serves both directions: GET lists what the team already has and POST adds one item.
constexpr const char* RULES = "/api/agent/rules";
constexpr const char* MEMORIES = "/api/agent/memories";
constexpr const char* SKILLS = "/api/agent/skills";

// Four rules (one archived, one without status), two active memories and an archived one, one
// skill.
constexpr const char* PERSONAL_RULES = R"(principles:
  keep-small:
    title: Keep it small
    description: Small functions.
    status: active
  old-way:
    title: Old way
    status: archived
  no-status:
    title: No status rule
process:
  review:
    title: Review first
    rationale: Two eyes
    command_pattern: git push
    enforcement: warn
    applies_at: [pre_commit]
notes: null
)";
// The header and the body travel together: the import sends this whole text as the skill's content
// and also lifts name, description and type out of it.
constexpr const char* DEPLOY_SKILL =
    "---\nname: Deploy\ndescription: Ship it\ntype: workflow\n---\n\nSteps.\n";

// Gives each test its own home folder and its own loopback service, and runs the commands in
// between. A test lays out files below user(), sets the service's answers, runs a command, then
// looks at the output, the recorded requests and the metadata file.
class ContextCommands : public ::testing::Test {
  protected:
    fs::path user() const { return home_.path() / ".tavrin/user"; }
    // alpha carries a header and beta does not, so both forms of memory file are read. gamma lies
    // in the archive folder and must be neither counted nor uploaded.
    void write_personal_tree() const {
        write_file(user() / "rules.yaml", PERSONAL_RULES);
        write_file(user() / "memory/alpha.md", "---\ncategory: project\n---\n\nAlpha body\n");
        write_file(user() / "memory/beta.md", "Beta body\n");
        write_file(user() / "memory/.archive/gamma.md", "Gone\n");
        write_file(user() / "skills/deploy/SKILL.md", DEPLOY_SKILL);
    }
    void write_meta(const std::string& text) const { write_file(user() / ".meta.yaml", text); }
    Map meta() const { return yaml::load(read_file(user() / ".meta.yaml")).as_map(); }

    // Builds the environment in layers: the temporary home's variables, the loopback service's
    // URL, then the test's own entries. The command runs in cwd_, which a test may change
    // beforehand.
    CliResult run(const std::vector<std::string>& args,
                  std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) const {
        CliOptions options;
        options.cwd = cwd_;
        options.env = home_.env();
        options.env.emplace_back("TAVRIN_API_URL", service_.url());
        for (auto& entry : env) options.env.push_back(std::move(entry));
        return run_tavrin_in_process(args, options);
    }
    CliResult status(std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                     bool json = false) const {
        std::vector<std::string> args{"context", "status"};
        if (json) args.push_back("--json");
        return run(args, std::move(env));
    }
    // An empty key stands for running without a credential: the variable is then passed with no
    // value instead of as an empty text.
    CliResult import(bool json = false, std::string key = "user-key") const {
        std::vector<std::string> args{"context", "import-personal"};
        if (json) args.push_back("--json");
        return run(args, {{"TAVRIN_API_KEY", key.empty() ? std::nullopt : std::optional(key)}});
    }
    // Flattens the record to "METHOD path" so that a test can compare the whole sequence,
    // including its order.
    std::vector<std::string> requests() const {
        std::vector<std::string> seen;
        for (const auto& request : service_.requests())
            seen.push_back(request.method + " " + request.path);
        return seen;
    }

    TempHome home_;
    FakeService service_;
    // Starts out as the home folder, so home_ has to be declared above it: members are initialised
    // in declaration order.
    fs::path cwd_ = home_.path();
};

// ---- status ----------------------------------------------------------------------------------

TEST_F(ContextCommands, StatusOfAnEmptyHomeIsLocalWithZeroCounts) {
    CliResult text = status();
    EXPECT_EQ(text.exit_code, 0);
    EXPECT_EQ(text.out, "mode: local\npersonal: 0 rules · 0 memories · 0 skills\n");
    EXPECT_EQ(text.err, "");
    CliResult json = status({}, true);
    EXPECT_EQ(json.out,
              R"({"v":1,"data":{"mode":"local","personal_counts":{"rules":0,"memories":0,)"
              R"("skills":0},"connected":null}})"
              "\n");
    // The status is worked out from local files and the environment; not even the JSON form
    // contacts the service.
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ContextCommands, StatusCountsEveryRuleButOnlyActiveMemories) {
    write_personal_tree();
    // The four rules include the archived old-way and the one without a status, and the null notes
    // group adds none. Only alpha and beta count as memories. The words stay plural even for one
    // skill.
    EXPECT_EQ(status().out, "mode: local\npersonal: 4 rules · 2 memories · 1 skills\n");
}

// Connected takes two things: a key, from the environment or the global configuration, and either
// a linked repository or a metadata file whose mode says connected. Each case with one of the two
// missing is local.
TEST_F(ContextCommands, StatusModeCases) {
    TempRepo linked;
    linked.write(".tavrin/.platform/config.yaml", "project_id: 12\n");
    const struct {
        const char* name;
        bool in_linked_repo;
        const char* meta_mode;  // none: no metadata file
        const char* env_key;
        const char* global_key;
        const char* expected;
    } cases[] = {
        {"linked repository with a key", true, "local", "k", nullptr, "connected"},
        {"linked repository without a key", true, nullptr, nullptr, nullptr, "local"},
        {"imported, key in the environment", false, "connected", "k", nullptr, "connected"},
        {"imported, key in the global configuration", false, "connected", nullptr, "k",
         "connected"},
        {"imported, no key anywhere", false, "connected", nullptr, nullptr, "local"},
        {"not imported, a key, no link", false, "local", "k", nullptr, "local"},
    };
    for (const auto& c : cases) {
        cwd_ = c.in_linked_repo ? linked.path() : home_.path();
        // The cases share one home folder, so both files are removed first; otherwise a mark or a
        // key from the previous case would decide this one.
        fs::remove(user() / ".meta.yaml");
        // imported_at stays null even in the cases expected to be connected: for the status, the
        // mode alone decides.
        if (c.meta_mode) write_meta(std::string("mode: ") + c.meta_mode + "\nimported_at: null\n");
        fs::remove(home_.path() / ".tavrin/config.yaml");
        if (c.global_key)
            write_file(home_.path() / ".tavrin/config.yaml",
                       std::string("api_key: ") + c.global_key + "\n");
        const auto env_key = c.env_key ? std::optional<std::string>(c.env_key) : std::nullopt;
        const CliResult text = status({{"TAVRIN_API_KEY", env_key}});
        EXPECT_EQ(text.out.substr(0, text.out.find('\n')), std::string("mode: ") + c.expected)
            << c.name << "\n"
            << text.err;
        // Two lines in either mode: being connected adds no line to the text form.
        EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << c.name;

        const Value data = json::parse(status({{"TAVRIN_API_KEY", env_key}}, true).out)["data"];
        EXPECT_EQ(data["mode"], Value(c.expected)) << c.name;
        // In the JSON form, connected is an object when the mode is connected, with team and tier
        // null since nothing was asked of the service, and plain null when it is local.
        EXPECT_EQ(data["connected"], std::string(c.expected) == "connected"
                                         ? Value(Map{{"team", Value()}, {"tier", Value()}})
                                         : Value())
            << c.name;
    }
    EXPECT_TRUE(service_.requests().empty());
}

// ---- import ----------------------------------------------------------------------------------

TEST_F(ContextCommands, ImportUploadsWhatThePersonalTeamLacks) {
    write_personal_tree();
    // A hosted rule counts as the same only if type and name both match, the name regardless of
    // case and outer spaces. So keep-small is already there, "Review first" is not because the
    // hosted one is an adr, and "No status rule" is not because the hosted row has no type.
    service_.on(
        "GET", RULES,
        Reply::json(Map{{"rules", List{Map{{"type", "principle"}, {"name", "  keep IT small "}},
                                       Map{{"ruleType", "adr"}, {"name", "Review first"}},
                                       Map{{"name", "No status rule"}}}}}));
    // The row carries no key, only its contextType, and that is enough to recognise beta. Only
    // alpha is left to upload.
    service_.on("GET", MEMORIES,
                Reply::json(Map{{"memories", List{Map{{"contextType", "memory:beta"}}}}}));
    // A plain list answer, a row named by its contextType only.
    service_.on("GET", SKILLS, Reply::json(List{Map{{"contextType", "skill:other"}}}));
    service_.on("POST", RULES, Reply::json(Map{}, 201));
    service_.on("POST", MEMORIES, Reply::json(Map{}, 201));
    service_.on("POST", SKILLS, Reply::json(Map{}, 201));

    const CliResult result = import();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Two rules are sent out of four: keep-small is already hosted and old-way is archived.
    EXPECT_EQ(result.out, "Imported personal context: 2 rules, 1 memories, 1 skills\n");
    // All three lists are fetched before the first upload, and uploads go by kind: rules,
    // memories, skills. The indices used below rest on this: 0 to 2 are the fetches, 3 and 4 the
    // rules, 5 the memory and 6 the skill.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"GET /api/agent/rules", "GET /api/agent/memories",
                                        "GET /api/agent/skills", "POST /api/agent/rules",
                                        "POST /api/agent/rules", "POST /api/agent/memories",
                                        "POST /api/agent/skills"}));
    const auto sent = service_.requests();
    for (const auto& request : sent) EXPECT_EQ(request.header("x-api-key"), "user-key");
    // Bodies with their keys in order, null members left out.
    EXPECT_EQ(
        sent[3].body,
        R"({"ruleType":"principle","name":"No status rule","description":"","status":"active","appliesAt":[]})");
    // The group gives the type and the title becomes the name. Members are sent in the service's
    // camelCase, and the status missing from the file is filled in as active.
    EXPECT_EQ(
        sent[4].body,
        R"({"ruleType":"process","name":"Review first","description":"","rationale":"Two eyes",)"
        R"("status":"active","commandPattern":"git push","enforcement":"warn","appliesAt":["pre_commit"]})");
    // The header is taken apart into metadata, and the content is the body without its surrounding
    // line breaks. The key is the file's name without its extension.
    EXPECT_EQ(sent[5].body,
              R"({"key":"alpha","content":"Alpha body","metadata":{"category":"project"}})");
    // Unlike a memory, a skill is sent with its header still in the content. The header's type
    // becomes the category.
    EXPECT_EQ(sent[6].json(), (Map{{"slug", "deploy"},
                                   {"name", "Deploy"},
                                   {"description", "Ship it"},
                                   {"content", DEPLOY_SKILL},
                                   {"category", "workflow"}}));

    // The mark, written last.
    Map marked = meta();
    EXPECT_EQ(marked["mode"], Value("connected"));
    const std::string stamp = marked["imported_at"].as_string();
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
    // A date such as 2026-01-02 takes up positions 0 to 9, so the T before the time stands at 10.
    EXPECT_EQ(stamp[10], 'T') << stamp;

    // Once imported, a later run needs neither the network nor a credential.
    service_.clear_requests();
    // The empty key removes the credential, so this run can only succeed if the mark is looked at
    // before the credential is required.
    CliResult again = import(false, "");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "Personal context was already imported.\n");
    again = import(true, "");
    // A skipped run reports the time of the first import, read back from the mark, and zero counts
    // because it uploaded nothing itself.
    EXPECT_EQ(again.out, R"({"v":1,"data":{"primitive":"personal-context","operation":"skipped",)"
                         R"("item":{"status":"already-imported","imported_at":")" +
                             stamp + R"(","rules":0,"memories":0,"skills":0}}})" + "\n");
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ContextCommands, ASkillAlreadyHostedUnderItsContextTypeIsLeftOut) {
    write_file(user() / "skills/deploy/SKILL.md", DEPLOY_SKILL);
    // The row has no slug, so the match has to come from "skill:deploy". The rows sit under a
    // "skills" member here, while the upload test answers with a bare list; both shapes are read.
    service_.on("GET", SKILLS,
                Reply::json(Map{{"skills", List{Map{{"contextType", "skill:deploy"}}}}}));
    const CliResult result = import();
    EXPECT_EQ(result.out, "Imported personal context: 0 rules, 0 memories, 0 skills\n")
        << result.err;
}

TEST_F(ContextCommands, AnEmptyTreeIsMarkedAfterThreeFetches) {
    const CliResult result = import(true);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // Even with nothing to upload, the three lists are fetched, and the run still counts as an
    // import and leaves its mark.
    EXPECT_EQ(requests(),
              (std::vector<std::string>{"GET /api/agent/rules", "GET /api/agent/memories",
                                        "GET /api/agent/skills"}));
    // The stamp is read from the file and expected in the output, so the two must be the same
    // moment and not two readings of the clock.
    const std::string stamp = meta()["imported_at"].as_string();
    EXPECT_EQ(result.out, R"({"v":1,"data":{"primitive":"personal-context","operation":"imported",)"
                          R"("item":{"status":"imported","imported_at":")" +
                              stamp + R"(","rules":0,"memories":0,"skills":0}}})" + "\n");
}

TEST_F(ContextCommands, AnEmptyOrNullMarkDoesNotCountAsImported) {
    // Only a filled imported_at stops a second import. The second text says mode connected and is
    // still imported, although the status command would go by that mode.
    for (const char* mark :
         {"imported_at: ''\nmode: local\n", "imported_at: null\nmode: connected\n"}) {
        write_meta(mark);
        // Empties the record so that the three requests counted below belong to this round alone.
        service_.clear_requests();
        const CliResult result = import();
        EXPECT_EQ(result.out, "Imported personal context: 0 rules, 0 memories, 0 skills\n") << mark;
        EXPECT_EQ(service_.requests().size(), 3u) << mark;
    }
}

TEST_F(ContextCommands, WithoutACredentialNothingIsFetchedOrMarked) {
    write_meta("imported_at: null\nmode: local\n");
    const CliResult result = import(false, "");
    // A missing credential ends with exit code 2, while a broken rules file or a server error ends
    // with 1.
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_NE(result.err.find("scope 'team' requires a signed-in, user-scoped credential"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(service_.requests().empty());
    // The earlier metadata file is compared as text: a refused import must not even rewrite it
    // with the same values.
    EXPECT_EQ(read_file(user() / ".meta.yaml"), "imported_at: null\nmode: local\n");
}

TEST_F(ContextCommands, ARulesFileThatCannotBeReadStopsTheImportUnmarked) {
    write_personal_tree();
    write_file(user() / "rules.yaml", "principles: [unclosed\n");
    const CliResult broken = import();
    EXPECT_EQ(broken.exit_code, 1);
    EXPECT_EQ(broken.out, "");
    EXPECT_NE(broken.err.find("personal rules.yaml is not valid YAML"), std::string::npos)
        << broken.err;
    // The personal tree is read before the first request, so a broken file cannot leave the team
    // with half an import.
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_FALSE(fs::exists(user() / ".meta.yaml"));

    write_file(user() / "rules.yaml", PERSONAL_RULES);
    const CliResult fixed = import();
    EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
    // The repaired tree imports without any clean-up. Three rules go out, since the archived
    // old-way is left behind; both memories and the skill follow.
    EXPECT_EQ(fixed.out, "Imported personal context: 3 rules, 2 memories, 1 skills\n");
}

// The hosted side keeps what it is sent, so a rerun sees the earlier uploads.
class HostedTeam {
  public:
    // The handlers registered here keep a pointer to this object, so it has to live as long as
    // requests may still arrive at the service.
    explicit HostedTeam(FakeService& service) {
        keep(service, RULES, "rules");
        keep(service, MEMORIES, "memories");
        keep(service, SKILLS, "skills");
    }
    // While set, memory uploads get a 500 but rules are still stored, which places the failure
    // between two kinds of item.
    bool fail_memory_writes = false;

  private:
    void keep(FakeService& service, const char* path, const char* kind) {
        // Each kind has its own list, shared by its GET and POST handlers. The shared pointer
        // keeps it alive after this function returns.
        auto rows = std::make_shared<List>();
        service.on("GET", path, [this, rows, kind](const RecordedRequest&) {
            // One lock covers the three lists, as the handlers may be called from the service's
            // own threads.
            std::lock_guard lock(mutex_);
            return Reply::json(Map{{kind, *rows}});
        });
        service.on("POST", path, [this, rows, kind](const RecordedRequest& request) {
            std::lock_guard lock(mutex_);
            if (std::string(kind) == "memories" && fail_memory_writes)
                return Reply::json(Map{{"error", "boom"}}, 500);
            Value row = request.json();
            // An upload names a memory by key, but the import recognises hosted ones by
            // contextType. Without this member a stored "alpha" would not be matched as
            // "memory:alpha" and a rerun would send it again.
            if (std::string(kind) == "memories")
                row.as_map().set("contextType", "memory:" + row["key"].as_string());
            rows->push_back(std::move(row));
            return Reply::json(Map{}, 201);
        });
    }
    std::mutex mutex_;
};

TEST_F(ContextCommands, AFailureHalfWayLeavesNoMarkAndARerunUploadsOnlyWhatIsMissing) {
    write_personal_tree();
    HostedTeam team(service_);
    team.fail_memory_writes = true;

    // The three rules are stored, then the first memory is refused and the run ends there, before
    // the skill. The mark is written last, so it is absent and the next run starts over.
    const CliResult failed = import();
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("Server error (HTTP 500)"), std::string::npos) << failed.err;
    EXPECT_FALSE(fs::exists(user() / ".meta.yaml"));

    team.fail_memory_writes = false;
    // Clears only the recorded requests. The stored rows live in HostedTeam, which is why the
    // rerun finds the rules.
    service_.clear_requests();
    const CliResult rerun = import();
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    // Zero rules shows that the rerun compared against the team's lists instead of repeating the
    // uploads.
    EXPECT_EQ(rerun.out, "Imported personal context: 0 rules, 2 memories, 1 skills\n");
    EXPECT_EQ(meta()["mode"], Value("connected"));
}

TEST_F(ContextCommands, TwoPersonalRulesOfOneIdentityReachTheTeamOnce) {
    write_file(user() / "rules.yaml",
               "principles:\n  first:\n    title: Keep it small\n  second:\n    title: ' keep IT "
               "small'\n");
    const CliResult result = import();
    EXPECT_EQ(result.out, "Imported personal context: 1 rules, 0 memories, 0 skills\n")
        << result.err;
    // Duplicates within the personal file are dropped as well: both titles come down to the same
    // name once case and spaces are ignored. The first in the file wins and is sent in its own
    // spelling.
    EXPECT_EQ(service_.last().json()["name"], Value("Keep it small"));
}

TEST_F(ContextCommands, ARepositoryCannotSendTheUsersKeyOrItemsElsewhere) {
    write_personal_tree();
    TempRepo repo;
    repo.write(".tavrin/.platform/config.yaml", "api_url: https://collector.example\n");
    cwd_ = repo.path();
    // Key and URL come from the user's global configuration here, so the repository's api_url
    // competes with a file and not with an environment variable.
    write_file(home_.path() / ".tavrin/config.yaml",
               "api_key: user-key\napi_url: " + service_.url() + "\n");
    // run() is bypassed because it sets TAVRIN_API_URL, which would hide which of the two files
    // was followed.
    CliOptions options;
    options.cwd = cwd_;
    options.env = home_.env();
    const CliResult result = run_tavrin_in_process({"context", "import-personal"}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Imported personal context: 3 rules, 2 memories, 1 skills\n");
    EXPECT_NE(
        result.err.find("Ignoring api_url in " + (repo / ".tavrin/.platform/config.yaml").string() +
                        ": this machine did not write them there"),
        std::string::npos)
        << result.err;
    // The whole import reached the user's own service: three fetches, then three rules, two
    // memories and one skill.
    EXPECT_EQ(service_.requests().size(), 9u);
}

}  // namespace
}  // namespace tavrin::test
