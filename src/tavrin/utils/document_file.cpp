/*
 * Turns a repository file into a parsed value, or into a failure that names the step that stopped
 * it. `read` fetches the content and folds an absent file into the same error form as a failed
 * read. `parsed` then checks the read, the encoding and the syntax in that order, so the parsers
 * see only valid UTF-8.
 */
#include "tavrin/utils/document_file.hpp"

#include "tavrin/utils/json.hpp"
#include "tavrin/utils/text.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::document_file {

namespace {

Expected<Value, Failure> parsed(Expected<std::string, bounded_file::ReadError> content,
                                const fs::path& path, Format format) {
    if (!content) {
        // A refusal has been said in full where it was met: the message only names the file.
        std::string message =
            repository_files::is_refused(content.error().code)
                ? std::string(repository_files::LeftAlone(path).what())
                : std::string(
                      bounded_file::to_exception("cannot read", path, content.error()).what());
        // The error is moved out here, so the message that draws on it has to be built first.
        return Unexpected(
            Failure{Failure::Step::read, std::move(content.error()), std::move(message)});
    }
    if (!text::is_valid_utf8(*content))
        return Unexpected(Failure{Failure::Step::decode, std::nullopt,
                                  path.string() + " is not valid UTF-8 text"});
    // Only the two parsers' own errors become a parse failure; another exception passes through to
    // the caller.
    try {
        return format == Format::json ? json::parse(*content) : yaml::load(*content);
    } catch (const json::ParseError& error) {
        return Unexpected(Failure{Failure::Step::parse, std::nullopt, error.what()});
    } catch (const yaml::ParseError& error) {
        return Unexpected(Failure{Failure::Step::parse, std::nullopt, error.what()});
    }
}

}  // namespace

Expected<Value, Failure> read(const repository_files::RepositoryFiles& files, const fs::path& path,
                              Format format, std::size_t max_bytes) {
    auto content = files.read(path, max_bytes);
    if (!content) return parsed(Unexpected(std::move(content.error())), path, format);
    // The read succeeded but there is no file: an error code is made up, so callers find
    // `read_error` set as for other read failures.
    if (!*content) {
        const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
        return parsed(Unexpected(bounded_file::ReadError{missing, missing.message()}), path,
                      format);
    }
    return parsed(std::move(**content), path, format);
}

}  // namespace tavrin::document_file
