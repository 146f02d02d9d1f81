/*
 * Transfers here loop until the whole count is moved or the descriptor gives up, so callers see
 * one result rather than partial system calls. Names such as /dev/fd/3 are parsed as text, without
 * opening anything. Files and directories are opened so that their numbers stay above 2, and the
 * split of a path into directory and name relies on that same opening.
 */
#include "descriptors.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

int read_all(int fd, unsigned char *buffer, int size) {
    int obtained = 0;
    while (obtained < size) {
        ssize_t got = read(fd, buffer + obtained, static_cast<size_t>(size - obtained));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // Zero is the end of the file. The count so far is returned for an error too, so callers
        // compare it with the size they asked for.
        if (got <= 0) {
            break;
        }
        obtained += static_cast<int>(got);
    }
    return obtained;
}

bool write_all(int fd, const unsigned char *buffer, int size, off_t offset) {
    int written = 0;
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
            // Waits without a time limit. An error on the descriptor also ends the wait, and the
            // next write then reports it.
            if (poll(&writable, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        // A write that takes nothing counts as a failure, or the loop would never end.
        if (put <= 0) {
            return false;
        }
        written += static_cast<int>(put);
    }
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
    int fd = openat(directory, path, flags, mode);
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    // Only a run started with a standard descriptor closed gets here.
    close(fd);
    int placeholder;
    // Each open takes the lowest free number, so this fills the gaps up to 2 and leaves them
    // filled. Only the first one above is closed.
    do {
        placeholder = open("/dev/null", O_RDWR);
        if (placeholder < 0) {
            placeholder = open("/", O_PATH);
        }
    } while (placeholder >= 0 && placeholder <= STDERR_FILENO);
    if (placeholder >= 0) {
        close(placeholder);
    }
    return openat(directory, path, flags, mode);
}

int open_parent(int at, char *path, const char **name) {
    char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        *name = path;
        // This may be AT_FDCWD, itself negative, so callers compare with -1 and close only a
        // descriptor that differs from `at`.
        return at;
    }
    *name = slash + 1;
    // For "/out.bin", cutting at the slash would leave an empty path instead of the root.
    if (slash == path) {
        return open_above_standard(at, "/", O_PATH | O_DIRECTORY);
    }
    *slash = '\0';
    int directory = open_above_standard(at, path, O_PATH | O_DIRECTORY);
    *slash = '/';
    return directory;
}
