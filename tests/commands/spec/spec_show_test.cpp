// `spec show` and the hidden `spec list`, end to end: the built binary in a real repository with
// a temporary HOME against the loopback service. The JSON forms from the spec cache (every
// reason, the one fill, no request on a hit), the live index and spec for a person, and how each
// form fails.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

// Route patterns for the fake service, where the parts starting with a colon stand for any value.
// The first answers with all specs at once and serves both the live index and the cache fill; the
// second answers for one domain.
constexpr const char* SPECS = "/api/state/:id/specs";
constexpr const char* ONE_SPEC = "/api/state/:id/specs/:domain";
// Sent as the x-api-key header, where the index test looks for it. The value only has to be the
// same on both sides.
constexpr const char* KEY = "key-spec-1";

using tavrin::text::contains;

// Gives a cached file a fixed time, 09:00 UTC on the given day of March 2025. The JSON forms
// report the modification time as updated_at, so day 3 appears as "2025-03-03T09:00:00Z" and the
// expected output can be written out in full.
void set_modified(const fs::path& file, int day) {
    const auto when =
        std::chrono::sys_days{std::chrono::March / day / 2025} + std::chrono::seconds(9 * 3600);
    // File times run on a clock of their own with an epoch the library may choose, so the system
    // time has to be converted first.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(when));
}

// Fixture for the command against a loopback service. A test chooses its state through three
// switches: link() connects the repository to a project, cache_spec() fills the cache, and
// signed_in decides whether a key is present. The recorded requests then show whether the answer
// came from the cache or the service.
class SpecShow : public ::testing::Test {
  protected:
    void link(const std::string& project_id = "7") const {
        write_file(repo_ / ".tavrin/.platform/config.yaml", "project_id: " + project_id + "\n");
    }
    // The time is set after the write, because writing the file would replace it with the current
    // one.
    void cache_spec(const std::string& domain, const std::string& content, int day) const {
        const fs::path file = repo_ / ".tavrin/specs" / domain / "spec.md";
        write_file(file, content);
        set_modified(file, day);
    }
    CliResult run(const std::vector<std::string>& args, bool signed_in = true,
                  const fs::path& cwd = {}) const {
        // The service address is set in every case, with or without a key, so a request that
        // should not happen reaches the fake service and is recorded there.
        Env env = home_.env();
        if (signed_in) env.emplace_back("TAVRIN_API_KEY", KEY);
        env.emplace_back("TAVRIN_API_URL", service_.url());
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = env});
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

// ---- the JSON forms ------------------------------------------------------------------------

TEST_F(SpecShow, JsonListIsTheCacheNewestFirstWithoutAnyRequest) {
    link();
    // The days 1, 3, 2 make the newest-first order differ from both the alphabetical order and the
    // order of creation.
    cache_spec("alpha", "# A\n", 1);
    cache_spec("beta", "# B\n", 3);
    cache_spec("gamma", "# G\n", 2);
    const std::string expected =
        R"({"v":1,"data":{"available":true,"specs":[)"
        R"({"domain":"beta","updated_at":"2025-03-03T09:00:00Z"},)"
        R"({"domain":"gamma","updated_at":"2025-03-02T09:00:00Z"},)"
        R"({"domain":"alpha","updated_at":"2025-03-01T09:00:00Z"}],"reason":null}})"
        "\n";
    // Both spellings must print the same bytes, so one expected text serves for the two.
    for (const char* command : {"show", "list"}) {
        // No key at all: a cache hit resolves no credential and asks nothing.
        const CliResult result = run({"spec", command, "--json"}, /*signed_in=*/false);
        ASSERT_EQ(result.exit_code, 0) << command << result.err;
        EXPECT_EQ(result.out, expected) << command;
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SpecShow, JsonSpecFromTheCacheKeepsItsTextAndAnEmptyFileIsPresent) {
    link();
    cache_spec("auth", "# Auth\n\n- [x] \"signed\" \xc3\xa9\n", 4);
    // An empty file is a cached spec with empty text. It must be reported as available with
    // content "", not as missing with content null.
    cache_spec("blank", "", 5);
    struct Case {
        const char* domain;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"auth", R"({"v":1,"data":{"available":true,"domain":"auth",)"
                 R"("content":"# Auth\n\n- [x] \"signed\" \u00e9\n",)"
                 R"("updated_at":"2025-03-04T09:00:00Z","reason":null}})"
                 "\n"},
        {"blank", R"({"v":1,"data":{"available":true,"domain":"blank","content":"",)"
                  R"("updated_at":"2025-03-05T09:00:00Z","reason":null}})"
                  "\n"},
    };
    for (const Case& c : cases) {
        const CliResult result = run({"spec", "show", c.domain, "--json"}, false);
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(result.out, c.expected);
    }
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SpecShow, AMissFillsTheCacheOnceFromTheBatch) {
    link();
    // Only the route for all specs gets an answer. The command asks for auth alone, yet billing
    // has to end up in the cache too.
    service_.on(
        "GET", SPECS,
        Reply::json(Map{{"specs", List{Map{{"domain", "auth"}, {"content", "# Auth\n"}},
                                       Map{{"domain", "billing"}, {"content", "# B\n"}}}}}));
    const CliResult one = run({"spec", "show", "auth", "--json"});
    ASSERT_EQ(one.exit_code, 0) << one.err;
    // Compared only up to updated_at, because a freshly filled file carries the time of this run.
    EXPECT_TRUE(one.out.starts_with(
        R"({"v":1,"data":{"available":true,"domain":"auth","content":"# Auth\n","updated_at":")"))
        << one.out;
    EXPECT_EQ(service_.requests().size(), 1u);

    // Forgets the request of the fill, so the check at the end speaks only about the list command.
    // That command also runs without a key, which leaves the cache as its only source.
    service_.clear_requests();
    const CliResult list = run({"spec", "list", "--json"}, /*signed_in=*/false);
    ASSERT_EQ(list.exit_code, 0) << list.err;
    EXPECT_TRUE(contains(list.out, R"("domain":"auth")")) << list.out;
    EXPECT_TRUE(contains(list.out, R"("domain":"billing")")) << list.out;
    EXPECT_TRUE(service_.requests().empty()) << "the batch filled the whole cache";
}

TEST_F(SpecShow, NothingCachedAnswersWithAReasonAndExitZero) {
    struct Case {
        const char* name;
        const char* config;  // none: no configuration file
        bool signed_in;
        const char* list_reason;
        const char* show_reason;
    };
    // The reason depends on how far the command gets. Without a project both forms say no_project.
    // With a project and a key, show asks the service, learns that there is no such spec and says
    // not_found; without a key it cannot ask and says not_synced. The list says not_synced in both
    // linked cases.
    const std::vector<Case> cases{
        {"no configuration", nullptr, true, "no_project", "no_project"},
        {"empty project id", "project_id: ''\n", true, "no_project", "no_project"},
        {"linked, key resolves", "project_id: 7\n", true, "not_synced", "not_found"},
        {"linked, no key", "project_id: 7\n", false, "not_synced", "not_synced"},
    };
    // The service has no specs at all.
    service_.on("GET", SPECS, Reply::json(Map{{"specs", List{}}}));
    for (const Case& c : cases) {
        // Each case has its own repository, so neither the configuration nor the outcome of a fill
        // carries over to the next one.
        const TempRepo repo;
        if (c.config) write_file(repo / ".tavrin/.platform/config.yaml", c.config);
        const CliResult list = run({"spec", "list", "--json"}, c.signed_in, repo.path());
        ASSERT_EQ(list.exit_code, 0) << c.name << list.err;
        // Having no specs is an answer and not a failure: exit code 0, the same envelope as on a
        // hit, an empty list and a reason in place of null.
        EXPECT_EQ(list.out,
                  std::string(R"({"v":1,"data":{"available":false,"specs":[],"reason":")") +
                      c.list_reason + "\"}}\n")
            << c.name;
        const CliResult show = run({"spec", "show", "auth", "--json"}, c.signed_in, repo.path());
        ASSERT_EQ(show.exit_code, 0) << c.name << show.err;
        EXPECT_EQ(show.out, std::string(R"({"v":1,"data":{"available":false,"domain":"auth",)") +
                                R"("content":null,"updated_at":null,"reason":")" + c.show_reason +
                                "\"}}\n")
            << c.name;
    }
}

TEST_F(SpecShow, AFailedFillIsNotRepeatedWithinItsWindow) {
    link();
    service_.on("GET", SPECS, Reply::text(500, "boom"));
    const CliResult first = run({"spec", "show", "auth", "--json"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    // The failed request does not surface as an error. The JSON form still exits with 0 and
    // reports the spec as not found.
    EXPECT_TRUE(contains(first.out, R"("reason":"not_found")")) << first.out;
    EXPECT_EQ(service_.requests().size(), 1u);

    // The second run follows at once and so falls inside the window. It is a separate command run,
    // which means the failed attempt must be remembered outside the first one. The output has to
    // be the same byte for byte, without another request.
    service_.clear_requests();
    const CliResult second = run({"spec", "show", "auth", "--json"});
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, first.out);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SpecShow, ADomainThatIsNoSlugReadsNothingOutsideTheCache) {
    link();
    // From .tavrin/specs the domain "../secret" leads to exactly this file. If the name were
    // joined to the path unchecked, its text would appear as content.
    write_file(repo_ / ".tavrin/secret/spec.md", "secret");
    // This file lies inside the cache, but its name has a capital letter and so is no slug. It
    // must be ignored even on file systems that do not distinguish case.
    write_file(repo_ / ".tavrin/specs/Auth/spec.md", "upper");
    service_.on("GET", SPECS, Reply::json(Map{{"specs", List{}}}));
    for (const char* domain : {"../secret", "Auth", "a/b", "..\\secret"}) {
        const CliResult result = run({"spec", "show", domain, "--json"});
        ASSERT_EQ(result.exit_code, 0) << domain << result.err;
        EXPECT_TRUE(contains(result.out, R"("available":false)")) << domain << result.out;
        EXPECT_TRUE(contains(result.out, R"("content":null)")) << result.out;
    }
}

TEST_F(SpecShow, OutsideARepositoryEveryFormEndsWithoutAContractLine) {
    const TempDir outside;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"spec", "show", "--json"},
          std::vector<std::string>{"spec", "show", "auth", "--json"},
          std::vector<std::string>{"spec", "list", "--json"},
          std::vector<std::string>{"spec", "show"}}) {
        const CliResult result = run(args, true, outside.path());
        EXPECT_EQ(result.exit_code, 1) << args.back();
        // The key "v" opens every JSON answer. Its absence shows that the command failed before
        // printing one, so a caller cannot mistake the failure for an answer.
        EXPECT_FALSE(contains(result.out, "\"v\"")) << result.out;
        // The two streams are joined because this check is about the message, not about which
        // stream a form uses.
        EXPECT_TRUE(contains(result.out + result.err, "Not in a git repository")) << result.err;
    }
    EXPECT_TRUE(service_.requests().empty());
}

// ---- the live views --------------------------------------------------------------------------

TEST_F(SpecShow, TheIndexListsTheServiceEntriesWithTheirTextsEscaped) {
    link();
    // The entries cover missing and awkward fields: no domain reads "unknown", and no updated_at
    // leaves the two separating spaces at the end of the line. Text that looks like console markup
    // must appear with its brackets.
    service_.on("GET", SPECS,
                Reply::json(Map{
                    {"specs", List{Map{{"domain", "auth"}, {"updated_at", "2025-01-02"}},
                                   Map{{"domain", "[red]bill[/red]"}, {"updated_at", "[bold]now"}},
                                   Map{{"updated_at", "t"}}, Map{{"domain", "api"}}}}}));
    const std::string expected =
        "\n"
        "  Domain Specs  (4 domains)\n"
        "\n"
        "    auth  2025-01-02\n"
        "    [red]bill[/red]  [bold]now\n"
        "    unknown  t\n"
        "    api  \n"
        "\n"
        "  tavrin spec show <domain> to view full spec\n";
    for (const char* command : {"show", "list"}) {
        // Reset for each spelling, so the count of one below holds per command and not for both
        // together.
        service_.clear_requests();
        const CliResult result = run({"spec", command});
        ASSERT_EQ(result.exit_code, 0) << command << result.err;
        EXPECT_EQ(result.out, expected) << command;
        ASSERT_EQ(service_.requests().size(), 1u);
        EXPECT_EQ(service_.last().path, "/api/state/7/specs");
        EXPECT_EQ(service_.last().header("x-api-key"), KEY);
    }
    EXPECT_EQ(fs::exists(repo_ / ".tavrin/specs"), false) << "the live view writes no cache";
}

TEST_F(SpecShow, AnIndexOfOneStillSaysDomainsAndAnEmptyOneSaysHowToGetSome) {
    link();
    service_.on("GET", SPECS, Reply::json(Map{{"specs", List{Map{{"domain", "auth"}}}}}));
    EXPECT_TRUE(contains(run({"spec", "show"}).out, "Domain Specs  (1 domains)"));
    // An empty list and a null are treated alike. Both give the hint and exit with 0, since a
    // project without specs is no failure.
    for (const Value& specs : {Value(List{}), Value()}) {
        service_.on("GET", SPECS, Reply::json(Map{{"specs", specs}}));
        const CliResult result = run({"spec", "show"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.out,
                             "No domain specs found. Run an analysis to generate initial specs."))
            << result.out;
    }
}

TEST_F(SpecShow, TheLiveSpecIsPrintedAsWrittenWithMarkupOff) {
    link();
    // The square brackets are the point here: task boxes, a link and something that looks like a
    // style tag would be swallowed or restyled if the text were printed as console markup.
    const std::string content = "# Auth\n\n- [x] done\n- [ ] [bold]todo[/bold] see [docs](a.md)\n";
    service_.on("GET", ONE_SPEC, Reply::json(Map{{"content", content}}));
    const CliResult result = run({"spec", "show", "auth"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    // The command adds one newline before and one after. The content ends with its own newline, so
    // a blank line follows it.
    EXPECT_EQ(result.out, "\n" + content + "\n");
    EXPECT_EQ(service_.last().path, "/api/state/7/specs/auth");
}

TEST_F(SpecShow, LiveFailuresAreOneErrorLineAndExitOne) {
    link();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        Reply reply;
        std::string message;
    };
    // A failure is more than a bad status: a 200 with a body that is not JSON, or with the wrong
    // shape at the top or inside the list, ends the same way. Empty or null content is a different
    // case with its own message, since the service did answer. Only the fixed start of each
    // message is compared.
    const std::vector<Case> cases{
        {"index refused", {"spec", "show"}, Reply::text(500, "boom"), "Failed to fetch specs: "},
        {"index not JSON", {"spec", "show"}, Reply::text(200, "<html>"), "Failed to fetch specs: "},
        {"index not an object", {"spec", "show"}, Reply::json(List{1}), "Failed to fetch specs: "},
        {"index entry not an object",
         {"spec", "show"},
         Reply::json(Map{{"specs", List{"x"}}}),
         "Failed to fetch specs: "},
        {"spec refused",
         {"spec", "show", "auth"},
         Reply::text(500, "boom"),
         "Failed to fetch spec: "},
        {"spec not an object",
         {"spec", "show", "auth"},
         Reply::json(List{}),
         "Failed to fetch spec: "},
        {"spec empty",
         {"spec", "show", "auth"},
         Reply::json(Map{{"content", ""}}),
         "No spec found for domain: auth"},
        {"spec null",
         {"spec", "show", "auth"},
         Reply::json(Map{{"content", Value()}}),
         "No spec found for domain: auth"},
    };
    for (const Case& c : cases) {
        // The reply is set on both routes, so a case need not say which one its command will ask.
        service_.on("GET", SPECS, c.reply);
        service_.on("GET", ONE_SPEC, c.reply);
        const CliResult result = run(c.args);
        EXPECT_EQ(result.exit_code, 1) << c.name;
        EXPECT_TRUE(contains(result.out, c.message)) << c.name << result.out;
        // Counting newlines shows that the error is the whole output, with no part of an index or
        // spec printed before it.
        EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    }
}

TEST_F(SpecShow, ASlashInTheDomainIsRefusedBeforeAnyRequest) {
    link();
    // Each of these could change the path of the request if it were put into the address as it is:
    // ".." in place of a domain would lead back up to the project. They are refused locally, which
    // the empty request list confirms.
    for (const char* domain : {"a/b", "..", "a\\b"}) {
        const CliResult result = run({"spec", "show", domain});
        EXPECT_EQ(result.exit_code, 1) << domain;
        EXPECT_TRUE(contains(result.out, "Failed to fetch spec: ")) << result.out;
    }
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SpecShow, AMissingKeyIsReportedBeforeAMissingProject) {
    // link() is not called in this test, so both the key and the project are missing. The message
    // names the key, which shows that it is checked first.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"spec", "show"},
                                                 std::vector<std::string>{"spec", "show", "a"}}) {
        const CliResult result = run(args, /*signed_in=*/false);
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_EQ(result.out, "✘ No API key found — run tavrin setup or set TAVRIN_API_KEY\n");
    }
    // With the key supplied and still no project, the second check comes to light. Neither message
    // costs a request.
    const CliResult unlinked = run({"spec", "show"});
    EXPECT_EQ(unlinked.exit_code, 1);
    EXPECT_TRUE(contains(unlinked.out, "No project linked")) << unlinked.out;
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(SpecShow, ListTakesNoDomainAndStaysOutOfTheHelp) {
    const CliResult with_domain = run({"spec", "list", "auth"});
    // An extra argument is a usage error, hence 2 and not the 1 of a failed command.
    EXPECT_EQ(with_domain.exit_code, 2) << with_domain.out;
    const CliResult help = run({"spec", "--help"});
    // Finding "show" proves that the help was really printed. Without it the absence check on the
    // next line would also pass on empty output.
    EXPECT_TRUE(contains(help.out, "show")) << help.out;
    EXPECT_FALSE(contains(help.out, "Deprecated alias")) << help.out;
}

}  // namespace
}  // namespace tavrin::test
