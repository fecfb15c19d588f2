#pragma once
// The terminal view of one agent session, as `session show` prints it without --json: a
// header, then the context window, the tools, the files written, the commits shipped, the
// staged impact and the process timeline, in that order. It only prints the record it is
// given; every value from the record is printed literally, and a value of an unexpected type
// shows in its text form or counts as missing, so the view never fails on an adapter's facts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/commands/common/json_contract.hpp"
#include "tavrin/utils/value.hpp"

namespace tavrin::session_view {

// Row caps and clip limits of the sections.
inline constexpr std::size_t MAX_MILESTONES_SHOWN = 12;  // the most recent milestones listed
inline constexpr std::size_t MAX_EVIDENCE_VALUE = 40;    // clip of one evidence value
inline constexpr std::size_t MAX_FILES_SHOWN = 5;        // written files before "… and N more"
inline constexpr std::size_t MAX_COMMITS_SHOWN = 8;      // shipped commits before the overflow
inline constexpr std::size_t MAX_ELEMENTS_SHOWN = 6;     // affected elements before the overflow
inline constexpr std::size_t MAX_SUMMARY = 72;           // clip of a shipped commit's summary

// Prints the view of `data`, a SessionShowData model, on the shared console: one notice line
// when the view is not available, else the command header, the session line and the sections.
void render_session_view(const json_contract::Model& data);

namespace detail {

// The share of `value` in `total` as a whole percentage ("12%"), halves rounded to even; "—"
// when the total is zero or missing. Never clamped.
std::string share(std::int64_t value, std::optional<std::int64_t> total);

// The first line of `text` once trimmed, cut to `limit` code points followed by "…" when longer;
// empty for a missing or blank text.
std::string clip(std::optional<std::string_view> text, std::size_t limit);

// A milestone's evidence on one line: "key=value" parts joined by " · ", each value in its text
// form clipped to MAX_EVIDENCE_VALUE; empty for anything but a non-empty mapping.
std::string format_evidence(const Value& evidence);

}  // namespace detail

}  // namespace tavrin::session_view
