// Time of the context refresh that the git post-commit hook runs (`mutate_workspace` false)
// against a loopback service that answers every artifact with 304, a 2 MB state document
// cached: first the local work with instant answers, then with the six pooled fetches each
// held back by the server for the same time, the pool's share of the refresh against its
// slowest fetch (about 1.0 when the six overlap, about 6 when they run one after another).
//
//   refresh_bench [runs, default 10] [fetch delay in ms, default 200]

#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/protocol/belquin.hpp"
#include "tavrin/services/orvane_refresh.hpp"
#include "tavrin/utils/json.hpp"

namespace fs = std::filesystem;
using namespace tavrin;
using Clock = std::chrono::steady_clock;

namespace {

// A state document of about `bytes`, in the shape the service sends.
std::string state_document(std::size_t bytes) {
    std::string text = "metadata:\n  version: 3\ncapabilities:\n";
    for (int i = 0; text.size() < bytes; ++i) {
        text += "  el-" + std::to_string(i) + ":\n    name: Element " + std::to_string(i) +
                "\n    description: Serves requests for the ledger and the commit queue.\n"
                "    files:\n    - src/ledger/commit_" +
                std::to_string(i) + ".cpp\n    - src/ledger/commit_" + std::to_string(i) + ".hpp\n";
    }
    return text;
}

// The loopback service: every artifact and the specs batch carry an entity tag and answer 304
// to it; the pooled endpoints wait `delay` before answering (the declarative fetch makes four
// requests, so each of them waits a quarter of it).
class Service {
  public:
    Service() : state_(state_document(2 * 1024 * 1024)) {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        listener_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Service() {
        server_.stop();
        listener_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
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
            response.set_content(json::dump(Map{{"architecture", List{}}, {"systems", List{}}}),
                                 "application/json");
        } else if (path.starts_with("/api/state/") && path.ends_with("/specs")) {
            hold();
            tagged("\"specs-1\"",
                   json::dump(Map{{"specs", List{Map{{"domain", "auth"}, {"content", "# A\n"}}}}}),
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
    httplib::Server server_;
    int port_ = 0;
    std::thread listener_;
    std::atomic<int> context_calls_{0};
};

double median_ms(int runs, const std::function<void()>& call) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        call();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::ranges::sort(times);
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int delay = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const fs::path repo =
        fs::temp_directory_path() / ("refresh-bench-" + std::to_string(::getpid()));
    fs::create_directories(repo);
    Service service;
    bool ok = true;
    const auto refresh = [&] {
        ok = ok &&
             orvane::refresh_yarrel("key", service.url(), repo, 12, {.mutate_workspace = false});
    };
    refresh();  // fills the cache: the 2 MB state document and every entity tag

    const double local = median_ms(runs, refresh);
    service.delay_ms = delay;
    const double delayed = median_ms(runs, refresh);
    // Each pooled fetch alone, as the refresh makes it (stored tags, so every artifact is 304).
    const std::string url = service.url();
    const belquin::EntityTags tags{{"tavrinstate", "\"declarative-1\""},
                                   {"tavrinmap", "\"map-1\""},
                                   {"tavrinrules", "\"rules-1\""},
                                   {"tavrindiagram", "\"diagram-1\""}};
    const std::vector<std::function<void()>> fetches{
        [&] { belquin::fetch_declarative_state_detailed(12, "key", url, {.etags = tags}); },
        [&] { belquin::fetch_all_specs("key", url, 12, {.etag = "\"specs-1\""}); },
        [&] { belquin::fetch_guardrails(12, "key", url); },
        [&] { belquin::fetch_skills(12, "key", url); },
        [&] { belquin::fetch_custom_docs(12, "key", url); }};
    double slowest = 0;
    for (const auto& fetch : fetches) slowest = std::max(slowest, median_ms(runs, fetch));
    fs::remove_all(repo);
    if (!ok) {
        std::fprintf(stderr, "a refresh failed\n");
        return 1;
    }
    std::printf("refresh, all 304, 2 MB state cached   median %8.2f ms   (%d runs)\n", local, runs);
    std::printf("refresh, six fetches of %d ms each     median %8.2f ms\n", delay, delayed);
    std::printf("slowest single fetch                   median %8.2f ms\n", slowest);
    std::printf("pool time / slowest fetch              %8.2f\n", (delayed - local) / slowest);
    return 0;
}
