// `tavrin auth login` end to end: the built tool against the loopback hosted service, with a
// temporary HOME, a stub browser launcher on the search path, and a real terminal (tmux) for
// the question, Ctrl-C and the styles.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "tavrin/utils/value.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The endpoints in the order a successful sign-in reaches them: one POST to INIT, POSTs to TOKEN
// until the answer stops being pending, then a GET of PROJECTS with the new key. The tests compare
// the recorded request paths with these constants.
constexpr const char* INIT = "/api/auth/device/init";
constexpr const char* TOKEN = "/api/auth/device/token";
constexpr const char* PROJECTS = "/api/agent/projects";
#ifdef __APPLE__
// The stub must bear the name the tool looks for on this platform, or the tests that install it
// would see no launch.
constexpr const char* LAUNCHER = "open";
#else
constexpr const char* LAUNCHER = "xdg-open";
#endif

// "Keep polling", although it comes as HTTP 400. The expired_token answer below has the same
// status and ends the sign-in, so it is the error word, not the status, that tells them apart.
const Reply PENDING = Reply::json(Map{{"error", "authorization_pending"}}, 400);

// Each test gets a fresh fixture, so HOME, service and configuration start anew. Tests change
// api_url_, cwd_, extra_env_ or the scripted answers first and then call login(), which reads them
// at that moment.
class AuthLogin : public ::testing::Test {
  protected:
    // Only the start of the flow is scripted here. A test that scripts neither TOKEN nor PROJECTS
    // relies on the answers FakeService gives by itself, which mint a key and let the sign-in
    // succeed.
    AuthLogin() {
        fs::create_directories(bin_);
        // Polls back to back, so that no test waits through real pauses.
        service_.on(
            "POST", INIT,
            Reply::json(Map{
                {"device_code", "device-secret"}, {"user_code", "WXYZ-1234"}, {"interval", 0}}));
    }

    // The input becomes the tool's standard input. Empty means end of input, not an empty answer:
    // at the question it aborts, while "\n" declines.
    CliOptions options(const std::string& input = "") const {
        CliOptions run;
        run.cwd = cwd_;
        run.input = input;
        run.env = env();
        return run;
    }
    // Flags given by a caller replace the default instead of adding to it, so a test that adds
    // "--force" must repeat "--no-browser" unless it wants the launcher to run.
    CliResult login(const std::vector<std::string>& flags = {"--no-browser"},
                    const std::string& input = "") const {
        std::vector<std::string> args{"auth", "login"};
        args.insert(args.end(), flags.begin(), flags.end());
        return run_tavrin_in_process(args, options(input));
    }
    // The search path holds the stub launcher only, unless a terminal needs the system's tools.
    TerminalSession::Environment env(bool system_tools = false) const {
        TerminalSession::Environment vars = home_.env();
        vars.emplace_back("TAVRIN_API_URL", api_url_);
        // The stub's folder comes first, so an installed stub wins over a launcher of the system.
        // Without system tools nothing else can be found, which lets a test make the launcher
        // missing by deleting one file.
        vars.emplace_back("PATH", bin_.string() + (system_tools ? ":/usr/bin:/bin" : ""));
        for (const auto& extra : extra_env_) vars.push_back(extra);
        return vars;
    }
    // The stub appends its arguments to a file in HOME and ends with the given status. It uses
    // only the absolute /bin/sh and shell built-ins, because the search path it runs under may
    // hold nothing but its own folder.
    void install_launcher(int status) const {
        write_file(bin_ / LAUNCHER, "#!/bin/sh\necho \"$@\" >> \"" +
                                        (home_.path() / "launched").string() + "\"\nexit " +
                                        std::to_string(status) + "\n");
        // A newly written file isn't executable; without these bits the tool could not start the
        // stub.
        fs::permissions(bin_ / LAUNCHER, fs::perms(0755));
    }
    // One line per launch, in the order the launcher ran.
    std::string launched() const { return wait_for_lines(home_.path() / "launched"); }
    fs::path config() const { return home_.path() / ".tavrin/config.yaml"; }
    Map stored() const { return yaml::load(read_file(config())).as_map(); }
    // Paths in the order the service recorded them. The Ctrl-C test also uses their number to see
    // how far the tool has got.
    std::vector<std::string> paths() const {
        std::vector<std::string> seen;
        for (const auto& request : service_.requests()) seen.push_back(request.path);
        return seen;
    }
    // The block printed before the wait, for the flow of the constructor.
    std::string waiting_block() const {
        // Built from service_.url() and not from api_url_, so a test that adds trailing slashes to
        // api_url_ also checks that they are gone from the printed address. It fits only a start
        // answer with the code WXYZ-1234.
        return "\n  If the browser doesn't open, visit " + service_.url() +
               "/auth/device and enter the code:\n\n    WXYZ-1234\n\n  Waiting for approval...\n";
    }

    // The order of these members matters: bin_ and cwd_ are initialised from home_, and api_url_
    // from service_, so those two must be declared before them.
    TempHome home_;
    FakeService service_;
    fs::path bin_ = home_.path() / "bin";
    fs::path cwd_ = home_.path();
    std::string api_url_ = service_.url();
    TerminalSession::Environment extra_env_;
};

TEST_F(AuthLogin, SignsInStoresTheKeyAndVerifiesIt) {
    // Two pending answers and then the key make three polls, hence the three TOKEN entries in the
    // expected paths below.
    service_.on(
        "POST", TOKEN,
        in_turn({PENDING, PENDING,
                 Reply::json(Map{{"api_key", "minted"}, {"user_email", "dev@example.test"}})}));
    // An existing file with a projects entry shows that saving the key changes the file in place
    // and keeps what else it holds.
    write_file(config(), "api_url: " + service_.url() + "\nprojects:\n  /repo: 12\n");
    api_url_ = service_.url() + "//";

    const CliResult result = login();

    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out, waiting_block() +
                              "  ✓ Authenticated as dev@example.test\n"
                              "  ✓ API key saved to " +
                              config().string() +
                              "\n  ✓ Authentication verified.\n\n"
                              "  Run `tavrin setup` to connect a project.\n");
    Map config_now = stored();
    EXPECT_EQ(config_now["api_key"], Value("minted"));
    EXPECT_EQ(config_now["credential_scope"], Value("user"));
    EXPECT_EQ(config_now["api_url"], Value(service_.url()));
    EXPECT_EQ(yaml::dump(config_now["projects"]), "/repo: 12\n");
    // The mask leaves the nine permission bits, which must be exactly 0600: the file holds a key,
    // so group and others get nothing.
    EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The trailing "/" of the base URL never doubles a slash; the new key is what is verified.
    EXPECT_EQ(paths(), (std::vector<std::string>{INIT, TOKEN, TOKEN, TOKEN, PROJECTS}));
    const auto requests = service_.requests();
    // The whole body is compared, so any further field sent at the start would fail here.
    EXPECT_EQ(requests[0].json(), (Map{{"client_name", "tavrin-cli/" TAVRIN_VERSION}}));
    // Requests 0 to 3 are the start and the three polls, made before there is a key to send.
    // Request 4 is the verification.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_FALSE(requests[i].header("x-api-key"));
    EXPECT_EQ(requests[4].header("x-api-key"), "minted");
}

TEST_F(AuthLogin, TheBrowserGetsTheAddressWithTheCodeAndThePrintedOneHasNone) {
    // The space and "&" are there to need escaping: the launcher must get %20 and %26, while the
    // printed code stays as the service sent it.
    service_.on("POST", INIT,
                Reply::json(Map{{"device_code", "device-secret"}, {"user_code", "AB CD&1"}}));
    install_launcher(0);
    // An empty list, not the default argument, so "--no-browser" is absent and the launcher runs.
    CliResult result = login({});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(launched(), service_.url() + "/auth/device?code=AB%20CD%261\n");
    EXPECT_TRUE(result.out.starts_with("  Opening browser to " + service_.url() +
                                       "/auth/device\n\n  If the browser doesn't open, visit " +
                                       service_.url() + "/auth/device and enter the code:\n\n" +
                                       "    AB CD&1\n\n"))
        << result.out;

    // A launcher that cannot be found: the person is told to open the page by hand.
    fs::remove(bin_ / LAUNCHER);
    // The first sign-in stored a key, so without "--force" this one would stop at the question and
    // meet the end of input.
    result = login({"--force"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(
        "  Could not open browser automatically. Visit the URL below.\n\n  If the browser"))
        << result.out;
}

TEST_F(AuthLogin, WithoutBrowserNoLauncherRunsAndNoBrowserLineIsPrinted) {
    install_launcher(0);
    const CliResult result = login();
    EXPECT_TRUE(result.out.starts_with(waiting_block())) << result.out;
    // A later sign-in that does open the browser, with a code of its own, marks the point by
    // which a launch of the first one would have been recorded: only the second is.
    service_.on("POST", INIT,
                Reply::json(Map{{"device_code", "d"}, {"user_code", "LATER"}, {"interval", 0}}));
    // Forced because the sign-in above already stored a key.
    EXPECT_EQ(login({"--force"}).exit_code, 0);
    EXPECT_EQ(launched(), service_.url() + "/auth/device?code=LATER\n");
}

TEST_F(AuthLogin, FailuresEndWithStatusOneAndStoreNothing) {
    const struct {
        const char* name;
        const char* path;
        Reply answer;
        std::string err;  // everything on standard error
        bool waited;      // the waiting block was printed first
    } cases[] = {
        {"refused start", INIT, Reply::json(Map{{"error", "boom"}}, 500),
         "✗ Server error (HTTP 500): boom\n", false},
        {"incomplete start", INIT, Reply::json(Map{{"device_code", "d"}}),
         "✗ Server returned an incomplete device-flow response. Try again later, or check the "
         "tavrin status page.\n",
         false},
        {"denied", TOKEN, Reply::json(Map{{"error", "access_denied"}}, 403),
         "\n✗ The authorization request was denied.\n", true},
        {"expired", TOKEN, Reply::json(Map{{"error", "expired_token"}}, 400),
         "\n✗ The device code expired or was never approved.\n"
         "  Run `tavrin auth login` again to get a new code.\n",
         true},
        {"gateway page", TOKEN, Reply::text(502, "<html>Bad gateway</html>"),
         "\n✗ Unexpected response from server: {'error': 'http_502'}\n", true},
    };
    // The cases share one HOME and one service, so a configuration written by any case would also
    // show in those after it.
    for (const auto& c : cases) {
        service_.on("POST", c.path, c.answer);
        const CliResult result = login();
        EXPECT_EQ(result.exit_code, 1) << c.name;
        EXPECT_EQ(result.err, c.err) << c.name;
        EXPECT_EQ(result.out, c.waited ? waiting_block() : "") << c.name;
        EXPECT_FALSE(fs::exists(config())) << c.name;
        // Puts the good start answer back, since the first two cases replaced it and the later
        // ones must get as far as polling. TOKEN needs no reset: each later case, and the check
        // after the loop, sets its own answer.
        service_.on(
            "POST", INIT,
            Reply::json(Map{
                {"device_code", "device-secret"}, {"user_code", "WXYZ-1234"}, {"interval", 0}}));
    }

    // A success status with an unreadable body, unlike the 502 page above, which is reported by
    // its status as http_502.
    service_.on("POST", TOKEN, Reply::text(200, "not json"));
    const CliResult result = login();
    EXPECT_EQ(result.exit_code, 1);
    // Only the beginning and the end are fixed; the text between them is the JSON parser's own.
    EXPECT_TRUE(result.err.starts_with("\n✗ Invalid JSON response polling device-flow token: "))
        << result.err;
    EXPECT_TRUE(
        result.err.ends_with("\n  Run `tavrin auth login` again once your connection is back.\n"))
        << result.err;
    // The polling error must not reveal the device code, which is "device-secret" in the start
    // answer restored by the loop.
    EXPECT_EQ(result.err.find("device-secret"), std::string::npos);
}

TEST_F(AuthLogin, AFailedVerificationKeepsTheKeyAndStillSucceeds) {
    // Without a user_email the line reads "Authenticated." and names nobody.
    service_.on("POST", TOKEN, Reply::json(Map{{"api_key", "minted"}}));
    // The key is saved before this request is made, so a 401 here leads to a warning and status 0,
    // and the key stays in the file.
    service_.on("GET", PROJECTS, Reply::json(Map{{"error", "nope"}}, 401));
    const CliResult result = login();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              waiting_block() + "  ✓ Authenticated.\n  ✓ API key saved to " + config().string() +
                  "\n  ⚠ Saved the key, but verification failed: API key was rejected by the "
                  "server (HTTP 401 Unauthorized). The stored key may be expired or revoked. Run "
                  "`tavrin auth login` to re-authenticate via browser and get a user-scoped "
                  "key.\n    The key is stored anyway. Try `tavrin status` to diagnose.\n");
    EXPECT_EQ(stored()["api_key"], Value("minted"));
}

TEST_F(AuthLogin, AKeyInEffectIsReplacedOnlyWhenTheQuestionIsAnsweredYesOrForced) {
    // A key from the environment is enough to raise the question; no configuration file exists
    // yet.
    extra_env_.emplace_back("TAVRIN_API_KEY", "old-key");
    const std::string asked =
        "You are already authenticated.\nRe-authenticate and replace the stored key? [y/N]: ";
    // A bare Enter takes the default, N. Both ways of declining count as a normal end, with status
    // 0.
    for (const char* declined : {"\n", "n\n"}) {
        const CliResult result = login({"--no-browser"}, declined);
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.out, asked + "Cancelled. No changes made.\n");
    }
    // End of input is no answer at all, so it ends with status 1 and "Aborted!" instead of
    // "Cancelled."
    const CliResult ended = login({"--no-browser"}, "");
    EXPECT_EQ(ended.exit_code, 1);
    EXPECT_EQ(ended.out, asked);
    EXPECT_EQ(ended.err, "\nAborted!\n");
    // Covers all three attempts above: the question comes before the first request.
    EXPECT_TRUE(service_.requests().empty());

    CliResult result = login({"--no-browser"}, "y\n");
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(asked + waiting_block())) << result.out;
    // Stored and verified with the new key; no word about the variable that still wins.
    EXPECT_EQ(stored()["api_key"], Value("minted-key-1"));
    // The last request is the verification. It carries the new key even though TAVRIN_API_KEY
    // still holds the old one.
    EXPECT_EQ(service_.last().header("x-api-key"), "minted-key-1");
    EXPECT_EQ(result.out.find("TAVRIN_API_KEY"), std::string::npos);

    result = login({"--no-browser", "--force"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(waiting_block())) << result.out;
}

// The stored key is kept from another URL of the environment, but a sign-in mints a new key for
// that URL: it is asked about, and no warning says the URL is ignored.
TEST_F(AuthLogin, ASignInForTheEnvironmentsUrlSaysNothingOfTheStoredKeysUrl) {
    service_.on("POST", TOKEN, Reply::json(Map{{"api_key", "minted"}}));
    // The stored key belongs to another host than the TAVRIN_API_URL that env() sets.
    write_file(config(), "api_key: old-key\napi_url: https://elsewhere.example.test\n");
    const CliResult declined = login({"--no-browser"}, "n\n");
    EXPECT_EQ(declined.out,
              "You are already authenticated.\nRe-authenticate and replace the stored key? [y/N]: "
              "Cancelled. No changes made.\n");
    const CliResult result = login({"--no-browser", "--force"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(stored()["api_key"], Value("minted"));
    EXPECT_EQ(service_.last().header("x-api-key"), "minted");
}

TEST_F(AuthLogin, AKeyOnlyInTheRepositoryConfigurationDoesNotCount) {
    TempRepo repo;
    repo.write(".tavrin/.platform/config.yaml", "api_key: repo-key\n");
    // login() runs in cwd_, so this makes the repository's configuration the one in reach. The
    // output then starts with the waiting block, which shows that no question was asked.
    cwd_ = repo.path();
    const CliResult result = login();
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with(waiting_block())) << result.out;
}

TEST_F(AuthLogin, AnAddressThatIsNotHttpsIsRefusedBeforeAnything) {
    api_url_ = "http://hosted.example";
    const CliResult result = login();
    EXPECT_EQ(result.exit_code, 1);
    // Empty output means the refusal comes even before the waiting block.
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("API URL must use HTTPS: http://hosted.example"), std::string::npos);
    EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AuthLogin, TextsFromTheServiceArePrintedLiterally) {
    // Square-bracket tags and a final backslash would be swallowed or change the text if the tool
    // read them as style markup. In the C++ literal "\\" is a single backslash.
    service_.on(
        "POST", INIT,
        Reply::json(Map{{"device_code", "d"}, {"user_code", "[red]X[/]\\"}, {"interval", 0}}));
    service_.on("POST", TOKEN, Reply::json(Map{{"api_key", "k"}, {"user_email", "[bold]a@b[/]"}}));
    const CliResult result = login();
    EXPECT_NE(result.out.find("\n    [red]X[/]\\\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("  ✓ Authenticated as [bold]a@b[/]\n"), std::string::npos);
}

// ---- at a terminal ---------------------------------------------------------------------------

TEST_F(AuthLogin, AtATerminalTheQuestionIsAnsweredAndTheLinesAreStyled) {
    extra_env_.emplace_back("TAVRIN_API_KEY", "old-key");
    service_.on("POST", TOKEN,
                Reply::json(Map{{"api_key", "minted"}, {"user_email", "dev@x.test"}}));
    // The built tool runs in a real terminal here, not in process, and env(true) adds the system
    // folders that the terminal needs.
    TerminalSession terminal({tavrin_binary().string(), "auth", "login", "--no-browser"},
                             env(true));
    // Typing waits for the prompt, so the answer can't arrive before the question is being asked.
    terminal.wait_for("[y/N]:");
    terminal.type("y\n");
    EXPECT_EQ(terminal.wait_for_exit(), 0);

    // With true the screen text keeps its escape sequences; the tests that check plain text call
    // screen() without it.
    const std::string styled = terminal.screen(true);
    const std::string yellow = "\x1b[33m", cyan = "\x1b[36m", green = "\x1b[32m";
    EXPECT_NE(styled.find(yellow + "You are already authenticated."), std::string::npos) << styled;
    EXPECT_NE(styled.find(cyan + service_.url() + "/auth/device"), std::string::npos) << styled;
    // Bold comes before green; the search is for the exact sequence, so the reverse order would
    // not match.
    EXPECT_NE(styled.find("\x1b[1m" + green + "WXYZ-1234"), std::string::npos) << styled;
    EXPECT_NE(styled.find(cyan + "dev@x.test"), std::string::npos) << styled;
    EXPECT_NE(styled.find(green + "  ✓ Authentication verified."), std::string::npos) << styled;
    EXPECT_EQ(stored()["api_key"], Value("minted"));
}

TEST_F(AuthLogin, AtATerminalErrorsAreRed) {
    service_.on("POST", TOKEN, Reply::json(Map{{"error", "access_denied"}}, 403));
    TerminalSession terminal({tavrin_binary().string(), "auth", "login", "--no-browser"},
                             env(true));
    EXPECT_EQ(terminal.wait_for_exit(), 1);
    const std::string styled = terminal.screen(true);
    // Code 31 is red, and it must stand directly before the cross, so the mark is coloured along
    // with the message.
    EXPECT_NE(styled.find("\x1b[31m✗ The authorization request was denied."), std::string::npos)
        << styled;
}

TEST_F(AuthLogin, CtrlCWhileWaitingCancelsWithStatus130AndStoresNothing) {
    // Once during a pause, once while a request is in flight.
    const Reply slow_pending = Reply(PENDING).after(60s);
    for (const Reply& pending : {Reply(PENDING), slow_pending}) {
        // With an interval of 60 seconds the tool is still in its first pause when the interrupt
        // comes, instead of polling back to back as with the constructor's 0.
        service_.on(
            "POST", INIT,
            Reply::json(Map{{"device_code", "d"}, {"user_code", "WXYZ-1234"}, {"interval", 60}}));
        service_.on("POST", TOKEN, pending);
        TerminalSession terminal({tavrin_binary().string(), "auth", "login", "--no-browser"},
                                 env(true));
        terminal.wait_for("Waiting for approval...");
        // Two recorded requests, the start and the first poll, show that the tool has got past
        // printing the block. The wait is bounded at 500 times 10 ms, about five seconds, after
        // which the interrupt is sent anyway.
        for (int tries = 0; tries < 500 && paths().size() < 2; ++tries)
            std::this_thread::sleep_for(10ms);
        terminal.interrupt();
        // 130 is the shell convention for an end by Ctrl-C: 128 plus 2, the number of SIGINT.
        EXPECT_EQ(terminal.wait_for_exit(), 130);
        // The "^C" is the terminal's echo of the key, so "Cancelled." has to start on a line of
        // its own after it.
        EXPECT_NE(terminal.screen().find("Waiting for approval...\n^C\nCancelled.\n"),
                  std::string::npos)
            << terminal.screen();
        EXPECT_FALSE(fs::exists(config()));
        // The second round counts requests from zero again; with the old ones kept, its wait would
        // end before the tool had sent anything.
        service_.clear_requests();
    }
}

TEST_F(AuthLogin, CtrlCAtTheQuestionAbortsWithoutSending) {
    extra_env_.emplace_back("TAVRIN_API_KEY", "old-key");
    // Runs without "--no-browser", as the interrupt comes at the question, before the start
    // request that supplies the code for the browser's address.
    TerminalSession terminal({tavrin_binary().string(), "auth", "login"}, env(true));
    terminal.wait_for("[y/N]:");
    terminal.interrupt();
    // Status 1, as when the input ends at the question, and not the 130 of an interrupt during the
    // wait.
    EXPECT_EQ(terminal.wait_for_exit(), 1);
    EXPECT_NE(terminal.screen().find("Aborted!"), std::string::npos) << terminal.screen();
    EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tavrin::test
