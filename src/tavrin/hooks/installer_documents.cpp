/*
 * Adds and removes hook rows in parsed configuration documents of two shapes: grouped, where an
 * event lists entries that each hold a matcher and an inner "hooks" list, and flat, where an event
 * lists the rows themselves. writer_for picks the set of functions for a hook type. Applying a row
 * with a phase first drops that phase's rows from the events and then appends the new one, while a
 * row without a phase is added only if its command is not yet under the event. Removals rebuild
 * the affected lists and answer whether anything changed, which decides whether the file is
 * written. Values of an unexpected form are left in place.
 */
#include "tavrin/hooks/installer_documents.hpp"

#include <functional>
#include <string>
#include <vector>

#include "tavrin/agents/hook_phases.hpp"
#include "tavrin/hooks/installer_config.hpp"

namespace tavrin::installer::detail {
namespace {

using hook_phases::TAVRIN_PHASE_KEY;

// The row's phase when it has one.
std::optional<std::string> phase_of(const HookRow& config) {
    if (config.phase.empty()) return std::nullopt;
    return config.phase;
}

// The phase is copied into the test, which therefore does not depend on the caller's string view
// staying alive.
HookTest tool_row_of(std::string_view phase) {
    return [phase = std::string(phase)](const Map& hook) {
        return hook_phases::row_matches(hook.value_or(TAVRIN_PHASE_KEY, {}),
                                        hook.value_or("command", {}), phase);
    };
}

// A hook without a "command" member never matches, so it survives a removal by command.
HookTest command_is(std::string_view command) {
    return [command = Value(command)](const Map& hook) {
        const Value* found = hook.find("command");
        return found != nullptr && *found == command;
    };
}

// What a removal takes: the tool's rows of `phase` when one is given, else the rows whose command
// is exactly `command`.
HookTest removal_test(std::string_view command, const std::optional<std::string>& phase) {
    // The phase wins when both are given: command "x" with phase "session_start" takes the
    // session_start rows whatever their command is.
    return phase && !phase->empty() ? tool_row_of(*phase) : command_is(command);
}

// Stores the surviving list of an event that lost items: in its place, or, when nothing is left,
// without the event. An event that was empty before is never touched.
void store_event(Map& hooks, const std::string& event, List kept) {
    if (kept.empty())
        hooks.erase(event);
    else
        hooks.set(event, std::move(kept));
}

// The names are copied because store_event may erase an event while the removers are still walking
// through them.
std::vector<std::string> event_names(const Map& hooks) {
    std::vector<std::string> names;
    for (const auto& [name, value] : hooks) names.push_back(name);
    return names;
}

// The object form of a "hooks" array of flat items, each naming its own event.
Map events_of_flat_items(const List& items) {
    // For example, [{"event":"Stop","command":"x"}] becomes
    // {"Stop":[{"matcher":"","hooks":[{"command":"x"}]}]}. Items that are not objects are not
    // carried over.
    Map events;
    for (const Value& item : items) {
        if (!item.is_map()) continue;
        const Map& fields = item.as_map();
        const Value* named = fields.find("event");
        // A missing, empty or non-string event name puts the item under SessionStart.
        const std::string event =
            named != nullptr && named->is_string() && !named->as_string().empty()
                ? named->as_string()
                : "SessionStart";
        Map entry{{"matcher", fields.value_or("matcher", "")}};
        if (const Value* inner = fields.find("hooks"); inner != nullptr && inner->is_list()) {
            entry.set("hooks", *inner);
        } else {
            // A flat item is itself the hook. Its event is now the key and its matcher sits on the
            // entry, so both are taken out of the inner copy.
            Map hook = fields;
            hook.erase("event");
            hook.erase("matcher");
            entry.set("hooks", List{std::move(hook)});
        }
        // Items that name the same event are collected in one list, in their original order.
        Value& list = events.contains(event) ? *events.find(event) : events.set(event, List{});
        list.as_list().push_back(std::move(entry));
    }
    return events;
}

// Searches the entries of one event whatever their matcher, so the same command under another
// matcher counts as present.
bool command_under_claude_event(const Map& hooks, const std::string& event, const Value& command) {
    const Value* entries = hooks.find(event);
    if (entries == nullptr || !entries->is_list()) return false;
    for (const Value& entry : entries->as_list()) {
        const Value* inner = entry.get("hooks");
        if (inner == nullptr || !inner->is_list()) continue;
        for (const Value& hook : inner->as_list())
            if (hook.is_map() && hook.as_map().value_or("command", {}) == command) return true;
    }
    return false;
}

// The event's list, added as the last member when missing; none when it is not a list.
List* event_list(Map& hooks, const std::string& event) {
    Value* list = hooks.find(event);
    if (list == nullptr) list = &hooks.set(event, List{});
    // A value that is not a list is someone else's data: callers get none and add nothing rather
    // than overwrite it.
    return list->is_list() ? &list->as_list() : nullptr;
}

}  // namespace

// Filters the inner lists and drops what becomes empty on the way up. An entry holding [a, ours]
// keeps [a]; one holding only [ours] goes, and its event goes too when no other entry is left.
bool remove_claude_hooks(Map& hooks, const HookTest& test) {
    bool changed = false;
    for (const std::string& event : event_names(hooks)) {
        // Cannot be null: the name comes from this map, and an event is erased only during its own
        // turn.
        const Value* entries = hooks.find(event);
        if (!entries->is_list()) continue;
        List kept;
        bool removed_here = false;
        for (const Value& entry : entries->as_list()) {
            const Value* inner = entry.get("hooks");
            if (inner == nullptr || !inner->is_list()) {
                kept.push_back(entry);
                continue;
            }
            List kept_hooks;
            for (const Value& hook : inner->as_list())
                if (!hook.is_map() || !test(hook.as_map())) kept_hooks.push_back(hook);
            // Equal sizes mean that no hook matched, so the entry stays as it was. This also keeps
            // an entry whose inner list was empty from the start.
            if (kept_hooks.size() == inner->as_list().size()) {
                kept.push_back(entry);
                continue;
            }
            removed_here = true;
            if (kept_hooks.empty()) continue;
            // Copying the whole entry preserves its matcher and its other members; only the inner
            // list is replaced.
            Map copy = entry.as_map();
            copy.set("hooks", std::move(kept_hooks));
            kept.push_back(std::move(copy));
        }
        if (!removed_here) continue;
        changed = true;
        store_event(hooks, event, std::move(kept));
    }
    return changed;
}

// The same removal with one level less: the event's list holds the rows directly, so there is no
// entry to rebuild.
bool remove_cursor_rows(Map& hooks, const HookTest& test) {
    bool changed = false;
    for (const std::string& event : event_names(hooks)) {
        const Value* rows = hooks.find(event);
        if (!rows->is_list()) continue;
        List kept;
        for (const Value& row : rows->as_list())
            if (!row.is_map() || !test(row.as_map())) kept.push_back(row);
        if (kept.size() == rows->as_list().size()) continue;
        changed = true;
        store_event(hooks, event, std::move(kept));
    }
    return changed;
}

void apply_claude_row(Map& settings, const HookRow& config) {
    const std::string& event = config.event;
    const Value command(config.command);
    Value* hooks = settings.find("hooks");
    if (hooks == nullptr) hooks = &settings.set("hooks", Map{});
    // The older array form cannot be keyed by event, so it is converted before anything is looked
    // up. Any other value that is not an object ends the call below.
    if (hooks->is_list()) *hooks = events_of_flat_items(hooks->as_list());
    if (!hooks->is_map()) return;
    Map& events = hooks->as_map();
    // With a phase, the old rows are dropped from whichever event holds them, so a row whose event
    // or command has changed is replaced and not doubled. Without one, only the command can show
    // that the row is already there.
    const std::optional<std::string> phase = phase_of(config);
    if (phase)
        drop_phase_rows_from_json(events, *phase);
    else if (command_under_claude_event(events, event, command))
        return;
    // Fetched only after the drop, which may have erased this event or replaced its list; a
    // pointer taken earlier could dangle.
    List* entries = event_list(events, event);
    if (entries == nullptr) return;
    Map hook{{"type", "command"}, {"command", command}};
    if (config.condition && !config.condition->empty()) hook.set("if", *config.condition);
    // The tag is what later installs and removals look for when they search by phase.
    if (phase) hook.set(std::string(TAVRIN_PHASE_KEY), *phase);
    // The row gets an entry of its own even when another has the same matcher, so the user's
    // entries are not altered.
    entries->push_back(
        Map{{"matcher", config.matcher.value_or("")}, {"hooks", List{std::move(hook)}}});
}

bool drop_phase_rows_from_json(Map& hooks, std::string_view phase) {
    return remove_claude_hooks(hooks, tool_row_of(phase));
}

void remove_hook_command_from_json(const fs::path& settings_path, std::string_view command,
                                   const std::optional<std::string>& phase,
                                   const std::optional<fs::path>& confine_to) {
    edit_existing_hooks(
        settings_path,
        [&](Map&, Map& hooks) { return remove_claude_hooks(hooks, removal_test(command, phase)); },
        confine_to);
}

void apply_cursor_row(Map& data, const HookRow& config) {
    // An existing version is kept, whatever its value.
    if (!data.contains("version")) data.set("version", 1);
    Value* hooks = data.find("hooks");
    if (hooks == nullptr) hooks = &data.set("hooks", Map{});
    if (!hooks->is_map()) return;
    Map& events = hooks->as_map();
    const std::string& event = config.event;
    const Value command(config.command);
    const std::optional<std::string> phase = phase_of(config);
    // Dropping comes before event_list for the same reason as in the grouped shape: the event may
    // vanish and has to be created anew.
    if (phase) drop_phase_rows_from_cursor(events, *phase);
    List* rows = event_list(events, event);
    if (rows == nullptr) return;
    // A phased row needs no such check, since its predecessors have just been dropped. The
    // comparison covers this event only.
    if (!phase)
        for (const Value& row : *rows)
            if (row.is_map() && row.as_map().value_or("command", {}) == command) return;
    Map row{{"command", command}};
    // An empty matcher is left out here, whereas the grouped shape writes it as "".
    if (config.matcher && !config.matcher->empty()) row.set("matcher", *config.matcher);
    if (phase) row.set(std::string(TAVRIN_PHASE_KEY), *phase);
    rows->push_back(std::move(row));
}

bool drop_phase_rows_from_cursor(Map& hooks, std::string_view phase) {
    return remove_cursor_rows(hooks, tool_row_of(phase));
}

void remove_cursor_hook_command(const fs::path& hooks_path, std::string_view command,
                                const std::optional<std::string>& phase,
                                const std::optional<fs::path>& confine_to) {
    edit_existing_hooks(
        hooks_path,
        [&](Map&, Map& hooks) { return remove_cursor_rows(hooks, removal_test(command, phase)); },
        confine_to);
}

const ShapeWriter& writer_for(std::string_view htype) {
    // The members are given in the order apply, drop by phase, remove from file. Static storage
    // keeps the returned reference valid after the call.
    static constexpr ShapeWriter GROUPED{apply_claude_row, drop_phase_rows_from_json,
                                         remove_hook_command_from_json};
    static constexpr ShapeWriter FLAT{apply_cursor_row, drop_phase_rows_from_cursor,
                                      remove_cursor_hook_command};
    // Only the flat shape is tested for; a type of any other shape gets the grouped writer.
    return hook_phases::hook_shape_of(htype) == hook_phases::HookShape::flat ? FLAT : GROUPED;
}

}  // namespace tavrin::installer::detail
