// The wizard's browser sign-in against the loopback service with a stub browser launcher, and
// its platform skills step with a fake `npx` first on the search path.

#include "tavrin/commands/setup/setup_signin.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "guidance/guidance_test_support.hpp"
#include "support/console_capture.hpp"
#include "support/fake_npx.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "tavrin/settings/settings.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::setup_cmd {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::FileConsole;
using test::read_file;
using test::Reply;
using test::ScopedEnv;
using test::SharedConsole;
using test::TempDir;
using test::TempHome;
using test::write_file;

#ifdef __APPLE__
// The stub has to carry the platform's own launcher name, because it is found by that name on the
// search path.
constexpr const char* LAUNCHER = "open";
#else
constexpr const char* LAUNCHER = "xdg-open";
#endif

constexpr const char* INIT = "/api/auth/device/init";
constexpr const char* TOKEN = "/api/auth/device/token";

// Sign-in runs inside the test process against the loopback service. The search path holds only
// the test's own folder, so no real browser can start, and the shared console writes into piped_,
// where the tests read the lines. Members are built in declaration order: dir_ comes before the
// paths made from it, and piped_ before the shared console that uses it.
class InlineSignIn : public ::testing::Test {
  protected:
    InlineSignIn() {
        fs::create_directories(bin_);
        // Polls back to back, so that no test waits through real pauses.
        init({{"device_code", "device-secret"}, {"user_code", "WXYZ-1234"}, {"interval", 0}});
    }
    void init(Map answer) { service_.on("POST", INIT, Reply::json(Value(std::move(answer)))); }
    void install_launcher() const {
        // The stub sets its own PATH because the one it inherits holds only the test folder, where
        // `mv` is not found. It writes the address to a temporary name and then renames it, so
        // launched() never reads a half-written file.
        write_file(bin_ / LAUNCHER, "#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s' \"$1\" > \"" +
                                        launched_.string() + ".tmp\"\nmv \"" + launched_.string() +
                                        ".tmp\" \"" + launched_.string() + "\"\n");
        fs::permissions(bin_ / LAUNCHER, fs::perms(0755));
    }
    std::string launched() const {
        // The launcher may still be running when the sign-in returns, so this polls 500 times at
        // 10 ms, about five seconds. If nothing was launched the result is empty text, which fails
        // the comparison instead of hanging.
        for (int tries = 0; tries < 500 && !fs::exists(launched_); ++tries)
            std::this_thread::sleep_for(10ms);
        return fs::exists(launched_) ? read_file(launched_) : "";
    }
    // The code in this text is the one the constructor's init answer hands out; a test that
    // changes the answer can't use this block.
    std::string approval_block(const std::string& first_line) const {
        return first_line + "\n\n  If the browser doesn't open, visit " + service_.url() +
               "/auth/device and enter the code:\n\n    WXYZ-1234\n\n  Waiting for approval...\n";
    }

    TempHome home_;
    FakeService service_;
    TempDir dir_;
    fs::path bin_ = dir_ / "bin";
    fs::path launched_ = dir_ / "launched";
    ScopedEnv path_{"PATH", bin_.string()};
    FileConsole piped_;
    SharedConsole shared_{piped_.console()};
};

TEST_F(InlineSignIn, OpensTheBrowserStoresTheKeyAndReportsTheAccount) {
    install_launcher();
    // The configuration already holds a project link, so that storing the key can be seen to add
    // to the file and not to replace it.
    write_file(settings::get_config_file(),
               "api_url: " + service_.url() + "\nprojects:\n  /r: '7'\n");
    // The first poll is told to wait, with status 400, and the second gets the key. This shows
    // that a pending answer keeps the loop going and is not taken as a failure.
    service_.on("POST", TOKEN,
                test::in_turn(
                    {Reply::json(Map{{"error", "authorization_pending"}}, 400),
                     Reply::json(Map{{"api_key", "minted"}, {"user_email", "dev@example.test"}})}));

    const device_sign_in::DeviceToken token = run_inline_device_flow(service_.url());

    EXPECT_EQ(token.api_key, "minted");
    EXPECT_EQ(piped_.text(),
              approval_block("  Opening browser to " + service_.url() + "/auth/device") +
                  "  ● Signed in · dev@example.test\n");
    EXPECT_EQ(launched(), service_.url() + "/auth/device?code=WXYZ-1234");
    // The first request is the one that starts the flow, and it names the client with its version.
    // TAVRIN_VERSION is a string literal that the compiler joins to the text before it.
    EXPECT_EQ(service_.requests().front().json(),
              (Map{{"client_name", "tavrin-cli/" TAVRIN_VERSION}}));
    Map stored = settings::load_config();
    EXPECT_EQ(stored["api_key"], Value("minted"));
    EXPECT_EQ(stored["credential_scope"], Value("user"));
    // The quotes matter: the id was text before the sign-in and must not come back as the number
    // 7.
    EXPECT_EQ(yaml::dump(stored["projects"]), "/r: '7'\n");
    EXPECT_EQ(piped_.text().find("minted"), std::string::npos) << "the key is never shown";
}

TEST_F(InlineSignIn, WithoutABrowserOrAnAccountTheLinesSaySo) {
    // No launcher on the search path; the token names no account.
    service_.on("POST", TOKEN, Reply::json(Map{{"api_key", "minted"}}));
    // Neither gap is an error. Without a launcher the first line changes and the address is still
    // shown; without an email the last line says "via browser" where the account would be.
    run_inline_device_flow(service_.url());
    EXPECT_EQ(piped_.text(),
              approval_block("  Could not open browser automatically. Visit the URL below.") +
                  "  ● Signed in · via browser\n");
}

TEST_F(InlineSignIn, TextsFromTheServiceArePrintedLiterally) {
    // This replaces the constructor's answer. The code holds both a markup tag and a backslash,
    // either of which would be changed or lost if the text were read as markup.
    init({{"device_code", "d"}, {"user_code", "[red]AB\\CD"}, {"interval", 0}});
    service_.on("POST", TOKEN,
                Reply::json(Map{{"api_key", "minted"}, {"user_email", "[/dim][blink]me@x.test"}}));
    run_inline_device_flow(service_.url());
    const std::string text = piped_.text();
    EXPECT_NE(text.find("    [red]AB\\CD\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Signed in · [/dim][blink]me@x.test\n"), std::string::npos) << text;
}

TEST_F(InlineSignIn, AFailedSignInRaisesItsKindAndStoresNothing) {
    const Reply started =
        Reply::json(Map{{"device_code", "d"}, {"user_code", "WXYZ-1234"}, {"interval", 0}});
    write_file(settings::get_config_file(), "api_url: https://kept.example\n");
    const std::string before = read_file(settings::get_config_file());
    // Each case pairs the reply to the start with the reply to the poll. In "start refused" the
    // flow ends at the first, so the second is only a filler.
    const std::vector<std::pair<const char*, std::pair<Reply, Reply>>> cases = {
        {"denied", {started, Reply::json(Map{{"error", "access_denied"}}, 403)}},
        {"expired", {started, Reply::json(Map{{"error", "expired_token"}}, 400)}},
        {"start refused", {Reply::json(Map{{"error", "nope"}}, 500), started}},
    };
    for (const auto& [name, replies] : cases) {
        // Both routes are set anew in each round, so no reply of the case before is left over.
        service_.on("POST", INIT, replies.first);
        service_.on("POST", TOKEN, replies.second);
        try {
            run_inline_device_flow(service_.url());
            ADD_FAILURE() << name << ": no error";
        } catch (const device_sign_in::DeviceFlowDeniedError&) {
            // Each handler checks the case's name, so an error of the wrong kind fails with the
            // name of the case that raised it.
            EXPECT_STREQ(name, "denied");
        } catch (const device_sign_in::DeviceFlowExpiredError&) {
            EXPECT_STREQ(name, "expired");
        } catch (const device_sign_in::DeviceFlowNetworkError&) {
            EXPECT_STREQ(name, "start refused");
        }
        // The file is compared as a whole: a failed sign-in may neither add a key nor rewrite the
        // URL that was there.
        EXPECT_EQ(read_file(settings::get_config_file()), before) << name;
    }
    EXPECT_EQ(piped_.text().find("Signed in"), std::string::npos);
}

// ---- the platform skills step -----------------------------------------------------------------

class PlatformSkillsStep : public ::testing::Test {
  protected:
    // A stand-in `npx` (support/fake_npx.hpp) whose installer runs `body` in the repository.
    void fake_npx(const std::string& body) const {
        test::write_fake_npx(bin_.path(), installer_bin_.path(), record_.path(), body);
    }
    // The fake leaves this file when it is started, so its absence proves that no npx ran, which
    // the printed line alone can't show.
    bool ran() const { return fs::exists(record_ / "npx-args"); }
    std::string step(bool sync_ensured_them = false) {
        install_platform_skills(repo_.path(), sync_ensured_them);
        // This is everything printed since the test began, not just the last call's line, so a
        // second call returns the first line as well.
        return piped_.text();
    }
    void copy_recorded_install() const {
        // The "/." after the folder copies its content, names with a leading dot included, into
        // the directory the installer runs in.
        fake_npx("cp -R '" +
                 (fs::path(TAVRIN_SOURCE_DIR) / "tests/fixtures/skills/npx-install").string() +
                 "'/. .\n");
    }

    static constexpr const char* SKIPPED =
        "  ○ Platform skills — needs Node — run `npx skills add tavrin/engineering`\n";
    TempHome home_;
    TempDir repo_;
    TempDir bin_;
    TempDir installer_bin_;
    TempDir record_;
    // The test's folder comes first so that its `npx` is found before one of the system; the
    // system folders follow because the scripts need `cp`.
    ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
    // Unset for the test, so that a value in the caller's environment can't switch the step off.
    ScopedEnv skip_{"TAVRIN_SKIP_PLATFORM_SKILLS", std::nullopt};
    FileConsole piped_;
    SharedConsole shared_{piped_.console()};
};

TEST_F(PlatformSkillsStep, InstallsThroughNpxWhenNoneAreThere) {
    copy_recorded_install();
    EXPECT_EQ(step(), "  ● Platform skills · installed via npx\n");
    EXPECT_TRUE(ran());
}

TEST_F(PlatformSkillsStep, SkillsAlreadyInstalledStartNoNpx) {
    copy_recorded_install();
    guidance::test_support::copy_recorded_npx_install(repo_.path());
    // The line is the same as after a fresh install; only ran() tells the two apart.
    EXPECT_EQ(step(), "  ● Platform skills · installed via npx\n");
    EXPECT_FALSE(ran());
}

// The sync of the same run went through the install: whatever came of it, no second npx starts,
// and the line says what the sync left.
TEST_F(PlatformSkillsStep, AfterTheSyncsInstallNoSecondNpxStarts) {
    fake_npx("exit 1\n");
    EXPECT_EQ(step(true), SKIPPED) << "the sync's install failed";
    guidance::test_support::copy_recorded_npx_install(repo_.path());
    // The expected text is the skip line of the first call followed by the new line, because the
    // console keeps both.
    EXPECT_EQ(step(true), std::string(SKIPPED) + "  ● Platform skills · installed via npx\n")
        << "the sync installed them";
    EXPECT_FALSE(ran());
}

TEST_F(PlatformSkillsStep, EveryReasonForAnAbsentPackageShowsTheSameSkipLine) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"npx fails", [&] { fake_npx("exit 1\n"); }},
        {"no npx on the search path", [] {}},
        {"switched off",
         [&] {
             // The fake would install successfully here, so the skip line can only come from the
             // switch.
             copy_recorded_install();
             ::setenv("TAVRIN_SKIP_PLATFORM_SKILLS", "1", 1);
         }},
        {"a skill the lock does not list",
         [&] {
             // A skill folder of the user's own does not count as the installed package, and an
             // npx that ends with 0 without installing anything does not either.
             write_file(repo_ / ".agents/skills/tavrin-mine/SKILL.md", "---\nname: m\n---\n");
             fake_npx("exit 0\n");
         }},
    };
    for (const auto& [name, arrange] : cases) {
        // One case sets this variable directly. The scoped value is made anew in each round and
        // put back at its end, so the switch does not reach the next case.
        ScopedEnv skip("TAVRIN_SKIP_PLATFORM_SKILLS", std::nullopt);
        // Skills and the fake `npx` of the round before are cleared before arrange runs, since
        // each case sets up only what it needs.
        fs::remove_all(repo_ / ".agents");
        fs::remove(bin_ / "npx");
        arrange();
        // A console for each round keeps the texts apart, so one skip line can be compared exactly
        // instead of a growing text.
        FileConsole console;
        SharedConsole shared(console.console());
        install_platform_skills(repo_.path(), false);
        EXPECT_EQ(console.text(), SKIPPED) << name;
    }
}

}  // namespace
}  // namespace tavrin::setup_cmd
