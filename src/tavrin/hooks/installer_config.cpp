/*
 * Runs edits of JSON configuration files through edit_locked and turns the outcomes into log
 * messages. Both entry points start from the steps of reported_json_edit, then replace the one
 * whose answer they need to differ. config_transaction is for installs: it starts from an empty
 * object when there is no file and compares the document before and after the edit.
 * edit_existing_hooks is for removals: it needs an existing "hooks" object and trusts the edit's
 * own answer on whether to write.
 */
#include "tavrin/hooks/installer_config.hpp"

#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "tavrin/hooks/installer_io.hpp"
#include "tavrin/utils/best_effort.hpp"
#include "tavrin/utils/file_status.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/log.hpp"

namespace tavrin::installer::detail {
namespace {

// Compared before and after the caller's changes: keys sorted, so member order is no change.
std::string fingerprint(const Value& document) {
    // For example, {"b":2,"a":1} and {"a":1,"b":2} give the same text, so a mere reordering causes
    // no write.
    return json::dump(document, {.layout = json::Layout::compact, .sort_keys = true});
}

void report(bool quiet, const std::string& message) {
    if (quiet)
        log::debug(message);
    else
        log::warning(message);
}

// Serves both read and parse failures. The short message follows `quiet`, while the details go to
// the debug log in either case.
void report_unreadable(const fs::path& path, const std::exception& error, bool quiet) {
    report(quiet, fmt::format("{} could not be read, so tavrin's hooks were not installed ({})",
                              path.string(), best_effort::what_happened(error)));
    log::debug(
        fmt::format("Reading {} failed\n{}", path.string(), best_effort::error_details(error)));
}

// The parsed document, or none (reported) when the file's text is of no use.
std::optional<Map> parse_document(const fs::path& path, const std::optional<std::string>& text,
                                  bool quiet) {
    // No file is a valid start: the edit fills an empty object, and the result becomes the new
    // file.
    if (!text) return Map{};
    Value parsed;
    try {
        parsed = json::parse(*text);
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

// Takes no `quiet`: a failed write is a warning even for silent clean-ups, because an intended
// change did not reach the file.
void report_not_written(const fs::path& path, const std::system_error& error) {
    log::warning(fmt::format("Could not write {} ({})", path.string(), io_error_text(error)));
    log::debug(
        fmt::format("Writing {} failed\n{}", path.string(), best_effort::error_details(error)));
}

// The steps of a JSON edit whose outcome is only reported: `edit` answers whether it wrote.
DocumentEdit<bool> reported_json_edit(
    const fs::path& path, bool quiet,
    std::function<Edited<bool>(const std::optional<std::string>& text)> edit) {
    // The handlers hold `path` by reference, so it must outlive the returned steps. Both callers
    // use the steps only within their own call, where their `path` parameter is still alive.
    return {
        .edit = std::move(edit),
        .left_alone = [] { return false; },
        .unreadable =
            [&path, quiet](const std::system_error& error) {
                report_unreadable(path, error, quiet);
                return false;
            },
        .write_failed =
            [&path](const std::system_error& error, bool) {
                report_not_written(path, error);
                return false;
            },
    };
}

}  // namespace

bool config_transaction(const fs::path& path, const std::function<void(Map&)>& edit,
                        const ConfigOptions& options) {
    auto steps = reported_json_edit(
        path, options.quiet, [&](const std::optional<std::string>& text) -> Edited<bool> {
            std::optional<Map> document = parse_document(path, text, options.quiet);
            if (!document) return {false};
            // Taken before the edit, because the edit changes the document in place and no earlier
            // copy is kept.
            const std::string before = fingerprint(*document);
            edit(*document);
            if (fingerprint(*document) == before) return {false};
            return {true, written_form(*document)};
        });
    // The steps' own false also stands for an unchanged document, a parse failure or a failed
    // write, so a separate flag is needed to tell a file left alone from those.
    bool left_alone = false;
    steps.left_alone = [&left_alone] {
        left_alone = true;
        return false;
    };
    edit_locked(path, options.confine_to, steps);
    return !left_alone;
}

void edit_existing_hooks(const fs::path& path, const std::function<bool(Map&, Map&)>& edit,
                         const std::optional<fs::path>& confine_to) {
    // Checked before edit_locked, which would otherwise take the lock for a file that is not
    // there.
    if (!file_status::entry_exists(path)) return;
    auto steps =
        reported_json_edit(path, true, [&](const std::optional<std::string>& text) -> Edited<bool> {
            std::optional<Value> parsed = text ? json::try_parse(*text) : std::nullopt;
            if (!parsed || !parsed->is_map()) return {false};
            Value* hooks = parsed->as_map().find("hooks");
            if (hooks == nullptr || !hooks->is_map()) return {false};
            // No fingerprint is compared here, so `edit` must return true exactly when it changed
            // something; a change made with a false answer is lost.
            if (!edit(parsed->as_map(), hooks->as_map())) return {false};
            return {true, written_form(*parsed)};
        });
    // A removal the user did not ask for: a file that cannot be read is passed over silently.
    steps.unreadable = [](const std::system_error&) { return false; };
    edit_locked(path, confine_to, steps);
}

std::string written_form(const Value& data) {
    return json::dump(data,
                      {.layout = json::Layout::indented, .indent = 2, .ensure_ascii = false}) +
           "\n";
}

}  // namespace tavrin::installer::detail
