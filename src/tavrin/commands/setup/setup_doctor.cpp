// `setup doctor`: the read-only health check of an install. It shows one row per check with
// its outcome and, for a row that is not passing, the remedy, then a count of the outcomes. It
// reports problems without failing over them: the exit status is 0 whatever it finds.

#include <CLI/CLI.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/commands/setup/setup_cmd.hpp"
#include "tavrin/core/invocation_context.hpp"
#include "tavrin/display/output.hpp"
#include "tavrin/services/doctor_checks.hpp"

namespace tavrin::setup_cmd {
namespace {

namespace fs = std::filesystem;
using doctor_checks::CheckStatus;
using doctor_checks::DoctorCheck;

constexpr std::string_view DOCTOR_SUMMARY =
    "Read-only repo-health check for tavrin install integrity.";
// Below the options, so that the group's listing shows the summary alone.
constexpr std::string_view DOCTOR_DETAILS =
    "Diagnoses silently broken installs (a dangling core.hooksPath, missing hook rows,\n"
    "stale agent hooks). Always exits 0, reporting pass or fail with fix hints.\n\n"
    "Example:\n"
    "  tavrin setup doctor";

std::string result_cell(CheckStatus status) {
    switch (status) {
        case CheckStatus::PASS:
            return "[green]PASS[/green]";
        case CheckStatus::WARN:
            return "[yellow]WARN[/yellow]";
        case CheckStatus::FAIL:
            break;
    }
    return "[red]FAIL[/red]";
}

// The detail, and for a row that is not passing its fix, dimmed after an arrow.
std::string detail_cell(const DoctorCheck& row) {
    std::string cell = output::escape(row.detail);
    if (row.fix.empty() || row.status == CheckStatus::PASS) return cell;
    const std::string fix = "[dim]" + output::escape(row.fix) + "[/dim]";
    return cell.empty() ? fix : cell + " → " + fix;
}

std::string summary_line(const std::vector<DoctorCheck>& rows) {
    const auto count = [&](CheckStatus status) {
        return std::ranges::count_if(rows,
                                     [&](const DoctorCheck& row) { return row.status == status; });
    };
    std::string line =
        std::to_string(count(CheckStatus::PASS)) + "/" + std::to_string(rows.size()) + " passed";
    if (const auto warnings = count(CheckStatus::WARN); warnings != 0)
        line += " · " + std::to_string(warnings) + " warning(s)";
    if (const auto failures = count(CheckStatus::FAIL); failures != 0)
        line += " · " + std::to_string(failures) + " failed";
    return "  [dim]" + line + "[/dim]";
}

// The repository the checks look at; outside one, the working directory, where the checks say
// so themselves. Nothing is sent, so no credential is resolved.
invocation_context::SessionContext checked_workspace() {
    auto context = invocation_context::resolve_session({.resolve_credential = false});
    if (context.in_repo()) return context;
    return invocation_context::resolve_session(
        {.repo_root = fs::current_path(), .resolve_credential = false});
}

void doctor() {
    const invocation_context::SessionContext context = checked_workspace();
    output::command_header("setup doctor");
    const std::vector<DoctorCheck> rows =
        doctor_checks::run_doctor_checks(context.files(), context.config());

    output::Table table({.show_header = true, .header_style = "bold cyan"});
    table.add_column("Check", {.style = "bold"});
    table.add_column("Result");
    table.add_column("Detail / Fix");
    for (const DoctorCheck& row : rows)
        table.add_row({output::escape(row.label), result_cell(row.status), detail_cell(row)});
    output::Console& console = output::console();
    console.print(table);
    console.print();
    console.print(summary_line(rows));
    console.print();
}

}  // namespace

void register_setup_doctor(CLI::App& setup) {
    CLI::App* command = setup.add_subcommand("doctor", std::string(DOCTOR_SUMMARY));
    command->footer(std::string(DOCTOR_DETAILS));
    // The group's options go before the subcommand's name, never after it.
    command->fallthrough(false);
    command->callback(doctor);
}

}  // namespace tavrin::setup_cmd
