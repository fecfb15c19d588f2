#pragma once
// Where the operating system keeps a user's home folder: the running user's own and another
// user's by name (as "~name" spells it). On Linux, HOME and then the password database; another
// system needs only its own version of this file's implementation.

#include <filesystem>
#include <optional>
#include <string>

namespace tavrin::home_folder {

// The running user's home: HOME when it is set and not empty, else the password database's
// entry for the user; none when neither gives one.
std::optional<std::filesystem::path> own_home();

// The home of the user called `name`; none for an unknown user or one without a home.
std::optional<std::filesystem::path> home_of(const std::string& name);

}  // namespace tavrin::home_folder
