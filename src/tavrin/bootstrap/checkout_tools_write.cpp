// The cache-writing tools: the agent's state, map and rules documents into the platform
// directory.
#include <stdexcept>

#include "tavrin/bootstrap/checkout_tools.hpp"
#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/text.hpp"

namespace tavrin::checkout_tools {

std::string BootstrapToolExecutor::write_state(const Value& content) const {
    return write_cache_file(paths::STATE_FILE, content);
}

std::string BootstrapToolExecutor::write_map(const Value& content) const {
    return write_cache_file(paths::MAP_FILE, content);
}

std::string BootstrapToolExecutor::write_rules(const Value& content) const {
    return write_cache_file(paths::RULES_FILE, content);
}

std::string BootstrapToolExecutor::write_cache_file(std::string_view filename,
                                                    const Value& content) const {
    if (!content.is_string())
        throw std::invalid_argument("content must be text, not " +
                                    std::string(content.type_name()));
    const std::string& text = content.as_string();
    if (!text::is_valid_utf8(text)) throw std::invalid_argument("content is not valid UTF-8");
    if (text.size() > MAX_WRITE_BYTES)
        return "Error: Content too large (" + std::to_string(text.size()) + " bytes, max " +
               std::to_string(MAX_WRITE_BYTES) + "). Reduce output size.";
    const std::string failed = "Error writing " + std::string(filename) + ": ";
    // The document is replaced whole through a temporary file, so the commands that read it
    // never see half of it; and never through a link on the way or in its place.
    const fs::path file = cache_dir_ / filename;
    auto written = files_.write(file, text, {.create_parents = false});
    if (!written && repository_files::is_refused(written.error()))
        return failed + files_.refusal(file).value_or(written.error().message());
    if (!written) return failed + written.error().message();
    return "Wrote " + std::to_string(text::code_point_count(text)) +
           " chars to .tavrin/.platform/" + std::string(filename);
}

}  // namespace tavrin::checkout_tools
