/*
 * Reports the host as POSIX through a constant, without run-time detection.
 */
#include "tavrin/utils/host_system.hpp"

namespace tavrin::host_system {

Family family() { return Family::posix; }

}  // namespace tavrin::host_system
