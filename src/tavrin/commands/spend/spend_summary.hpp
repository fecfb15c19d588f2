#pragma once
// The spend report: the hosted service's spend statistics for a window of days (with
// snake_case keys, as the statistics request answers) turned into plain console lines that an
// agent can quote. The report only formats: it never fails on a missing key or a value of an
// unexpected type, and every text taken from the statistics prints literally.

#include <string>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::spend_cmd {

// The report lines in order: the window, the totals, one line per task type ordered by cost
// with its share, the most expensive session with the first commits it shipped, and the models
// for which only token counts are known. Only the window and token-only lines carry markup
// ("[dim]"); everything else is escaped for the console.
std::vector<std::string> render_spend_summary(const Value& stats);

}  // namespace tavrin::spend_cmd
