#include "descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

int read_all(int fd, unsigned char *buffer, int size, off_t offset) {
    int obtained = 0;
    while (obtained < size) {
        unsigned char *into = buffer + obtained;
        size_t count = static_cast<size_t>(size - obtained);
        ssize_t got =
            offset < 0 ? read(fd, into, count) : pread(fd, into, count, offset + obtained);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        obtained += static_cast<int>(got);
    }
    return obtained;
}

bool write_all(int fd, const unsigned char *buffer, int size, off_t offset, int *taken) {
    int written = 0;
    if (taken != nullptr) {
        *taken = 0;
    }
    while (written < size) {
        const unsigned char *from = buffer + written;
        size_t count = static_cast<size_t>(size - written);
        ssize_t put =
            offset < 0 ? write(fd, from, count) : pwrite(fd, from, count, offset + written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        // A descriptor that the caller left non-blocking, a socket say, takes the image as it
        // drains.
        if (put < 0 && errno == EAGAIN) {
            struct pollfd writable = {fd, POLLOUT, 0};
            if (poll(&writable, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        if (put <= 0) {
            return false;
        }
        written += static_cast<int>(put);
        if (taken != nullptr) {
            *taken = written;
        }
    }
    return true;
}

bool fits(off_t end) {
    struct rlimit limit;
    return getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
           static_cast<rlim_t>(end) <= limit.rlim_cur;
}

namespace {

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
// A file system that keeps no count of a file's blocks leaves this bit out of the mask.
constexpr unsigned kBlocks = 0x400;

}  // namespace

bool look_at(int directory, const char *name, int flags, struct stat *status) {
    StatxResult now;
    if (syscall(SYS_statx, directory, name, flags | AT_STATX_FORCE_SYNC, kBasicStats, &now) != 0) {
        // Refused only where the call itself is missing: kernels before 4.11, and filters.
        if (errno != ENOSYS && errno != EPERM) {
            return false;
        }
        return fstatat(directory, name, status, flags) == 0;
    }
    memset(status, 0, sizeof *status);
    status->st_mode = now.mode;
    status->st_uid = now.uid;
    status->st_nlink = now.links;
    status->st_dev = makedev(now.dev_major, now.dev_minor);
    status->st_ino = now.inode;
    status->st_size = static_cast<off_t>(now.size);
    status->st_blocks = (now.mask & kBlocks) != 0 ? static_cast<blkcnt_t>(now.blocks) : -1;
    status->st_atim.tv_sec = now.accessed.seconds;
    status->st_atim.tv_nsec = now.accessed.nanoseconds;
    status->st_mtim.tv_sec = now.modified.seconds;
    status->st_mtim.tv_nsec = now.modified.nanoseconds;
    return true;
}

char *put_number(char *at, unsigned long value) {
    char digits[24];
    int count = 0;
    // Digits come out last first: 305 is stored as 5, 0, 3 and copied backwards. The body runs
    // once even for 0, which gives "0".
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

int named_descriptor(const char *path) {
    const char *number;
    if (strncmp(path, "/dev/", 5) == 0) {
        const char *name = path + 5;
        if (strcmp(name, "stdin") == 0) {
            return STDIN_FILENO;
        }
        if (strcmp(name, "stdout") == 0) {
            return STDOUT_FILENO;
        }
        if (strcmp(name, "stderr") == 0) {
            return STDERR_FILENO;
        }
        if (strncmp(name, "fd/", 3) != 0) {
            return kNotDescriptor;
        }
        number = name + 3;
    } else if (strncmp(path, "/proc/self/fd/", 14) == 0) {
        number = path + 14;
    } else {
        return kNotDescriptor;
    }
    // A longer path through the directory, /dev/fd/../fd/1 say, is a path like any other.
    if (strchr(number, '/') != nullptr) {
        return kNotDescriptor;
    }
    // The kernel's own /dev/fd knows no leading zeros either.
    if (number[0] == '\0' || (number[0] == '0' && number[1] != '\0')) {
        return kBadDescriptor;
    }
    int fd = 0;
    for (const char *digit = number; *digit != '\0'; digit++) {
        // Checked before multiplying, as signed overflow is undefined: 214748363 with another
        // digit is at most 2147483639, which still fits.
        if (*digit < '0' || *digit > '9' || fd > (INT_MAX - 9) / 10) {
            return kBadDescriptor;
        }
        fd = fd * 10 + (*digit - '0');
    }
    return fd;
}

int open_above_standard(int directory, const char *path, int flags, mode_t mode) {
    return above_standard(openat(directory, path, flags, mode));
}

int above_standard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    // Only a run started with a standard descriptor closed gets here. Opened again, a FIFO's
    // reader would meet the end of the file in between, and an unnamed file would be made twice.
    int moved = fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
    int error = errno;
    close(fd);
    int placeholder;
    do {
        placeholder = open("/dev/null", O_RDWR);
        if (placeholder < 0) {
            placeholder = open("/", O_PATH);
        }
    } while (placeholder >= 0 && placeholder <= STDERR_FILENO);
    if (placeholder >= 0) {
        close(placeholder);
    }
    errno = error;
    return moved;
}

void release_directory(int directory) {
    if (directory >= 0) {
        close(directory);
    }
}
