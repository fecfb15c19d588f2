#include "support/written_here.hpp"

#include "tavrin/core/local_config.hpp"
#include "tavrin/core/written_credentials.hpp"

namespace tavrin::test {

void record_as_written_here(const std::filesystem::path& repo_root) {
    written_credentials::record(repo_root,
                                local_config::read_local_config(repo_root).credentials());
}

}  // namespace tavrin::test
