// The account routines against the loopback service: the key check, and the choice of a project
// from the listing (none, one, several, an id sent as text, a failed listing), asked at a real
// pseudo-terminal on standard input or refused without one.

#include "tavrin/commands/common/accounts.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/console_capture.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::accounts {
namespace {

using test::FakeService;
using test::Reply;

// Both routines under test fetch this path, so a test changes what they see by registering another
// reply for it; the latest registration is the one served.
constexpr const char* PROJECTS = "/api/agent/projects";

using tavrin::text::contains;

// Standard input replaced while the object lives: by a pseudo-terminal holding `typed` (a
// person at a terminal), or by an empty pipe (no terminal).
class StandardInput {
  public:
    // The factories return a fresh object without copying or moving it, which the deleted copy
    // operations below would otherwise forbid.
    static StandardInput terminal(const std::string& typed) { return StandardInput(true, typed); }
    static StandardInput pipe() { return StandardInput(false, ""); }
    ~StandardInput() {
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        // Still -1 when standard input was a pipe, so there is nothing to close then.
        if (master_ >= 0) ::close(master_);
    }
    // A copy would restore and close the same descriptors a second time, by then perhaps belonging
    // to something else.
    StandardInput(const StandardInput&) = delete;
    StandardInput& operator=(const StandardInput&) = delete;

  private:
    // The real standard input is duplicated first, because the dup2 at the end of the constructor
    // replaces it and the destructor needs the duplicate to put it back.
    StandardInput(bool at_terminal, const std::string& typed) : saved_(::dup(STDIN_FILENO)) {
        int reader = -1;
        if (at_terminal) {
            // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
            // process. The grant and unlock must come before the other end can be opened.
            master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
            if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
                throw std::runtime_error("no pseudo-terminal");
            // This end becomes standard input, so isatty holds for it. The master stays open in
            // the object, since closing it would hang up the terminal while the code under test
            // still reads.
            reader = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
            // The answers are queued before anyone asks. A terminal in its default line mode hands
            // over input only at a newline, so each typed answer has to end with one.
            if (::write(master_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size()))
                throw std::runtime_error("write");
        } else {
            int fds[2];
            // The write end is closed at once, so a read meets end of file instead of blocking the
            // test.
            if (::pipe(fds) != 0) throw std::runtime_error("pipe");
            ::close(fds[1]);
            reader = fds[0];
        }
        ::dup2(reader, STDIN_FILENO);
        ::close(reader);
    }
    int saved_;
    int master_ = -1;
};

class AccountRoutines : public ::testing::Test {
  protected:
    // The project chosen (none when there was none) and what the person saw.
    struct Chosen {
        std::optional<Value> project;
        std::string shown;
    };
    // Runs the selection once and captures the screen. The width of 200 keeps long messages on one
    // line, so the tests can look for them as whole strings. With no root given, no checkout can
    // suggest a default project.
    Chosen choose(bool allow_skip, const std::optional<std::filesystem::path>& root = {}) const {
        test::FileConsole screen({.width = 200});
        test::SharedConsole shared(screen.console());
        Chosen chosen;
        chosen.project = discover_or_select_project(root, {"key-1", service_.url()}, allow_skip);
        chosen.shown = screen.text();
        return chosen;
    }
    void list(const List& projects) {
        service_.on("GET", PROJECTS, Reply::json(Map{{"projects", projects}}));
    }

    test::TempHome home_;
    FakeService service_;
};

// One listing with the awkward shapes together: a null description, an id sent as text, a title
// that looks like markup, and a project with no title but a repository owner and name.
const List SEVERAL{Map{{"id", 7}, {"title", "Web"}, {"description", Value()}},
                   Map{{"id", "42"}, {"title", "[red]Api"}, {"clone_context", Map{{"from", 3}}}},
                   Map{{"id", 12}, {"githubRepoOwner", "Acme"}, {"githubRepoName", "Demo"}}};

// Covers three outcomes: a rejected key gives a reason with the HTTP status but without the key, a
// plain HTTP address is refused before any request, and an accepted key gives an empty reason.
TEST_F(AccountRoutines, TheKeyIsCheckedOnlyWhereItMayTravel) {
    service_.on("GET", PROJECTS, Reply::json(Map{{"error", "bad key"}}, 401));
    const auto [ok, reason] = verify_api_key({"sk-secret", service_.url()});
    EXPECT_FALSE(ok);
    EXPECT_TRUE(contains(reason, "HTTP 401")) << reason;
    EXPECT_FALSE(contains(reason, "sk-secret"));
    EXPECT_EQ(service_.last().header("x-api-key"), "sk-secret");

    // The first check left a request on record; without clearing it, the later test for no
    // requests would fail.
    service_.clear_requests();
    const auto [plain_ok, plain_reason] = verify_api_key({"sk-secret", "http://example.com"});
    EXPECT_FALSE(plain_ok);
    EXPECT_EQ(plain_reason, "API URL must use HTTPS: http://example.com");
    EXPECT_TRUE(service_.requests().empty());

    // An empty listing still proves the key good; having no project is an error only for the
    // selection.
    service_.on("GET", PROJECTS, Reply::json(Map{{"projects", List{}}}));
    EXPECT_EQ(verify_api_key({"sk-good", service_.url()}), std::pair(true, std::string()));
}

// A lone project is taken without asking. Its id is turned into a number, so " 42" becomes 42
// while "x1" is refused, and a missing title leaves the name out of the result and shows the id
// instead.
TEST_F(AccountRoutines, WithoutAChoiceToMakeNothingIsAsked) {
    const struct {
        const char* name;
        Reply reply;
        bool allow_skip;
        std::optional<Value> expected;
        std::vector<std::string> shown;
    } cases[] = {
        {"failed listing",
         Reply::text(500, "oops"),
         false,
         std::nullopt,
         {"✘ Could not fetch projects — check your API key and network\n",
          "  Or link directly: tavrin setup project <pid>\n"}},
        {"not JSON", Reply::text(200, "<html>"), true, std::nullopt, {"Could not fetch projects"}},
        {"no project",
         Reply::json(Map{{"projects", List{}}}),
         false,
         std::nullopt,
         {"✘ No projects found for this API key.\n", "  Create one at tavrin.dev first.\n"}},
        {"lone project, id as text",
         Reply::json(Map{{"projects", List{Map{{"id", " 42"}, {"title", "[b]Api"}}}}}),
         false,
         Value(Map{{"id", 42}, {"name", "[b]Api"}}),
         {"⋮ Linking the only project on this account: [b]Api\n"}},
        {"lone project without title",
         Reply::json(Map{{"projects", List{Map{{"id", 5}, {"clone_context", Map{{"a", 1}}}}}}}),
         false,
         Value(Map{{"id", 5}, {"clone_context", Map{{"a", 1}}}}),
         {"Linking the only project on this account: 5\n"}},
        {"lone project, id no number",
         Reply::json(Map{{"projects", List{Map{{"id", "x1"}}}}}),
         false,
         std::nullopt,
         {"✘ The service listed a project whose id is not a number: x1\n"}},
        {"several, no terminal",
         Reply::json(Map{{"projects", SEVERAL}}),
         false,
         std::nullopt,
         {"Your Projects", "[red]Api",
          "✘ Not an interactive terminal — pass the id: tavrin setup project <pid>\n"}},
    };
    for (const auto& c : cases) {
        service_.on("GET", PROJECTS, c.reply);
        // A named object is needed: a temporary would restore standard input before the selection
        // runs.
        const StandardInput no_terminal = StandardInput::pipe();
        const Chosen chosen = choose(c.allow_skip);
        EXPECT_EQ(chosen.project, c.expected) << c.name;
        for (const std::string& line : c.shown)
            EXPECT_TRUE(contains(chosen.shown, line)) << c.name << ": " << line << "\n"
                                                      << chosen.shown;
        // Holds for several projects too: their table is printed, but the question is not.
        EXPECT_FALSE(contains(chosen.shown, "Which project?")) << c.name;
    }
}

// In the first case 9 is not listed, so the question is repeated; 42 then matches the id sent as
// the text "42" and comes back as a number.
TEST_F(AccountRoutines, AtATerminalTheIdIsAskedUntilItIsOneOfTheListedOnes) {
    list(SEVERAL);
    const test::TempRepo repo;
    // The remote says acme/demo.git and the listing Acme and Demo, so the match must ignore case
    // and the suffix. It makes project 12 the default that Enter accepts.
    repo.git({"remote", "add", "origin", "git@github.com:acme/demo.git"});
    const struct {
        const char* name;
        const char* typed;
        bool allow_skip;
        bool in_repo;
        std::optional<Value> expected;
        const char* question;
    } cases[] = {
        {"text id typed as a number", "9\n42\n", false, false,
         Value(Map{{"id", 42}, {"name", "[red]Api"}, {"clone_context", Map{{"from", 3}}}}),
         "Which project? (id): Please select one of the available options\nWhich project? (id): "},
        {"skipped", "\n", true, false, std::nullopt, "Which project? (id, Enter to skip): "},
        {"chosen though skipping is allowed", "7\n", true, false,
         Value(Map{{"id", 7}, {"name", "Web"}}), "Which project? (id, Enter to skip): "},
        {"the checkout's own project is the default", "\n", false, true, Value(Map{{"id", 12}}),
         "Which project? (id) [12]: "},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so input left unread by one case cannot answer the next.
        const StandardInput at_terminal = StandardInput::terminal(c.typed);
        const Chosen chosen =
            choose(c.allow_skip, c.in_repo ? std::optional(repo.path()) : std::nullopt);
        EXPECT_EQ(chosen.project, c.expected) << c.name;
        EXPECT_TRUE(contains(chosen.shown, c.question)) << c.name << "\n" << chosen.shown;
        EXPECT_TRUE(contains(chosen.shown, "Your Projects")) << c.name;
    }
}

// The limit is 60 code points: text of exactly 60 stays whole, and longer text keeps 57 and gains
// three dots.
TEST_F(AccountRoutines, TheTableCutsDescriptionsOnCodePoints) {
    const std::string sixty(60, 'd');
    // These are 65 bytes. The cut keeps the 56 plain letters and one accented one; cutting at 57
    // bytes would split that letter in half.
    const std::string accented = std::string(56, 'e') + "éééé" + "z";  // 61 code points
    const List projects{Map{{"id", 1}, {"title", "A"}, {"description", sixty}},
                        Map{{"id", 2}, {"description", sixty + "x"}},
                        Map{{"id", 3}, {"title", "[bold]C"}, {"description", accented}},
                        Map{{"id", 4}, {"title", Value()}, {"description", Value()}}};
    test::FileConsole screen({.width = 200});
    screen.console().print(projects_table(projects, "Your Projects"));
    const std::string shown = screen.text();
    // The borders on both sides show that the text fills the cell uncut.
    EXPECT_TRUE(contains(shown, "│ " + sixty + " │")) << shown;
    EXPECT_TRUE(contains(shown, std::string(57, 'd') + "... ")) << shown;
    EXPECT_TRUE(contains(shown, std::string(56, 'e') + "é...")) << shown;
    EXPECT_TRUE(contains(shown, "[bold]C")) << shown;
    // Project 4 has a null title and description, which must not be printed as a word.
    EXPECT_FALSE(contains(shown, "None")) << shown;
}

}  // namespace
}  // namespace tavrin::accounts
