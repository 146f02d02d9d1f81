// The output's life: how it is opened before the inputs are read and committed after them.
//
// Nothing is ever removed by the output's path, and nothing at that path changes before the
// commit. A new output is made complete before it gets its name (new_output.cpp). An existing
// regular output is locked from the opening to the commit, so that runs on one output take
// turns, and is secured against a file size limit and a full disk before its first byte changes.
// A descriptor, a FIFO or a device is written where it stands.
//
// No descriptor is opened close-on-exec: the run starts no other program, and the C library would
// spend a system call per file on setting the flag.

#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "descriptors.h"
#include "new_output.h"

namespace {

// Takes descriptor `fd` as the output; false when it is not open for writing.
bool take_descriptor(Output *output, int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return false;
    }
    output->kind = Output::kStream;
    output->fd = fd;
    output->appending = (flags & O_APPEND) != 0;
    return true;
}

// Standard output or error when `file` is the same file, reached by another name (//dev/stdout,
// /dev/fd/../fd/1, or the very file of `>> log`); -1 otherwise.
int standard_twin(const struct stat &file) {
    for (int standard = STDOUT_FILENO; standard <= STDERR_FILENO; standard++) {
        struct stat status;
        if (fstat(standard, &status) == 0 && status.st_dev == file.st_dev &&
            status.st_ino == file.st_ino) {
            return standard;
        }
    }
    return -1;
}

// The kernel's statx, which the C libraries do not all wrap.
struct StatxResult {
    uint32_t mask;
    uint32_t block_size;
    uint64_t attributes;
    uint32_t links;
    uint32_t uid;
    uint32_t gid;
    uint16_t mode;
    uint16_t unused;
    uint64_t inode;
    uint64_t size;
    uint64_t blocks;
    uint64_t attributes_mask;
    struct {
        int64_t seconds;
        uint32_t nanoseconds;
        int32_t unused;
    } accessed, born, changed, modified;
    uint32_t rdev_major;
    uint32_t rdev_minor;
    uint32_t dev_major;
    uint32_t dev_minor;
    uint64_t spare[14];
};
constexpr unsigned kBasicStats = 0x7ff;

// The status of `fd` as its file system reports it now. A file system that caches attributes
// (FUSE, NFS) would otherwise give the size a file had before another client lengthened it, and
// the cut would be skipped; elsewhere this costs what fstat costs. Only the fields the run uses are
// filled.
bool current_status(int fd, struct stat *status) {
    StatxResult now;
    if (syscall(SYS_statx, fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, kBasicStats, &now) != 0) {
        // Kernels before 4.11, and filters that refuse the call.
        return fstat(fd, status) == 0;
    }
    memset(status, 0, sizeof *status);
    status->st_mode = now.mode;
    status->st_uid = now.uid;
    status->st_dev = makedev(now.dev_major, now.dev_minor);
    status->st_ino = now.inode;
    status->st_size = static_cast<off_t>(now.size);
    status->st_mtim.tv_sec = now.modified.seconds;
    status->st_mtim.tv_nsec = now.modified.nanoseconds;
    return true;
}

// The run's user, as the kernel's checks of ownership see it, known without a system call.
uid_t run_user() {
    return static_cast<uid_t>(getauxval(AT_EUID));
}

// Whether `file` is a regular file or a FIFO of another user than the run's.
bool others_file(const struct stat &file) {
    return file.st_uid != run_user() && (S_ISREG(file.st_mode) || S_ISFIFO(file.st_mode));
}

// Whether `file` was planted by another user in a sticky directory that others may write, where
// Debian's kernels refuse `>` (fs.protected_regular = 2, fs.protected_fifos = 1): fuse images may
// hold keys, and a file made by someone else in /tmp is theirs to read. The rule holds here
// whatever the running kernel is set to. Only another user's file or FIFO calls for a look at
// the directory it was found in.
bool planted_file(const struct stat &file, int directory) {
    if (!others_file(file)) {
        return false;
    }
    struct stat parent;
    if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) {
        return true;
    }
    if ((parent.st_mode & S_ISVTX) == 0 || file.st_uid == parent.st_uid) {
        return false;
    }
    return (parent.st_mode & (S_ISREG(file.st_mode) ? S_IWGRP | S_IWOTH : S_IWOTH)) != 0;
}

// The same for a symlink (fs.protected_symlinks = 1): one that lies in a sticky directory that
// everyone may write is followed only when it is the run's user's or the directory owner's.
bool planted_link(const struct stat &link, int directory) {
    if (link.st_uid == run_user()) {
        return false;
    }
    struct stat parent;
    if (fstatat(directory, "", &parent, AT_EMPTY_PATH) != 0) {
        return true;
    }
    return (parent.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
           link.st_uid != parent.st_uid;
}

void release(int directory) {
    if (directory >= 0) {
        close(directory);
    }
}

// Takes `fd`, just opened on something at the output path, with `status`, as the output. A
// regular file is locked, waiting for any other run that holds it; file systems without locks go
// unlocked.
bool take_existing(Output *output, int fd, struct stat status) {
    output->kind = Output::kStream;
    output->fd = fd;
    output->appending = false;
    if (!S_ISREG(status.st_mode)) {
        return true;
    }
    // Rewritten from its start and cut, it would lose what the caller's shell wrote before it.
    int twin = standard_twin(status);
    if (twin >= 0 && twin != fd && take_descriptor(output, twin)) {
        close(fd);
        return true;
    }
    output->kind = Output::kExisting;
    // Taken without waiting, the file may still have been rewritten by a run that let it go just
    // before: such a run leaves it exactly an image long, where at worst an extra cut is made.
    output->size = status.st_size;
    output->modified = status.st_mtim;
    // A record lock of the open file, over the whole file: a flock(1) wrapper that holds the
    // output with flock(2) does not conflict with it, and other tools can take the same lock.
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLK, &whole) == 0) {
        return true;
    }
    if (errno != EAGAIN && errno != EACCES) {
        // A file system without locks goes unlocked.
        return errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL;
    }
    // Another run holds it: wait for that run, then take the file as it left it.
    while (fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    if (!current_status(fd, &status)) {
        return false;
    }
    output->size = status.st_size;
    output->modified = status.st_mtim;
    return true;
}

// Takes `fd`, opened as a name in `directory`, unless it was planted there.
bool take_found(Output *output, int fd, int directory) {
    struct stat status;
    return current_status(fd, &status) && !planted_file(status, directory) &&
           take_existing(output, fd, status);
}

constexpr long kProcFileSystem = 0x9fa0;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The output path ends in a symlink. Its links are followed one at a time, as the kernel follows
// them, so that each is checked in the directory where it lies, and the file where it is found. A
// link in /proc (/dev/fd/../fd/1, say) stands for a file the run already has open, and the kernel
// follows it.
bool take_linked(Output *output, char *path) {
    char target[PATH_MAX];
    const char *name;
    int directory = open_parent(AT_FDCWD, path, &name);
    bool taken = false;
    // Each round follows the link that `name` was found to be in `directory`.
    for (int links = 1; directory != -1; links++) {
        int link = openat(directory, name, O_PATH | O_NOFOLLOW);
        if (link < 0) {
            break;
        }
        struct stat status;
        struct statfs where;
        bool in_proc = false;
        ssize_t length = -1;
        if (fstat(link, &status) == 0 && !planted_link(status, directory) &&
            fstatfs(link, &where) == 0) {
            in_proc = where.f_type == kProcFileSystem;
            // What is no longer a link has no target, and is refused.
            length = in_proc ? 0 : readlinkat(link, "", target, sizeof target - 1);
        }
        close(link);
        if (in_proc) {
            int fd = open_above_standard(directory, name, O_WRONLY | O_NOCTTY);
            taken = fd >= 0 && current_status(fd, &status) && take_existing(output, fd, status);
            break;
        }
        if (length <= 0) {
            break;
        }
        target[length] = '\0';
        // An absolute target is found from the root whatever the directory.
        int next = open_parent(directory, target, &name);
        if (next != directory) {
            release(directory);
        }
        directory = next;
        int fd = directory == -1
                     ? -1
                     : open_above_standard(directory, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW);
        if (fd >= 0) {
            taken = take_found(output, fd, directory);
            break;
        }
        if (errno != ELOOP || links == kMaxLinks) {
            break;
        }
    }
    release(directory);
    return taken;
}

// Whether a file may grow to `end` bytes under the file size limit (`ulimit -f`). Checked before
// any byte is written, since a write that the limit stops halfway leaves part of an image.
bool fits(off_t end) {
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           static_cast<rlim_t>(end) <= limit.rlim_cur;
}

bool commit_stream(const Output *output, const unsigned char *image) {
    struct stat status;
    if (fstat(output->fd, &status) != 0) {
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        off_t at = output->appending ? status.st_size : lseek(output->fd, 0, SEEK_CUR);
        if (at < 0 || !fits(at + kImageSize)) {
            return false;
        }
    }
    return write_all(output->fd, image, kImageSize, -1) && close(output->fd) == 0;
}

// Makes sure the image fits before any byte of an existing output changes. Where its first
// kImageSize bytes have no hole, the rewrite needs no room and nothing is reserved: a
// reservation moves the modification time on some file systems even when it reserves nothing.
// Otherwise the run refuses when the file system reports too little room for this process, then
// reserves the room where the file system can. Moves the descriptor's offset.
bool make_room(int fd, const struct timespec &modified) {
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    if (hole >= kImageSize) {
        return true;
    }
    struct statfs disk;
    if (fstatfs(fd, &disk) != 0) {
        return false;
    }
    off_t block = disk.f_frsize > 0 ? disk.f_frsize : disk.f_bsize;
    auto blocks_to = [block](off_t offset) {
        return static_cast<unsigned long>((offset + block - 1) / block);
    };
    // The blocks in holes and past the end. A hole that begins inside a block, as at the end of a
    // short file, shares that block with data. An empty file has no hole to find.
    unsigned long missing = hole < 0 ? blocks_to(kImageSize) : 0;
    while (hole >= 0 && hole < kImageSize) {
        off_t data = lseek(fd, hole, SEEK_DATA);
        if (data < 0 || data > kImageSize) {
            data = kImageSize;
        }
        missing += blocks_to(data) - blocks_to(hole);
        hole = data < kImageSize ? lseek(fd, data, SEEK_HOLE) : kImageSize;
        if (hole < 0) {
            missing += blocks_to(kImageSize) - blocks_to(data);
        }
    }
    if (missing == 0) {
        return true;
    }
    // Root's reserve, which ext4 also spends on its own metadata, counts only where a
    // reservation confirms it.
    bool reserve_only = missing > disk.f_bavail;
    if (reserve_only && (missing > disk.f_bfree || geteuid() != 0)) {
        return false;
    }
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kImageSize) == 0 ||
        (!reserve_only && (errno == EOPNOTSUPP || errno == ENOSYS))) {
        return true;
    }
    // Some file systems move the modification time even when they reserve nothing, and make would
    // then take the old image for a new one.
    struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    futimens(fd, times);
    return false;
}

bool commit_existing(const Output *output, const unsigned char *image) {
    if (!fits(kImageSize) || !make_room(output->fd, output->modified)) {
        return false;
    }
    // Written first and cut afterwards, so that a longer old image is only shortened once the
    // new one is in; a shorter one the write has made as long as the image.
    return write_all(output->fd, image, kImageSize, 0) &&
           (output->size <= kImageSize || ftruncate(output->fd, kImageSize) == 0) &&
           close(output->fd) == 0;
}

}  // namespace

bool open_output(Output *output, char *path) {
    int named = named_descriptor(path);
    if (named == kBadDescriptor) {
        return false;
    }
    if (named >= 0) {
        return take_descriptor(output, named);
    }
    // Not emptied here: an existing output keeps its bytes until the commit. A path that ends in
    // a symlink is followed link by link, and one to nothing is refused: the link's target could
    // not be made to appear complete.
    int fd = open_above_standard(AT_FDCWD, path, O_WRONLY | O_NOCTTY | O_NOFOLLOW);
    if (fd >= 0) {
        // Found in the directory of its path, which only the look at another user's file opens.
        struct stat status;
        if (!current_status(fd, &status)) {
            return false;
        }
        if (others_file(status)) {
            const char *name;
            int directory = open_parent(AT_FDCWD, path, &name);
            bool planted = directory == -1 || planted_file(status, directory);
            release(directory);
            if (planted) {
                return false;
            }
        }
        return take_existing(output, fd, status);
    }
    if (errno == ELOOP) {
        return take_linked(output, path);
    }
    return errno == ENOENT && open_new(output, path);
}

bool commit_output(Output *output, const unsigned char *image) {
    // A file size limit or a reader that went away fails the write, which is reported, rather
    // than ending the run by a signal. An existing output's rewrite and a private file's life are
    // one step for every signal that can be blocked: one that comes meanwhile ends the run once
    // they are done.
    bool one_step = output->kind == Output::kExisting || output->kind == Output::kPrivate;
    sigset_t blocked;
    if (one_step) {
        sigfillset(&blocked);
    } else {
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGPIPE);
        sigaddset(&blocked, SIGXFSZ);
    }
    sigset_t started_with;
    sigprocmask(SIG_BLOCK, &blocked, &started_with);
    bool committed = false;
    switch (output->kind) {
        case Output::kStream:
            committed = commit_stream(output, image);
            break;
        case Output::kExisting:
            committed = commit_existing(output, image);
            break;
        case Output::kUnnamed:
            committed = commit_unnamed(output, image);
            break;
        case Output::kPrivate:
            committed = commit_private(output, image);
            break;
    }
    if (one_step) {
        sigaddset(&started_with, SIGPIPE);
        sigaddset(&started_with, SIGXFSZ);
        sigprocmask(SIG_SETMASK, &started_with, nullptr);
    }
    return committed;
}
