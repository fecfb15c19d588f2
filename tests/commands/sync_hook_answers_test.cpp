// The sync hook roads against a service whose answers are longer than a hook takes in: each
// road drops them as failed fetches and ends as it always does, the cache and its entity tags
// stay as they were, and the next sync by hand, under no budget, takes them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "tavrin/protocol/api_client.hpp"
#include "tavrin/services/context_cache/cache_readers.hpp"
#include "tavrin/settings/paths.hpp"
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
        return context_cache::read_cached_spec(repo_.path(), "auth").content.value_or("");
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

TEST_F(SyncHookAnswers, AnAnswerPastTheHookBoundWaitsForTheNextSync) {
    ASSERT_EQ(run_tavrin_in_process({"sync"}, signed_in()).exit_code, 0);
    const std::string state = cached_state(), spec = cached_spec();
    ASSERT_EQ(etag("tavrinstate"), "\"tavrinstate-1\"");
    ASSERT_EQ(etag("specs"), "\"specs-1\"");

    // A new version of the state and of the specs, each longer than a hook takes in.
    const std::string padding(api_client::HOOK_ANSWER_MAX_BYTES, 'x');
    const std::string new_state = "kind: tavrinstate\npadding: " + padding + "\n";
    const std::string new_spec = "# Auth\n" + padding + "\n";
    service_.on("GET", "/api/state/:id/declarative",
                Reply::text(200, new_state).with_header("ETag", "\"tavrinstate-2\""));
    service_.on("GET", "/api/state/:id/specs",
                Reply::json(Map{{"specs", List{Map{{"domain", "auth"}, {"content", new_spec}}}}})
                    .with_header("ETag", "\"specs-2\""));

    for (const char* road : {"--hook", "--session-start"}) {
        const CliResult result = run_tavrin({"sync", road}, signed_in());
        EXPECT_EQ(result.exit_code, 0) << road << result.err;
        if (std::string_view(road) == "--hook")
            EXPECT_EQ(result.out, "");
        else
            EXPECT_TRUE(result.out.starts_with("tavrin session context loaded\n")) << result.out;
        // Compared whole, but never printed: the texts run to megabytes.
        EXPECT_TRUE(cached_state() == state) << road << ": the cached state changed";
        EXPECT_TRUE(cached_spec() == spec) << road << ": the cached spec changed";
        EXPECT_EQ(etag("tavrinstate"), "\"tavrinstate-1\"") << road;
        EXPECT_EQ(etag("specs"), "\"specs-1\"") << road;
    }

    const CliResult by_hand = run_tavrin_in_process({"sync"}, signed_in());
    EXPECT_EQ(by_hand.exit_code, 0) << by_hand.out << by_hand.err;
    EXPECT_TRUE(cached_state() == new_state) << "the sync by hand takes the new state";
    EXPECT_TRUE(cached_spec() == new_spec) << "the sync by hand takes the new spec";
    EXPECT_EQ(etag("tavrinstate"), "\"tavrinstate-2\"");
    EXPECT_EQ(etag("specs"), "\"specs-2\"");
}

}  // namespace
}  // namespace tavrin::test
