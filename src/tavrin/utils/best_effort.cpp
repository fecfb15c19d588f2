#include "tavrin/utils/best_effort.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "tavrin/utils/log.hpp"

namespace tavrin::best_effort {
namespace {

// The demangled name of the error's own class. An error thrown with std::throw_with_nested is
// named after the class it wraps.
std::string demangled_name(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> full(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && full ? full.get() : type.name();
    constexpr std::string_view nested = "std::_Nested_exception<";
    if (name.starts_with(nested) && name.ends_with('>'))
        name = name.substr(nested.size(), name.size() - nested.size() - 1);
    return name;
}

// Drops template arguments and ABI tags, then every namespace or enclosing class.
std::string short_name(std::string name) {
    for (char opener : {'<', '['}) {
        if (auto at = name.find(opener); at != std::string::npos) name.erase(at);
    }
    if (auto colons = name.rfind("::"); colons != std::string::npos) name.erase(0, colons + 2);
    return name;
}

// Errors that carry an operating-system error number are named after it, as users know them.
// Wire names: do not rename.
std::string os_error_name(const std::system_error& error) {
    const std::error_code& code = error.code();
    if (code.category() != std::generic_category() && code.category() != std::system_category())
        return "OSError";
    switch (code.value()) {
        case ENOENT:
            return "FileNotFoundError";
        case EEXIST:
            return "FileExistsError";
        case EACCES:
        case EPERM:
            return "PermissionError";
        case EISDIR:
            return "IsADirectoryError";
        case ENOTDIR:
            return "NotADirectoryError";
        case ETIMEDOUT:
            return "TimeoutError";
        case EINTR:
            return "InterruptedError";
        case EPIPE:
            return "BrokenPipeError";
        case ECONNREFUSED:
            return "ConnectionRefusedError";
        case ECONNRESET:
            return "ConnectionResetError";
        case ECONNABORTED:
            return "ConnectionAbortedError";
        default:
            return "OSError";
    }
}

// The conventional names of the standard library's own error classes. Wire names: do not rename;
// users and the service's logs read these class names in messages.
std::optional<std::string_view> standard_name(std::string_view name) {
    static constexpr std::pair<std::string_view, std::string_view> names[] = {
        {"exception", "Exception"},
        {"runtime_error", "RuntimeError"},
        {"range_error", "ValueError"},
        {"overflow_error", "OverflowError"},
        {"underflow_error", "ArithmeticError"},
        {"logic_error", "ValueError"},
        {"invalid_argument", "ValueError"},
        {"domain_error", "ValueError"},
        {"length_error", "ValueError"},
        {"out_of_range", "IndexError"},
        {"bad_alloc", "MemoryError"},
        {"bad_array_new_length", "MemoryError"},
        {"bad_cast", "TypeError"},
        {"bad_typeid", "TypeError"},
        {"bad_any_cast", "TypeError"},
        {"bad_variant_access", "TypeError"},
        {"bad_function_call", "TypeError"},
        {"bad_optional_access", "ValueError"},
        {"bad_expected_access", "ValueError"},
    };
    for (const auto& [known, conventional] : names) {
        if (known == name) return conventional;
    }
    return std::nullopt;
}

void append_nested(std::string& details, const std::exception& error) {
    // A nested error made outside a handler holds nothing; rethrowing that would terminate.
    const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
    if (nested == nullptr || nested->nested_ptr() == nullptr) return;
    try {
        nested->rethrow_nested();
    } catch (const std::exception& cause) {
        details += fmt::format("\n  caused by {}: {}", error_type_name(cause), cause.what());
        append_nested(details, cause);
    } catch (...) {
        details += "\n  caused by an unknown error";
    }
}

}  // namespace

std::string error_type_name(const std::exception& error) {
    const std::string full = demangled_name(typeid(error));
    // Our stand-in for a standard class the standard library may lack goes by that class's name.
    if (full == "tavrin::BadExpectedAccess") return "ValueError";
    const std::string name = short_name(full);
    if (!full.starts_with("std::")) return name;
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    if (system != nullptr &&
        (name == "system_error" || name == "filesystem_error" || name == "failure")) {
        return os_error_name(*system);
    }
    return std::string(standard_name(name).value_or(name));
}

std::string what_happened(const std::exception& error) {
    const std::string_view message = error.what();
    return message.empty() ? std::string("an unexpected error") : std::string(message);
}

std::string error_details(const std::exception& error) {
    std::string details = fmt::format("{}: {}", error_type_name(error), error.what());
    append_nested(details, error);
    return details;
}

void report(std::string_view what, const std::exception& error, const Options& options) {
    if (options.audible) {
        log::warning(fmt::format("{} did not complete ({})", what, what_happened(error)));
    }
    log::debug(fmt::format("{} failed\n{}", what, error_details(error)));
}

void run(std::string_view what, const std::function<void()>& block, Options options) {
    guarded(block, [&](const std::exception& error) { report(what, error, options); });
}

}  // namespace tavrin::best_effort
