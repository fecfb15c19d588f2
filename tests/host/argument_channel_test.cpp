/*
 * Sends argument lists through text on standard input and checks that nothing is lost. `encode`
 * ends each argument with a NUL; `decode` splits the text again and gives no value when the last
 * NUL is missing. The final test hands such a text to the command root, run in this process, then
 * reads the stored memory back with typed arguments.
 */
#include "tavrin/host/argument_channel.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/in_process_cli.hpp"
#include "support/temp.hpp"

namespace tavrin::test {
namespace {

using argument_channel::decode;
using argument_channel::encode;

TEST(ArgumentChannel, ArgumentsComeBackAsTheyWentEmptyAndDashedOnesIncluded) {
    // No arguments and one empty argument must stay distinct: only the second has a NUL to write.
    const std::vector<std::vector<std::string>> vectors{
        {},
        {""},
        {"memory", "add", "--", "-O2 breaks", "", "caf\u00e9\n\ttabs"},
        {std::string(300 * 1024, 'x')},
    };
    for (const std::vector<std::string>& args : vectors)
        EXPECT_EQ(decode(encode(args)), args) << args.size();
}

TEST(ArgumentChannel, ACutMessageAndAnArgumentHoldingANulAreRefused) {
    // The length is explicit because a plain literal would end at its NUL: 6 + 1 + 3 = 10 bytes.
    EXPECT_EQ(decode(std::string("memory\0sho", 10)), std::nullopt);
    EXPECT_THROW(encode({"ok", std::string("before\0after", 12)}), std::invalid_argument);
}

// The root runs what the channel carries exactly as it runs the same typed arguments.
TEST(ArgumentChannel, TheRootRunsTheArgumentsOnStandardInputAsIfTyped) {
    TempHome home;
    TempRepo repo;
    const CliOptions typed{.cwd = repo.path(), .env = home.env()};
    const std::vector<std::string> args{"memory", "add", "--local", "-n", "Flags", "--", "-O2"};
    // A copy, so both runs share one home and repo and differ only in how the arguments arrive.
    CliOptions handed = typed;
    handed.input = encode(args);

    const CliResult through_channel =
        run_tavrin_in_process({std::string(argument_channel::MARKER)}, handed);
    ASSERT_EQ(through_channel.exit_code, 0) << through_channel.err;
    const CliResult shown = run_tavrin_in_process({"memory", "show", "flags"}, typed);
    EXPECT_NE(shown.out.find("-O2"), std::string::npos) << shown.out;

    handed.input = std::string("memory\0show", 11);
    const CliResult cut = run_tavrin_in_process({std::string(argument_channel::MARKER)}, handed);
    EXPECT_EQ(cut.exit_code, 2);
    EXPECT_EQ(cut.err, "Error: the arguments on standard input must each end with a NUL\n");
}

}  // namespace
}  // namespace tavrin::test
