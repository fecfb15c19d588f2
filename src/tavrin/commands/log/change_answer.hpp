#pragma once
// Readers over the hosted service's change-history answer: the envelope, its change rows, its
// runs with their findings and attestation. The answer is read as the service sent it and never
// changed. Every key may be missing; a missing key, null, an empty text, list or mapping, false
// and 0 all mean "not given", and so does a value of another shape than the reader expects (a
// run that is no mapping, a list field that is no list), so that rendering and the severity gate
// never fail on an odd answer.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavrin/utils/value.hpp"

namespace tavrin::log_cmd {

// Wire name: do not rename. The key of an element's id in the service's change-history
// answer (its filters and its changes).
inline constexpr char ELEMENT_ID_KEY[] = "marvane";

// What a cell shows for a value that is not given.
inline constexpr std::string_view MISSING = "—";

// The member `key` of `record` when given; none when `record` is no mapping or the member is
// not given.
const Value* given(const Value& record, std::string_view key);
// The member when given and a mapping / a list; none otherwise.
const Map* given_map(const Value& record, std::string_view key);
const List* given_list(const Value& record, std::string_view key);
// The member's text form when given, else `fallback`.
std::string text_or(const Value& record, std::string_view key, std::string_view fallback);

// A count as the service may send it: an integer (a boolean as 1 or 0, a big one saturated),
// or a text holding one in the integer notation of a script (white space around it, an
// optional sign, "_" between digits). Anything else counts 0.
std::int64_t count_of(const Value& value);

// The envelope.
const List& changes(const Value& answer);
const List& runs(const Value& answer);
bool is_truncated(const Value& answer);
// The window's (since, until) when both bounds are given.
std::optional<std::pair<std::string, std::string>> window_bounds(const Value& answer);
// The applied filters that are given, in their fixed order, each as (key, text), lists joined
// with ",".
std::vector<std::pair<std::string, std::string>> applied_filters(const Value& answer);
// Each commit's run: runs without a commit id are ignored; of several runs of one commit the
// last in the list holds. Pointers into `answer`, each to a mapping.
std::unordered_map<std::string, const Value*> runs_by_commit(const Value& answer);

}  // namespace tavrin::log_cmd
