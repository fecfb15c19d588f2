// `state bootstrap` end to end against the loopback service and a loopback WebSocket peer: the
// run recorded with its serial, the state files restored after a failed or interrupted refresh.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/fake_service.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"
#include "support/terminal_session.hpp"
#include "support/websocket_peer.hpp"
#include "tavrin/core/local_config.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::test {
namespace {

constexpr const char* SESSION_PATH = "/api/agent/projects/:id/bootstrap/session";

std::string write_state_call(const std::string& content) {
    return R"({"type": "tool_call", "id": 1, "name": "write_state", "args": {"content": )" +
           std::string("\"") + content + "\"}}";
}

// The analysis agent writes a state, then completes or drops the connection.
WebSocketPeer::Script writes_then(bool complete) {
    return [complete](PeerSession& s) {
        s.receive();
        s.send_text(write_state_call("architecture: {fresh: {}}\\n"));
        s.receive();
        if (complete)
            s.send_text(R"({"type": "complete"})");
        else
            s.drop();
    };
}

class StateBootstrap : public ::testing::Test {
  protected:
    void SetUp() override {
        Map config{{"project_id", 7}};
        local_config::save_local_config(repo_.path(), config);
    }
    fs::path cache_dir() const { return repo_ / ".tavrin" / ".platform"; }
    Env env(bool with_key = true) const {
        Env env = home_.env();
        env.emplace_back("TAVRIN_API_URL", service_.url());
        if (with_key) env.emplace_back("TAVRIN_API_KEY", "key-1");
        return env;
    }
    CliResult run(std::vector<std::string> args, bool with_key = true) const {
        args.insert(args.begin(), {"state", "bootstrap"});
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = env(with_key)});
    }
    void serve(const WebSocketPeer& peer) {
        service_.on("POST", SESSION_PATH, Reply::json(Map{{"ws_url", peer.url()}, {"token", "t"}}));
    }
    Value recorded() const {
        return Value(local_config::load_local_config(repo_.path()))["state_bootstrap"];
    }
    void write_cache(const std::string& name, const std::string& bytes) const {
        fs::create_directories(cache_dir());
        write_file(cache_dir() / name, bytes);
    }

    TempHome home_;
    TempRepo repo_;
    FakeService service_;
};

TEST_F(StateBootstrap, AFirstRunAndARefreshAreRecordedWithTheirSerial) {
    {
        WebSocketPeer peer(writes_then(true));
        serve(peer);
        const CliResult first = run({});
        EXPECT_EQ(peer.finish(), "");
        EXPECT_EQ(first.exit_code, 0) << first.out << first.err;
        EXPECT_NE(first.out.find("State saved locally and synced to tavrin servers."),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(cache_dir() / "tavrinstate.yaml"), "architecture: {fresh: {}}\n");
    EXPECT_EQ(recorded()["method"], Value("websocket"));
    EXPECT_EQ(recorded()["serial"], Value(1));
    EXPECT_EQ(recorded()["completed_at"].as_string().size(), 20u);
    EXPECT_EQ(local_config::load_local_config(repo_.path())["project_id"], Value(7));

    const CliResult again = run({});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out,
              "\u26a0 State already exists. Use --refresh to re-analyze.\n\u22ee Current state:\n"
              "\u22ee   Categories: architecture\n");
    WebSocketPeer peer(writes_then(true));
    serve(peer);
    EXPECT_EQ(run({"--refresh"}).exit_code, 0);
    EXPECT_EQ(recorded()["serial"], Value(2));
}

// A clone's state file may be a link to any file of the user (a key): a refresh starts from
// scratch, and the analysis service is sent nothing of what it leads to.
TEST_F(StateBootstrap, ARefreshSendsNothingOfALinkedState) {
    const fs::path key = home_.path() / ".ssh/id_ed25519";
    write_file(key, "-----BEGIN OPENSSH PRIVATE KEY----- secret\n");
    fs::create_directories(cache_dir());
    fs::create_symlink(key, cache_dir() / "tavrinstate.yaml");
    WebSocketPeer peer([](PeerSession& s) {
        s.receive();
        s.send_text(R"({"type": "complete"})");
    });
    serve(peer);
    const CliResult refresh = run({"--refresh"});
    EXPECT_EQ(peer.finish(), "");
    EXPECT_EQ(refresh.exit_code, 0) << refresh.out << refresh.err;
    const std::vector<std::string> received = peer.received();
    ASSERT_FALSE(received.empty());
    const Value init = json::parse(received.front());
    EXPECT_EQ(init["type"], Value("bootstrap_init"));
    EXPECT_EQ(init.get("existing_state"), nullptr);
    for (const std::string& message : received)
        EXPECT_EQ(message.find("PRIVATE KEY"), std::string::npos) << message;
    const std::string refusal = (cache_dir() / "tavrinstate.yaml").string() +
                                " is left alone: .tavrin/.platform/tavrinstate.yaml is a link to " +
                                key.string();
    EXPECT_EQ(refresh.err.find(refusal), refresh.err.rfind(refusal)) << refresh.err;
    EXPECT_NE(refresh.err.find(refusal), std::string::npos) << refresh.err;
    EXPECT_TRUE(fs::is_symlink(cache_dir() / "tavrinstate.yaml"));
    EXPECT_EQ(read_file(key), "-----BEGIN OPENSSH PRIVATE KEY----- secret\n");
}

TEST_F(StateBootstrap, AnEmptyExistingStateListsNoCategoriesLine) {
    write_cache("tavrinstate.yaml", "");
    const CliResult result = run({});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out,
              "\u26a0 State already exists. Use --refresh to re-analyze.\n\u22ee Current state:\n");
}

TEST_F(StateBootstrap, AFailedRefreshLeavesTheEarlierBytesAndAFailedFirstRunNothing) {
    write_cache("tavrinstate.yaml", "architecture: {old: {}}  # kept byte for byte\n");
    write_cache("tavrinrules.yaml", "checks: {}\n");
    {
        WebSocketPeer peer(writes_then(false));
        serve(peer);
        const CliResult refresh = run({"--refresh"});
        peer.finish();
        EXPECT_EQ(refresh.exit_code, 1);
        EXPECT_TRUE(
            refresh.out.ends_with("\u2718 Bootstrap failed. Previous state has been restored.\n"))
            << refresh.out;
    }
    EXPECT_EQ(read_file(cache_dir() / "tavrinstate.yaml"),
              "architecture: {old: {}}  # kept byte for byte\n");
    EXPECT_EQ(read_file(cache_dir() / "tavrinrules.yaml"), "checks: {}\n");
    EXPECT_FALSE(fs::exists(cache_dir() / "tavrinmap.yaml"));
    EXPECT_EQ(recorded(), Value());

    fs::remove(cache_dir() / "tavrinstate.yaml");
    WebSocketPeer peer(writes_then(false));
    serve(peer);
    const CliResult first = run({});
    peer.finish();
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_TRUE(
        first.out.ends_with("\u2718 Bootstrap failed. Check the errors above and try again.\n"))
        << first.out;
    EXPECT_FALSE(fs::exists(cache_dir() / "tavrinstate.yaml"));
    EXPECT_FALSE(fs::exists(cache_dir() / "tavrinrules.yaml"));
}

TEST_F(StateBootstrap, AnEntryThatCouldNotBeBackedUpIsNeverDeleted) {
    write_cache("tavrinstate.yaml", "architecture: {old: {}}\n");
    fs::create_directories(cache_dir() / "tavrinmap.yaml");  // there, but no file to keep
    WebSocketPeer peer(writes_then(false));
    serve(peer);
    EXPECT_EQ(run({"--refresh"}).exit_code, 1);
    peer.finish();
    EXPECT_TRUE(fs::is_directory(cache_dir() / "tavrinmap.yaml"));
    EXPECT_EQ(read_file(cache_dir() / "tavrinstate.yaml"), "architecture: {old: {}}\n");
}

TEST_F(StateBootstrap, CtrlCDuringARefreshRestoresTheStateFiles) {
    write_cache("tavrinstate.yaml", "architecture: {old: {}}\n");
    WebSocketPeer peer([](PeerSession& s) {
        s.receive();
        s.send_text(write_state_call("architecture: {half: {}}\\n"));
        s.receive();
        s.send_text(R"({"type": "progress", "phase": "scan", "message": "waiting"})");
        try {
            s.receive();  // until the client goes
        } catch (const std::exception&) {
        }
    });
    serve(peer);
    std::vector<std::string> argv{tavrin_binary().string(), "state", "bootstrap", "--refresh"};
    const std::string cd = "cd '" + repo_.path().string() + "' && exec ";
    std::string command = cd;
    for (const std::string& word : argv) command += "'" + word + "' ";
    TerminalSession session({"sh", "-c", command}, env());
    session.wait_for("waiting");
    session.interrupt();
    EXPECT_EQ(session.wait_for_exit(), 130);
    EXPECT_NE(session.transcript().find("Restored previous state files."), std::string::npos)
        << session.transcript();
    EXPECT_EQ(read_file(cache_dir() / "tavrinstate.yaml"), "architecture: {old: {}}\n");
    peer.finish();
}

TEST_F(StateBootstrap, RefusesWithoutAKeyOrAProject) {
    write_cache("tavrinstate.yaml", "architecture: {}\n");
    const CliResult no_key = run({}, /*with_key=*/false);
    EXPECT_EQ(no_key.exit_code, 1);
    EXPECT_EQ(no_key.out,
              "\u2718 No API key configured. Set TAVRIN_API_KEY or add api_key to config.\n");
    Map unlinked{{"project_id", "twelve"}};
    local_config::save_local_config(repo_.path(), unlinked);
    const CliResult no_project = run({});
    EXPECT_EQ(no_project.exit_code, 1);
    EXPECT_NE(no_project.out.find("No project linked"), std::string::npos) << no_project.out;
    EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
}  // namespace tavrin::test
