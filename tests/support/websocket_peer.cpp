/*
 * Plays the server end of one WebSocket connection on a loopback port, with or without TLS. A
 * background thread accepts the client, wraps the socket in a Session and runs the test's script
 * on it; the calls block, and an exception from them ends the script and is stored as the text
 * finish() returns. Received messages and that text are shared with the test's thread under
 * State's mutex. A Watchdog with its own mutex and thread shuts the sockets down when the script
 * takes too long. The script's thread works on State through a plain pointer, so it has to be
 * joined before State goes.
 */
#include "support/websocket_peer.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// Far longer than any script needs: a client that stops talking fails its test instead of
// holding the whole shard until ctest kills it.
constexpr auto SCRIPT_DEADLINE = std::chrono::seconds(60);

// Wakes a script blocked in accept, read or write once the deadline has passed: shutting the
// sockets down ends those calls with an error, which the script records as its failure.
class Watchdog {
  public:
    explicit Watchdog(int listening) : listening_(listening) {}
    ~Watchdog() {
        // Wakes the waiting thread first; otherwise the join could last until the deadline.
        script_ended();
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            // The predicate covers spurious wake-ups and a script that ended before this wait
            // began. The result is false only when the deadline passed with the script still
            // running.
            if (changed_.wait_for(lock, SCRIPT_DEADLINE, [&] { return ended_; })) return;
            // Set before the shutdowns, and under the lock, so a script thread woken by them
            // already finds expired() true.
            expired_ = true;
            ::shutdown(listening_, SHUT_RDWR);
            // Shut down and not closed: the descriptor still belongs to the socket object, which
            // closes it later.
            if (connection_ >= 0) ::shutdown(connection_, SHUT_RDWR);
        });
    }
    // The accepted socket, or -1 once it is closed (its number may then be reused).
    void hold(int connection) {
        // The watchdog shuts down under this same mutex, so once hold(-1) has returned it can no
        // longer touch the old number.
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    void script_ended() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        connection_ = -1;
        changed_.notify_all();
    }
    bool expired() const {
        std::lock_guard lock(mutex_);
        return expired_;
    }

  private:
    const int listening_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int connection_ = -1;
    bool ended_ = false;
    bool expired_ = false;
    std::thread thread_;
};

}  // namespace

// Member order matters: the watchdog takes its descriptor from the acceptor, so it is declared
// after it, and it is destroyed, its thread joined, before the acceptor closes.
struct WebSocketPeer::State {
    net::io_context context;
    // Port 0 lets the system pick a free port, which url() reads back from the acceptor.
    tcp::acceptor acceptor{context, {net::ip::make_address("127.0.0.1"), 0}};
    Watchdog watchdog{acceptor.native_handle()};
    mutable std::mutex mutex;
    std::vector<std::string> received;
    std::string error;
    std::thread thread;
    bool joined = false;
    bool secure = false;
};

namespace {

template <class Stream>
class Session : public PeerSession {
  public:
    template <class... Args>
    Session(std::mutex& mutex, std::vector<std::string>& received, Watchdog& watchdog,
            Args&&... args)
        : socket_(std::forward<Args>(args)...),
          mutex_(mutex),
          received_(received),
          watchdog_(watchdog) {
        // Registered before the handshakes, so the deadline covers a client that stalls in them
        // too.
        watchdog_.hold(beast::get_lowest_layer(socket_).native_handle());
        // 64u << 20 is 67108864 bytes (64 MiB); a longer message makes the read fail.
        socket_.read_message_max(64u << 20);
        // Only the TLS stream has this handshake, and it must come first because the WebSocket
        // upgrade request travels inside it.
        if constexpr (!std::is_same_v<Stream, tcp::socket>)
            socket_.next_layer().handshake(boost::asio::ssl::stream_base::server);
        socket_.accept();
    }

    std::string receive() override {
        beast::flat_buffer buffer;
        socket_.read(buffer);
        std::string message = beast::buffers_to_string(buffer.data());
        // Locked only after the blocking read, so received() never has to wait for the client to
        // send something.
        std::lock_guard lock(mutex_);
        received_.push_back(message);
        return message;
    }
    void send_text(const std::string& text) override {
        // The text or binary setting stays on the stream until changed, so each send sets its own.
        socket_.text(true);
        socket_.write(net::buffer(text));
    }
    void send_binary(const std::string& bytes) override {
        socket_.binary(true);
        socket_.write(net::buffer(bytes));
    }
    void close(std::uint16_t code) override {
        // Code 0 sends a closing frame that carries no code.
        socket_.close(code == 0 ? websocket::close_reason() : websocket::close_reason(code));
        // Read on until the client's closing frame has arrived.
        beast::flat_buffer buffer;
        beast::error_code ignored;
        while (!ignored) socket_.read(buffer, ignored);
    }
    void drop() override {
        // No closing frame and no TLS goodbye is sent, so the client sees the connection simply
        // end.
        beast::error_code ignored;
        beast::get_lowest_layer(socket_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(socket_).close(ignored);
    }
    void close_and_linger(std::uint16_t code) override {
        // The frame is a final close frame with two bytes of payload, the code with its high byte
        // first: 1000 is 0x03e8 and goes out as 0x03, 0xe8.
        if constexpr (std::is_same_v<Stream, tcp::socket>) {
            // Written by hand: the stream's own close would end the connection itself.
            const unsigned char frame[] = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                           static_cast<unsigned char>(code & 0xff)};
            auto& tcp_socket = beast::get_lowest_layer(socket_);
            net::write(tcp_socket, net::buffer(frame));
            // Reads and discards until the client ends the connection or the watchdog does.
            char bytes[256];
            beast::error_code ended;
            while (!ended) tcp_socket.read_some(net::buffer(bytes), ended);
        } else {
            throw std::logic_error("close_and_linger is for ws:// only");
        }
    }
    // After the script: answer the client's closing handshake, if it sends one.
    void drain() {
        if (!socket_.is_open()) return;
        // Messages that arrive at this stage are discarded and do not show up in received().
        beast::flat_buffer buffer;
        beast::error_code ignored;
        while (!ignored && socket_.is_open()) socket_.read(buffer, ignored);
    }

    // Runs before socket_ is destroyed, so the watchdog forgets the descriptor while its number is
    // still taken.
    ~Session() override { watchdog_.hold(-1); }

  private:
    websocket::stream<Stream> socket_;
    std::mutex& mutex_;
    std::vector<std::string>& received_;
    Watchdog& watchdog_;
};

}  // namespace

WebSocketPeer::WebSocketPeer(Script script, std::optional<Tls> tls)
    : state_(std::make_unique<State>()) {
    state_->secure = tls.has_value();
    state_->watchdog.start();
    // The script and the TLS settings are copied or moved into the thread, which may outlast the
    // constructor's arguments.
    state_->thread = std::thread([state = state_.get(), script = std::move(script), tls] {
        try {
            tcp::socket socket(state->context);
            state->acceptor.accept(socket);
            if (!tls) {
                Session<tcp::socket> session(state->mutex, state->received, state->watchdog,
                                             std::move(socket));
                script(session);
                session.drain();
            } else {
                namespace ssl = boost::asio::ssl;
                // Declared before the session, so that it outlives the stream built on it.
                ssl::context context(ssl::context::tls_server);
                context.use_certificate_chain_file(tls->certificate_file);
                context.use_private_key_file(tls->key_file, ssl::context::pem);
                Session<ssl::stream<tcp::socket>> session(
                    state->mutex, state->received, state->watchdog, std::move(socket), context);
                script(session);
                session.drain();
            }
        } catch (const std::exception& error) {
            std::lock_guard lock(state->mutex);
            // expired() locks the watchdog's mutex while State's is held. The watchdog never takes
            // State's mutex, so the two cannot deadlock; keep that order.
            state->error =
                state->watchdog.expired()
                    ? "the script did not end within its deadline: " + std::string(error.what())
                    : error.what();
        }
        // Reached after success and after a caught failure, so the watchdog stops waiting in both
        // cases.
        state->watchdog.script_ended();
    });
}

WebSocketPeer::~WebSocketPeer() {
    if (!state_->joined) {
        // A client that never came: connect once so the waiting accept returns.
        beast::error_code ignored;
        // If a client did come, this connection is never accepted and closing it changes nothing.
        // If none came, the script runs against a closed connection, fails and lets the thread
        // end.
        net::io_context context;
        tcp::socket knock(context);
        knock.connect(state_->acceptor.local_endpoint(), ignored);
        knock.close(ignored);
    }
    finish();
}

std::string WebSocketPeer::url() const {
    return std::string(state_->secure ? "wss" : "ws") +
           "://127.0.0.1:" + std::to_string(state_->acceptor.local_endpoint().port()) +
           "/bootstrap?session=1";
}

std::vector<std::string> WebSocketPeer::received() const {
    // Returns a copy made under the lock, so it may be called while the script is still running.
    std::lock_guard lock(state_->mutex);
    return state_->received;
}

std::string WebSocketPeer::finish() {
    // Blocks until the script has ended. A thread can be joined only once, so a later call, such
    // as the destructor's, skips the join and returns the same text; "" means no failure was
    // recorded.
    if (!state_->joined) {
        state_->thread.join();
        state_->joined = true;
    }
    std::lock_guard lock(state_->mutex);
    return state_->error;
}

}  // namespace tavrin::test
