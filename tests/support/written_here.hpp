#pragma once
// A repository's local configuration as this machine set it up: its credential settings
// recorded in the (temporary) HOME as what the tool wrote there, as a setup of them records them.

#include <filesystem>

namespace tavrin::test {

void record_as_written_here(const std::filesystem::path& repo_root);

}  // namespace tavrin::test
