#include "tavrin/utils/rolling_hash.hpp"

#include <random>

namespace tavrin::rolling_hash {
namespace {

std::uint64_t draw_base(std::uint64_t prime) {
    std::random_device device;
    const std::uint64_t drawn = (std::uint64_t{device()} << 32) ^ device();
    return 256 + drawn % (prime - 512);
}

}  // namespace

Hasher::Hasher() {
    // Drawn once: every hasher of the process gives a text the same hash.
    static const std::uint64_t base = draw_base(PRIME);
    base_ = base;
}

}  // namespace tavrin::rolling_hash
