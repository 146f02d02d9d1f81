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
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "descriptors.h"

namespace {

// The inode number of the machine's first user namespace; every other namespace has another.
constexpr ino_t kInitialUserNamespace = 0xeffffffd;
constexpr long kNoOverflow = -1;
// The kernel's default for owners that a user namespace does not map.
constexpr long kDefaultOverflow = 65534;

// The id read for owners that a user namespace or an idmapped mount does not map, as the kernel
// is set; its default where that cannot be read.
long overflow_setting() {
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

// The id that this process reads for every owner its user namespace does not map, or
// kNoOverflow in the machine's first namespace, which maps everyone. Where /proc cannot tell,
// the run takes itself to be in a namespace of its own, under the kernel's setting.
long overflow_id() {
    struct stat self;
    if (look_at(AT_FDCWD, "/proc/self/ns/user", 0, &self) && self.st_ino == kInitialUserNamespace) {
        return kNoOverflow;
    }
    return overflow_setting();
}

// The kernel's statx and statmount, as far as they tell a file's mount and whether that mount is
// idmapped; the C libraries wrap neither.
constexpr unsigned kMountId = 0x1000;        // STATX_MNT_ID
constexpr unsigned kUniqueMountId = 0x4000;  // STATX_MNT_ID_UNIQUE
constexpr unsigned kBasicsAndMount = 0x7ff | kUniqueMountId;
struct MountOfFile {
    uint32_t mask;
    uint32_t unused[7];
    uint64_t inode;
    uint64_t unused_too[12];
    uint32_t device_major;
    uint32_t device_minor;
    uint64_t mount_id;
    uint64_t spare[13];
};
static_assert(sizeof(MountOfFile) == 256, "the kernel's struct statx");
constexpr long kStatmount = 457;
constexpr uint64_t kMountBasics = 0x2;         // STATMOUNT_MNT_BASIC
constexpr uint64_t kIdmappedMount = 0x100000;  // MOUNT_ATTR_IDMAP
struct MountRequest {
    uint32_t size;
    uint32_t spare;
    uint64_t mount_id;
    uint64_t parameter;
};
struct MountStatus {
    uint32_t size;
    uint32_t options;
    uint64_t mask;
    uint32_t device[2];
    uint64_t magic;
    uint32_t flags;
    uint32_t type;
    uint64_t mount_id;
    uint64_t parent_id;
    uint32_t old_ids[2];
    uint64_t attributes;
    uint64_t rest[119];  // room for what later kernels add
};

// Whether the mount that /proc/self/mountinfo lists as `id` is idmapped, for kernels without
// statmount: its options, the sixth field, then hold "idmapped". Read a byte at a time through a
// small buffer, so that no line need fit anywhere. True where it cannot be told.
bool listed_as_idmapped(uint64_t id) {
    int fd = open("/proc/self/mountinfo", O_RDONLY);
    if (fd < 0) {
        return true;
    }
    constexpr char kIdmapped[] = "idmapped";
    constexpr size_t kLength = sizeof kIdmapped - 1;
    unsigned char chunk[1024];
    int field = 0;
    uint64_t number = 0;
    bool skipping = false;  // another mount's line, to its end
    bool listed = false;
    bool idmapped = false;
    size_t matched = 0;  // of kIdmapped, in the option being read; past its length where it differs
    for (int got; (got = read_all(fd, chunk, sizeof chunk)) > 0;) {
        for (int at = 0; at < got && !listed; at++) {
            char c = static_cast<char>(chunk[at]);
            if (c == '\n') {
                field = 0;
                number = 0;
                skipping = false;
                continue;
            }
            if (skipping) {
                continue;
            }
            if (c == ' ') {
                if (field == 5) {
                    idmapped = idmapped || matched == kLength;
                    listed = true;
                }
                field++;
                skipping = field == 1 && number != id;
            } else if (field == 0) {
                number = number * 10 + static_cast<uint64_t>(c - '0');
            } else if (field == 5 && c == ',') {
                idmapped = idmapped || matched == kLength;
                matched = 0;
            } else if (field == 5) {
                matched = matched < kLength && kIdmapped[matched] == c ? matched + 1 : kLength + 1;
            }
        }
        if (listed || got < static_cast<int>(sizeof chunk)) {
            break;
        }
    }
    close(fd);
    return !listed || idmapped;
}

// Whether `file`, found as `name` in `directory`, may lie on an idmapped mount, through which the
// owners that the mount does not map read as the overflow id. Asked of statmount (Linux 6.8), else
// of /proc/self/mountinfo; a kernel too old to tell a mount's id has no idmapped mounts (they
// came in 5.12, the id in 5.8). A mount that cannot be told may be one; so may the mount of
// another file that took the name meanwhile.
bool maybe_idmapped(int directory, const char *name, const struct stat &file) {
    MountOfFile where;
    int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (syscall(SYS_statx, directory, name, flags, kBasicsAndMount, &where) != 0 ||
        where.inode != file.st_ino ||
        makedev(where.device_major, where.device_minor) != file.st_dev) {
        return true;
    }
    if ((where.mask & (kUniqueMountId | kMountId)) == 0) {
        return false;
    }
    if ((where.mask & kUniqueMountId) != 0) {
        MountRequest request = {sizeof request, 0, where.mount_id, kMountBasics};
        MountStatus mount;
        if (syscall(kStatmount, &request, &mount, sizeof mount, 0) == 0) {
            return (mount.mask & kMountBasics) == 0 || (mount.attributes & kIdmappedMount) != 0;
        }
        // The list names mounts by their old ids.
        if (syscall(SYS_statx, directory, name, flags, kMountId, &where) != 0 ||
            (where.mask & kMountId) == 0) {
            return true;
        }
    }
    return listed_as_idmapped(where.mount_id);
}

// Whether `owner`, the owner of `name` in `directory` as `file` shows it, is a user the run can
// tell apart: unmapped owners all read as one id, which is then nobody in particular, neither the
// run's user nor a directory's owner, even where it is what the run's own id reads as. In the
// machine's first namespace only an idmapped mount shows that id for owners it does not map, and
// only an owner that reads as the kernel's default overflow id is asked about its mount.
bool known(uid_t owner, int directory, const char *name, const struct stat &file) {
    static bool asked = false;
    static long overflow;
    if (!asked) {
        overflow = overflow_id();
        asked = true;
    }
    if (overflow != kNoOverflow) {
        return static_cast<long>(owner) != overflow;
    }
    if (owner != kDefaultOverflow || !maybe_idmapped(directory, name, file)) {
        return true;
    }
    return static_cast<long>(owner) != overflow_setting();
}

// The run's user, as the kernel's checks of ownership see it, known without a system call.
uid_t run_user() {
    return static_cast<uid_t>(getauxval(AT_EUID));
}

// Whether `file`, found as `name` in `directory`, is of `one` or `other`, as far as the run can
// tell its owner apart.
bool owned_by(const struct stat &file, int directory, const char *name, uid_t one, uid_t other) {
    return (file.st_uid == one || file.st_uid == other) &&
           known(file.st_uid, directory, name, file);
}

// Whether `file`, found as `name` in `directory`, was planted there: a file of someone other than
// the run's user and the directory's owner, in a sticky directory that others may write (for a
// regular file, its group too). A directory that cannot be looked at refuses all but the run's
// user's own files. The directory is looked at first: that costs less than asking /proc which
// user namespace the run is in, which only a sticky directory needs.
bool planted_file(const struct stat &file, int directory, const char *name) {
    struct stat parent;
    if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) {
        return !owned_by(file, directory, name, run_user(), run_user());
    }
    mode_t writable = S_ISREG(file.st_mode) ? S_IWGRP | S_IWOTH : S_IWOTH;
    if ((parent.st_mode & S_ISVTX) == 0 || (parent.st_mode & writable) == 0) {
        return false;
    }
    return !owned_by(file, directory, name, run_user(), parent.st_uid);
}

// The same for the symlink `link`, open at `fd`: one that lies in a sticky directory that
// everyone may write is followed only when it is the run's user's or the directory owner's.
bool planted_link(const struct stat &link, int directory, int fd) {
    struct stat parent;
    if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) {
        return !owned_by(link, fd, "", run_user(), run_user());
    }
    return (parent.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
           !owned_by(link, fd, "", run_user(), parent.st_uid);
}

constexpr long kProcFileSystem = 0x9fa0;
// The links the kernel follows in one lookup, those on the way to each link's target included.
constexpr int kMaxLinks = 40;
// A run looks up one output, and every link met on the way to it counts toward that limit.
int links_met = 0;

// How a symlink met on the way is taken.
enum LinkWay {
    kRefused,   // planted, too many, or no longer a link
    kInProc,    // a link in /proc, which stands for a file the run already has: the kernel
                // follows it (/proc/self/cwd, /dev/fd/../fd/1)
    kReadHere,  // its target was read, to be walked and judged here
};

// Whether the link `link` lies in /proc where fstatfs cannot tell, as under a filter that refuses
// it: the link's device says whether it is /proc's. Where /proc cannot be looked at either,
// nothing tells, and the link is left to the kernel, as in a redirect.
bool in_proc_after_all(const struct stat &link) {
    struct stat proc;
    return !look_at(AT_FDCWD, "/proc", 0, &proc) || proc.st_dev == link.st_dev;
}

// Judges the symlink `link`, open at `fd` and found in `directory`; where it is to be walked, its
// target is read into `target`, which holds PATH_MAX bytes, and its length into `length`.
LinkWay judge_link(const struct stat &link, int fd, int directory, char *target, ssize_t *length) {
    if (++links_met > kMaxLinks || planted_link(link, directory, fd)) {
        errno = ELOOP;
        return kRefused;
    }
    struct statfs where;
    bool in_proc;
    if (fstatfs(fd, &where) == 0) {
        in_proc = where.f_type == kProcFileSystem;
    } else if (errno == EPERM || errno == ENOSYS) {
        in_proc = in_proc_after_all(link);
    } else {
        return kRefused;
    }
    if (in_proc) {
        return kInProc;
    }
    // What is no longer a link has no target, and is refused.
    *length = readlinkat(fd, "", target, PATH_MAX - 1);
    if (*length <= 0) {
        return kRefused;
    }
    target[*length] = '\0';
    return kReadHere;
}

// Opens, relative to `at`, the directory `path`, one component at a time: each link met is judged
// in the directory where it lies, and its target walked in its place, from that directory. -1
// when a link is refused or the directory cannot be opened. `at` stays as it was.
int walk_directory(int at, const char *path) {
    char rest[PATH_MAX];
    size_t length = strlen(path);
    if (length >= sizeof rest) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(rest, path, length + 1);
    int current = at;
    auto move_to = [&current, at](int next) {
        if (current != at) {
            release_directory(current);
        }
        current = next;
    };
    if (rest[0] == '/') {
        move_to(open_above_standard(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
    }
    char *component = rest;
    while (current != -1) {
        while (*component == '/') {
            component++;
        }
        if (*component == '\0') {
            break;
        }
        char *end = component + strcspn(component, "/");
        char kept = *end;
        *end = '\0';
        // A directory is opened as one, which mounts an automounted one as the kernel's own walk
        // does; only what is not a directory is looked at again.
        int next = open_above_standard(current, component, O_PATH | O_NOFOLLOW | O_DIRECTORY);
        bool directory = next >= 0;
        struct stat status = {};
        if (next < 0 && errno == ENOTDIR) {
            // A directory that a link replaced meanwhile is no link, and is refused below.
            next = open_above_standard(current, component, O_PATH | O_NOFOLLOW);
            if (next >= 0 && fstat(next, &status) != 0) {
                close(next);
                next = -1;
            }
        }
        if (next < 0 || directory) {
            *end = kept;
            component = end;
            move_to(next);
            continue;
        }
        char target[PATH_MAX];
        ssize_t got = 0;
        LinkWay way = kRefused;
        if (S_ISLNK(status.st_mode)) {
            way = judge_link(status, next, current, target, &got);
        } else {
            errno = ENOTDIR;
        }
        close(next);
        if (way == kInProc) {
            next = open_above_standard(current, component, O_PATH | O_DIRECTORY);
        }
        *end = kept;
        if (way != kReadHere) {
            component = end;
            move_to(way == kInProc ? next : -1);
            continue;
        }
        // The target takes the link's place in what is left to walk.
        size_t left = strlen(end);
        if (static_cast<size_t>(got) + left >= sizeof rest) {
            errno = ENAMETOOLONG;
            move_to(-1);
            continue;
        }
        memmove(rest + got, end, left + 1);
        memcpy(rest, target, static_cast<size_t>(got));
        component = rest;
        if (rest[0] == '/') {
            move_to(open_above_standard(AT_FDCWD, "/", O_PATH | O_DIRECTORY));
        }
    }
    return current;
}

// Whether the file just opened at `fd` may be taken for `name` in `directory`, which the look
// before the open showed as `status`. Another file may have been put at the name in between: the
// file opened is the one that counts, so it is judged by a look of its own where it is not the
// one looked at, and refused where it is not even of the same type (a FIFO opened for reading
// too would swallow the image, a device has been opened as a regular file). `status` becomes
// what that look shows, whose size, blocks and times are the output's.
bool judged_as_opened(int fd, int directory, const char *name, struct stat *status) {
    struct stat opened;
    if (!look_at(fd, "", AT_EMPTY_PATH, &opened)) {
        return false;
    }
    if ((opened.st_dev != status->st_dev || opened.st_ino != status->st_ino) &&
        ((opened.st_mode & S_IFMT) != (status->st_mode & S_IFMT) ||
         planted_file(opened, directory, name))) {
        return false;
    }
    *status = opened;
    return true;
}

// The kernel's struct open_how, which the C libraries do not all have.
struct OpenHow {
    uint64_t flags;
    uint64_t mode;
    uint64_t resolve;
};
constexpr uint64_t kResolveNoSymlinks = 0x04;

// Follows `name` in `directory`, as `status` shows it, to the file at its end and opens that
// file, unless it or a link on the way was planted. `in_proc` is set when the last link lay in
// /proc. Lets go of every directory it reaches, `directory` included.
int open_walked(int directory, const char *name, struct stat *status, bool *in_proc) {
    char target[PATH_MAX];
    int fd = -1;
    // Each round takes `name` in `directory`, as `status` shows it, or follows the link it is.
    for (;;) {
        if (!S_ISLNK(status->st_mode)) {
            if (!planted_file(*status, directory, name)) {
                // A regular file is opened for reading too where it may be, so that a rewrite
                // that fails can be put back; a FIFO opened so would not wait for its reader.
                int access = S_ISREG(status->st_mode) ? O_RDWR : O_WRONLY;
                fd = open_above_standard(directory, name, access | O_NOCTTY | O_NOFOLLOW);
                if (fd < 0 && access == O_RDWR && errno == EACCES) {
                    fd = open_above_standard(directory, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW);
                }
                if (fd >= 0 && !judged_as_opened(fd, directory, name, status)) {
                    close(fd);
                    fd = -1;
                }
            }
            break;
        }
        // The link as it is now, which is the one whose target is read.
        int link = openat(directory, name, O_PATH | O_NOFOLLOW);
        if (link < 0) {
            break;
        }
        struct stat link_status;
        ssize_t length = 0;
        LinkWay way = kRefused;
        if (fstat(link, &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
            way = judge_link(link_status, link, directory, target, &length);
        }
        close(link);
        if (way == kInProc) {
            *in_proc = true;
            fd = open_above_standard(directory, name, O_WRONLY | O_NOCTTY);
            if (fd >= 0 && !look_at(fd, "", AT_EMPTY_PATH, status)) {
                close(fd);
                fd = -1;
            }
            break;
        }
        if (way == kRefused) {
            break;
        }
        // An absolute target is found from the root whatever the directory. A link to nothing
        // is refused: its target could not be made to appear complete.
        int next = open_way(directory, target, &name);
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

int open_way(int at, char *path, const char **name) {
    char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        *name = path;
        return at;
    }
    *name = slash + 1;
    const char *way = path;
    if (slash == path) {
        way = "/";
    } else {
        *slash = '\0';
    }
    // A way without links is opened in one call. One that meets a link is walked, and so is every
    // way where the call is missing or a filter refuses it.
    OpenHow how = {O_PATH | O_DIRECTORY, 0, kResolveNoSymlinks};
    int directory =
        above_standard(static_cast<int>(syscall(SYS_openat2, at, way, &how, sizeof how)));
    if (directory < 0 && (errno == ELOOP || errno == ENOSYS || errno == EPERM)) {
        directory = walk_directory(at, way);
    }
    if (slash != path) {
        *slash = '/';
    }
    return directory;
}

int open_found(int directory, const char *name, struct stat *status, char *path, bool *in_proc) {
    const struct stat looked = *status;
    *in_proc = false;
    int fd = open_walked(directory, name, status, in_proc);
    if (fd >= 0 || errno != EMFILE || directory == AT_FDCWD || S_ISLNK(looked.st_mode) ||
        !owned_by(looked, AT_FDCWD, path, run_user(), run_user())) {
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
