#pragma once
// Repository identity: the lower-case "host/owner/name" key derived from a git remote (the
// hosted service derives the same key from the same remote), and the origin remote with its
// userinfo removed. No user name or token ever reaches a key or a remote we store or send.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::repo_identity {

namespace fs = std::filesystem;

// A repository: where it lives, who owns it (nested groups joined with "/"), what it is
// called. parse_remote lower-cases all three; the record itself converts nothing.
struct RepoRef {
    std::string host;
    std::string owner;
    std::string name;

    std::string key() const { return host + "/" + owner + "/" + name; }
    friend bool operator==(const RepoRef&, const RepoRef&) = default;
};

// The repository a remote names (scp-like user@host:path, ssh://, https://, any
// scheme://), or none for a local path, a drive path, a URL without a host or with fewer than
// two path segments, and none or blank text. Never raises.
std::optional<RepoRef> parse_remote(std::optional<std::string_view> url);
std::optional<std::string> repo_key_from_remote(std::optional<std::string_view> url);

// The key of the checkout's origin remote (the repository around the root, searched upward);
// none when it has no origin remote, is no repository, or git cannot run.
std::optional<std::string> repo_key_for(const fs::path& repo_root);

// The remote with its userinfo removed and everything else verbatim (white space and control
// characters around it trimmed, before and after): from a URL's authority, which ends at the
// first "/", "?" or "#", along with the URL's query and fragment, and from the scp-like form
// user@host:path (which becomes ssh://host/path when its host is one letter, so it is not read as a
// drive). The result has the same repository key as the remote. None for none or blank text.
std::optional<std::string> strip_credentials(std::optional<std::string_view> url);

// The checkout's origin remote without userinfo; none for a none root, a checkout without an
// origin remote, or any failure. Never raises.
std::optional<std::string> origin_remote(const std::optional<fs::path>& repo_root);

}  // namespace tavrin::repo_identity
