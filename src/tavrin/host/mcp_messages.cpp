#include "tavrin/host/mcp_messages.hpp"

#include <string>

#include "tavrin/host/mcp_arguments.hpp"
#include "tavrin/utils/json.hpp"

namespace tavrin::mcp_messages {
namespace {

Value invalid_request(const Value& id) {
    return error_reply(id, INVALID_REQUEST, "Invalid Request");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Steps through the start of a line of JSON without building anything but the tokens it is
// asked for; every step fails (false, none) where the text stops being JSON or ends.
class LineStart {
  public:
    explicit LineStart(std::string_view line) : line_(line) {}

    bool eat(char c) {
        skip_space();
        if (at_ >= line_.size() || line_[at_] != c) return false;
        ++at_;
        return true;
    }

    // The decoded text of the string token here.
    std::optional<std::string> text() {
        const std::optional<std::string_view> token = string_token();
        if (!token) return std::nullopt;
        const std::optional<Value> decoded = json::try_parse(*token);
        if (!decoded || !decoded->is_string()) return std::nullopt;
        return decoded->as_string();
    }

    // The scalar here, when it is a text or a number; none for anything else.
    std::optional<Value> scalar() {
        skip_space();
        if (at_ < line_.size() && line_[at_] == '"') {
            const std::optional<std::string_view> token = string_token();
            return token ? json::try_parse(*token) : std::nullopt;
        }
        const std::size_t start = at_;
        while (at_ < line_.size() && is_number_character(line_[at_])) ++at_;
        if (at_ == start) return std::nullopt;
        return json::try_parse(line_.substr(start, at_ - start));
    }

    // Steps over one value: a scalar checked, a nested one by its strings and brackets alone,
    // which are counted, never followed.
    bool skip_value() {
        skip_space();
        if (at_ >= line_.size()) return false;
        const char first = line_[at_];
        if (first == '"') return string_token().has_value();
        if (first != '{' && first != '[') {
            const std::size_t start = at_;
            while (at_ < line_.size() && !is_space(line_[at_]) && line_[at_] != ',' &&
                   line_[at_] != '}' && line_[at_] != ']')
                ++at_;
            return at_ > start && json::try_parse(line_.substr(start, at_ - start)).has_value();
        }
        std::size_t depth = 0;
        while (at_ < line_.size()) {
            const char c = line_[at_];
            if (c == '"') {
                if (!string_token()) return false;
                continue;
            }
            ++at_;
            if (c == '{' || c == '[') ++depth;
            if ((c == '}' || c == ']') && --depth == 0) return true;
        }
        return false;
    }

  private:
    static bool is_number_character(char c) {
        return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
    }

    void skip_space() {
        while (at_ < line_.size() && is_space(line_[at_])) ++at_;
    }

    // The string token here, quotes included.
    std::optional<std::string_view> string_token() {
        skip_space();
        if (at_ >= line_.size() || line_[at_] != '"') return std::nullopt;
        const std::size_t start = at_++;
        while (at_ < line_.size()) {
            const char c = line_[at_++];
            if (c == '\\') {
                ++at_;
            } else if (c == '"') {
                return line_.substr(start, at_ - start);
            } else if (static_cast<unsigned char>(c) < 0x20) {
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string_view line_;
    std::size_t at_ = 0;
};

}  // namespace

Value error_reply(const Value& id, int code, std::string_view message) {
    return Map{
        {"jsonrpc", "2.0"}, {"id", id}, {"error", Map{{"code", code}, {"message", message}}}};
}

Value result_reply(const Value& id, Value result) {
    return Map{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Value notification(std::string_view method, Value params) {
    return Map{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Value usable_id(const Value& id) {
    if (id.is_string()) return id.as_string().size() <= ID_MAX_BYTES ? id : Value();
    if (id.is_big_int()) return id.as_big_int().digits.size() <= ID_MAX_BYTES ? id : Value();
    if (id.is_int()) return id;
    if (const auto whole = mcp_arguments::whole_float_as_int64(id)) return *whole;
    return Value();
}

std::optional<Value> refusal(const Value& message) {
    if (!message.is_map()) return invalid_request(Value());
    const Map& members = message.as_map();
    if (!members.contains("method") && (members.contains("result") || members.contains("error")))
        return std::nullopt;
    const Value* id = members.find("id");
    const Value reply_id = id != nullptr ? usable_id(*id) : Value();
    if (members["jsonrpc"] != Value("2.0")) return invalid_request(reply_id);
    if (id != nullptr && reply_id.is_null()) return invalid_request(Value());
    if (!members["method"].is_string()) return invalid_request(reply_id);
    return std::nullopt;
}

Value id_from_line_start(std::string_view line) {
    LineStart start(line);
    if (!start.eat('{')) return Value();
    do {
        const std::optional<std::string> key = start.text();
        if (!key || !start.eat(':')) return Value();
        if (*key == "id") {
            const std::optional<Value> id = start.scalar();
            return id ? usable_id(*id) : Value();
        }
        if (!start.skip_value()) return Value();
    } while (start.eat(','));
    return Value();
}

}  // namespace tavrin::mcp_messages
