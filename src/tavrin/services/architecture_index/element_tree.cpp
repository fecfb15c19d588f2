// The architecture index: the element tree of the state views, element names and dot paths.

#include <algorithm>

#include "tavrin/services/architecture_index/architecture_index.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::architecture_index {

namespace {

bool is_empty_document(const Value* state_data) {
    return state_data == nullptr || !state_data->truthy();
}

using Children = TextMap<std::vector<std::string_view>>;

// Emits depth first, so each child is followed by its whole subtree before its next sibling. The
// recursion ends because it is entered only from roots: an element on a parent loop has its parent
// in the list, so it is never a root, and no root leads into the loop.
void emit_subtree(std::string_view parent, int depth, const Children& children,
                  std::vector<TreeRow>& rows) {
    const auto found = children.find(parent);
    if (found == children.end()) return;
    for (std::string_view child : found->second) {
        rows.push_back({std::string(child), depth});
        emit_subtree(child, depth + 1, children, rows);
    }
}

}  // namespace

std::string get_element_display_name(std::string_view dot_path, const Value* /*state_data*/) {
    // The slug is the element's name; its description is a sentence, unfit as a label.
    const auto last_dot = dot_path.rfind('.');
    std::string name(last_dot == std::string_view::npos ? dot_path : dot_path.substr(last_dot + 1));
    std::ranges::replace(name, '-', ' ');
    std::ranges::replace(name, '_', ' ');
    return text::title(name);
}

// The parent is named by slug alone and taken to sit beside the element, so only the last segment
// is swapped: "a.b.login" with parent "auth" gives "a.b.auth". Whether that path exists is not
// checked here; build_element_tree tests it against its own list.
std::optional<std::string> get_element_parent(std::string_view dot_path, const Value* state_data) {
    if (is_empty_document(state_data)) return std::nullopt;
    const auto last_dot = dot_path.rfind('.');
    if (last_dot == std::string_view::npos) return std::nullopt;
    const Value* entry = resolve_dot_path(state_data, dot_path);
    if (entry == nullptr || !entry->is_map()) return std::nullopt;
    const Value* parent = entry->as_map().find("parent");
    if (parent == nullptr || !parent->is_string()) return std::nullopt;
    const std::string& slug = parent->as_string();
    // The text "null" counts as no parent, just like an empty slug.
    if (slug.empty() || slug == "null") return std::nullopt;
    return std::string(dot_path.substr(0, last_dot + 1)) + slug;
}

std::vector<TreeRow> build_element_tree(const std::vector<std::string>& dot_paths,
                                        const Value* state_data) {
    std::vector<TreeRow> rows;
    if (dot_paths.empty()) return rows;
    const TextSet given(dot_paths.begin(), dot_paths.end());
    // Roots and child lists hold views into dot_paths, which must stay unchanged until the rows
    // have copied the text.
    std::vector<std::string_view> roots;
    Children children;
    for (const std::string& dot_path : dot_paths) {
        const auto parent = get_element_parent(dot_path, state_data);
        if (parent && given.contains(*parent))
            children[*parent].push_back(dot_path);
        else
            roots.push_back(dot_path);
    }
    // Sorting has to come before the walk, since emit_subtree keeps the order it finds.
    for (auto& [parent, list] : children) std::ranges::sort(list);
    std::ranges::sort(roots);
    for (std::string_view root : roots) {
        rows.push_back({std::string(root), 0});
        emit_subtree(root, 1, children, rows);
    }
    return rows;
}

const Value* resolve_dot_path(const Value* data, std::string_view path) {
    const Value* current = data;
    for (std::string_view segment : text::split(path, ".")) {
        // Checked before each step, so a missing key or a non-mapping met midway ends the walk,
        // while the last value may be of any kind.
        if (current == nullptr || !current->is_map()) return nullptr;
        current = current->as_map().find(segment);
    }
    return current;
}

}  // namespace tavrin::architecture_index
