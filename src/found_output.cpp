// The rules for files and symlinks planted at the output's path are those of Debian's kernels
// (fs.protected_regular = 2, fs.protected_fifos = 1, fs.protected_symlinks = 1), and of every
// kernel for files that are neither regular nor FIFOs, applied here whatever the running kernel
// is set to: fuse images may hold keys, and a file that someone else made in /tmp is theirs to
// read. Each file and link is looked at by its name in the directory that was opened on the way
// to it, and refused before it is opened: a lease on it is not broken, a watcher sees no open,
// and a planted FIFO cannot hold the run. Only the run's user, the directory's owner or root can
// put another file at that name meanwhile, and the rules take their files.

#include "found_output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "descriptors.h"

namespace {

// The inode number of the machine's first user namespace; every other namespace has another.
constexpr ino_t kInitialUserNamespace = 0xeffffffd;
constexpr long kNoOverflow = -1;
// The kernel's default for owners that a user namespace does not map.
constexpr long kDefaultOverflow = 65534;

// The id that this process reads for every owner its user namespace does not map, or
// kNoOverflow in the machine's first namespace, which maps everyone. Where /proc cannot tell,
// the run takes itself to be in a namespace of its own, under the kernel's default id.
long overflow_id() {
    struct stat self;
    if (look_at(AT_FDCWD, "/proc/self/ns/user", 0, &self) && self.st_ino == kInitialUserNamespace) {
        return kNoOverflow;
    }
    long id = kDefaultOverflow;
    int fd = open("/proc/sys/kernel/overflowuid", O_RDONLY);
    if (fd < 0) {
        return id;
    }
    unsigned char text[16];
    int length = read_all(fd, text, sizeof text);
    close(fd);
    long value = 0;
    int digits = 0;
    while (digits < length && text[digits] >= '0' && text[digits] <= '9') {
        value = value * 10 + (text[digits++] - '0');
    }
    return digits > 0 && digits < length && text[digits] == '\n' ? value : id;
}

// Whether `owner` is a user the run can tell apart: unmapped owners all read as one id, which
// is then nobody in particular, neither the run's user nor a directory's owner, even where it
// is what the run's own id reads as.
bool known(uid_t owner) {
    static bool asked = false;
    static long overflow;
    if (!asked) {
        overflow = overflow_id();
        asked = true;
    }
    return overflow == kNoOverflow || static_cast<long>(owner) != overflow;
}

bool same_user(uid_t owner, uid_t other) {
    return owner == other && known(owner);
}

// The run's user, as the kernel's checks of ownership see it, known without a system call.
uid_t run_user() {
    return static_cast<uid_t>(getauxval(AT_EUID));
}

// Whether `file` was planted in `directory`: a file of someone other than the run's user and the
// directory's owner, in a sticky directory that others may write (for a regular file, its group
// too). A directory that cannot be looked at refuses all but the run's user's own files. The
// directory is looked at first: that costs less than asking /proc which user namespace the run
// is in, which only a sticky directory needs.
bool planted_file(const struct stat &file, int directory) {
    struct stat parent;
    if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) {
        return !same_user(file.st_uid, run_user());
    }
    mode_t writable = S_ISREG(file.st_mode) ? S_IWGRP | S_IWOTH : S_IWOTH;
    if ((parent.st_mode & S_ISVTX) == 0 || (parent.st_mode & writable) == 0) {
        return false;
    }
    return !same_user(file.st_uid, run_user()) && !same_user(file.st_uid, parent.st_uid);
}

// The same for a symlink: one that lies in a sticky directory that everyone may write is
// followed only when it is the run's user's or the directory owner's.
bool planted_link(const struct stat &link, int directory) {
    struct stat parent;
    if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) {
        return !same_user(link.st_uid, run_user());
    }
    return (parent.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
           !same_user(link.st_uid, run_user()) && !same_user(link.st_uid, parent.st_uid);
}

constexpr long kProcFileSystem = 0x9fa0;
// The links the kernel follows in one lookup. Each link's target is looked up on its own here,
// so links that a target passes through on the way count apart.
constexpr int kMaxLinks = 40;

// Follows `name` in `directory`, as `status` shows it, to the file at its end and opens that
// file, unless it or a link on the way was planted. Lets go of every directory it reaches,
// `directory` included.
int open_walked(int directory, const char *name, struct stat *status) {
    char target[PATH_MAX];
    int fd = -1;
    // Each round takes `name` in `directory`, as `status` shows it, or follows the link it is.
    for (int links = 0;; links++) {
        if (!S_ISLNK(status->st_mode)) {
            if (!planted_file(*status, directory)) {
                // A regular file is opened for reading too where it may be, so that a rewrite
                // that fails can be put back; a FIFO opened so would not wait for its reader.
                int access = S_ISREG(status->st_mode) ? O_RDWR : O_WRONLY;
                fd = open_above_standard(directory, name, access | O_NOCTTY | O_NOFOLLOW);
                if (fd < 0 && access == O_RDWR && errno == EACCES) {
                    fd = open_above_standard(directory, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW);
                }
            }
            break;
        }
        if (links == kMaxLinks) {
            break;
        }
        // The link as it is now, which is the one whose target is read.
        int link = openat(directory, name, O_PATH | O_NOFOLLOW);
        if (link < 0) {
            break;
        }
        struct stat link_status;
        struct statfs where;
        bool in_proc = false;
        ssize_t length = -1;
        if (fstat(link, &link_status) == 0 && !planted_link(link_status, directory) &&
            fstatfs(link, &where) == 0) {
            in_proc = where.f_type == kProcFileSystem;
            // What is no longer a link has no target, and is refused.
            length = in_proc ? 0 : readlinkat(link, "", target, sizeof target - 1);
        }
        close(link);
        if (in_proc) {
            // A link in /proc (/dev/fd/../fd/1, say) stands for a file the run already has open,
            // and the kernel follows it.
            fd = open_above_standard(directory, name, O_WRONLY | O_NOCTTY);
            if (fd >= 0 && !look_at(fd, "", AT_EMPTY_PATH, status)) {
                close(fd);
                fd = -1;
            }
            break;
        }
        if (length <= 0) {
            break;
        }
        target[length] = '\0';
        // An absolute target is found from the root whatever the directory. A link to nothing
        // is refused: its target could not be made to appear complete.
        int next = open_parent(directory, target, &name);
        if (next != directory) {
            release_directory(directory);
        }
        directory = next;
        if (directory == -1 || !look_at(directory, name, AT_SYMLINK_NOFOLLOW, status)) {
            break;
        }
    }
    release_directory(directory);
    return fd;
}

}  // namespace

int open_found(int directory, const char *name, struct stat *status, char *path) {
    const struct stat looked = *status;
    int fd = open_walked(directory, name, status);
    if (fd >= 0 || errno != EMFILE || directory == AT_FDCWD || S_ISLNK(looked.st_mode) ||
        !same_user(looked.st_uid, run_user())) {
        return fd;
    }
    // No descriptor was left beside the directory. The run's user's own file needs no look at its
    // directory: it is opened by its path, and refused unless it is the file that was looked at.
    fd = open_above_standard(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_NOFOLLOW);
    if (fd < 0) {
        return -1;
    }
    if (look_at(fd, "", AT_EMPTY_PATH, status) && status->st_dev == looked.st_dev &&
        status->st_ino == looked.st_ino) {
        return fd;
    }
    close(fd);
    return -1;
}
