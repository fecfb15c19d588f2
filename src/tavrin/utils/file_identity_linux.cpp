#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "tavrin/utils/file_identity.hpp"

namespace tavrin::file_identity {

std::optional<std::string> lasting_identity(int descriptor) {
    struct ::statx status {};
    if (::statx(descriptor, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &status) != 0 ||
        (status.stx_mask & STATX_INO) == 0)
        return std::nullopt;
    std::string identity = std::to_string(status.stx_dev_major) + ":" +
                           std::to_string(status.stx_dev_minor) + ":" +
                           std::to_string(status.stx_ino);
    // The birth time is taken from a coarse clock: a file written anew within the same tick has
    // the same one, which the generation (ext4, XFS, Btrfs) still tells apart.
    const bool born = (status.stx_mask & STATX_BTIME) != 0;
    if (born)
        identity += " born " + std::to_string(status.stx_btime.tv_sec) + "." +
                    std::to_string(status.stx_btime.tv_nsec);
    // The file system writes the generation as an int, whatever the request's declared size.
    int generation = 0;
    const bool generated = ::ioctl(descriptor, FS_IOC_GETVERSION, &generation) == 0;
    if (generated) identity += " generation " + std::to_string(static_cast<unsigned>(generation));
    if (!born && !generated) return std::nullopt;
    return identity;
}

}  // namespace tavrin::file_identity
