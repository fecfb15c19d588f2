// `setup auth` and `setup project` run as the built binary against the loopback service, in a
// temporary HOME and real git repositories; PyYAML reads back what they store.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/python_oracle.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "support/written_here.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

// The auth tests set their replies on this route too, since `setup auth` checks a key by asking
// for the project list.
constexpr const char* PROJECTS = "/api/agent/projects";

using tavrin::text::contains;

// Several projects, one of them with its id sent as text.
const List SEVERAL{Map{{"id", 7}, {"title", "Web"}, {"description", "The site"}},
                   Map{{"id", "42"}, {"title", "Api"}}};

// Each test gets its own home, repository and loopback service, so the files and requests it looks
// at come from its own runs. Tests choose where the key and URL come from: the environment through
// signed_in(), or the global and local config files written by hand.
class SetupAccounts : public ::testing::Test {
  protected:
    // Runs `setup ARGS` in `cwd` (the repository unless given) with standard input not a
    // terminal; `env` on top of the temporary HOME.
    CliResult setup(std::vector<std::string> args, const Env& env = {}, fs::path cwd = {}) const {
        // Callers pass only what follows `setup`. A global flag such as -v has to stand before it,
        // so the test that needs one builds its command itself.
        args.insert(args.begin(), "setup");
        Env all = home_.env();
        all.insert(all.end(), env.begin(), env.end());
        // An empty path means the repository; tests that need to be outside one pass the home
        // folder.
        return run_tavrin_in_process(args, {.cwd = cwd.empty() ? repo_.path() : cwd, .env = all});
    }
    // Signed in through the environment, against the loopback service.
    Env signed_in() const {
        // The key's value is distinctive so that a test can search the output for it.
        return {{"TAVRIN_API_KEY", "sk-env-key"}, {"TAVRIN_API_URL", service_.url()}};
    }
    // Stays in force until it is set again, also across several runs in one test.
    void list(const Reply& reply) { service_.on("GET", PROJECTS, reply); }
    fs::path global_config() const { return home_.path() / ".tavrin/config.yaml"; }
    fs::path local_config(const TempRepo& repo) const {
        return repo / ".tavrin/.platform/config.yaml";
    }
    // Links are stored under the resolved path, so a temporary folder reached through a symlink
    // would not match without canonical().
    static std::string root(const TempRepo& repo) { return fs::canonical(repo.path()).string(); }
    // What PyYAML reads from `file`: repr() of the whole document.
    static std::string read_back(const fs::path& file) {
        // print() adds the line end that closes the expected strings. Since repr() keeps the types
        // apart, '3' as text and 3 as a number do not compare equal.
        return run_python("import yaml\nprint(repr(yaml.safe_load(open('" + file.string() +
                          "'))))\n");
    }
    static int mode(const fs::path& file) {
        // Zeroed first, so that a missing file yields mode 0 and fails the comparison. The mask
        // leaves the permission bits and drops the file type.
        struct stat info {};
        ::stat(file.c_str(), &info);
        return static_cast<int>(info.st_mode & 0777);
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

// ---- setup auth -----------------------------------------------------------------------------

TEST_F(SetupAccounts, AuthSavesAVerifiedKeyAndChangesNoOtherKey) {
    // Without Python and PyYAML there is nothing to read the stored file back with, so the test is
    // skipped.
    SKIP_WITHOUT_PYTHON_ORACLE();
    // An existing file with an old key, a scope and a link to another repository, so that anything
    // lost in the rewrite shows up.
    write_file(global_config(),
               "api_key: old\ncredential_scope: user\nprojects:\n  /elsewhere: '3'\n");
    // Outside a repository too.
    const CliResult result =
        setup({"auth", "sk-new-key"}, {{"TAVRIN_API_URL", service_.url()}}, home_.path());
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(result.out, "✓ API key verified and saved to global config\n");
    // The key given on the command line is the one verified, not the old one in the file.
    EXPECT_EQ(service_.last().header("x-api-key"), "sk-new-key");
    // The URL the key was verified against is stored beside it, and the scope and the link come
    // through unchanged, with '3' still text.
    EXPECT_EQ(read_back(global_config()),
              "{'api_key': 'sk-new-key', 'api_url': '" + service_.url() +
                  "', 'credential_scope': 'user', 'projects': {'/elsewhere': '3'}}\n");
    // The file holds a key, so only its owner may read or write it.
    EXPECT_EQ(mode(global_config()), 0600);
}

TEST_F(SetupAccounts, AuthWithARefusedKeyWritesNothingAndShowsNoKey) {
    // The YAML comment is there on purpose: loading and saving the document again would lose it,
    // so equal bytes show that the file was not rewritten.
    const std::string before = "api_key: old\n# kept byte for byte\n";
    write_file(global_config(), before);
    const struct {
        const char* name;
        Reply reply;
        const char* reason;
    } cases[] = {
        {"401", Reply::json(Map{{"error", "nope"}}, 401), "HTTP 401 Unauthorized"},
        {"403", Reply::json(Map{{"error", "nope"}}, 403), "HTTP 403 Forbidden"},
        {"500", Reply::text(500, "down"), "Server returned HTTP 500"},
    };
    for (const auto& c : cases) {
        // Sets how the verification request is answered for this row; 401 and 403 are reported by
        // name, 500 as a server error.
        list(c.reply);
        const CliResult result =
            setup({"auth", "sk-refused-key"}, {{"TAVRIN_API_URL", service_.url()}});
        EXPECT_EQ(result.exit_code, 1) << c.name;
        EXPECT_TRUE(contains(result.out, "✘ API key verification failed — ")) << result.out;
        EXPECT_TRUE(contains(result.out, c.reason)) << c.name << result.out;
        // Both streams are searched, since an error message could quote the key in either.
        EXPECT_FALSE(contains(result.out + result.err, "sk-refused-key")) << c.name;
        EXPECT_EQ(read_file(global_config()), before) << c.name;
    }
    // Debug output on standard error holds no key either.
    Env verbose = home_.env();
    // The URL is added by hand because setup() puts `setup` first and could not pass -v ahead of
    // it.
    verbose.emplace_back("TAVRIN_API_URL", service_.url());
    const CliResult logged = run_tavrin_in_process({"-v", "setup", "auth", "sk-refused-key"},
                                                   {.cwd = repo_.path(), .env = verbose});
    EXPECT_EQ(logged.exit_code, 1);
    EXPECT_FALSE(contains(logged.out + logged.err, "sk-refused-key")) << logged.err;
    // A failed connection has to behave like a refusal: status 1, no key shown and the file
    // untouched.
    const CliResult unreachable =
        setup({"auth", "sk-refused-key"}, {{"TAVRIN_API_URL", unreachable_url()}});
    EXPECT_EQ(unreachable.exit_code, 1);
    EXPECT_FALSE(contains(unreachable.out + unreachable.err, "sk-refused-key"));
    EXPECT_EQ(read_file(global_config()), before);
    EXPECT_EQ(setup({"auth"}).exit_code, 2);  // the framework's usage error
}

TEST_F(SetupAccounts, AuthNeverSendsTheKeyToTheRepositorysHost) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // A clone can commit a base URL, and a key to go with it.
    FakeService repository_host;
    // The repository names a host of its own, with a key and a project, as a clone could bring
    // along.
    write_file(local_config(repo_),
               "api_key: repo-key\napi_url: " + repository_host.url() + "\nproject_id: 5\n");
    write_file(global_config(), "api_url: " + service_.url() + "\n");
    // No URL is given in the environment, so the command has to choose between the repository's
    // file and the user's.
    const CliResult result = setup({"auth", "sk-user-key"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    // Stricter than checking for the key: the repository's host may not be contacted at all.
    EXPECT_TRUE(repository_host.requests().empty());
    EXPECT_EQ(service_.last().header("x-api-key"), "sk-user-key");
    // Neither repo-key nor the repository's URL may find its way into the user's own file.
    EXPECT_EQ(read_back(global_config()),
              "{'api_key': 'sk-user-key', 'api_url': '" + service_.url() + "'}\n");
}

// ---- setup project ---------------------------------------------------------------------------

TEST_F(SetupAccounts, ProjectLinksWithoutATerminalAndKeepsTheFilesOtherKeys) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The URL the stored key goes to is the user's own: a variable naming it changes nothing.
    write_file(global_config(),
               "api_key: sk-stored\napi_url: " + service_.url() + "\ncredential_scope: user\n");
    // The environment names a URL but no key, so the key used is the stored one.
    const CliResult first = setup({"project", "42"}, {{"TAVRIN_API_URL", service_.url()}});
    EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
    EXPECT_EQ(first.out, "✓ Linked to project 42\n");
    EXPECT_TRUE(service_.requests().empty());  // an id given is linked as it stands

    // Linked again to another id after a hand edit named another variable (which this machine
    // did not write, so the link writes its own again); then a second repository.
    const TempRepo other;
    // This second repository is linked to 7, so the global file has to hold two links side by
    // side.
    EXPECT_EQ(setup({"project", "7"}, {{"TAVRIN_API_URL", service_.url()}}, other.path()).exit_code,
              0);
    std::string local = read_file(local_config(repo_));
    const std::string saved_variable = "api_key_env: TAVRIN_API_KEY";
    // Guards the replacement below, which would throw if the text were not found.
    ASSERT_TRUE(contains(local, saved_variable)) << local;
    local.replace(local.find(saved_variable), saved_variable.size(),
                  "api_key_env: TAVRIN_TEAM_KEY");
    write_file(local_config(repo_), local);
    // Moves the first repository from 42 to 43. Its link has to be replaced and not added to, and
    // the variable name edited above put back.
    EXPECT_EQ(setup({"project", "43"}, {{"TAVRIN_API_URL", service_.url()}}).exit_code, 0);

    // The two maps that links add are popped first, so that what remains of the global file can be
    // compared whole. The maps must have the same keys: each linked repository has an entry in
    // both.
    const std::string answer = run_python(
        "import yaml\n"
        "g = yaml.safe_load(open('" +
        global_config().string() +
        "'))\n"
        "l = yaml.safe_load(open('" +
        local_config(repo_).string() +
        "'))\n"
        "o = yaml.safe_load(open('" +
        local_config(other).string() +
        "'))\n"
        "p = g.pop('projects')\n"
        "w = g.pop('written_credentials')\n"
        "print(repr(g))\n"
        "print(repr(sorted(w) == sorted(p)))\n"
        "print(repr((p['" +
        root(repo_) + "'], p['" + root(other) +
        "'], len(p))))\n"
        "print(repr((l['project_id'], l['api_url'], l['api_key_env'])))\n"
        "print(repr((o['project_id'], o['api_key_env'], 'installed_at' in o, 'api_key' in o)))\n");
    // Global links keep ids as text ('43', '7') while the local files keep them as numbers (43,
    // 7). The count of 2 shows that 42 was replaced by 43, and the last False that the user's key
    // was not copied into the repository.
    EXPECT_EQ(answer, "{'api_key': 'sk-stored', 'api_url': '" + service_.url() +
                          "', 'credential_scope': 'user'}\n"
                          "True\n"
                          "('43', '7', 2)\n"
                          "(43, '" +
                          service_.url() +
                          "', 'TAVRIN_API_KEY')\n"
                          "(7, 'TAVRIN_API_KEY', True, False)\n");
    EXPECT_EQ(mode(global_config()), 0600);
}

// A repository's URL without its own key, loopback or not, never gets the user's key: on a
// shared machine any local user may listen on a loopback port.
TEST_F(SetupAccounts, ProjectNeverSendsTheUsersKeyToTheRepositorysHost) {
    FakeService repository_host;
    // One project is listed, so the command has something to show once the user's own service
    // answers.
    list(Reply::json(Map{{"projects", List{Map{{"id", 12}, {"title", "Mine"}}}}}));
    write_file(local_config(repo_), "api_url: " + repository_host.url() + "\n");
    write_file(global_config(), "api_key: sk-user-key\napi_url: " + service_.url() + "\n");
    // Runs with no key or URL from the environment; the two files alone decide where the key goes.
    const CliResult result = setup({"project", "--check-access"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(repository_host.requests().empty());
    EXPECT_EQ(service_.last().header("x-api-key"), "sk-user-key");
}

// A key this machine's configuration of the repository keeps serves the run and is never saved
// globally; one the repository carried serves nothing.
TEST_F(SetupAccounts, ARepositorysKeyServesTheRunButIsNeverSaved) {
    // Written straight to disk, the way a file arrives with a clone, so nothing marks it as this
    // machine's own.
    write_file(local_config(repo_), "api_key: repo-key\napi_url: " + service_.url() + "\n");
    const CliResult carried = setup({"project"});
    EXPECT_EQ(carried.exit_code, 1) << carried.out << carried.err;
    EXPECT_TRUE(contains(carried.out, "No API key found")) << carried.out;
    // The refusal comes before any request, so the carried key never leaves the machine.
    EXPECT_TRUE(service_.requests().empty());

    // Placed here and not at the top, so that the first half is checked on machines without Python
    // too.
    SKIP_WITHOUT_PYTHON_ORACLE();
    // The file's content stays the same; only the record that this machine wrote it changes, and
    // that alone turns the refusal into a success.
    record_as_written_here(repo_.path());
    const CliResult result = setup({"project"});
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(service_.last().header("x-api-key"), "repo-key");
    const std::string saved = read_back(global_config());
    // The test sets no listing, so project 12 is what the loopback service answers by itself, and
    // as the only project it is linked without asking. Only the start is compared because further
    // keys may follow the links.
    EXPECT_TRUE(saved.starts_with("{'projects': {'" + root(repo_) + "': '12'}"));
    EXPECT_FALSE(contains(saved, "repo-key")) << saved;
}

// One row for each way to end without a link. Status 1 is a failure, 2 a usage error, and 0 a
// listing that was shown or was empty; in no row may a config file appear.
TEST_F(SetupAccounts, ProjectFailuresAndListings) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::optional<Reply> listing;  // none: no request may be sent
        bool signed_in;
        bool in_repo;
        int status;
        // Pieces that must occur in standard output. An empty list checks the status and the side
        // effects only.
        std::vector<std::string> shown;
    } cases[] = {
        {"no key",
         {"project", "--check-access"},
         std::nullopt,
         false,
         true,
         1,
         {"✘ No API key found\n  tavrin setup auth <key>  or  set TAVRIN_API_KEY\n"}},
        {"listing fails",
         {"project", "--check-access", "42"},
         Reply::text(502, "x"),
         true,
         true,
         1,
         {"✘ Could not fetch projects — check your API key and network\n"}},
        {"listing empty",
         {"project", "--check-access"},
         Reply::json(Map{{"projects", List{}}}),
         true,
         false,
         0,
         {"  No projects found for this API key.\n"}},
        {"listing",
         {"project", "--check-access", "7"},
         Reply::json(Map{{"projects", SEVERAL}}),
         true,
         true,
         0,
         {"Accessible Projects", "│  7 │ Web   │ The site    │", "│ 42 │ Api"}},
        {"picker: listing fails",
         {"project"},
         Reply::dropped(),
         true,
         true,
         1,
         {"✘ Could not fetch projects — check your API key and network\n"
          "  Or link directly: tavrin setup project <pid>\n"}},
        {"picker: no project",
         {"project"},
         Reply::json(Map{{"projects", List{}}}),
         true,
         true,
         1,
         {"✘ No projects found for this API key.\n  Create one at tavrin.dev first.\n"}},
        {"picker: several, no terminal",
         {"project"},
         Reply::json(Map{{"projects", SEVERAL}}),
         true,
         true,
         1,
         {"Your Projects", "│ 42 │ Api",
          "✘ Not an interactive terminal — pass the id: tavrin setup project <pid>\n"}},
        {"picker outside a repository",
         {"project"},
         Reply::json(Map{{"projects", List{Map{{"id", 9}, {"title", "Solo"}}}}}),
         true,
         false,
         1,
         {"⋮ Linking the only project on this account: Solo\n"
          "✘ Not in a git repository — linking a project requires a repo\n"}},
        {"id outside a repository",
         {"project", "42"},
         std::nullopt,
         true,
         false,
         1,
         {"✘ Not in a git repository — linking a project requires a repo\n"}},
        {"id not a number", {"project", "forty-two"}, std::nullopt, true, true, 2, {}},
    };
    for (const auto& c : cases) {
        // The service is shared by the rows, so requests of an earlier row would spoil the check
        // that a later one sends none.
        service_.clear_requests();
        // A row without a listing leaves the previous reply in place, which does no harm because
        // such a row may not ask for it.
        if (c.listing) list(*c.listing);
        const CliResult result = setup(c.args, c.signed_in ? signed_in() : Env{},
                                       c.in_repo ? repo_.path() : home_.path());
        EXPECT_EQ(result.exit_code, c.status) << c.name << result.out << result.err;
        for (const std::string& line : c.shown)
            EXPECT_TRUE(contains(result.out, line)) << c.name << ": " << line << "\n" << result.out;
        // Covers the rows that must fail before the network is used: no key, an id outside a
        // repository, and an id that is not a number.
        if (!c.listing) {
            EXPECT_TRUE(service_.requests().empty()) << c.name;
        }
        // Checked in the rows that succeed as well, since --check-access only shows projects and
        // links nothing. Because no row writes a file, every row starts from the same state.
        EXPECT_FALSE(fs::exists(global_config())) << c.name;
        EXPECT_FALSE(fs::exists(local_config(repo_))) << c.name;
        EXPECT_FALSE(contains(result.out + result.err, "sk-env-key")) << c.name;
    }
}

TEST_F(SetupAccounts, AtATerminalTheProjectIsChosenById) {
    SKIP_WITHOUT_PYTHON_ORACLE();
    list(Reply::json(Map{{"projects", SEVERAL}}));
    Env env = home_.env();
    // The session gets this environment directly and not through setup(), so the key, the URL and
    // the search path are put together here.
    for (const auto& var : signed_in()) env.push_back(var);
    env.emplace_back("PATH", "/usr/bin:/bin");
    // With `sh -c`, the first argument after the script is $0, here the repository, and the rest
    // are "$@", the binary and its arguments. exec puts the binary in the shell's place, so the
    // exit status read below is its own.
    TerminalSession terminal({"sh", "-c", "cd \"$0\" && exec \"$@\"", repo_.path().string(),
                              tavrin_binary().string(), "setup", "project"},
                             env);
    // Waits for the prompt before typing, so the answer is not sent before the command asks.
    terminal.wait_for("Which project? (id):");
    // The listing holds only 7 and 42, so 8 has to bring the question back and not end the
    // command.
    terminal.type("8\n");
    terminal.wait_for("Please select one of the available options");
    // The service sends this id as text, yet the number typed has to match it.
    terminal.type("42\n");
    EXPECT_EQ(terminal.wait_for_exit(), 0) << terminal.screen();
    EXPECT_TRUE(contains(terminal.screen(), "✓ Linked to project 42")) << terminal.screen();
    // Stored as a number although it was listed as text: repr() prints 42, where text would give
    // '42'.
    EXPECT_EQ(run_python("import yaml\nprint(repr(yaml.safe_load(open('" +
                         local_config(repo_).string() + "'))['project_id']))\n"),
              "42\n");
}

}  // namespace
}  // namespace tavrin::test
