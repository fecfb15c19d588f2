// The hidden root command that the pre-commit gate script runs for the field validation of
// the pending attestation. It prints one line per finding, warnings first ("warning: TEXT",
// then "error: TEXT"), and exits 0 whenever the validation ran; an attestation that cannot be
// read or parsed ends it with status 1 and no output, which the gate takes as "skip".

#include "tavrin/commands/attest/attestation_field_check.hpp"

#include <CLI/CLI.hpp>
#include <iostream>
#include <string>

#include "tavrin/core/attestation_fields.hpp"
#include "tavrin/hooks/hook_scripts.hpp"
#include "tavrin/utils/bounded_file.hpp"
#include "tavrin/utils/errors.hpp"
#include "tavrin/utils/repository_files.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::field_check_cmd {
namespace {

// Git runs hooks from the top of the work tree, so the gate's working directory is the root.
constexpr const char* PENDING_ATTESTATION = ".tavrin/.commit-attestation.yaml";

void check_attestation_fields() {
    // Never through a link: the gate would pass or fail on whatever file of the user it names.
    const auto content = repository_files::RepositoryFiles(std::filesystem::current_path())
                             .read(PENDING_ATTESTATION, bounded_file::CONFIG_MAX_BYTES);
    if (!content || !*content) throw errors::Exit(1);
    const auto parsed = yaml::try_load(attestation_fields::strip_yaml_delimiters(**content));
    if (!parsed) throw errors::Exit(1);
    const attestation_fields::FieldValidation result =
        attestation_fields::validate_attestation_fields(*parsed);
    std::string report;
    for (const std::string& warning : result.warnings) report += "warning: " + warning + "\n";
    for (const std::string& error : result.errors) report += "error: " + error + "\n";
    std::cout << report << std::flush;
}

}  // namespace

void register_group(CLI::App& root) {
    CLI::App* command = root.add_subcommand(std::string(hook_scripts::FIELD_CHECK_COMMAND),
                                            "Check the fields of the pending attestation.");
    command->group("");  // hidden: only the pre-commit gate runs it
    command->callback(check_attestation_fields);
}

}  // namespace tavrin::field_check_cmd
