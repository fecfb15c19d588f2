// Settings of the API client: the network budget, the supplemental-header provider, the
// connection variables withheld from the requests, the API headers and the guards through which
// outside values become URL path segments.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/protocol/api_client.hpp"
#include "tavrin/protocol/api_requests.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::api_client {

namespace detail {
// The NetworkBudget that made a slot and the requests that loaded it share it as a const object,
// so the flag, the one member written after construction, is mutable and atomic. NetworkBudget
// fills the fields by position: length and deadline are both double and would swap without a
// compile error if their order changed.
struct BudgetSlot {
    double length;
    double deadline;  // seconds on the clock's scale
    // Borrowed, not owned: request_timeout reads it while the slot is active, so the clock must
    // outlive the budget.
    const interrupts::WaitClock* clock;
    std::size_t max_answer_bytes;  // the largest size_t when the budget bounds no answer
    // An answer was dropped for passing `max_answer_bytes` while the budget was open.
    mutable std::atomic<bool> dropped_answer{false};
};
}  // namespace detail

namespace {

// The result counts from this clock's own epoch and compares only with readings of the same clock,
// which is why a slot keeps its clock beside its deadline.
double seconds_on(const interrupts::WaitClock& clock) {
    return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
}

// Process-wide, read and replaced whole so that no request mixes two budgets.
std::atomic<std::shared_ptr<const detail::BudgetSlot>> active_budget;
std::atomic<std::shared_ptr<const SupplementalHeadersFn>> header_provider;
// The connection variables the requests do not take from the environment; none set: all taken.
std::atomic<std::shared_ptr<const std::vector<std::string>>> withheld_connection_variables;

// The lambda takes unsigned char because std::tolower is undefined for negative char values. Texts
// of different lengths compare unequal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string quoted(std::string_view text) { return repr(Value(text)); }

bool is_ascii_digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

NetworkBudget::NetworkBudget(double seconds, const interrupts::WaitClock& clock)
    : NetworkBudget(seconds, std::numeric_limits<std::size_t>::max(), clock) {}

// previous_ takes the enclosing budget before the body publishes own_, so the destructor can put
// it back. A nested budget replaces the enclosing one whole: its length and answer bound are not
// combined with the outer ones.
NetworkBudget::NetworkBudget(double seconds, std::size_t max_answer_bytes,
                             const interrupts::WaitClock& clock)
    : previous_(active_budget.load()),
      own_(std::make_shared<const detail::BudgetSlot>(seconds, seconds_on(clock) + seconds, &clock,
                                                      max_answer_bytes)) {
    active_budget.store(own_);
}

// Reads this budget's own slot rather than the active one, so a drop noted while a nested budget
// was active counts for the nested one only.
bool NetworkBudget::dropped_an_answer() const { return own_->dropped_answer.load(); }

// Budgets must end in the reverse order of their creation, or one that has already ended would
// become active again. A null previous_ means no budget applies.
NetworkBudget::~NetworkBudget() { active_budget.store(previous_); }

// The caller must hold the result in a variable: a discarded one is destroyed at the end of the
// statement, and the budget ends with it.
NetworkBudget network_budget(double seconds, const interrupts::WaitClock& clock) {
    return NetworkBudget(seconds, clock);
}

// With a 10 s budget, a call 4 s after its start gets 6 s, or BUDGET_FLOOR if that is larger. The
// cap at length matters if the clock steps back, and the floor keeps a spent budget from giving a
// zero or negative timeout.
double request_timeout() {
    auto budget = active_budget.load();
    if (!budget) return API_TIMEOUT;
    const double remaining = budget->deadline - seconds_on(*budget->clock);
    return std::max(BUDGET_FLOOR, std::min(budget->length, remaining));
}

// The smaller bound wins: a request bound of 1000 under a budget of 400 gives 400.
std::size_t answer_limit(std::size_t request_bound) {
    auto budget = active_budget.load();
    return budget ? std::min(request_bound, budget->max_answer_bytes) : request_bound;
}

void note_answer_dropped(std::size_t request_bound, std::size_t limit) {
    if (limit >= request_bound) return;  // the request's own bound, not the budget's
    // Comparing the limit with the active budget avoids marking a budget that came into force with
    // another bound after the limit was computed.
    if (auto budget = active_budget.load(); budget && budget->max_answer_bytes == limit)
        budget->dropped_answer.store(true);
}

// An empty function is stored as a null pointer, so readers have one test for "no provider".
void set_supplemental_headers(SupplementalHeadersFn fn) {
    header_provider.store(fn ? std::make_shared<const SupplementalHeadersFn>(std::move(fn))
                             : nullptr);
}

std::optional<HeaderMap> get_supplemental_headers() {
    // The local shared pointer keeps the function alive through the call even if another thread
    // replaces the provider meanwhile. A provider that throws gives the same result as having
    // none.
    auto provider = header_provider.load();
    if (!provider) return std::nullopt;
    return best_effort::guarded(
        [&]() -> std::optional<HeaderMap> { return (*provider)(); },
        [](const std::exception& error) -> std::optional<HeaderMap> {
            log::debug(std::string("Supplemental headers function failed\n") + error.what());
            return std::nullopt;
        });
}

// Each call replaces the previous list rather than adding to it, and an empty list withholds
// nothing.
void withhold_connection_variables(std::vector<std::string> names) {
    withheld_connection_variables.store(
        std::make_shared<const std::vector<std::string>>(std::move(names)));
}

transport::Environment connection_environment() {
    const auto withheld = withheld_connection_variables.load();
    if (!withheld || withheld->empty()) return transport::process_environment;
    return transport::environment_without(*withheld);
}

HeaderMap make_api_headers(std::string_view api_key) {
    return {{"x-api-key", std::string(api_key)},
            {"Content-Type", "application/json"},
            {"Accept", "application/json"}};
}

// A match keeps its place and the spelling of its name and takes only the new value:
// "content-type: text/plain" laid over "Content-Type: application/json" leaves "Content-Type:
// text/plain". Names appended on the way are searched too, so of two spellings within `over` the
// last value stays.
void overlay_headers(HeaderMap& headers, const HeaderMap& over) {
    for (const auto& [name, value] : over) {
        const std::string& wanted = name;  // not every compiler lets a lambda capture a binding
        auto same = std::ranges::find_if(
            headers, [&](const auto& entry) { return equal_ignoring_case(entry.first, wanted); });
        if (same != headers.end())
            same->second = value;
        else
            headers.emplace_back(name, value);
    }
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (equal_ignoring_case(key, name)) return value;
    return std::nullopt;
}

// Refuses rather than escapes: slashes would split the segment, "?" and "#" would end the path,
// and "%" would start an escape. ".." is refused anywhere in the value, so "a..b" throws as well.
std::string safe_path_segment(std::string_view value, std::string_view name) {
    constexpr std::string_view forbidden = "/\\?#%";
    bool unsafe = value.find_first_of(forbidden) != std::string_view::npos ||
                  value.find("..") != std::string_view::npos;
    if (unsafe)
        throw std::invalid_argument(std::string(name) +
                                    " contains invalid characters: " + quoted(value));
    return std::string(value);
}

// Integers alone stay numbers; a digit string such as "42" stays text, and path_id accepts both
// forms.
Id to_id(const Value& id) {
    if (id.is_int()) return id.as_int();
    return str(id);
}

std::optional<Id> to_optional_id(const Value& id) {
    if (id.is_null()) return std::nullopt;
    return to_id(id);
}

std::string id_text(const Id& id) {
    if (const auto* number = std::get_if<std::int64_t>(&id)) return std::to_string(*number);
    return std::get<std::string>(id);
}

// The digit test covers numbers too, so -5 throws because of its sign. Text is quoted in the
// message, which tells it apart from a number.
std::string path_id(const Id& value, std::string_view label) {
    std::string text = id_text(value);
    if (is_ascii_digits(text)) return text;
    std::string shown = std::holds_alternative<std::int64_t>(value) ? text : quoted(text);
    throw std::invalid_argument("Invalid " + std::string(label) + " id: " + shown);
}

std::string scoped_path(std::string_view scope, const std::optional<Id>& scope_id,
                        std::string_view primitive) {
    // This must precede the checks below, because team is the one scope that may lack an ID:
    // "team" with "rules" gives "/rules", while "project" with ID 7 gives "/projects/7/rules".
    if (scope == "team" && !scope_id) return "/" + std::string(primitive);
    if (scope != "project" && scope != "team" && scope != "system")
        throw std::invalid_argument("Invalid hosted context scope: " + std::string(scope));
    if (!scope_id) throw std::invalid_argument(std::string(scope) + " scope requires an ID");
    return "/" + std::string(scope) + "s/" + path_id(*scope_id, scope) + "/" +
           std::string(primitive);
}

void add_if_set(QueryParams& query, std::string key, const std::optional<std::string>& value) {
    if (value && !value->empty()) query.emplace_back(std::move(key), *value);
}

void add_joined_if_set(QueryParams& query, std::string key,
                       const std::optional<StringList>& items) {
    if (!items || items->empty()) return;
    std::string joined;
    for (std::size_t i = 0; i < items->size(); ++i) {
        if (i > 0) joined += ',';
        joined += (*items)[i];
    }
    query.emplace_back(std::move(key), std::move(joined));
}

// The tail is appended as it stands, so it must bring its own leading slash or "?".
std::string project_url(std::string_view api_url, const Id& project_id, std::string_view tail) {
    return std::string(api_url) + "/api/agent/projects/" + path_id(project_id, "project") +
           std::string(tail);
}

std::string state_url(std::string_view api_url, const Id& project_id, std::string_view tail) {
    return std::string(api_url) + "/api/state/" + path_id(project_id, "project") +
           std::string(tail);
}

}  // namespace tavrin::api_client
