#pragma once
// A real HTTP proxy on 127.0.0.1 (ephemeral port) that knows one method, CONNECT: it opens the
// tunnel asked for and relays bytes both ways until either side ends, recording each request
// line it received. Anything else is answered 405. Every wait has a deadline, so a client that
// stops talking cannot hold the test.

#include <memory>
#include <string>
#include <vector>

namespace tavrin::test {

class ConnectProxy {
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    // "http://127.0.0.1:<port>".
    std::string url() const;
    // The request lines received so far ("CONNECT 127.0.0.1:4433 HTTP/1.1"), in order.
    std::vector<std::string> requests() const;
    // The headers of the requests, each request's lines after its request line.
    std::vector<std::vector<std::string>> headers() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrin::test
