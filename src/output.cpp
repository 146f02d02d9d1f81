// The output's life: how it is opened before the inputs are read and committed after them.
//
// Nothing is ever removed by the output's path, and nothing at that path changes before the
// commit. A new output is built as an unnamed file in its directory and linked into place only
// once it holds the whole image, so no other process sees it empty or partial. An existing
// regular output is locked from the opening to the commit, so that runs on one output take
// turns, and is secured against a file size limit and a full disk before its first byte changes.
//
// No descriptor is opened close-on-exec: the run starts no other program, and the C library would
// spend a system call per file on setting the flag.

#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The directory of a new output.
char directory[PATH_MAX];

// Writes `value` in decimal at `at` and returns the end, not terminated.
char *put_number(char *at, unsigned long value) {
    char digits[24];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    return at;
}

constexpr int kNotDescriptor = -1;
constexpr int kBadDescriptor = -2;

// The descriptor that a name such as /dev/stdout or /dev/fd/3 stands for, as in the shell's
// redirections; kNotDescriptor when the path names no descriptor, and kBadDescriptor for a name
// in /dev/fd/ that no descriptor can have, where nothing could be made either.
int named_descriptor(const char *path) {
    if (strncmp(path, "/dev/", 5) != 0) {
        return kNotDescriptor;
    }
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
    const char *digits = name + 3;
    // The kernel's own /dev/fd knows no leading zeros either.
    if (digits[0] == '\0' || (digits[0] == '0' && digits[1] != '\0')) {
        return kBadDescriptor;
    }
    int fd = 0;
    for (const char *digit = digits; *digit != '\0'; digit++) {
        if (*digit < '0' || *digit > '9' || fd > (INT_MAX - 9) / 10) {
            return kBadDescriptor;
        }
        fd = fd * 10 + (*digit - '0');
    }
    return fd;
}

// Started with standard input, output or error closed, the run's own files would take their
// numbers, and a message meant for standard output could land in the image. Holding them open
// on /dev/null keeps every file of the run above them.
void hold_standard_descriptors() {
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
}

// Takes `fd`, just opened on something at the output path, as the output. A regular file is
// locked, waiting for any other run that holds it; file systems without locks go unlocked.
bool take_existing(Output *output, int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) {
        return false;
    }
    output->fd = fd;
    output->kind = S_ISREG(status.st_mode) ? Output::kExisting : Output::kStream;
    if (output->kind == Output::kExisting) {
        while (flock(fd, LOCK_EX) != 0) {
            if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
                break;
            }
            if (errno != EINTR) {
                return false;
            }
        }
    }
    return true;
}

bool write_all(int fd, const unsigned char *image, int size) {
    int written = 0;
    while (written < size) {
        ssize_t put = write(fd, image + written, static_cast<size_t>(size - written));
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        written += static_cast<int>(put);
    }
    return true;
}

// Makes sure the image fits before any byte of an existing output changes: a file size limit
// below the image is refused, and the space is reserved where the file system can.
bool secure(int fd, int size) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur < static_cast<rlim_t>(size)) {
        return false;
    }
    struct stat before;
    if (fstat(fd, &before) != 0) {
        return false;
    }
    while (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        if (errno == EOPNOTSUPP || errno == ENOSYS) {
            return true;
        }
        if (errno != EINTR) {
            // Some file systems move the modification time even when they reserve nothing, and
            // make would then take the old image for a new one.
            struct timespec times[2] = {{0, UTIME_OMIT}, before.st_mtim};
            futimens(fd, times);
            return false;
        }
    }
    return true;
}

bool update_existing(int fd, const unsigned char *image, int size) {
    // Written first and cut afterwards, so that a longer old image is only shortened once the
    // new one is in.
    return secure(fd, size) && write_all(fd, image, size) && ftruncate(fd, size) == 0 &&
           close(fd) == 0;
}

enum Linked { kLinked, kAppeared, kFailed };

// The output path was taken meanwhile, by another run that finished first, say: what is there now
// is updated as an existing output.
Linked take_appeared(Output *output, int directory_fd, const char *name) {
    int fd = openat(directory_fd, name, O_WRONLY | O_NOCTTY);
    return fd >= 0 && take_existing(output, fd) ? kAppeared : kFailed;
}

// Gives the unnamed file its name. linkat never replaces a file that appeared at the path.
Linked link_unnamed(Output *output, const unsigned char *image, int size) {
    if (!write_all(output->fd, image, size)) {
        return kFailed;
    }
    char link_path[32] = "/proc/self/fd/";
    *put_number(link_path + strlen(link_path), static_cast<unsigned long>(output->fd)) = '\0';
    if (linkat(AT_FDCWD, link_path, AT_FDCWD, output->path, AT_SYMLINK_FOLLOW) == 0 ||
        (errno == ENOENT && linkat(output->fd, "", AT_FDCWD, output->path, AT_EMPTY_PATH) == 0)) {
        return close(output->fd) == 0 ? kLinked : kFailed;
    }
    if (errno != EEXIST) {
        return kFailed;
    }
    close(output->fd);
    return take_appeared(output, AT_FDCWD, output->path);
}

// Writes the image to a file of a private name in the output's directory, links it at the
// output's name and takes the private name away again.
Linked link_private(Output *output, const unsigned char *image, int size) {
    int directory_fd = output->fd;
    char private_name[64] = ".fuseor-";
    unsigned long pid = static_cast<unsigned long>(getpid());
    int file = -1;
    for (int attempt = 0; file < 0 && attempt < 100; attempt++) {
        struct timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        char *end = put_number(private_name + strlen(".fuseor-"), pid);
        *end++ = '-';
        *put_number(end, static_cast<unsigned long>(now.tv_nsec) + attempt) = '\0';
        file = openat(directory_fd, private_name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (file < 0 && errno != EEXIST) {
            return kFailed;
        }
    }
    if (file < 0) {
        return kFailed;
    }
    bool written = write_all(file, image, size);
    written = close(file) == 0 && written;
    bool linked = written && linkat(directory_fd, private_name, directory_fd, output->name, 0) == 0;
    int link_error = errno;
    unlinkat(directory_fd, private_name, 0);
    if (linked) {
        return kLinked;
    }
    if (!written || link_error != EEXIST) {
        return kFailed;
    }
    return take_appeared(output, directory_fd, output->name);
}

}  // namespace

bool open_output(Output *output, const char *path) {
    output->path = path;
    output->name = path;
    int named = named_descriptor(path);
    if (named == kBadDescriptor) {
        return false;
    }
    // Looked at before the standard descriptors are held, so that /dev/stdout closed at start is
    // an error, not /dev/null.
    if (named >= 0) {
        int flags = fcntl(named, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            return false;
        }
        output->kind = Output::kStream;
        output->fd = named;
        hold_standard_descriptors();
        return true;
    }
    hold_standard_descriptors();

    // Not emptied here: an existing output keeps its bytes until the commit.
    int fd = open(path, O_WRONLY | O_NOCTTY);
    if (fd >= 0) {
        return take_existing(output, fd);
    }
    if (errno != ENOENT) {
        return false;
    }
    // A symlink to nothing is refused: its target could not be made to appear complete.
    char target;
    if (readlink(path, &target, 1) >= 0) {
        return false;
    }

    const char *slash = strrchr(path, '/');
    output->name = slash == nullptr ? path : slash + 1;
    size_t length = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
    if (*output->name == '\0' || length >= sizeof directory) {
        return false;
    }
    if (slash == nullptr) {
        directory[length++] = '.';
    } else {
        memcpy(directory, path, length);
    }
    directory[length] = '\0';

    fd = open(directory, O_TMPFILE | O_WRONLY, 0666);
    if (fd >= 0) {
        output->kind = Output::kUnnamed;
        output->fd = fd;
        return true;
    }
    // The kernel checks that the directory may be written before it asks the file system for an
    // unnamed file, so only the file system's refusal is left here.
    if (errno != EOPNOTSUPP) {
        return false;
    }
    fd = open(directory, O_PATH | O_DIRECTORY);
    if (fd < 0) {
        return false;
    }
    output->kind = Output::kPrivate;
    output->fd = fd;
    return true;
}

bool commit_output(Output *output, const unsigned char *image, int size) {
    // A file size limit is to be reported, not to kill the run halfway through a write.
    signal(SIGXFSZ, SIG_IGN);
    if (output->kind == Output::kUnnamed || output->kind == Output::kPrivate) {
        Linked linked = output->kind == Output::kUnnamed ? link_unnamed(output, image, size)
                                                         : link_private(output, image, size);
        if (linked != kAppeared) {
            return linked == kLinked;
        }
    }
    if (output->kind == Output::kExisting) {
        return update_existing(output->fd, image, size);
    }
    return write_all(output->fd, image, size) && close(output->fd) == 0;
}
