#pragma once

#include <vector>

#include "tavrin/agents/adapter.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::test {

// A declared hook row as a JSON object, so tests can compare rows with their exact text: the keys
// in declaration order, a matcher or condition only when set, "user_level" only when true.
inline Map hook_row_value(const adapter::HookRow& row) {
    Map value{{"type", row.type}, {"event", row.event}};
    if (row.matcher) value.set("matcher", *row.matcher);
    if (row.condition) value.set("if", *row.condition);
    value.set("command", row.command);
    value.set("phase", row.phase);
    if (row.user_level) value.set("user_level", true);
    return value;
}

inline List hook_rows_value(const std::vector<adapter::HookRow>& rows) {
    List values;
    for (const adapter::HookRow& row : rows) values.emplace_back(hook_row_value(row));
    return values;
}

}  // namespace tavrin::test
