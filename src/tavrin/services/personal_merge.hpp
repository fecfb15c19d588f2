#pragma once
// How personal items and repository items combine for every reader of rules, memories, skills
// and docs: on a key collision the repository item wins and the personal item is left out.
// The personal side always comes first in the parameters. Pure functions over lists and maps;
// the one side effect is the warning logged for each personal skill a repository skill hides.

#include <functional>
#include <string>

#include "tavrin/utils/value.hpp"

namespace tavrin::personal_merge {

using KeyFn = std::function<std::string(const Value& item)>;
using ShadowFn = std::function<void(const std::string& key, const Value& personal_item)>;

// Every repository item in order (duplicates and empty keys included), then every personal item
// whose key is empty or names no repository item, in order; `on_shadow` is told of each personal
// item left out. Personal items are not de-duplicated among themselves. Raises
// std::invalid_argument for an element that is neither a map nor null; errors of `key_fn` and
// `on_shadow` propagate.
List merge_by_key(const List& personal, const List& repo, const KeyFn& key_fn,
                  const ShadowFn& on_shadow = {});

// Keyed by the memory key; a null element fails.
List merge_memories(const List& personal, const List& repo);

// Keyed by the safe skill slug; a skill without one (unsafe, malformed, null) collides with
// nothing. Logs a WARNING for every personal skill shadowed by a repository skill.
List merge_skills(const List& personal, const List& repo);

// Keyed by the text after "doc:" of `contextType`; an item without that prefix collides with
// nothing. A `contextType` that is not text (or a null element) fails.
List merge_docs(const List& personal, const List& repo);

// Flat rule lists in the hosted service's shape, keyed by `ruleType` and `name` (a missing value
// reads "None", so two rules lacking the same fields collide). A null element fails.
List merge_rules_list(const List& personal, const List& repo);

// Sectioned rules documents: within a section that is a map on both sides, the personal entries
// in order with a repository entry of the same rule key replacing the value in place, then the
// new repository entries. A section that is not a map on one side gives the repository value when
// it is not empty, else the personal one. The order of the sections is not part of the contract.
Map merge_rule_sections(const Map& personal, const Map& repo);

}  // namespace tavrin::personal_merge
