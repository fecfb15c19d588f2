#pragma once
// A real WebSocket server on 127.0.0.1 (ephemeral port, ws://, or wss:// with a certificate the
// test made) standing in for the hosted
// analysis service: it accepts one connection and runs the test's script against it on its own
// thread, recording every message it receives.
//
//   WebSocketPeer peer([](PeerSession& s) {
//       s.receive();                                   // bootstrap_init
//       s.send_text(R"({"type": "complete"})");
//   });

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::test {

class PeerSession {
  public:
    virtual ~PeerSession() = default;
    // The next message (text or binary) the client sent; throws when the channel ended.
    virtual std::string receive() = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void send_binary(const std::string& bytes) = 0;
    // The closing handshake with `code` (0: a closing frame without a code).
    virtual void close(std::uint16_t code) = 0;
    // Ends the TCP connection without a closing handshake.
    virtual void drop() = 0;
    // Sends a closing frame with `code` but keeps the TCP connection open until the client ends
    // it (ws:// only): a service that never hangs up.
    virtual void close_and_linger(std::uint16_t code) = 0;
};

class WebSocketPeer {
  public:
    using Script = std::function<void(PeerSession&)>;
    // The server's certificate chain and key (PEM files) for wss://.
    struct Tls {
        std::string certificate_file;
        std::string key_file;
    };
    explicit WebSocketPeer(Script script, std::optional<Tls> tls = std::nullopt);
    ~WebSocketPeer();
    WebSocketPeer(const WebSocketPeer&) = delete;
    WebSocketPeer& operator=(const WebSocketPeer&) = delete;

    // "ws://127.0.0.1:<port>/bootstrap?session=1" (wss:// with TLS).
    std::string url() const;
    // Every message received so far, in order.
    std::vector<std::string> received() const;
    // Waits for the script to end; the error text of a script that threw, else "".
    std::string finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tavrin::test
