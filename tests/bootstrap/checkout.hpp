#pragma once
// A checkout for the bootstrap's tests: a folder named "demo" inside a fresh directory, which
// leaves room beside it for things outside the repository.

#include <filesystem>

#include "support/temp.hpp"
#include "tavrin/bootstrap/checkout_tools.hpp"

namespace tavrin::test {

struct Checkout {
    Checkout() : root(std::filesystem::canonical(dir.path()) / "demo") {
        std::filesystem::create_directories(root);
    }
    checkout_tools::BootstrapToolExecutor executor() const {
        return checkout_tools::BootstrapToolExecutor(root);
    }
    TempDir dir;
    std::filesystem::path root;
};

}  // namespace tavrin::test
