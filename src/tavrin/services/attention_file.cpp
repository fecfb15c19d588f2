#include "tavrin/services/attention_file.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tavrin/settings/paths.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/json.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/sidecar_lock.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/time.hpp"

namespace tavrin::attention_file {
namespace {

[[noreturn]] void fail(std::string_view reason, const fs::path& path) {
    throw AttentionFileError(std::string(reason) + ": " + path.string());
}

// A random UUID version 4 as 32 lowercase hexadecimal digits.
std::string new_record_id() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string id(32, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        std::snprintf(id.data() + 2 * i, 3, "%02x", bytes[i]);
    return id;
}

Value optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}

AttentionRecord build_record(const AppendRequest& request) {
    const bool known_kind = std::ranges::find(KINDS, request.kind) != KINDS.end();
    const std::string text = request.text.value_or("");
    return AttentionRecord{
        {"id", new_record_id()},
        {"session_id", optional_text(request.session_id)},
        {"agent", optional_text(request.agent)},
        {"kind", known_kind ? request.kind : std::string("question")},
        {"text", std::string(text::first_code_points(text, TEXT_CAP))},
        {"created_at", time::utc_stamp_now()},
    };
}

// Why a step on `path` failed; a refusal has been said in its one wording already, and the
// error names the file as repository_files::LeftAlone does.
[[noreturn]] void fail(const std::error_code& error, const fs::path& path) {
    if (repository_files::is_refused(error))
        throw AttentionFileError(repository_files::LeftAlone(path).what());
    fail(error.message(), path);
}

// Creates the state folder when missing, never through a link: `.tavrin/` is not ignored by
// git, so a clone may carry it, or its `state/`, as a link.
void prepare_state_folder(const repository_files::RepositoryFiles& files, const fs::path& file) {
    const fs::path folder = file.parent_path();
    if (auto made = files.make_folder(folder); !made) fail(made.error(), folder);
}

// Appends `line` whole to the regular file `path`, never through a link and never stalling on
// a FIFO.
void append_line(const repository_files::RepositoryFiles& files, const fs::path& path,
                 const std::string& line) {
    if (auto appended = files.append(path, line, fs::perms(0666)); !appended)
        fail(appended.error(), path);
}

std::string dump(const AttentionRecord& record, json::Layout layout) {
    return json::dump(Value(record), {.layout = layout, .ensure_ascii = true});
}

}  // namespace

std::string file_line(const AttentionRecord& record) { return dump(record, json::Layout::compact); }

std::string display_line(const AttentionRecord& record) {
    return dump(record, json::Layout::spaced);
}

AttentionRecord append(const repository_files::RepositoryFiles& files, const AppendRequest& request,
                       std::chrono::duration<double> lock_timeout) {
    AttentionRecord record = build_record(request);
    const fs::path file = paths::attention_jsonl(files.root());
    prepare_state_folder(files, file);
    // A linked file is refused before its sidecar lock could be made beside it.
    if (auto refused = files.refusal(file)) {
        repository_files::say_refusal(*refused);
        fail(repository_files::refused_error(), file);
    }
    const std::string line = file_line(record) + "\n";
    sidecar_lock::locked(
        file,
        [&](bool /*acquired: the append goes ahead either way*/) {
            append_line(files, file, line);
        },
        lock_timeout);
    return record;
}

std::vector<AttentionRecord> read(const repository_files::RepositoryFiles& files) {
    const fs::path file = paths::attention_jsonl(files.root());
    auto read_back = files.read(file, bounded_file::LOG_MAX_BYTES);
    // A link or a special file has been named; the error only says it was left alone.
    if (!read_back && repository_files::is_refused(read_back.error().code))
        fail(read_back.error().code, file);
    if (!read_back) fail(read_back.error().message, file);
    if (!*read_back) return {};
    const std::string& content = **read_back;
    if (!text::is_valid_utf8(content)) fail("not UTF-8 text", file);
    std::vector<AttentionRecord> records;
    for (const std::string_view line : text::splitlines(content)) {
        const std::string_view trimmed = text::strip(line);
        if (trimmed.empty()) continue;
        std::optional<Value> value = json::try_parse(trimmed);
        if (value && value->is_map()) records.push_back(std::move(value->as_map()));
    }
    return records;
}

}  // namespace tavrin::attention_file
