#pragma once
// Loopback servers for the benchmarks: one that hands every GET to a function, and a stand-in for
// the hosted service on it: every artifact and the specs batch carry an entity tag and answer 304
// to it, the state document is about 2 MB, and the endpoints the refresh pools wait `delay_ms`
// before answering.

#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "tavrin/utils/json.hpp"

namespace bench {

// A state document of about `bytes` in the shape the service sends: seven sections of equal
// size, the architecture's entries under its `elements`.
inline std::string state_document(std::size_t bytes) {
    static const char* const sections[] = {"capabilities", "data_model",   "data_flows",
                                           "tech_stack",   "surface_area", "external_services"};
    const std::size_t share = bytes / 7;
    const auto entries = [&](std::string& text, const std::string& indent, const char* prefix) {
        const std::size_t end = text.size() + share;
        for (int i = 0; text.size() < end; ++i) {
            const std::string name = std::string(prefix) + "-" + std::to_string(i);
            text += indent + name + ":\n" + indent + "  name: " + name + "\n" + indent +
                    "  description: Serves requests for the ledger and the commit queue.\n" +
                    indent + "  files:\n" + indent + "  - src/" + name + ".cpp\n";
        }
    };
    std::string text = "metadata:\n  version: 3\narchitecture:\n  elements:\n";
    entries(text, "    ", "element");
    for (const char* section : sections) {
        text += std::string(section) + ":\n";
        entries(text, "  ", section);
    }
    return text;
}

// An HTTP server on 127.0.0.1 (a free port) that hands every GET to `answer`, from the moment
// it is made until it goes.
class GetServer {
  public:
    using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit GetServer(Answer answer) {
        server_.Get(".*", std::move(answer));
        port_ = server_.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~GetServer() {
        server_.stop();
        listener_.join();
    }
    GetServer(const GetServer&) = delete;
    GetServer& operator=(const GetServer&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread listener_;
};

// The loopback service: every artifact and the specs batch carry an entity tag and answer 304
// to it; the pooled endpoints wait `delay` before answering (the declarative fetch makes four
// requests, so each of them waits a quarter of it).
class Service {
  public:
    // `state` and `rules`: the bodies of the state and rules documents.
    explicit Service(std::string state = state_document(2 * 1024 * 1024),
                     std::string rules = "kind: artifact\n")
        : state_(std::move(state)), rules_(std::move(rules)) {}
    std::string url() const { return server_.url(); }
    std::atomic<int> delay_ms{0};

  private:
    void hold(int share = 1) const {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load() / share));
    }

    void answer(const httplib::Request& request, httplib::Response& response) {
        const std::string& path = request.path;
        const auto tagged = [&](const std::string& tag, const std::string& body, const char* type) {
            if (request.get_header_value("If-None-Match") == tag) {
                response.status = 304;
                return;
            }
            response.set_header("ETag", tag);
            response.set_content(body, type);
        };
        if (path.ends_with("/context/full")) {
            // The refresh asks twice: once alone, then for the systems from the pool.
            if (context_calls_++ % 2 == 1) hold();
            response.set_content(tavrin::json::dump(tavrin::Map{{"architecture", tavrin::List{}},
                                                                {"systems", tavrin::List{}}}),
                                 "application/json");
        } else if (path.starts_with("/api/state/") && path.ends_with("/specs")) {
            hold();
            tagged("\"specs-1\"",
                   tavrin::json::dump(tavrin::Map{
                       {"specs",
                        tavrin::List{tavrin::Map{{"domain", "auth"}, {"content", "# A\n"}}}}}),
                   "application/json");
        } else if (path.starts_with("/api/state/")) {
            hold(4);
            const std::string artifact = path.substr(path.rfind('/') + 1);
            tagged("\"" + artifact + "-1\"",
                   artifact == "declarative" ? state_
                   : artifact == "rules"     ? rules_
                                             : ARTIFACT,
                   "application/yaml");
        } else if (path.ends_with("/govern/rules/resolved")) {
            hold();
            response.set_content(R"({"rules": []})", "application/json");
        } else if (path.ends_with("/custom-docs")) {
            hold();
            response.set_content(R"({"system": [], "project": []})", "application/json");
        } else if (path.ends_with("/skills")) {
            hold();
            response.set_content(R"({"skills": []})", "application/json");
        } else {
            response.set_content(R"({"memories": []})", "application/json");
        }
    }

    static constexpr const char* ARTIFACT = "kind: artifact\n";
    std::string state_, rules_;
    std::atomic<int> context_calls_{0};
    // Last, so that it stops before what its answers read goes.
    GetServer server_{[this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    }};
};

// A loopback service in a process of its own, forked before anything large exists here: its
// answers then weigh neither on this process nor, through the start of each command, on the
// memory the commands are measured by. `make` builds it in that process: a std::unique_ptr to
// a service with `url()`.
class ServiceProcess {
  public:
    template <class Make>
    explicit ServiceProcess(Make make) {
        int ends[2];
        if (pipe(ends) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ends[0]);
            const auto service = make();
            const std::string url = service->url();
            if (write(ends[1], url.data(), url.size()) < 0) _exit(1);
            close(ends[1]);
            for (;;) pause();  // until this process is killed
        }
        close(ends[1]);
        char text[64];
        const ssize_t got = read(ends[0], text, sizeof text);
        close(ends[0]);
        if (got > 0) url_.assign(text, static_cast<std::size_t>(got));
    }
    ~ServiceProcess() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    // Empty when the service did not start.
    const std::string& url() const { return url_; }

  private:
    pid_t pid_ = -1;
    std::string url_;
};

}  // namespace bench
