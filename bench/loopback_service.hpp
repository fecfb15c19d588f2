#pragma once
// Loopback servers for the benchmarks: one that hands every GET to a function, and a stand-in for
// the hosted service on it: every artifact and the specs batch carry an entity tag and answer 304
// to it, the state document is about 2 MB, and the endpoints the refresh pools wait `delay_ms`
// before answering.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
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
    Service() : state_(state_document(2 * 1024 * 1024)) {}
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
            const bool state = path.ends_with("/declarative");
            tagged("\"" + path.substr(path.rfind('/') + 1) + "-1\"",
                   state ? state_ : std::string("kind: artifact\n"), "application/yaml");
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

    std::string state_;
    std::atomic<int> context_calls_{0};
    // Last, so that it stops before what its answers read goes.
    GetServer server_{[this](const httplib::Request& request, httplib::Response& response) {
        answer(request, response);
    }};
};

}  // namespace bench
