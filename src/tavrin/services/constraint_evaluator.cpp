/*
 * Turns a list of rule values into results by applying file and diff checks to a staged change.
 * evaluate_guardrails builds one diff index, skips the rules that are not in force, and hands each
 * remaining rule to evaluate_rule, which finds its configuration, severity and check kind.
 * evaluate_check then looks the kind up in a table and runs the matching function on the shared
 * Inputs. A check returns pass or fail, or throws Unevaluable from any helper depth, which the
 * dispatch turns into an unevaluated outcome. Line counting streams files through a UTF-8
 * validator instead of loading them whole.
 */
#include "tavrin/services/constraint_evaluator.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/path_glob.hpp"
#include "tavrin/utils/regex.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/value_repr.hpp"

namespace tavrin::constraint_evaluator {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view NOT_CHECKED = " \u2014 this constraint is not checked";
constexpr std::string_view NEW_FILE_HEADER = "+++ b/";
// Caps the file names listed by the sibling and line-limit messages. The pattern checks pass their
// full list size to join_first instead, so they name every pattern they collected.
constexpr std::size_t MAX_LISTED = 5;

// Ends the check of one constraint as unevaluated; caught by the dispatch alone.
struct Unevaluable {
    std::string message;
};

// Being noreturn, it lets callers use the value right after the call as if its kind were proven,
// with no else branch. It may be called only beneath evaluate_check, since no other place here
// catches Unevaluable.
[[noreturn]] void invalid_config(std::string_view key) {
    throw Unevaluable{"invalid config: " + std::string(key) + std::string(NOT_CHECKED)};
}

// ---- Configuration values --------------------------------------------------------------------

// A list of texts, empty when the key is missing. Any other kind of value cannot be read as the
// author meant it, so the constraint is left unchecked rather than guessed at.
std::vector<std::string> text_list(const Map& config, std::string_view key) {
    const Value* value = config.find(key);
    if (!value) return {};
    // Only a missing key yields the empty list. A present value of another kind ends the check,
    // even one that set_text_list would have read as unset before getting here.
    if (!value->is_list()) invalid_config(key);
    std::vector<std::string> texts;
    texts.reserve(value->as_list().size());
    for (const Value& item : value->as_list()) {
        if (!item.is_string()) invalid_config(key);
        texts.push_back(item.as_string());
    }
    return texts;
}

// A list of texts when the value is set; none when it is absent or counts as empty.
std::optional<std::vector<std::string>> set_text_list(const Map& config, std::string_view key) {
    const Value* value = config.find(key);
    // The truthy test runs before the kind test, so a value that counts as empty reads as unset
    // whatever its kind, while a non-empty value of the wrong kind still makes the constraint
    // unevaluated.
    if (!value || !value->truthy()) return std::nullopt;
    return text_list(config, key);
}

// A text when the value is set; none when it is absent or counts as empty.
std::optional<std::string> set_text(const Map& config, std::string_view key) {
    const Value* value = config.find(key);
    if (!value || !value->truthy()) return std::nullopt;
    if (!value->is_string()) invalid_config(key);
    return value->as_string();
}

// Keeps the limit twice: as a double, so that whole and fractional limits share one comparison,
// and as text, so that messages show the number the way it was configured.
struct LineLimit {
    double value;
    std::string text;  // as the messages write it
};

LineLimit max_lines(const Map& config) {
    const Value* value = config.find("max_lines");
    if (!value) return {static_cast<double>(DEFAULT_MAX_LINES), std::to_string(DEFAULT_MAX_LINES)};
    if (value->is_int())
        return {static_cast<double>(value->as_int()), std::to_string(value->as_int())};
    // NaN is refused because every comparison with it is false, so no file could ever exceed the
    // limit and the check would pass. An infinite limit is accepted and is met by any count.
    if (!value->is_float() || std::isnan(value->as_float())) invalid_config("max_lines");
    const double limit = value->as_float();
    // A whole float is written without a fraction: 300.0 becomes "300", while 99.5 goes to
    // float_repr. The finite and 1e15 tests come before the cast because converting a double
    // outside the int64 range is undefined.
    const bool whole =
        std::isfinite(limit) && limit == std::trunc(limit) && std::fabs(limit) < 1e15;
    return {limit, whole ? std::to_string(static_cast<std::int64_t>(limit)) : float_repr(limit)};
}

std::string join_first(const std::vector<std::string>& items, std::size_t limit) {
    std::string joined;
    for (std::size_t i = 0; i < std::min(limit, items.size()); ++i) {
        if (i) joined += ", ";
        joined += items[i];
    }
    return joined;
}

// ---- The staged diff -------------------------------------------------------------------------

// The added lines of a diff with the file header each falls under, read once and shared by every
// diff check of one evaluation. The index views the diff text, which outlives it.
class DiffIndex {
  public:
    explicit DiffIndex(std::string_view diff_text) { parse(diff_text); }

    const std::string& all_added() {
        // Joined on first use and kept, so several rules that search the whole diff share one
        // string. This caching is why the method is not const; the returned reference lives as
        // long as the index.
        if (!all_added_) all_added_ = join([](const AddedLine&) { return true; });
        return *all_added_;
    }

    // The added lines under the headers that name one of `files` exactly.
    std::string added_for(const std::unordered_set<std::string_view>& files) const {
        // Each header is looked up once and the answer kept by its index, so the pass over the
        // lines needs only an array read per line. Names are compared as exact text, so
        // changed_files must spell paths as the diff does after "b/".
        std::vector<bool> selected(headers_.size());
        for (std::size_t i = 0; i < headers_.size(); ++i)
            selected[i] = !headers_[i].empty() && files.contains(headers_[i]);
        return join([&](const AddedLine& line) {
            // NO_HEADER must be ruled out first, as it is the largest size_t and would index far
            // past the end of selected. Lines before the first header therefore count in all_added
            // but never for a file.
            return line.header != NO_HEADER && selected[line.header];
        });
    }

  private:
    static constexpr std::size_t NO_HEADER = static_cast<std::size_t>(-1);
    struct AddedLine {
        std::size_t header;
        std::string_view text;
    };

    template <typename Keep>
    std::string join(Keep keep) const {
        std::string joined;
        // A flag is needed because joined.empty() cannot tell "nothing yet" from "an empty first
        // line". The added lines "" and "x" must give "\nx", not "x".
        bool first = true;
        for (const AddedLine& line : lines_) {
            if (!keep(line)) continue;
            if (!first) joined += '\n';
            joined += line.text;
            first = false;
        }
        return joined;
    }

    // git ends its own lines with LF; a CR before it belongs to a CR LF file. Inside an added
    // line a lone CR still ends a line of the file (old Mac line ends), so every piece after it
    // is an added line too and is searched like the first.
    void parse(std::string_view diff_text) {
        std::size_t header = NO_HEADER;
        std::size_t pos = 0;
        while (pos < diff_text.size()) {
            // The last line may lack its LF; it then ends at the end of the text, and pos becomes
            // size + 1, which stops the loop.
            std::size_t end = diff_text.find('\n', pos);
            if (end == std::string_view::npos) end = diff_text.size();
            std::string_view line = diff_text.substr(pos, end - pos);
            pos = end + 1;
            if (line.ends_with('\r')) line.remove_suffix(1);
            if (line.starts_with(NEW_FILE_HEADER)) {
                std::string_view name = line.substr(NEW_FILE_HEADER.size());
                // git closes a name holding a space with a tab, which is no part of the path.
                if (name.ends_with('\t')) name.remove_suffix(1);
                headers_.push_back(name);
                header = headers_.size() - 1;
                continue;
            }
            if (!line.starts_with('+') || line.starts_with("+++")) continue;
            add_pieces(header, line.substr(1));
        }
    }

    // Splits one added line at its lone CRs, every piece keeping the same header. "a\rb" gives "a"
    // and "b", "a\r" gives just "a", and empty content still gives one empty piece, so blank added
    // lines stay in the joined text.
    void add_pieces(std::size_t header, std::string_view content) {
        std::size_t start = 0;
        for (std::size_t cr = content.find('\r'); cr != std::string_view::npos;
             cr = content.find('\r', start)) {
            lines_.push_back({header, content.substr(start, cr - start)});
            start = cr + 1;
            if (start == content.size()) return;  // the CR ended the last line
        }
        lines_.push_back({header, content.substr(start)});
    }

    std::vector<std::string_view> headers_;
    std::vector<AddedLine> lines_;
    std::optional<std::string> all_added_;
};

// What the checks work on, held by reference for the length of one evaluate_guardrails call. The
// diff is a non-const reference, so a check that receives const Inputs can still fill the cache
// behind all_added.
struct Inputs {
    DiffIndex& diff;
    const std::vector<std::string>& changed_files;
    const fs::path& root;
};

bool file_matches_patterns(std::string_view path, const std::vector<path_glob::PathGlob>& globs) {
    return std::ranges::any_of(globs,
                               [&](const path_glob::PathGlob& g) { return g.matches(path); });
}

std::vector<path_glob::PathGlob> compile_globs(const std::vector<std::string>& patterns) {
    return {patterns.begin(), patterns.end()};
}

// The added lines of the changed files that match one of `file_patterns`.
std::string added_for_matching(const DiffIndex& diff, const std::vector<std::string>& changed_files,
                               const std::vector<std::string>& file_patterns) {
    const auto globs = compile_globs(file_patterns);
    // The set holds views into the strings of changed_files, so that vector must stay unchanged
    // until added_for has returned.
    std::unordered_set<std::string_view> matching;
    for (const std::string& file : changed_files)
        if (file_matches_patterns(file, globs)) matching.insert(file);
    if (matching.empty()) return {};
    return diff.added_for(matching);
}

// The added text a diff check searches: the whole diff's, or only that of the changed files
// that match `file_patterns` when those are set.
std::string searched_text(const Map& config, const Inputs& in) {
    const auto file_patterns = set_text_list(config, "file_patterns");
    // Leaving file_patterns unset widens the search to the whole diff, whereas patterns that match
    // no changed file narrow it to an empty text. The two cases must stay apart.
    if (!file_patterns) return in.diff.all_added();
    return added_for_matching(in.diff, in.changed_files, *file_patterns);
}

// Whether `pattern` is found in `text`: a multi-line regular expression search, or, for a
// pattern the engine rejects, a literal substring test. A search that exhausts the engine's
// budget leaves the constraint unchecked: it never passes by default.
bool pattern_found(const std::string& pattern, const std::string& text) {
    regex::Options options;
    // The searched text is many added lines joined by LF, so with this option "^" and "$" match at
    // the bounds of each line rather than just at the ends of the whole text.
    options.multiline = true;
    auto compiled = regex::Regex::compile(pattern, options);
    if (!compiled) return text.find(pattern) != std::string::npos;
    const auto found = compiled->search(text);
    // There are two levels of absence here: no outer value means the search gave up, and an outer
    // value holding nothing means it finished without a match. Merging them would let an abandoned
    // search count as "not found", which is a pass for forbidden patterns.
    if (!found) {
        throw Unevaluable{"pattern exceeds the match limit" + std::string(NOT_CHECKED)};
    }
    return found->has_value();
}

// ---- Check kinds -----------------------------------------------------------------------------

CheckOutcome check_diff_must_not_contain(const Map& config, const Inputs& in) {
    // The patterns are read before the added text is looked at, so a malformed list is reported as
    // unevaluated even when the diff adds nothing.
    const std::vector<std::string> patterns = text_list(config, "patterns");
    const std::string added = searched_text(config, in);
    if (added.empty() || text::is_space(added)) return {true, false, "No added lines"};
    std::vector<std::string> violations;
    for (const std::string& pattern : patterns) {
        if (text::code_point_count(pattern) > MAX_PATTERN_LEN) continue;
        if (pattern_found(pattern, added)) violations.push_back(pattern);
    }
    if (!violations.empty())
        return {false, false,
                "Found forbidden patterns: " + join_first(violations, violations.size())};
    return {true, false, "No forbidden patterns found"};
}

CheckOutcome check_diff_must_contain(const Map& config, const Inputs& in) {
    const std::vector<std::string> patterns = text_list(config, "patterns");
    const std::string added = searched_text(config, in);
    std::vector<std::string> missing;
    // There is no early exit for an empty diff as in the forbidden-pattern check: a required
    // pattern is searched in the empty text too and normally comes out missing. With no patterns
    // configured the check passes.
    for (const std::string& pattern : patterns)
        if (!pattern_found(pattern, added)) missing.push_back(pattern);
    if (!missing.empty())
        return {false, false, "Missing required patterns: " + join_first(missing, missing.size())};
    return {true, false, "All required patterns found"};
}

// A configured path stays inside the repository: an absolute one, or one that climbs out
// through "..", names nothing there and counts as missing.
bool exists_in_repository(const fs::path& root, std::string_view relative) {
    const fs::path path(relative);
    // Joining an absolute path to root with "/" would replace root and test a place outside it, so
    // such paths are refused before the join.
    if (path.has_root_path()) return false;
    // Normalising first exposes a climb hidden in the middle: "a/../../b" becomes "../b" and is
    // refused, while "a/../b" becomes "b" and is allowed. An empty path has no first part, hence
    // the guard before begin() is read.
    const fs::path normal = path.lexically_normal();
    if (!normal.empty() && *normal.begin() == "..") return false;
    // The error_code overload keeps a failing file system query from throwing. An exception from
    // here would pass through evaluate_check, which catches only Unevaluable, and end the
    // evaluation of all rules.
    std::error_code error;
    return fs::exists(root / path, error);
}

// A group of "|"-separated alternatives is satisfied by the first that exists; an empty
// alternative names the repository root itself.
bool group_satisfied(const fs::path& root, std::string_view group) {
    return std::ranges::any_of(text::split(group, "|"), [&](std::string_view alternative) {
        // Stripping allows spaces around the bar: "README.md | README.rst" tests "README.md" and
        // then "README.rst".
        return exists_in_repository(root, text::strip(alternative));
    });
}

// Stops at the first group with no existing alternative, so the message names one group even when
// several are missing. Without any paths configured the check passes.
CheckOutcome check_paths_must_exist(const Map& config, const Inputs& in) {
    for (const std::string& group : text_list(config, "paths"))
        if (!group_satisfied(in.root, group))
            return {false, false, "Required path not found: " + group};
    return {true, false, "All required paths exist"};
}

struct StemAndExtension {
    std::string_view stem;
    std::string_view extension;
};

// Splits at the last dot and returns the extension without it: "archive.tar.gz" gives
// "archive.tar" and "gz". A leading dot, a trailing dot or no dot leaves the whole name as the
// stem, so ".gitignore" has an empty extension. Both results are views into name.
StemAndExtension stem_and_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {name, {}};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The relative path as text, without empty and "." parts, joined by "/".
std::string path_text(std::string_view path) {
    std::string joined;
    for (std::string_view part : text::split(path, "/")) {
        if (part.empty() || part == ".") continue;
        if (!joined.empty()) joined += '/';
        joined += part;
    }
    return joined;
}

// For every changed file that matches the source pattern, fills in the sibling pattern and looks
// for the result beside that file. With the sibling pattern "{name}.test.{ext}", "src/a/foo.ts"
// gives the stem "foo", the extension "ts" and the path "src/a/foo.test.ts". If either pattern is
// unset, the check passes.
CheckOutcome check_sibling_file_required(const Map& config, const Inputs& in) {
    const auto source = set_text(config, "source_pattern");
    const auto sibling = set_text(config, "sibling_pattern");
    if (!source || !sibling) return {true, false, "No patterns configured"};
    const path_glob::PathGlob source_glob(*source);
    std::vector<std::string> missing;
    for (const std::string& file : in.changed_files) {
        if (!source_glob.matches(file)) continue;
        const std::string_view name = base_name(file);
        const auto [stem, extension] = stem_and_extension(name);
        std::string expected = *sibling;
        text::replace_all(expected, "{name}", stem);
        text::replace_all(expected, "{ext}", extension);
        // Cutting the base name off the end keeps the trailing slash, so "src/a/foo.ts" leaves
        // "src/a/" and the expected name can be appended directly. A file at the root leaves an
        // empty directory.
        const std::string_view directory =
            std::string_view(file).substr(0, file.size() - name.size());
        const std::string sibling_path = path_text(std::string(directory) + expected);
        // A sibling counts when it is on disk or among the changed files. The second test compares
        // plain text, which is why path_text first drops empty and "." parts.
        const bool present =
            exists_in_repository(in.root, sibling_path) ||
            std::ranges::find(in.changed_files, sibling_path) != in.changed_files.end();
        if (!present) missing.push_back(file);
    }
    if (!missing.empty())
        return {false, false, "Missing sibling files for: " + join_first(missing, MAX_LISTED)};
    return {true, false, "All source files have siblings"};
}

CheckOutcome check_max_file_lines(const Map& config, const Inputs& in) {
    // The limit and patterns are read before any file is opened, so a bad configuration ends the
    // check without touching the working tree.
    const LineLimit limit = max_lines(config);
    const auto file_patterns = set_text_list(config, "file_patterns");
    const auto globs = compile_globs(file_patterns.value_or(std::vector<std::string>{}));
    const repository_files::RepositoryFiles files(in.root);
    std::vector<std::string> oversized;
    for (const std::string& file : in.changed_files) {
        if (file_patterns && !file_matches_patterns(file, globs)) continue;
        const auto count = detail::count_file_lines(files, file);
        // A file for which count_file_lines gives no count is passed over, not reported. The
        // comparison is strict: with a limit of 500, a file of 500 lines passes and one of 501 is
        // listed.
        if (count && static_cast<double>(*count) > limit.value)
            oversized.push_back(file + " (" + std::to_string(*count) + " lines)");
    }
    if (!oversized.empty())
        return {false, false,
                "Files exceed " + limit.text + " lines: " + join_first(oversized, MAX_LISTED)};
    return {true, false, "All files under " + limit.text + " lines"};
}

// Pairs trigger[i] with required[i] by position, so the order of both lists matters. A trigger
// that no changed file fires is skipped along with its requirement, and the first unmet pair ends
// the check.
CheckOutcome check_file_must_exist_when(const Map& config, const Inputs& in) {
    const auto triggers = set_text_list(config, "trigger");
    const auto required = set_text_list(config, "required");
    if (!triggers || !required) return {true, false, "No trigger/required configured"};
    for (std::size_t i = 0; i < triggers->size(); ++i) {
        const std::string& trigger = (*triggers)[i];
        const path_glob::PathGlob glob(trigger);
        const bool fires = std::ranges::any_of(in.changed_files, [&](const std::string& file) {
            // The base name comparison lets a plain file name fire at any depth: the trigger
            // "package.json" also fires for "web/package.json", whether or not the glob itself
            // matches that path.
            return glob.matches(file) || base_name(file) == trigger;
        });
        if (!fires) continue;
        // A missing partner is noticed only once its trigger fires, and it is reported as a failed
        // constraint rather than an unevaluated one. The test also guards the index used just
        // below.
        if (i >= required->size())
            return {false, false,
                    "Constraint misconfigured: trigger '" + trigger + "' (index " +
                        std::to_string(i) + ") has no corresponding required entry"};
        if (!group_satisfied(in.root, (*required)[i]))
            return {false, false,
                    "Changed " + trigger + " but missing required: " + (*required)[i]};
    }
    return {true, false, "All trigger conditions met"};
}

using CheckKind = CheckOutcome (*)(const Map&, const Inputs&);

// The size must equal the number of entries. A larger size would compile and leave trailing pairs
// with an empty name and a null function pointer, which a lookup of an empty name would call.
constexpr std::array<std::pair<std::string_view, CheckKind>, 6> CHECK_KINDS{{
    {"diff_must_not_contain", check_diff_must_not_contain},
    {"diff_must_contain", check_diff_must_contain},
    {"paths_must_exist", check_paths_must_exist},
    {"sibling_file_required", check_sibling_file_required},
    {"max_file_lines", check_max_file_lines},
    {"file_must_exist_when", check_file_must_exist_when},
}};

CheckOutcome evaluate_check(const Value& check_type, const Map& config, const Inputs& in) {
    if (check_type.is_string()) {
        for (const auto& [name, check] : CHECK_KINDS) {
            if (name != check_type.as_string()) continue;
            try {
                return check(config, in);
            } catch (const Unevaluable& unevaluable) {
                return {false, true, unevaluable.message};
            }
        }
    }
    // Reached when no table name matches and also when check_type is not a string; str puts either
    // kind of value into the message.
    return {false, true, "unknown check_type '" + str(check_type) + "'" + std::string(NOT_CHECKED)};
}

// A key that is present and not null, as text; a null reads as absent.
std::string text_or(const Map& map, std::string_view key, std::string_view fallback) {
    const Value* value = map.find(key);
    return value && !value->is_null() ? str(*value) : std::string(fallback);
}

const Value* first_set(std::initializer_list<const Value*> candidates) {
    for (const Value* value : candidates)
        if (value && value->truthy()) return value;
    return nullptr;
}

bool is_in_force(const Map& rule) {
    const Value* type = rule.find("ruleType");
    if (!type || !type->is_string()) return false;
    if (type->as_string() != "constraint" && type->as_string() != "guardrail") return false;
    const Value* status = rule.find("status");
    // A rule without a status is in force, but one whose status is present and not a string, a
    // null for example, is not.
    if (!status) return true;
    return status->is_string() &&
           (status->as_string() == "active" || status->as_string() == "accepted");
}

ConstraintResult evaluate_rule(const Map& rule, const Inputs& in) {
    ConstraintResult result{.slug = text_or(rule, "name", "unknown"),
                            .severity = text_or(rule, "defaultSeverity", "warning")};
    const std::optional<Map> config = detail::parse_config(rule);
    if (!config || config->empty()) {
        result.unevaluated = true;
        result.message = "no evaluable config" + std::string(NOT_CHECKED);
        return result;
    }
    // The configuration takes precedence over the rule's own keys. A candidate that is missing or
    // counts as empty falls through to the next, so an empty check_type in the configuration does
    // not hide the rule's checkType.
    const Value* check_type =
        first_set({config->find("check_type"), rule.find("checkType"), rule.find("check_type")});
    // Applied before the check_type test, so a constraint reported as missing its check_type still
    // carries the severity from its configuration.
    if (const Value* severity = config->find("severity"); severity && severity->truthy())
        result.severity = str(*severity);
    if (!check_type) {
        result.unevaluated = true;
        result.message = "missing check_type" + std::string(NOT_CHECKED);
        return result;
    }
    const CheckOutcome outcome = evaluate_check(*check_type, *config, in);
    // Keeps the two flags exclusive: an unevaluated result never reads as passed, whatever the
    // check put in its outcome.
    result.passed = outcome.passed && !outcome.unevaluated;
    result.unevaluated = outcome.unevaluated;
    result.message = outcome.message;
    return result;
}

// ---- Streaming line count --------------------------------------------------------------------

// Strict UTF-8 validation, one byte at a time, so a file is checked as it streams past.
class Utf8Validator {
  public:
    bool feed(unsigned char byte) {
        if (pending_ == 0) return start(byte);
        // Only the first continuation byte has a narrowed range, set by the lead byte; afterwards
        // the range returns to 0x80–0xBF. For E2 82 AC, E2 sets two pending bytes, 82 leaves one
        // and AC completes the character. A rejected byte does not reset the state, so the caller
        // must stop at the first false.
        if (byte < low_ || byte > high_) return false;
        --pending_;
        low_ = 0x80;
        high_ = 0xBF;
        return true;
    }
    bool complete() const { return pending_ == 0; }

  private:
    bool start(unsigned char byte) {
        if (byte < 0x80) return true;
        // The lead byte fixes how many bytes follow and the range of the first. C0 and C1 are left
        // out, and E0 and F0 start at A0 and 90, because lower values would be overlong forms; F4
        // stops at 8F, the end of Unicode at U+10FFFF.
        if (byte >= 0xC2 && byte <= 0xDF) return expect(1, 0x80, 0xBF);
        if (byte == 0xE0) return expect(2, 0xA0, 0xBF);
        if (byte == 0xED) return expect(2, 0x80, 0x9F);  // no surrogates
        if (byte >= 0xE1 && byte <= 0xEF) return expect(2, 0x80, 0xBF);
        if (byte == 0xF0) return expect(3, 0x90, 0xBF);
        if (byte >= 0xF1 && byte <= 0xF3) return expect(3, 0x80, 0xBF);
        if (byte == 0xF4) return expect(3, 0x80, 0x8F);
        return false;
    }
    bool expect(int pending, unsigned char low, unsigned char high) {
        pending_ = pending;
        low_ = low;
        high_ = high;
        return true;
    }

    int pending_ = 0;
    unsigned char low_ = 0x80;
    unsigned char high_ = 0xBF;
};

}  // namespace

std::vector<ConstraintResult> evaluate_guardrails(const List& rules, std::string_view diff_text,
                                                  const std::vector<std::string>& changed_files,
                                                  const fs::path& codebase_path) {
    DiffIndex diff(diff_text);
    const Inputs inputs{diff, changed_files, codebase_path};
    std::vector<ConstraintResult> results;
    for (const Value& rule : rules) {
        // Entries that are not maps and rules not in force give no result at all, so results can
        // be shorter than rules and their positions need not correspond.
        if (!rule.is_map() || !is_in_force(rule.as_map())) continue;
        results.push_back(evaluate_rule(rule.as_map(), inputs));
    }
    return results;
}

namespace detail {

std::optional<Map> parse_config(const Map& rule) {
    const Value* condition = first_set({rule.find("checkCondition")});
    // invariantCondition is consulted only when checkCondition is absent or counts as empty, not
    // when it is set but cannot be used.
    if (!condition) condition = first_set({rule.find("invariantCondition")});
    if (condition && condition->is_string()) {
        std::optional<Value> decoded = json::try_parse(condition->as_string());
        // Text that does not decode to an object ends the lookup here instead of falling back to
        // defaultConfig, so a broken condition surfaces as unevaluated rather than being replaced
        // by a default check.
        if (!decoded || !decoded->is_map()) return std::nullopt;
        return std::move(decoded->as_map());
    }
    if (condition && condition->is_map()) return condition->as_map();
    const Value* fallback = rule.find("defaultConfig");
    // No configuration anywhere gives an empty map, while an unusable one gives nullopt;
    // evaluate_rule reports both as having no evaluable config.
    if (!fallback) return Map{};
    if (!fallback->is_map()) return std::nullopt;
    return fallback->as_map();
}

// The cached string is copied into the return value before the temporary index that owns it is
// destroyed, so returning a reference here instead would dangle.
std::string added_lines(std::string_view diff_text) { return DiffIndex(diff_text).all_added(); }

std::string added_lines_for_files(std::string_view diff_text,
                                  const std::vector<std::string>& changed_files,
                                  const std::vector<std::string>& file_patterns) {
    return added_for_matching(DiffIndex(diff_text), changed_files, file_patterns);
}

std::optional<std::size_t> count_file_lines(const repository_files::RepositoryFiles& files,
                                            const fs::path& file) {
    auto opened = files.open(file);
    if (!opened || !*opened || (*opened)->size() > MEASURED_FILE_MAX_BYTES) return std::nullopt;
    const int descriptor = (*opened)->descriptor();
    Utf8Validator utf8;
    std::array<char, 64 * 1024> buffer{};
    std::size_t breaks = 0;
    std::size_t read_so_far = 0;
    char last = '\n';
    bool empty = true;
    // Declared outside the read loop so that a CR LF pair split across two buffers is still one
    // break: the CR ends one read, and the LF opening the next is not counted.
    bool after_cr = false;
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        // A file that grows while it is read is read no further than the bound either.
        read_so_far += static_cast<std::size_t>(got);
        if (read_so_far > MEASURED_FILE_MAX_BYTES) return std::nullopt;
        empty = false;
        for (ssize_t i = 0; i < got; ++i) {
            const char c = buffer[static_cast<std::size_t>(i)];
            if (!utf8.feed(static_cast<unsigned char>(c))) return std::nullopt;
            if (c == '\r' || (c == '\n' && !after_cr)) ++breaks;
            after_cr = c == '\r';
        }
        last = buffer[static_cast<std::size_t>(got - 1)];
    }
    // Catches a file that ends in the middle of a multi-byte character, which feed alone cannot
    // see because each byte so far was acceptable.
    if (!utf8.complete()) return std::nullopt;
    if (empty) return 0;
    // Text after the last break is a line of its own: "a\r\nb" has one break and counts 2, while
    // "a\n" has one break and counts 1.
    return breaks + (last == '\n' || last == '\r' ? 0 : 1);
}

}  // namespace detail
}  // namespace tavrin::constraint_evaluator
