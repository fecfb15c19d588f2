/*
 * Accepts loopback connections on one thread and gives each client a thread of its own, which
 * reads the request head, records it, and either answers with an error or opens a tunnel. The
 * recorded requests are shared with the test under a mutex. The threads hold a plain pointer to
 * the state, so the destructor joins them before the state goes away.
 */
#include "support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "tavrin/utils/unique_fd.hpp"

namespace tavrin::test {

using unique_fd::UniqueFd;

namespace {

// Far longer than any test needs from one wait.
constexpr int WAIT_MS = 30'000;
// How often the accept loop looks whether the proxy is being torn down.
constexpr int STOP_POLL_MS = 50;

// A hang-up or an error on the descriptor also counts as readable, so the caller's next `recv`
// reports it. A timeout and a failed poll both give false.
bool wait_readable(int fd, int timeout_ms) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, timeout_ms) == 1;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
        // peer into an error return; the default SIGPIPE would end the whole test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The request's head, read byte by byte so that nothing the tunnel must carry is taken.
std::string read_head(int fd) {
    // The wait applies to each byte, not to the whole head. If the peer closes or falls silent,
    // what has arrived so far is returned without the blank line.
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && wait_readable(fd, WAIT_MS) && ::recv(fd, &c, 1, 0) == 1)
        head += c;
    return head;
}

UniqueFd connect_to(const std::string& authority) {
    const auto colon = authority.rfind(':');
    if (colon == std::string::npos) return UniqueFd();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(authority.substr(colon + 1))));
    if (::inet_pton(AF_INET, authority.substr(0, colon).c_str(), &address.sin_addr) != 1)
        return UniqueFd();
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return socket;
}

// Copies bytes both ways until either side ends or nothing moves for a whole wait.
void relay(int client, int target) {
    char buffer[16384];
    for (;;) {
        pollfd entries[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
        if (::poll(entries, 2, WAIT_MS) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or an error sets `revents` too, so the `recv` below runs and sees the end
            // of that side.
            if (entries[i].revents == 0) continue;
            const ssize_t got = ::recv(entries[i].fd, buffer, sizeof buffer, 0);
            // `1 - i` is the other side. Either side ending stops both directions.
            if (got <= 0 || !send_all(entries[1 - i].fd, std::string_view(buffer, got))) return;
        }
    }
}

}  // namespace

// `mutex` guards `requests` and `headers`. `tunnels` needs no lock, because the acceptor thread
// alone adds to it and the destructor reads it after joining that thread.
struct ConnectProxy::State {
    UniqueFd listening;
    int port = 0;
    std::atomic<bool> stopping{false};
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::vector<std::string>> headers;
    std::vector<std::thread> tunnels;
    std::thread acceptor;

    // Records the request and answers it; the tunnel, when opened, runs until either side ends.
    void serve(UniqueFd client) {
        const std::string head = read_head(client.get());
        const auto line_end = head.find("\r\n");
        if (line_end == std::string::npos) return;
        const std::string line = head.substr(0, line_end);
        std::vector<std::string> lines;
        // Starts after the request line and its two-byte line end. A line end found right at `at`
        // is the blank line that closes the head.
        for (auto at = line_end + 2; at < head.size();) {
            const auto end = head.find("\r\n", at);
            if (end == at) break;
            lines.push_back(head.substr(at, end - at));
            at = end + 2;
        }
        {
            // Both lists grow under one lock, so equal indexes belong to the same request. This
            // happens before the answer is sent: a client that has its answer can already find its
            // request recorded.
            std::lock_guard lock(mutex);
            requests.push_back(line);
            headers.push_back(std::move(lines));
        }
        if (!line.starts_with("CONNECT ")) {
            send_all(client.get(), "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const std::string authority = line.substr(8, line.find(' ', 8) - 8);
        const UniqueFd target = connect_to(authority);
        if (!target) {
            send_all(client.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        if (send_all(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n"))
            relay(client.get(), target.get());
    }

    void accept_loop() {
        while (!stopping) {
            // The short timeout brings the loop back to `stopping` even when no client connects.
            if (!wait_readable(listening.get(), STOP_POLL_MS)) continue;
            UniqueFd client(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client) continue;
            // Releasing the descriptor keeps `client` from closing it at the end of this turn; the
            // tunnel's thread wraps it again and owns it from there.
            tunnels.emplace_back([this, fd = client.release()] { serve(UniqueFd(fd)); });
        }
    }
};

// The port is left at zero, so the kernel picks a free one and `getsockname` reads it back. The
// socket is listening before the acceptor starts, so a client may connect as soon as the
// constructor returns.
ConnectProxy::ConnectProxy() : state_(std::make_unique<State>()) {
    state_->listening = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(state_->listening.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(state_->listening.get(), 8) != 0 ||
        ::getsockname(state_->listening.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("cannot listen on 127.0.0.1");
    state_->port = ntohs(address.sin_port);
    state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
    state_->stopping = true;
    // The acceptor goes first, so that no tunnel is added while the list is being joined. A tunnel
    // still open holds the destructor until one side ends or a wait runs out.
    state_->acceptor.join();
    for (std::thread& tunnel : state_->tunnels) tunnel.join();
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<std::vector<std::string>> ConnectProxy::headers() const {
    std::lock_guard lock(state_->mutex);
    return state_->headers;
}

}  // namespace tavrin::test
