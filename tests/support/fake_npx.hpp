#pragma once
// A stand-in for `npx` as the platform skills install runs it ("npx -y --package <installer> -c
// <command>"): it records its arguments, its working folder with what is in it, and its
// environment under `record`, then runs the command as npx does, with a stand-in `skills`
// installer first on its search path. That one records its arguments and working folder and
// runs `body` where it stands.

#include <filesystem>
#include <string>

#include "support/temp.hpp"

namespace tavrin::test {

inline void write_fake_npx(const std::filesystem::path& bin,
                           const std::filesystem::path& installer_bin,
                           const std::filesystem::path& record, const std::string& body) {
    const std::string at = record.string();
    write_file(bin / "npx", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + at + "/npx-args'\npwd > '" +
                                at + "/npx-cwd'\nls -A > '" + at + "/npx-listing'\nenv > '" + at +
                                "/npx-env'\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = -c ]; then "
                                "script=\"$2\"; fi\n  shift\ndone\nPATH='" +
                                installer_bin.string() + "':\"$PATH\" exec sh -c \"$script\"\n");
    write_file(installer_bin / "skills", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + at +
                                             "/skills-args'\npwd > '" + at + "/skills-cwd'\n" +
                                             body);
    std::filesystem::permissions(bin / "npx", std::filesystem::perms::owner_all);
    std::filesystem::permissions(installer_bin / "skills", std::filesystem::perms::owner_all);
}

}  // namespace tavrin::test
