#pragma once
// A real HTTP server on 127.0.0.1 (ephemeral port) standing in for the hosted service. It
// answers every endpoint of the API client with a plausible default, lets a test replace any
// answer (status, body, headers, delay, a dropped connection, an invalid body, entity tags), and
// records every request it receives exactly as it arrived.
//
//   FakeService service;
//   service.on("GET", "/api/agent/projects/:id/findings", Reply::json(Map{{"findings", List{}}}));
//   api_client::get_findings(12, "key", service.url());
//   EXPECT_EQ(service.last().query, "limit=50&offset=0");

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path;   // as sent, percent-encoding kept
    std::string query;  // the raw query string as sent, "" when there was none
    std::vector<std::pair<std::string, std::string>> query_params;  // decoded, in the sent order
    HeaderList headers;                                             // every header the client sent
    std::string body;

    // The first header of that name (case-insensitive), or none.
    std::optional<std::string> header(std::string_view name) const;
    // The body parsed as JSON (throws when it is not JSON).
    Value json() const;
};

// What the server answers.
struct Reply {
    int status = 200;
    std::string body;
    HeaderList headers;                  // "Content-Type" is application/json unless given here
    std::chrono::milliseconds delay{0};  // wait before answering
    bool drop_connection = false;        // start the answer, then close the connection
    bool endless = false;                // a body that never ends (until the client leaves)

    static Reply json(const Value& value, int status = 200);
    static Reply text(int status, std::string body);  // any body, JSON or not
    static Reply dropped();
    static Reply endless_body();
    Reply& with_header(std::string name, std::string value);
    Reply& after(std::chrono::milliseconds wait);
};

using Handler = std::function<Reply(const RecordedRequest&)>;

// Answers with `replies` one after another, the last one again for every later request (a
// device sign-in that is pending twice, then approved).
Handler in_turn(std::vector<Reply> replies);

class FakeService {
  public:
    FakeService();
    ~FakeService();
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    // "http://127.0.0.1:<port>", the base URL to hand to the client.
    std::string url() const;

    // Answers `method` requests whose path matches `pattern` ("/api/state/:id/map": a segment
    // ":name" matches any one segment). A later route wins over an earlier one and over the
    // defaults.
    void on(std::string method, std::string pattern, Reply reply);
    void on(std::string method, std::string pattern, Handler handler);

    std::vector<RecordedRequest> requests() const;
    // The most recent request; fails the test when there was none.
    RecordedRequest last() const;
    void clear_requests();

  private:
    void wait_until_listening();

    struct State;
    std::unique_ptr<State> state_;
};

// A base URL on which nothing listens (a port this process holds bound), for refused connections.
std::string unreachable_url();

}  // namespace tavrin::test
