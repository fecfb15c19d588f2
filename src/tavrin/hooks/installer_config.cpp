#include "tavrin/hooks/installer_config.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"
#include "tavrin/utils/tolvane.hpp"

namespace tavrin::installer::detail {
namespace {

// Compared before and after the caller's changes: keys sorted, so member order is no change.
std::string fingerprint(const Value& document) {
    return json::dump(document, {.layout = json::Layout::compact, .sort_keys = true});
}

void report(bool quiet, const std::string& message) {
    if (quiet)
        log::debug(message);
    else
        log::warning(message);
}

void report_unreadable(const fs::path& path, const std::exception& error, bool quiet) {
    report(quiet, fmt::format("{} could not be read, so tavrin's hooks were not installed ({}: {})",
                              path.string(), tolvane::error_type_name(error), error.what()));
    log::debug(fmt::format("Reading {} failed\n{}", path.string(), tolvane::error_details(error)));
}

// The parsed document, or none (reported) when the file exists but is of no use.
std::optional<Map> read_document(const fs::path& path, bool quiet) {
    std::optional<std::string> content;
    Value parsed;
    try {
        content = read_utf8(path);
        if (!content) return Map{};
        parsed = json::parse(*content);
    } catch (const std::system_error& error) {
        report_unreadable(path, error, quiet);
        return std::nullopt;
    } catch (const json::ParseError& error) {
        report_unreadable(path, error, quiet);
        return std::nullopt;
    }
    if (!parsed.is_map()) {
        report(quiet, fmt::format("{} is not a JSON object, so tavrin's hooks were not installed",
                                  path.string()));
        return std::nullopt;
    }
    return std::move(parsed.as_map());
}

bool links_out(const fs::path& path, const std::optional<fs::path>& confine_to, bool quiet) {
    if (!confine_to) return false;
    const auto outside = outside_target(path, *confine_to);
    if (!outside) return false;
    report(quiet, fmt::format("{} links to {}, outside the repository, so tavrin left it alone",
                              path.string(), outside->string()));
    return true;
}

void create_parent(const fs::path& path) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    if (error)
        log::debug(fmt::format("Could not create {} (best-effort)\n{}", path.parent_path().string(),
                               error.message()));
}

}  // namespace

void config_transaction(const fs::path& path, const std::function<void(Map&)>& edit,
                        const ConfigOptions& options) {
    if (links_out(path, options.confine_to, options.quiet)) return;
    locked_foreign(path, options.confine_to, [&](bool acquired) {
        if (!acquired) log::debug(fmt::format("Proceeding without the lock on {}", path.string()));
        std::optional<Map> document = read_document(path, options.quiet);
        if (!document) return;
        const std::string before = fingerprint(*document);
        edit(*document);
        if (fingerprint(*document) == before) return;
        create_parent(path);
        atomic_replace(path, *document, options.confine_to);
    });
}

void edit_existing_hooks(const fs::path& path, const std::function<bool(Map&, Map&)>& edit,
                         const std::optional<fs::path>& confine_to) {
    if (!entry_exists(path) || links_out(path, confine_to, true)) return;
    locked_foreign(path, confine_to, [&](bool) {
        std::optional<std::string> content;
        try {
            content = read_utf8(path);
        } catch (const std::system_error&) {
            return;
        }
        std::optional<Value> parsed = content ? json::try_parse(*content) : std::nullopt;
        if (!parsed || !parsed->is_map()) return;
        Value* hooks = parsed->as_map().find("hooks");
        if (hooks == nullptr || !hooks->is_map()) return;
        if (edit(parsed->as_map(), hooks->as_map())) atomic_replace(path, *parsed, confine_to);
    });
}

void atomic_replace(const fs::path& path, const Value& data,
                    const std::optional<fs::path>& confine_to) {
    try {
        replace_text(path, written_form(data), confine_to);
    } catch (const std::system_error& error) {
        log::warning(fmt::format("Could not write {} ({}: {})", path.string(),
                                 tolvane::error_type_name(error), io_error_text(error)));
        log::debug(
            fmt::format("Writing {} failed\n{}", path.string(), tolvane::error_details(error)));
    }
}

std::string written_form(const Value& data) {
    return json::dump(data,
                      {.layout = json::Layout::indented, .indent = 2, .ensure_ascii = false}) +
           "\n";
}

}  // namespace tavrin::installer::detail
