// The sync hook roads against a service whose answers are longer than a hook takes in: each
// road drops them as failed fetches and answers as it always does, without waiting for the sync
// it then leaves running in the background, which takes them under no budget. Until then the
// cache and its entity tags stay as they were.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/within.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/services/context_refresh/refresh_debug_log.hpp"
#include "tavrin/services/detached_sync.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/value_repr.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::test {
namespace {

namespace fs = std::filesystem;

class SyncHookAnswers : public ::testing::Test {
  protected:
    SyncHookAnswers() { repo_.write(".tavrin/.platform/config.yaml", "project_id: 12\n"); }
    CliOptions signed_in() const {
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_KEY", "key-1");
        env.emplace_back("TAVRIN_API_URL", service_.url());
        return {.cwd = repo_.path(), .env = env, .timeout_seconds = 60};
    }
    // The stored entity tag of an artifact.
    std::string etag(const char* artifact) const {
        const Value config = yaml::load(read_file(paths::config_yaml(repo_.path())));
        return str(config["cache"]["etags"][artifact]);
    }
    std::string cached_state() const { return read_file(paths::state_yaml(repo_.path())); }
    std::string cached_spec() const {
        return context_cache::read_cached_spec(repository_files::RepositoryFiles(repo_.path()),
                                               "auth")
            .content.value_or("");
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

// What the service holds back until the test lets it go: every state answer after the first
// (the hook's own, which it drops), so that the background sync is still waiting when the hook
// has answered, whatever the machine's speed.
struct HeldAnswers {
    std::atomic<int> asked{0};
    std::atomic<bool> released{false};
};

TEST_F(SyncHookAnswers, AnAnswerPastTheHookBoundIsTakenByTheSyncTheHookLeavesRunning) {
    ASSERT_EQ(run_tavrin_in_process({"sync"}, signed_in()).exit_code, 0);
    ASSERT_EQ(etag("tavrinstate"), "\"tavrinstate-1\"");

    const std::string padding(api_client::HOOK_ANSWER_MAX_BYTES, 'x');
    int version = 1;
    for (const char* road : {"--hook", "--session-start"}) {
        SCOPED_TRACE(road);
        const std::string state = cached_state(), spec = cached_spec();
        // A new version of the state and of the specs, each longer than a hook takes in.
        const std::string tag = std::to_string(++version);
        const std::string new_state =
            "kind: tavrinstate\nversion: " + tag + "\npadding: " + padding + "\n";
        const std::string new_spec = "# Auth " + tag + "\n" + padding + "\n";
        const auto held = std::make_shared<HeldAnswers>();
        service_.on("GET", "/api/state/:id/declarative", [=](const RecordedRequest&) {
            if (held->asked++ > 0)
                within(std::chrono::minutes(1), [&] { return held->released.load(); });
            return Reply::text(200, new_state).with_header("ETag", "\"tavrinstate-" + tag + "\"");
        });
        service_.on(
            "GET", "/api/state/:id/specs",
            Reply::json(Map{{"specs", List{Map{{"domain", "auth"}, {"content", new_spec}}}}})
                .with_header("ETag", "\"specs-" + tag + "\""));

        const CliResult result = run_tavrin({"sync", road}, signed_in());
        EXPECT_EQ(result.exit_code, 0) << result.err;
        if (std::string_view(road) == "--hook") {
            EXPECT_EQ(result.out, "");
        } else {
            EXPECT_TRUE(result.out.starts_with("tavrin session context loaded\n")) << result.out;
            EXPECT_NE(result.out.find("\n  cache: refreshing \u2014 "), std::string::npos)
                << result.out;
            EXPECT_EQ(result.out.find("could not reach"), std::string::npos) << result.out;
        }
        // Compared whole, but never printed: the texts run to megabytes.
        EXPECT_TRUE(cached_state() == state) << "the hook answered before the background sync";
        EXPECT_EQ(etag("tavrinstate"), "\"tavrinstate-" + std::to_string(version - 1) + "\"");

        held->released = true;
        EXPECT_TRUE(within(std::chrono::minutes(1), [&] {
            return cached_state() == new_state && cached_spec() == new_spec;
        })) << "the background sync takes what the hook dropped";
        EXPECT_TRUE(within(std::chrono::minutes(1),
                           [&] { return !detached_sync::background_running(repo_.path()); }));
        EXPECT_EQ(etag("tavrinstate"), "\"tavrinstate-" + tag + "\"");
        EXPECT_EQ(etag("specs"), "\"specs-" + tag + "\"");
        EXPECT_EQ(held->asked.load(), 2) << "the hook's fetch and one background sync's";
    }
    EXPECT_NE(read_file(context_refresh::sync_log_path(repo_.path())).find(" background sync ---"),
              std::string::npos);
}

// The summary says the cache refreshes only of a background sync that can start: with its log
// unopenable none does, and the summary does not promise one.
TEST_F(SyncHookAnswers, ASessionStartPromisesNoRefreshOfABackgroundSyncThatCannotStart) {
    ASSERT_EQ(run_tavrin_in_process({"sync"}, signed_in()).exit_code, 0);
    const std::string padding(api_client::HOOK_ANSWER_MAX_BYTES, 'x');
    service_.on("GET", "/api/state/:id/declarative",
                Reply::text(200, "kind: tavrinstate\nversion: 2\npadding: " + padding + "\n")
                    .with_header("ETag", "\"tavrinstate-2\""));
    const fs::path log = context_refresh::sync_log_path(repo_.path());
    fs::remove(log);
    fs::create_directories(log);

    const CliResult result = run_tavrin({"sync", "--session-start"}, signed_in());
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("tavrin session context loaded\n")) << result.out;
    EXPECT_EQ(result.out.find("refreshing"), std::string::npos) << result.out;
    EXPECT_FALSE(detached_sync::background_running(repo_.path()));
    EXPECT_EQ(etag("tavrinstate"), "\"tavrinstate-1\"");
}

}  // namespace
}  // namespace tavrin::test
