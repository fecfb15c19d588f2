#include "tavrin/bootstrap/bootstrap_session.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <memory>
#include <stdexcept>
#include <string>

#include "tavrin/bootstrap/checkout_tools.hpp"
#include "tavrin/bootstrap/directory_tree.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/codepoint.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/interrupts.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/transport.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::bootstrap_session {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> session_timeout_ms{SESSION_TIMEOUT * 1000LL};
std::atomic<std::int64_t> close_timeout_ms{CLOSE_TIMEOUT * 1000LL};

Clock::duration close_timeout() { return std::chrono::milliseconds(close_timeout_ms.load()); }

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

// A text from the service or the system, safe inside markup: control characters replaced,
// brackets and backslashes escaped.
std::string shown(std::string_view text) {
    std::string clean;
    clean.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t cp = codepoint::next(text, pos);
        const bool control = cp < 0x20 || (cp >= 0x7F && cp < 0xA0);
        codepoint::append_utf8(clean, control ? U'\uFFFD' : cp);
    }
    return output::escape(clean);
}

void say(const std::string& markup) { bootstrap_console().print(markup); }

// ---- Address of the channel ----------------------------------------------------------------

struct Address {
    bool secure = false;
    std::string host;
    std::string port;
    std::string target;  // path and query
};

struct ChannelError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct TimedOut : std::runtime_error {
    TimedOut() : std::runtime_error("timed out") {}
};

bool is_loopback(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// `url` as a channel address: "wss://", or "ws://" to a loopback host only. The error names
// neither the query nor any user information of the address.
Address parse_address(std::string_view url) {
    Address address;
    if (url.starts_with("wss://")) {
        address.secure = true;
        url.remove_prefix(6);
    } else if (url.starts_with("ws://")) {
        url.remove_prefix(5);
    } else {
        throw ChannelError("the WebSocket address must use wss://");
    }
    const auto path_start = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, path_start);
    std::string target(path_start == std::string_view::npos ? "/" : url.substr(path_start));
    if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view port;
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) throw ChannelError("malformed WebSocket address");
        address.host = authority.substr(1, close - 1);
        if (authority.substr(close + 1).starts_with(':')) port = authority.substr(close + 2);
    } else {
        const auto colon = authority.rfind(':');
        address.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (address.host.empty()) throw ChannelError("malformed WebSocket address");
    address.port = port.empty() ? (address.secure ? "443" : "80") : std::string(port);
    address.target = std::move(target);
    if (!address.secure && !is_loopback(address.host))
        throw ChannelError("the WebSocket address must use wss:// (ws:// only to this machine)");
    return address;
}

// ---- The channel ---------------------------------------------------------------------------

// Runs the operation started by `start` on `context` until it completes, the deadline passes
// (the operation is cancelled through `cancel` and TimedOut raised) or Ctrl-C arrives inside an
// interrupt scope (errors::Interrupted). The deadline is read at every poll, so a handler of the
// running operation may bring it forward.
template <class Start, class Cancel>
beast::error_code run_until(net::io_context& context, const Clock::time_point& deadline,
                            Start&& start, Cancel&& cancel) {
    bool done = false;
    beast::error_code result;
    start([&](beast::error_code error, auto&&...) {
        result = error;
        done = true;
    });
    context.restart();
    while (!done) {
        context.run_for(POLL_INTERVAL);
        if (done) break;
        const bool interrupted = interrupts::requested();
        if (interrupted || Clock::now() >= deadline) {
            cancel();
            context.restart();
            context.run();
            if (interrupted) throw errors::Interrupted();
            throw TimedOut();
        }
    }
    return result;
}

class Channel {
  public:
    virtual ~Channel() = default;
    // The next message; none when the service closed the channel normally (1000, 1001, or no
    // code). Raises ChannelError for any other end, TimedOut at the deadline.
    virtual std::optional<std::string> receive(Clock::time_point deadline) = 0;
    virtual void send(const std::string& text, Clock::time_point deadline) = 0;
    // The closing handshake, bounded; failures are of no interest any more.
    virtual void close() = 0;
};

template <class Next>
class WebSocketChannel : public Channel {
  public:
    // `keep_alive` holds what the stream refers to (the TLS context) for the channel's life.
    template <class... Args>
    explicit WebSocketChannel(std::shared_ptr<void> keep_alive, Args&&... args)
        : keep_alive_(std::move(keep_alive)), socket_(context_, std::forward<Args>(args)...) {
        socket_.read_message_max(MAX_MESSAGE_BYTES);
        // The read that meets the service's closing frame goes on to wait for the service to end
        // the connection; that wait gets the closing handshake's bound, not what is left of the
        // session's.
        socket_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind != websocket::frame_type::close) return;
            service_closing_ = true;
            read_limit_ = std::min(read_limit_, Clock::now() + close_timeout());
        });
    }

    websocket::stream<Next>& socket() { return socket_; }
    net::io_context& context() { return context_; }

    void cancel() { beast::get_lowest_layer(socket_).socket().close(); }

    void check(beast::error_code error) {
        if (error) throw ChannelError(error.message());
    }

    std::optional<std::string> receive(Clock::time_point deadline) override {
        beast::flat_buffer buffer;
        read_limit_ = deadline;
        beast::error_code error;
        try {
            error = run_until(
                context_, read_limit_,
                [&](auto handler) { socket_.async_read(buffer, std::move(handler)); },
                [&] { cancel(); });
        } catch (const TimedOut&) {
            if (!service_closing_) throw;
            error = websocket::error::closed;  // the closing frame came; its code decides
        }
        if (error == websocket::error::closed) {
            // 1005 is what a closing frame without a code reads as.
            const int code = static_cast<int>(socket_.reason().code);
            if (code == 1000 || code == 1001 || code == 1005 || code == 0) return std::nullopt;
            throw ChannelError("connection closed with code " + std::to_string(code));
        }
        if (error == websocket::error::message_too_big)
            throw ChannelError("message larger than " + std::to_string(MAX_MESSAGE_BYTES) +
                               " bytes");
        check(error);
        return beast::buffers_to_string(buffer.data());
    }

    void send(const std::string& text, Clock::time_point deadline) override {
        socket_.text(true);
        check(run_until(
            context_, deadline,
            [&](auto handler) { socket_.async_write(net::buffer(text), std::move(handler)); },
            [&] { cancel(); }));
    }

    void close() override {
        if (!socket_.is_open()) return;
        try {
            run_until(
                context_, Clock::now() + close_timeout(),
                [&](auto handler) {
                    socket_.async_close(websocket::close_code::normal, std::move(handler));
                },
                [&] { cancel(); });
        } catch (const TimedOut&) {
            log::debug("The bootstrap WebSocket did not close in time; the connection is dropped");
        }
    }

  private:
    net::io_context context_;
    std::shared_ptr<void> keep_alive_;
    websocket::stream<Next> socket_;
    Clock::time_point read_limit_;
    bool service_closing_ = false;
};

using PlainChannel = WebSocketChannel<beast::tcp_stream>;
using SecureChannel = WebSocketChannel<beast::ssl_stream<beast::tcp_stream>>;

// The host as a Host header or a CONNECT line writes it: an IPv6 address in brackets.
std::string bracketed(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Resolves and connects the lowest layer of `channel` to `host` at `port`.
template <class ChannelType>
void connect_tcp(ChannelType& channel, const std::string& host, const std::string& port,
                 Clock::time_point deadline) {
    tcp::resolver resolver(channel.context());
    tcp::resolver::results_type endpoints;
    channel.check(run_until(
        channel.context(), deadline,
        [&](auto handler) {
            resolver.async_resolve(host, port,
                                   [&endpoints, handler](beast::error_code error, auto results) {
                                       endpoints = results;
                                       handler(error);
                                   });
        },
        [&] { resolver.cancel(); }));
    auto& lowest = beast::get_lowest_layer(channel.socket());
    channel.check(run_until(
        channel.context(), deadline,
        [&](auto handler) {
            lowest.async_connect(endpoints,
                                 [handler](beast::error_code error, auto&&) { handler(error); });
        },
        [&] { channel.cancel(); }));
}

// Asks the proxy for a tunnel to the address: everything after (TLS, the WebSocket) runs
// through it, end to end.
template <class ChannelType>
void open_tunnel(ChannelType& channel, const Address& address, const transport::Proxy& proxy,
                 Clock::time_point deadline) {
    namespace http = beast::http;
    const std::string authority = bracketed(address.host) + ":" + address.port;
    http::request<http::empty_body> request(http::verb::connect, authority, 11);
    request.set(http::field::host, authority);
    if (!proxy.user.empty())
        request.set(http::field::proxy_authorization, transport::basic_authorization(proxy));
    auto& lowest = beast::get_lowest_layer(channel.socket());
    channel.check(run_until(
        channel.context(), deadline,
        [&](auto handler) { http::async_write(lowest, request, std::move(handler)); },
        [&] { channel.cancel(); }));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // the answer to CONNECT has no body
    channel.check(run_until(
        channel.context(), deadline,
        [&](auto handler) { http::async_read(lowest, buffer, answer, std::move(handler)); },
        [&] { channel.cancel(); }));
    const unsigned status = answer.get().result_int();
    if (status < 200 || status > 299)
        throw ChannelError("the proxy refused the connection (" + std::to_string(status) + " " +
                           std::string(answer.get().reason()) + ")");
}

// Connects `channel` to the address, through the proxy the environment names for it, the
// way the HTTP client goes there.
template <class ChannelType>
void open_connection(ChannelType& channel, const Address& address, Clock::time_point deadline) {
    const auto proxy = transport::proxy_for(address.secure ? "wss" : "ws", address.host,
                                            api_client::connection_environment());
    if (!proxy) return connect_tcp(channel, address.host, address.port, deadline);
    if (proxy->scheme != "http")
        throw ChannelError("the proxy " + proxy->scheme + "://" + proxy->host +
                           " cannot carry the WebSocket (only an http:// proxy can)");
    connect_tcp(channel, proxy->host, proxy->port, deadline);
    open_tunnel(channel, address, *proxy, deadline);
}

// The certificates the environment names (SSL_CERT_FILE, SSL_CERT_DIR, as `store` took them),
// else OpenSSL's own default file and folder: OpenSSL's default paths would read the variables
// themselves, those a repository's agent settings set included. A missing file or folder trusts
// nothing more.
void trust(ssl::context& tls, const transport::TrustStore& store) {
    X509_STORE* certificates = SSL_CTX_get_cert_store(tls.native_handle());
    const std::string file = store.file.value_or(X509_get_default_cert_file());
    const std::string folder = store.directory.value_or(X509_get_default_cert_dir());
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(certificates, X509_LOOKUP_file()))
        X509_LOOKUP_load_file(lookup, file.c_str(), X509_FILETYPE_PEM);
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(certificates, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM);
    ERR_clear_error();
}

template <class ChannelType>
void websocket_handshake(ChannelType& channel, const Address& address, Clock::time_point deadline) {
    const bool default_port = address.port == (address.secure ? "443" : "80");
    const std::string host = bracketed(address.host) + (default_port ? "" : ":" + address.port);
    channel.check(run_until(
        channel.context(), deadline,
        [&](auto handler) {
            channel.socket().async_handshake(host, address.target, std::move(handler));
        },
        [&] { channel.cancel(); }));
}

std::unique_ptr<Channel> connect(const Address& address) {
    const auto deadline = Clock::now() + transport::CONNECT_TIMEOUT;
    if (!address.secure) {
        auto channel = std::make_unique<PlainChannel>(nullptr);
        open_connection(*channel, address, deadline);
        websocket_handshake(*channel, address, deadline);
        return channel;
    }
    // Verification is never turned off: the peer's chain against the trust store the HTTP
    // client uses, the host name or IP address it was asked for, and SNI for a host name. A
    // fresh context each time reads the trust store as it is.
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    trust(*tls, transport::trust_store(api_client::connection_environment()));
    tls->set_verify_mode(ssl::verify_peer);
    auto channel = std::make_unique<SecureChannel>(tls, *tls);
    auto& stream = channel->socket().next_layer();
    SSL* handle = stream.native_handle();
    beast::error_code not_an_address;
    net::ip::make_address(address.host, not_an_address);
    const bool verified =
        not_an_address
            ? SSL_set_tlsext_host_name(handle, address.host.c_str()) == 1 &&
                  SSL_set1_host(handle, address.host.c_str()) == 1
            : X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), address.host.c_str()) == 1;
    if (!verified) throw ChannelError("cannot set up the TLS verification of the peer's name");
    open_connection(*channel, address, deadline);
    channel->check(run_until(
        channel->context(), deadline,
        [&](auto handler) { stream.async_handshake(ssl::stream_base::client, std::move(handler)); },
        [&] { channel->cancel(); }));
    websocket_handshake(*channel, address, deadline);
    return channel;
}

// ---- Frames --------------------------------------------------------------------------------

std::string frame_text(const Map& frame) {
    return json::dump(Value(frame), {.layout = json::Layout::spaced, .ensure_ascii = true});
}

// The text of a member for display: a text as it is, anything else in its plain form.
std::string member_text(const Map& frame, std::string_view key, std::string_view fallback) {
    const Value* value = frame.find(key);
    if (!value) return std::string(fallback);
    return value->is_string() ? value->as_string() : str(*value);
}

std::string tool_result_frame(const Value& id, std::string result) {
    std::string frame = frame_text(Map{{"type", "tool_result"}, {"id", id}, {"result", result}});
    if (frame.size() <= MAX_MESSAGE_BYTES) return frame;
    result = "Error: Result too large (" + std::to_string(frame.size()) + " bytes, max " +
             std::to_string(MAX_MESSAGE_BYTES) + "). Narrow the request.";
    return frame_text(Map{{"type", "tool_result"}, {"id", id}, {"result", result}});
}

void print_completion(const Map& frame) {
    say("");
    say("[green bold]Bootstrap complete![/green bold]");
    const std::pair<const char*, const char*> written[] = {
        {"state_written", "  .tavrinstate written"},
        {"map_written", "  .tavrinmap written"},
        {"rules_written", "  .tavrinrules written"}};
    for (const auto& [key, line] : written)
        if (frame.value_or(key, false).truthy()) say(line);
    if (frame.value_or("persisted", true).truthy()) return;
    std::string failures;
    const Value listed = frame.value_or("persist_failures", List{});
    if (listed.is_list())
        for (const auto& item : listed.as_list())
            failures +=
                (failures.empty() ? "" : ", ") + (item.is_string() ? item.as_string() : str(item));
    say("");
    say("[yellow]Warning: could not sync " + shown(failures) +
        " to tavrin servers. Run [bold]tavrin sync --push[/bold] to retry.[/yellow]");
}

// The message loop: true on "complete", false on "timeout", "error" or a normal close.
bool message_loop(Channel& channel, const checkout_tools::BootstrapToolExecutor& executor,
                  Clock::time_point deadline) {
    for (;;) {
        auto message = channel.receive(deadline);
        if (!message) return false;
        auto parsed = json::try_parse(*message);
        if (!parsed) throw ChannelError("received a message that is not JSON");
        if (!parsed->is_map()) throw ChannelError("received a message that is not a JSON object");
        const Map& frame = parsed->as_map();
        const std::string type = member_text(frame, "type", "");
        if (type == "tool_call") {
            const std::string name = member_text(frame, "name", "");
            const Value args = frame.value_or("args", Map{});
            if (!args.is_map()) throw ChannelError("tool call arguments are not an object");
            say("  [dim]" + shown(name) + "(" + shown(summarize_args(args)) + ")[/dim]");
            const std::string result = executor.execute_tool(name, args);
            channel.send(tool_result_frame(frame.value_or("id", ""), result), deadline);
        } else if (type == "progress") {
            std::string text = member_text(frame, "message", "");
            if (!frame.value_or("message", "").truthy()) text = member_text(frame, "detail", "");
            say("  [cyan]" + shown(member_text(frame, "phase", "")) + "[/cyan] " + shown(text));
        } else if (type == "complete") {
            print_completion(frame);
            return true;
        } else if (type == "timeout") {
            say("");
            say("[red]" + shown(member_text(frame, "message", "Session timed out")) + "[/red]");
            return false;
        } else if (type == "error") {
            say("");
            say("[red]Bootstrap error: " + shown(member_text(frame, "message", "Unknown error")) +
                "[/red]");
            return false;
        } else {
            log::debug("Unknown message type: " + type);
        }
    }
}

// ---- Session request -----------------------------------------------------------------------

std::optional<Value> create_session(const api_client::Endpoint& endpoint, std::int64_t project_id) {
    auto answer =
        api_client::create_bootstrap_session(endpoint, project_id, SESSION_REQUEST_TIMEOUT);
    if (!answer) {
        say("[red]Failed to create session: " + shown(answer.error()) + "[/red]");
        return std::nullopt;
    }
    return std::move(*answer);
}

// The cached state the refresh starts from, read from the repository's own regular file: a
// linked one (a clone's link to a key or to another checkout's state) is said and never sent.
std::optional<std::string> existing_state(const checkout_tools::BootstrapToolExecutor& executor) {
    auto text = executor.files().read(paths::state_yaml(executor.repo_root()),
                                      bounded_file::CACHE_MAX_BYTES);
    if (text && !*text) return std::nullopt;
    if (!text || !text::is_valid_utf8(**text)) {
        say("[yellow]Could not read existing state, bootstrapping from scratch[/yellow]");
        return std::nullopt;
    }
    say("[dim]Loaded existing state for refresh...[/dim]");
    return std::move(**text);
}

}  // namespace

output::Console& bootstrap_console() {
    static output::Console console = output::make_console();
    return console;
}

namespace detail {
void set_session_timeout(std::chrono::milliseconds timeout) {
    session_timeout_ms = timeout.count();
}

void set_close_timeout(std::chrono::milliseconds timeout) { close_timeout_ms = timeout.count(); }
}  // namespace detail

std::string summarize_args(const Value& args) {
    std::string summary;
    if (!args.is_map()) return summary;
    for (const auto& [key, value] : args.as_map()) {
        std::string text = value.is_string() ? value.as_string() : str(value);
        if (text::code_point_count(text) > 60)
            text = std::string(text::first_code_points(text, 57)) + "...";
        summary += (summary.empty() ? "" : ", ") + key + "=" + text;
    }
    return summary;
}

bool run_bootstrap(std::int64_t project_id, const api_client::Endpoint& endpoint,
                   const std::filesystem::path& repo_root, bool refresh,
                   const std::optional<Value>& clone_context) {
    // Ctrl-C while the session waits (for the service, for a message) ends it as an interrupt
    // the caller turns into exit status 130; a running tool finishes first.
    interrupts::Scope interrupt_scope;
    checkout_tools::BootstrapToolExecutor executor(repo_root);
    const auto state = refresh ? existing_state(executor) : std::nullopt;

    say("[dim]Creating bootstrap session...[/dim]");
    const auto session = create_session(endpoint, project_id);
    if (!session) return false;
    if (!session->is_map())
        throw std::runtime_error("the bootstrap session answer is not an object");
    const Value& ws_url = (*session)["ws_url"];
    if (!ws_url.truthy()) {
        say("[red]Server did not return a WebSocket URL.[/red]");
        return false;
    }
    const Value* token = session->get("token");

    say("[dim]Scanning directory tree...[/dim]");
    const std::string tree = directory_tree::generate_directory_tree(repo_root, TREE_DEPTH);

    say("[dim]Connecting to analysis service...[/dim]");
    std::unique_ptr<Channel> channel;
    try {
        channel = connect(parse_address(ws_url.is_string() ? ws_url.as_string() : str(ws_url)));
        Map init{{"type", "bootstrap_init"},
                 {"project_id", project_id},
                 {"directory_tree", tree},
                 {"token", token && !token->is_null() ? *token : Value("")}};
        if (state && !state->empty()) init.set("existing_state", *state);
        if (clone_context && clone_context->truthy()) init.set("clone_context", *clone_context);
        channel->send(frame_text(init), Clock::now() + transport::CONNECT_TIMEOUT);
        say("[green]Connected. Bootstrap agent is analyzing your codebase...[/green]");
        const auto deadline = Clock::now() + std::chrono::milliseconds(session_timeout_ms.load());
        executor.set_deadline(deadline);
        bool completed = false;
        try {
            completed = message_loop(*channel, executor, deadline);
        } catch (const TimedOut&) {
            say("[red]Bootstrap timed out after 10 minutes.[/red]");
        }
        channel->close();
        return completed;
    } catch (const errors::Interrupted&) {
        if (channel) channel->close();
        throw;
    } catch (const std::exception& error) {
        if (channel) channel->close();
        say("[red]WebSocket error: " + shown(error.what()) + "[/red]");
        return false;
    }
}

}  // namespace tavrin::bootstrap_session
