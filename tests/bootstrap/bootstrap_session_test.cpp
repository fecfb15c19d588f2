/*
 * Runs whole bootstrap sessions against a fake HTTP service and a scripted WebSocket peer inside
 * the test process. The service answers the session request with the peer's address; run_bootstrap
 * then scans the repository, connects, sends its init frame and answers tool calls until a final
 * frame, a close or a timeout ends the session. Tests judge the outcome by the returned flag, the
 * frames the peer received and the captured console text. The console, the timeouts, the
 * environment and the withheld variables are shared by the process, so tests that change them put
 * them back.
 */
#include "tavrin/bootstrap/bootstrap_session.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/connect_proxy.hpp"
#include "support/console_capture.hpp"
#include "support/fake_service.hpp"
#include "support/temp.hpp"
#include "support/websocket_peer.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/subprocess.hpp"

namespace tavrin::bootstrap_session {
namespace {

namespace fs = std::filesystem;
using test::FakeService;
using test::PeerSession;
using test::Reply;
using test::WebSocketPeer;
using test::write_file;

// The ":id" part matches the project number, so the same route serves project 42 in the fixture
// and project 7 in the tests that call run_bootstrap themselves.
constexpr const char* SESSION_PATH = "/api/agent/projects/:id/bootstrap/session";

// What run_bootstrap printed, captured from the bootstrap's console.
class CapturedConsole {
  public:
    // bootstrap_console() hands out a reference to the one console in use, so it has to be saved
    // before it is overwritten. The destructor puts it back while file_ still exists, so the
    // shared console is not left pointing at a closed capture. Nested captures must end in reverse
    // order.
    CapturedConsole() : saved_(bootstrap_console()) { bootstrap_console() = file_.console(); }
    ~CapturedConsole() { bootstrap_console() = saved_; }
    std::string text() const { return file_.text(); }

  private:
    test::FileConsole file_;
    output::Console saved_;
};

struct Bootstrap {
    explicit Bootstrap(WebSocketPeer::Script script,
                       std::optional<WebSocketPeer::Tls> tls = std::nullopt)
        : peer(std::move(script), std::move(tls)) {
        write_file(repo / "src" / "main.c", "int main() { return 0; }\n");
        write_file(repo / "README.md", "# demo\n");
        // The peer already exists at this point, so its real address can be put into the reply
        // that run_bootstrap will follow.
        service.on(
            "POST", SESSION_PATH,
            Reply::json(Map{{"ws_url", peer.url()}, {"token", "tok-123"}, {"session_id", "s"}}));
    }
    bool run(bool refresh = false, std::optional<Value> clone = std::nullopt) {
        return run_bootstrap(42, {"key-1", service.url()}, repo.path(), refresh, clone);
    }
    // The messages the peer received, parsed.
    std::vector<Value> frames() {
        std::vector<Value> out;
        for (const auto& text : peer.received()) out.push_back(json::parse(text));
        return out;
    }

    // Members are destroyed in reverse order of declaration: console goes first and restores the
    // shared console, then the peer and the service, and the repository and home directory last.
    test::TempHome home;
    test::TempRepo repo;
    FakeService service;
    WebSocketPeer peer;
    CapturedConsole console;
};

// What a session prints up to the moment it is connected. Tests compare the text after it, and its
// absence shows that the connection was not made.
const std::string CONNECTED =
    "Creating bootstrap session...\nScanning directory tree...\nConnecting to analysis "
    "service...\nConnected. Bootstrap agent is analyzing your codebase...\n";

// The id and args are pasted in as raw JSON, so a caller can send a number or a quoted string as
// id, or an args value of the wrong type. The name is not escaped and must need no escaping.
std::string call(const std::string& id_json, const std::string& name, const std::string& args) {
    return R"({"type": "tool_call", "id": )" + id_json + R"(, "name": ")" + name +
           R"(", "args": )" + args + "}";
}

TEST(BootstrapSession, EndToEndToolCallsAreAnsweredByTheExecutorUntilComplete) {
    // The script runs in lockstep with the client: the first receive() takes the init frame, and
    // each later one waits for the result of the call sent just before it. Dropping one would
    // shift the pairing of calls and results.
    Bootstrap bootstrap([](PeerSession& s) {
        s.receive();
        s.send_text(call("1", "list_directory", "{}"));
        s.receive();
        s.send_text(call(R"("r-2")", "read_file", R"({"file_path": "src/main.c"})"));
        s.receive();
        s.send_text(call("3", "grep_search", R"({"pattern": "MAIN"})"));
        s.receive();
        s.send_text(call("4", "search_files", R"({"pattern": "*.md"})"));
        s.receive();
        s.send_text(call("5", "read_file_chunked", R"({"file_path": "README.md"})"));
        s.receive();
        s.send_text(call("6", "write_state", R"({"content": "state: 1\n"})"));
        s.receive();
        s.send_text(R"({"args": {}, "type": "tool_call"})");  // no id, no name
        s.receive();
        s.send_text(R"({"type": "progress", "phase": "scan", "message": "", "detail": "files"})");
        s.send_text(R"({"type": "mystery"})");
        s.send_text(R"({"type": "complete", "state_written": true, "persisted": false,
                        "persist_failures": ["map", "rules"]})");
    });
    // Completion counts as success even though "persisted" is false; the failed sync shows up as a
    // warning in the output.
    EXPECT_TRUE(bootstrap.run());
    EXPECT_EQ(bootstrap.peer.finish(), "");
    const auto frames = bootstrap.frames();
    // One init frame and seven tool results. The progress, "mystery" and complete frames get no
    // answer, so an eighth result would be an error.
    ASSERT_EQ(frames.size(), 8u);
    const Map& init = frames[0].as_map();
    EXPECT_EQ(init.find("type")->as_string(), "bootstrap_init");
    EXPECT_EQ(init.find("project_id")->as_int(), 42);
    EXPECT_EQ(init.find("token")->as_string(), "tok-123");
    // The real tree, as it stood before the agent wrote anything.
    const std::string& tree = init.find("directory_tree")->as_string();
    EXPECT_TRUE(tree.starts_with(bootstrap.repo.path().filename().native() + "/\n")) << tree;
    EXPECT_NE(tree.find("|-- README.md\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("    +-- main.c"), std::string::npos) << tree;
    EXPECT_EQ(tree.find("tavrinstate.yaml"), std::string::npos) << tree;
    EXPECT_FALSE(init.contains("existing_state"));
    // The client's frames: spaced JSON, members in order, the call's id as it came.
    EXPECT_EQ(bootstrap.peer.received()[2],
              R"({"type": "tool_result", "id": "r-2", "result": "int main() { return 0; }\n"})");
    EXPECT_EQ(frames[1]["id"].as_int(), 1);
    EXPECT_TRUE(frames[1]["result"].as_string().starts_with("Contents of '.':"));
    // The pattern was sent as "MAIN" and matches "main", so the search ignores case.
    EXPECT_EQ(frames[3]["result"].as_string(),
              "Found 1 matches for 'MAIN':\nsrc/main.c:1: int main() { return 0; }");
    EXPECT_EQ(frames[4]["result"].as_string(), "Found 1 files matching '*.md':\nREADME.md");
    // The file holds one line of text, yet two are reported: the empty remainder after the final
    // newline counts as a line.
    EXPECT_TRUE(frames[5]["result"].as_string().starts_with("File: README.md\nLines: 1-2 of 2"));
    // "state: 1" has eight characters and the newline makes nine; the \n in the script is a JSON
    // escape that the client has to decode.
    EXPECT_EQ(frames[6]["result"].as_string(),
              "Wrote 9 chars to .tavrin/.platform/tavrinstate.yaml");
    // A missing id and a missing name are read as empty strings. An unknown tool is answered with
    // an error text, and the session goes on.
    EXPECT_EQ(frames[7]["id"].as_string(), "");
    EXPECT_EQ(frames[7]["result"].as_string(), "Unknown tool: ");
    EXPECT_EQ(test::read_file(paths::state_yaml(bootstrap.repo.path())), "state: 1\n");
    EXPECT_EQ(bootstrap.service.last().header("x-api-key"), "key-1");
    EXPECT_EQ(bootstrap.service.last().body, "");
    // The newline inside the write_state argument is printed as U+FFFD, so text from the service
    // cannot start a line of its own. The nameless call prints as "()", and the unknown frame type
    // prints nothing.
    EXPECT_EQ(bootstrap.console.text(),
              CONNECTED +
                  "  list_directory()\n"
                  "  read_file(file_path=src/main.c)\n"
                  "  grep_search(pattern=MAIN)\n"
                  "  search_files(pattern=*.md)\n"
                  "  read_file_chunked(file_path=README.md)\n"
                  "  write_state(content=state: 1\uFFFD)\n"
                  "  ()\n"
                  "  scan files\n"
                  "\nBootstrap complete!\n  .tavrinstate written\n\n"
                  "Warning: could not sync map, rules to tavrin servers. Run tavrin sync --push "
                  "to retry.\n");
}

TEST(BootstrapSession, AbsentMembersTakeTheirDefaults) {
    struct Case {
        std::string name;
        std::string frame;
        std::string printed;  // after the connected line
        bool answered;        // the client sends a tool result for the frame
    };
    // Without args the tool runs on its defaults. Without persist_failures the list of names is
    // empty, which leaves the two blanks in "sync  to".
    const std::vector<Case> cases = {
        {"tool call without args", R"({"type": "tool_call", "id": 7, "name": "list_directory"})",
         "  list_directory()\n", true},
        {"complete not persisted, without failures", R"({"type": "complete", "persisted": false})",
         "\nBootstrap complete!\n\nWarning: could not sync  to tavrin servers. Run tavrin sync "
         "--push to retry.\n",
         false},
    };
    for (const auto& c : cases) {
        Bootstrap bootstrap([&c](PeerSession& s) {
            s.receive();
            s.send_text(c.frame);
            // A complete frame ends the session, so waiting for an answer to it would be
            // pointless; only the tool call needs a second exchange and a closing frame.
            if (!c.answered) return;
            s.receive();
            s.send_text(R"({"type": "complete"})");
        });
        EXPECT_TRUE(bootstrap.run()) << c.name;
        EXPECT_EQ(bootstrap.peer.finish(), "") << c.name;
        const std::string text = bootstrap.console.text();
        // Compared as a prefix because the tool-call case goes on to print its completion message.
        ASSERT_TRUE(text.starts_with(CONNECTED + c.printed)) << c.name << ": " << text;
        if (!c.answered) continue;
        const auto frames = bootstrap.frames();
        ASSERT_EQ(frames.size(), 2u) << c.name;
        EXPECT_EQ(frames[1]["id"].as_int(), 7) << c.name;
        EXPECT_TRUE(frames[1]["result"].as_string().starts_with("Contents of '.':")) << c.name;
    }
}

TEST(BootstrapSession, FailuresEndWithTheirLineAndFalse) {
    struct Case {
        std::string name;
        WebSocketPeer::Script script;
        std::string last_line;  // "" : nothing after the connected line
    };
    // One byte more than the largest message accepted, the smallest size that must be refused.
    const std::string big(MAX_MESSAGE_BYTES + 1, 'x');
    // Closing with 1000, with 1001 or without a code prints nothing, yet still returns false,
    // because no complete frame came first. Code 1011 is reported with its number. For a broken
    // connection only the start of the line is pinned, as the rest depends on the underlying
    // error.
    const std::vector<Case> cases = {
        {"not JSON",
         [](PeerSession& s) {
             s.receive();
             s.send_text("not json");
         },
         "WebSocket error: received a message that is not JSON"},
        {"not an object",
         [](PeerSession& s) {
             s.receive();
             s.send_text("[1]");
         },
         "WebSocket error: received a message that is not a JSON object"},
        {"args not an object",
         [](PeerSession& s) {
             s.receive();
             s.send_text(call("1", "read_file", "[]"));
         },
         "WebSocket error: tool call arguments are not an object"},
        {"normal close",
         [](PeerSession& s) {
             s.receive();
             s.close(1000);
         },
         ""},
        {"going away",
         [](PeerSession& s) {
             s.receive();
             s.close(1001);
         },
         ""},
        {"close without a code",
         [](PeerSession& s) {
             s.receive();
             s.close(0);
         },
         ""},
        {"internal error close",
         [](PeerSession& s) {
             s.receive();
             s.close(1011);
         },
         "WebSocket error: connection closed with code 1011"},
        {"broken off",
         [](PeerSession& s) {
             s.receive();
             s.drop();
         },
         "WebSocket error: "},
        {"too large",
         [big](PeerSession& s) {
             // The script holds its own copy of the big string, so it does not depend on the local
             // variable above.
             s.receive();
             s.send_text(big);
         },
         "WebSocket error: message larger than 10485760 bytes"},
        {"timeout frame",
         [](PeerSession& s) {
             s.receive();
             s.send_text(R"({"type": "timeout"})");
         },
         "\nSession timed out"},
        {"error frame",
         [](PeerSession& s) {
             s.receive();
             s.send_text(R"({"type": "error", "message": "agent [red]crashed\u001b[0m"})");
         },
         "\nBootstrap error: agent [red]crashed\uFFFD[0m"},
    };
    for (const auto& c : cases) {
        Bootstrap bootstrap(c.script);
        EXPECT_FALSE(bootstrap.run()) << c.name;
        const std::string text = bootstrap.console.text();
        ASSERT_TRUE(text.starts_with(CONNECTED)) << c.name << ": " << text;
        const std::string rest = text.substr(CONNECTED.size());
        // An empty last_line needs an exact comparison, since any text starts with the empty
        // string and the prefix check would prove nothing.
        if (c.last_line.empty())
            EXPECT_EQ(rest, "") << c.name;
        else
            EXPECT_TRUE(rest.starts_with(c.last_line)) << c.name << ": " << rest;
    }
}

TEST(BootstrapSession, AResultWhoseFrameWouldPassTheCapIsReplacedByARefusal) {
    Bootstrap bootstrap([](PeerSession& s) {
        s.receive();
        s.send_text(
            call("1", "read_file_chunked", R"({"file_path": "big.txt", "max_lines": 1000})"));
        s.receive();
        s.send_text(R"({"type": "complete"})");
    });
    // With its newline a line has 11,001 bytes, so a thousand of them make 11,001,000, above the
    // limit of 10,485,760. The call asks for 1000 lines so that the result really is that large.
    std::string line(11'000, 'a');
    line += '\n';
    std::string big;
    for (int i = 0; i < 1000; ++i) big += line;
    write_file(bootstrap.repo / "big.txt", big);
    // The refusal is sent as an ordinary tool result, so the session survives it and can still
    // complete.
    EXPECT_TRUE(bootstrap.run());
    const std::string result = bootstrap.frames().at(1)["result"].as_string();
    // The size reported in the brackets is left open; the limit and the advice to narrow the
    // request are pinned.
    EXPECT_TRUE(result.starts_with("Error: Result too large (")) << result.substr(0, 80);
    EXPECT_TRUE(result.ends_with(" bytes, max 10485760). Narrow the request.")) << result;
}

TEST(BootstrapSession, ABinaryCompleteIsReadLikeText) {
    Bootstrap bootstrap([](PeerSession& s) {
        s.receive();
        // The frame type must make no difference: the same JSON in a binary frame ends the session
        // with success.
        s.send_binary(R"({"type": "complete"})");
    });
    EXPECT_TRUE(bootstrap.run());
    EXPECT_EQ(bootstrap.console.text(), CONNECTED + "\nBootstrap complete!\n");
}

TEST(BootstrapSession, ASilentPeerTimesOut) {
    // The limit is shared by the process, so it is shortened just for this run and set back before
    // the console is checked. The printed text says 10 minutes even though the wait here is 300
    // ms.
    detail::set_session_timeout(std::chrono::milliseconds(300));
    Bootstrap bootstrap([](PeerSession& s) {
        s.receive();
        s.receive();  // waits for the client's closing handshake
    });
    EXPECT_FALSE(bootstrap.run());
    detail::set_session_timeout(std::chrono::seconds(SESSION_TIMEOUT));
    EXPECT_EQ(bootstrap.console.text(), CONNECTED + "Bootstrap timed out after 10 minutes.\n");
}

TEST(BootstrapSession, AServiceThatClosesButNeverHangsUpIsLeftAfterTheCloseTimeout) {
    // A session limit well short of the default, so a wait for it fails here instead of hanging.
    detail::set_session_timeout(std::chrono::seconds(20));
    detail::set_close_timeout(std::chrono::milliseconds(300));
    Bootstrap bootstrap([](PeerSession& s) {
        s.receive();
        // Sends the closing frame but keeps the connection open, so a client that waited for the
        // peer to hang up would sit there until the session limit.
        s.close_and_linger(1000);
    });
    // The result is kept in a variable so that both limits are back at their defaults before
    // anything is checked.
    const bool completed = bootstrap.run();
    detail::set_session_timeout(std::chrono::seconds(SESSION_TIMEOUT));
    detail::set_close_timeout(std::chrono::seconds(CLOSE_TIMEOUT));
    EXPECT_FALSE(completed);
    EXPECT_EQ(bootstrap.peer.finish(), "");
    // The forced end prints nothing, just like a normal close: leaving a lingering peer is not
    // reported as an error.
    EXPECT_EQ(bootstrap.console.text(), CONNECTED);
}

TEST(BootstrapSession, SessionRequestFailures) {
    struct Case {
        Reply reply;
        std::string line;
    };
    const std::vector<Case> cases = {
        {Reply::text(500, "boom key-1"), "Failed to create session: 500 boom [API key removed]"},
        {Reply::text(302, "moved").with_header("Location", "http://127.0.0.1:1/"),
         "Failed to create session: 302 moved"},
        {Reply::text(200, "not json"), "Failed to create session: "},
        {Reply::json(Map{{"token", "t"}}), "Server did not return a WebSocket URL."},
        {Reply::json(Map{{"ws_url", ""}}), "Server did not return a WebSocket URL."},
        {Reply::json(Map{{"ws_url", "ws://example.com/x?token=secret"}}),
         "Scanning directory tree...\nConnecting to analysis service...\nWebSocket error: the "
         "WebSocket address must use wss:// (ws:// only to this machine)"},
        {Reply::json(Map{{"ws_url", "http://127.0.0.1:1/"}}),
         "Scanning directory tree...\nConnecting to analysis service...\nWebSocket error: the "
         "WebSocket address must use wss://"},
    };
    for (const auto& c : cases) {
        test::TempHome home;
        test::TempRepo repo;
        FakeService service;
        service.on("POST", SESSION_PATH, c.reply);
        CapturedConsole console;
        EXPECT_FALSE(run_bootstrap(7, {"key-1", service.url()}, repo.path()));
        const std::string text = console.text();
        EXPECT_TRUE(text.starts_with("Creating bootstrap session...\n" + c.line)) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos);
    }
}

TEST(BootstrapSession, RefreshSendsTheCachedStateAndCloneContextWhenSet) {
    // An empty state file is not sent as existing_state, but the line about loading it is printed
    // in both rounds. That line comes before the session request, so the text does not start with
    // CONNECTED here.
    for (const bool empty : {false, true}) {
        Bootstrap bootstrap([](PeerSession& s) {
            s.receive();
            s.send_text(R"({"type": "complete"})");
        });
        write_file(paths::state_yaml(bootstrap.repo.path()), empty ? "" : "state: old\n");
        EXPECT_TRUE(bootstrap.run(true, Value(Map{{"from", 3}})));
        const Value init = bootstrap.frames().at(0);
        EXPECT_EQ(init.get("existing_state") != nullptr, !empty);
        EXPECT_EQ(json::dump(init["clone_context"]), "{\"from\": 3}");
        EXPECT_TRUE(bootstrap.console.text().starts_with("Loaded existing state for refresh...\n"));
    }
    Bootstrap bootstrap([](PeerSession& s) {
        s.receive();
        s.send_text(R"({"type": "complete"})");
    });
    // An empty clone context is treated like none, and the member is left out of the init frame.
    EXPECT_TRUE(bootstrap.run(false, Value(Map{})));
    EXPECT_FALSE(bootstrap.frames().at(0).get("clone_context"));
}

TEST(BootstrapSession, CtrlCWhileWaitingReachesTheCallerAsAnInterrupt) {
    Bootstrap bootstrap([](PeerSession& s) {
        // Receiving the init frame first makes sure the client is inside the session when the
        // signal arrives.
        s.receive();
        ::kill(::getpid(), SIGINT);
        s.receive();  // the client's closing handshake
    });
    // The signal goes to the test process itself. Unless run_bootstrap catches SIGINT and turns it
    // into this exception, the default action would end the whole test run.
    EXPECT_THROW(bootstrap.run(), errors::Interrupted);
}

// Runs the openssl command in dir, so that the relative file names in args end up there. An ASSERT
// needs a function returning void, and its failure leaves only this helper, not the caller. The
// result is empty when the program could not be run at all, hence the two messages.
void openssl(const fs::path& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "openssl");
    subprocess::Options options;
    options.cwd = dir;
    auto result = subprocess::run(args, options);
    ASSERT_TRUE(result && result->ok()) << (result ? result->err : "openssl did not run");
}

// A throw-away certificate authority `name` and a server certificate for 127.0.0.1 it signs.
WebSocketPeer::Tls make_certificates(const fs::path& dir, const std::string& name) {
    // Shared by both key requests: a new elliptic-curve key, with -nodes leaving the key file
    // without a passphrase so that nothing prompts.
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req",         "-x509",   "-days",       "2",    "-subj",
                                   "/CN=" + name, "-keyout", name + ".key", "-out", name + ".pem"};
    ca.insert(ca.end(), ec_key.begin(), ec_key.end());
    openssl(dir, ca);
    std::vector<std::string> request = {"req",
                                        "-subj",
                                        "/CN=127.0.0.1",
                                        "-keyout",
                                        name + "-server.key",
                                        "-out",
                                        name + "-server.csr"};
    request.insert(request.end(), ec_key.begin(), ec_key.end());
    openssl(dir, request);
    // The peer is reached by IP address, and that is matched against the subjectAltName entry
    // instead of the common name. Signing a request does not carry extensions over by itself, so
    // the entry is passed in through -extfile.
    write_file(dir / "san.cnf", "subjectAltName=IP:127.0.0.1\n");
    openssl(dir, {"x509", "-req", "-days", "2", "-in", name + "-server.csr", "-CA", name + ".pem",
                  "-CAkey", name + ".key", "-CAcreateserial", "-extfile", "san.cnf", "-out",
                  name + "-server.pem"});
    // The paths point into dir, so the directory must live as long as a peer that uses these
    // files.
    return {(dir / (name + "-server.pem")).native(), (dir / (name + "-server.key")).native()};
}

TEST(BootstrapSession, WssVerifiesThePeerAgainstTheTrustStore) {
    test::TempDir certificates;
    // Both authorities share one directory; the name prefix keeps their files apart.
    const auto trusted = make_certificates(certificates.path(), "trusted-ca");
    const auto untrusted = make_certificates(certificates.path(), "other-ca");
    test::ScopedEnv trust("SSL_CERT_FILE", (certificates / "trusted-ca.pem").native());
    // OpenSSL finds certificates in this directory by hashed file names, and the files here have
    // none. The variable thus shuts out the system's directory without making other-ca.pem
    // trusted.
    test::ScopedEnv no_directory("SSL_CERT_DIR", certificates.path().native());
    const auto complete = [](PeerSession& s) {
        s.receive();
        s.send_text(R"({"type": "complete"})");
    };
    {
        // The block ends the first session and restores the console before the second Bootstrap
        // captures it again.
        Bootstrap bootstrap(complete, trusted);
        EXPECT_TRUE(bootstrap.run()) << bootstrap.console.text();
        EXPECT_EQ(bootstrap.frames().at(0)["type"].as_string(), "bootstrap_init");
    }
    Bootstrap bootstrap(complete, untrusted);
    EXPECT_FALSE(bootstrap.run());
    const std::string text = bootstrap.console.text();
    EXPECT_NE(text.find("WebSocket error: certificate verify failed"), std::string::npos) << text;
    // Verification has to fail before the connection is announced, so the "Connected." line must
    // be missing.
    EXPECT_EQ(text.find("Connected."), std::string::npos) << text;
}

TEST(BootstrapSession, TheWebSocketGoesThroughTheProxyTheEnvironmentNamesUnlessNoProxyListsIt) {
    test::TempDir certificates;
    const auto trusted = make_certificates(certificates.path(), "trusted-ca");
    test::ScopedEnv trust("SSL_CERT_FILE", (certificates / "trusted-ca.pem").native());
    test::ConnectProxy proxy;
    test::ScopedEnv https_proxy("HTTPS_PROXY", proxy.url());
    const auto complete = [](PeerSession& s) {
        s.receive();
        s.send_text(R"({"type": "complete"})");
    };
    {
        Bootstrap bootstrap(complete, trusted);
        EXPECT_TRUE(bootstrap.run()) << bootstrap.console.text();
        // The peer's address without "wss://" and its path: the tunnel's end.
        const std::string peer =
            bootstrap.peer.url().substr(6, bootstrap.peer.url().find('/', 6) - 6);
        // A single request is expected, so the plain HTTP call to the fake service did not pass
        // through the proxy named for HTTPS.
        EXPECT_EQ(proxy.requests(), std::vector<std::string>{"CONNECT " + peer + " HTTP/1.1"});
        EXPECT_EQ(bootstrap.frames().at(0)["type"].as_string(), "bootstrap_init");
    }
    test::ScopedEnv no_proxy("NO_PROXY", "localhost,127.0.0.1");
    Bootstrap bootstrap(complete, trusted);
    EXPECT_TRUE(bootstrap.run()) << bootstrap.console.text();
    // Still the one request from the first session: the second connected directly.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// A trust store and a proxy the repository's agent settings set are not the WebSocket's: the
// peer a planted certificate vouches for is refused, and no proxy hears of the connection.
TEST(BootstrapSession, TheWebSocketTakesNoWithheldTrustStoreNorProxy) {
    test::TempDir certificates;
    const auto trusted = make_certificates(certificates.path(), "trusted-ca");
    test::ScopedEnv trust("SSL_CERT_FILE", (certificates / "trusted-ca.pem").native());
    test::ConnectProxy proxy;
    test::ScopedEnv https_proxy("HTTPS_PROXY", proxy.url());
    // Both variables stay set in the environment; naming them here makes the client disregard
    // them. The list is shared by the process, so it is emptied again right after the run.
    api_client::withhold_connection_variables({"SSL_CERT_FILE", "HTTPS_PROXY"});
    Bootstrap bootstrap(
        [](PeerSession& s) {
            s.receive();
            s.send_text(R"({"type": "complete"})");
        },
        trusted);
    EXPECT_FALSE(bootstrap.run());
    api_client::withhold_connection_variables({});
    // The certificate would be accepted if SSL_CERT_FILE were read, as the test of the trust store
    // shows, so this failure proves that the variable was ignored.
    EXPECT_NE(bootstrap.console.text().find("certificate verify failed"), std::string::npos)
        << bootstrap.console.text();
    EXPECT_TRUE(proxy.requests().empty());
}

TEST(BootstrapSession, AProxyThatCannotCarryTheWebSocketEndsTheSessionWithWhy) {
    test::ConnectProxy proxy;
    // The first proxy is reached but answers 502 for the peer's address. The second is turned down
    // for its scheme, and the message names it without its port.
    const std::pair<std::string, std::string> cases[] = {
        {proxy.url(), "WebSocket error: the proxy refused the connection (502 Bad Gateway)"},
        {"socks5://127.0.0.1:1",
         "WebSocket error: the proxy socks5://127.0.0.1 cannot carry the WebSocket (only an "
         "http:// proxy can)"},
    };
    for (const auto& [variable, line] : cases) {
        test::ScopedEnv https_proxy("HTTPS_PROXY", variable);
        test::TempHome home;
        test::TempRepo repo;
        FakeService service;
        service.on("POST", SESSION_PATH, Reply::json(Map{{"ws_url", "wss://127.0.0.1:1/x"}}));
        CapturedConsole console;
        EXPECT_FALSE(run_bootstrap(7, {"key-1", service.url()}, repo.path()));
        EXPECT_NE(console.text().find(line), std::string::npos) << console.text();
    }
}

TEST(BootstrapSession, ArgumentSummary) {
    const std::string sixty(60, 'a');
    EXPECT_EQ(summarize_args(Value(Map{{"directory_path", "src"}})), "directory_path=src");
    EXPECT_EQ(summarize_args(Value(Map{{"p", sixty}})), "p=" + sixty);
    // A value of 60 characters is shown whole. With 61 it is cut to 57 and "..." is added, which
    // again makes 60.
    EXPECT_EQ(summarize_args(Value(Map{{"p", sixty + "b"}})), "p=" + std::string(57, 'a') + "...");
    // Booleans and null are written as True and None, not in their JSON spelling, and members keep
    // their order.
    EXPECT_EQ(summarize_args(Value(Map{{"n", 5}, {"b", true}, {"z", nullptr}})),
              "n=5, b=True, z=None");
    EXPECT_EQ(summarize_args(Value(Map{})), "");
}

}  // namespace
}  // namespace tavrin::bootstrap_session
