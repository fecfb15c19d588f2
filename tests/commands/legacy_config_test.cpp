// A repository configured by an older version holds only a legacy config.json: a command that
// only reads the configuration leaves the repository byte for byte as it was, and a command
// that may write the configuration converts the file to YAML first.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/cli_runner.hpp"
#include "support/in_process_cli.hpp"
#include "support/temp.hpp"

namespace tavrin::test {
namespace {

constexpr const char* LEGACY_JSON = R"({"project_id": 12})";

class LegacyConfiguration : public ::testing::Test {
  protected:
    LegacyConfiguration() { write_file(repo_ / ".tavrin/config.json", LEGACY_JSON); }

    CliResult run(const std::vector<std::string>& args) const {
        return run_tavrin_in_process(args, {.cwd = repo_.path(), .env = home_.env()});
    }

    // Every file of the work tree (the git folder aside) with its bytes.
    std::map<std::string, std::string> work_tree() const {
        std::map<std::string, std::string> files;
        for (auto it = fs::recursive_directory_iterator(repo_.path());
             it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".git") {
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file())
                files[fs::relative(it->path(), repo_.path()).string()] = read_file(it->path());
        }
        return files;
    }

    TempHome home_;
    TempRepo repo_;
};

TEST_F(LegacyConfiguration, ACommandThatOnlyReadsLeavesTheRepositoryAsItWas) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"rules", "show"}, std::vector<std::string>{"spend", "show"},
          std::vector<std::string>{"project", "show"}}) {
        const auto before = work_tree();
        const CliResult result = run(args);
        EXPECT_EQ(work_tree(), before) << args[0] << ": " << result.out << result.err;
    }
}

TEST_F(LegacyConfiguration, ACommandThatMayWriteTheConfigurationConvertsItFirst) {
    const CliResult result = run({"sync"});
    EXPECT_FALSE(fs::exists(repo_ / ".tavrin/config.json")) << result.out << result.err;
    EXPECT_TRUE(fs::exists(repo_ / ".tavrin/config.yaml") ||
                fs::exists(repo_ / ".tavrin/.platform/config.yaml"));
}

}  // namespace
}  // namespace tavrin::test
