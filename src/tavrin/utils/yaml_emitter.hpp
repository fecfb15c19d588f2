#pragma once
// The YAML writer behind yaml::dump: a representer that turns a Value into scalars and
// collections, and an emitter that lays them out exactly as the files earlier versions wrote.

#include <string>

#include "tavrin/utils/value.hpp"
#include "tavrin/utils/yaml.hpp"

namespace tavrin::yaml::detail {

std::string emit(const Value& value, const DumpOptions& options);

}  // namespace tavrin::yaml::detail
