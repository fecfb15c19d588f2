#pragma once
// The difference of two project state documents, holding only what changed: metadata keys
// whose values differ, and per record section (and per data-model entity) each entry added,
// removed or modified with a field-by-field account. The hosted service applies the same
// rules, so key order and shapes are part of what users and the service read.
//
// Values compare as the documents' source language compares them: 1, 1.0 and true are equal,
// text never equals a number. Input outside the expected shapes never fails: a metadata,
// section, data_model or entities value that is not a mapping counts as empty, and list items
// that are not scalars count and sort by their text form.

#include "tavrin/utils/value.hpp"

namespace tavrin::state_document_diff {

// The StateDiff from `old_state` to `new_state`; an argument that is not a mapping is an empty
// document. Empty when nothing differs.
Map compute_state_diff(const Value& old_state, const Value& new_state);

namespace detail {

// Whether two values are equal under the documents' comparison rule.
bool values_equal(const Value& a, const Value& b);
// {added, removed} of two lists of scalars, or the before/after pair of whole lists that hold
// mappings or lists.
Map diff_list(const List& old_list, const List& new_list);

}  // namespace detail
}  // namespace tavrin::state_document_diff
