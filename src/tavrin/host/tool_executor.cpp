/*
 * Dispatches a tool call by name: execute finds the tool's row in a static table, wraps the given
 * arguments in Arguments, and calls the row's function with them and the root. Arguments refuses
 * unknown names when built, and its typed getters check presence and type as the row's function
 * reads each value. Both kinds of mistake travel as ArgumentError back to execute, which turns
 * them, and other standard exceptions, into failed results.
 */
#include "tavrin/host/tool_executor.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <stdexcept>

#include "tavrin/tools/file_tools.hpp"
#include "tavrin/tools/git_tools.hpp"
#include "tavrin/tools/search_tool.hpp"

namespace tavrin::tool_executor {
namespace fs = std::filesystem;

namespace {

// A type of its own lets execute word a caller's mistake differently from a failure inside a tool.
struct ArgumentError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The arguments of one call, checked against what the tool accepts.
class Arguments {
  public:
    // Throws on the first name outside the accepted ones, before the tool starts; a missing
    // argument is noticed later, when a getter asks for it.
    Arguments(const Map& given, std::vector<std::string_view> accepted) : given_(given) {
        for (const auto& [name, value] : given)
            if (std::find(accepted.begin(), accepted.end(), name) == accepted.end())
                throw ArgumentError("unexpected argument '" + name + "'");
    }

    // An explicit null counts as absent, so null for an argument without a fallback is reported as
    // missing, not as mistyped. An empty string is returned as given.
    std::string text(std::string_view name, std::optional<std::string_view> fallback = {}) const {
        const Value* value = given_.find(name);
        if (!value || value->is_null()) return std::string(required(name, fallback));
        if (!value->is_string()) throw ArgumentError(wrong_type(name, "a string", *value));
        return value->as_string();
    }

    // Takes integers only, with no conversion from text or floats. The range is not checked here,
    // so zero and negative numbers pass through to the tool.
    std::int64_t integer(std::string_view name, std::int64_t fallback) const {
        const Value* value = given_.find(name);
        if (!value || value->is_null()) return fallback;
        if (!value->is_int()) throw ArgumentError(wrong_type(name, "an integer", *value));
        return value->as_int();
    }

    bool flag(std::string_view name) const {
        const Value* value = given_.find(name);
        if (!value || value->is_null()) return false;
        if (!value->is_bool()) throw ArgumentError(wrong_type(name, "a boolean", *value));
        return value->as_bool();
    }

  private:
    static std::string_view required(std::string_view name,
                                     std::optional<std::string_view> fallback) {
        if (!fallback) throw ArgumentError("missing argument '" + std::string(name) + "'");
        return *fallback;
    }

    static std::string wrong_type(std::string_view name, std::string_view wanted,
                                  const Value& value) {
        return "argument '" + std::string(name) + "' must be " + std::string(wanted) + ", not " +
               std::string(value.type_name());
    }

    // Borrowed, not copied: the map must outlive this object.
    const Map& given_;
};

// The accepted names must cover every argument that run reads: a name left out would be refused
// before run could ask for it.
struct Tool {
    std::string_view name;
    std::vector<std::string_view> accepted;
    std::function<ToolResult(const Arguments&, const fs::path&)> run;
};

// Built on the first call and shared afterwards. In a row, text without a fallback is what makes
// an argument required.
const std::vector<Tool>& tools() {
    static const std::vector<Tool> table = {
        {"read_file",
         {"path", "max_lines", "encoding", "silent"},
         [](const Arguments& a, const fs::path& root) {
             return file_tools::read_file(
                 a.text("path"), root, a.integer("max_lines", file_tools::DEFAULT_MAX_LINES),
                 a.text("encoding", tool_files::DEFAULT_ENCODING), a.flag("silent"));
         }},
        {"read_file_chunked",
         {"path", "start_line", "max_lines", "encoding", "silent"},
         [](const Arguments& a, const fs::path& root) {
             return file_tools::read_file_chunked(
                 a.text("path"), root, a.integer("start_line", 1), a.integer("max_lines", 100),
                 a.text("encoding", tool_files::DEFAULT_ENCODING), a.flag("silent"));
         }},
        {"list_files",
         {"path", "pattern"},
         [](const Arguments& a, const fs::path& root) {
             return file_tools::list_files(a.text("path"), root, a.text("pattern", "*"));
         }},
        {"grep",
         {"pattern", "path", "max_results"},
         [](const Arguments& a, const fs::path& root) {
             return search_tool::grep(a.text("pattern"), root, a.text("path", "."),
                                      a.integer("max_results", 100));
         }},
        {"git_status",
         {},
         [](const Arguments&, const fs::path& root) { return git_tools::git_status(root); }},
        {"git_log",
         {"n"},
         [](const Arguments& a, const fs::path& root) {
             return git_tools::git_log(root, a.integer("n", 5));
         }},
        {"get_diff",
         {"base", "head"},
         [](const Arguments& a, const fs::path& root) {
             return git_tools::get_diff(root, a.text("base"), a.text("head"));
         }},
    };
    return table;
}

}  // namespace

ToolResult execute(std::string_view tool_name, const Map& arguments, const fs::path& repo_root) {
    const auto& table = tools();
    auto tool = std::find_if(table.begin(), table.end(),
                             [&](const Tool& candidate) { return candidate.name == tool_name; });
    if (tool == table.end()) return failure("Unknown tool: " + std::string(tool_name));
    try {
        // The temporary Arguments lives until run returns, so its reference to the map holds for
        // the whole call.
        return tool->run(Arguments(arguments, tool->accepted), repo_root);
    } catch (const ArgumentError& error) {
        // This handler has to come first, since ArgumentError also matches std::exception below.
        return failure("Invalid arguments for " + std::string(tool_name) + ": " + error.what());
    } catch (const std::exception& error) {
        return failure(std::string(tool_name) + " failed: " + error.what());
    }
}

}  // namespace tavrin::tool_executor
