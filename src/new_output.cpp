// A new output is made in the directory that was opened, and checked, before any input was read:
// renaming or replacing any part of its path meanwhile does not move the image elsewhere. It
// gets its name only when it holds the whole image, and never in place of something that
// appeared there meanwhile, which was never locked and may have changed after this run read
// its inputs.

#include "new_output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "descriptors.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace {

// Whether a way of making the output failed with `error` because this system does not have it:
// a file system without it (EOPNOTSUPP), or a filter such as a container's that refuses the call
// (EPERM, ENOSYS). The next way is then taken; where the same errno can also mean a refusal of
// this file or directory, the next way meets that refusal too.
bool missing_way(int error) {
    return error == EOPNOTSUPP || error == EPERM || error == ENOSYS;
}

// Whether a check that the directory may be written, failed with `error` after the unnamed file
// failed with `unnamed_error`, tells nothing. A filter refuses the check with ENOSYS or EPERM
// (profiles written before faccessat2 existed do), and a directory refuses nothing with ENOSYS.
// EPERM is also an immutable directory's answer, which refuses the unnamed file with EPERM too;
// where the file system itself has said that it has no unnamed files, the kernel found the
// directory writable first. The commit then reports what fails.
bool unanswered_check(int error, int unnamed_error) {
    return error == ENOSYS || (error == EPERM && unnamed_error != EPERM);
}

// Something appeared at the output's name meanwhile. It is neither followed nor written: the run
// succeeds only if it is a regular file that already holds exactly this image, as when two runs
// make the same output at once.
bool holds_image(int directory, const char *name, const unsigned char *image) {
    int fd = openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return false;
    }
    unsigned char there[kImageSize + 1];
    struct stat status;
    bool same = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                read_all(fd, there, kImageSize + 1) == kImageSize &&
                memcmp(there, image, kImageSize) == 0;
    close(fd);
    return same;
}

// The O_EXCL open of a private file can make the name and still fail: Landlock, say, lets files
// be made and refuses their opening for writing once they are there. The name would stay as a
// file no later run knows of, so it is removed, but only where a look in the directory shows the
// file that the open made: empty, regular, the run's own, with one link. The name was free a
// moment before and holds the run's own number; in a sticky directory no one but the run and the
// directory's owner may replace a file of the run's, and elsewhere whoever could put another file
// in its place could as well remove that file.
void remove_failed_private(int directory, const char *name) {
    struct stat status;
    if (look_at(directory, name, AT_SYMLINK_NOFOLLOW, &status) && S_ISREG(status.st_mode) &&
        status.st_size == 0 && status.st_nlink == 1 && status.st_uid == geteuid()) {
        unlinkat(directory, name, 0);
    }
}

// A file in `directory` of a name no other process uses, written to `name`; -1 when none can
// be made.
int create_private(int directory, char *name) {
    unsigned long pid = static_cast<unsigned long>(getpid());
    for (int attempt = 0; attempt < 100; attempt++) {
        struct timespec now = {};
        clock_gettime(CLOCK_REALTIME, &now);
        char *end = put_number(name + strlen(".fuseor-"), pid);
        *end++ = '-';
        *put_number(end, static_cast<unsigned long>(now.tv_nsec) + attempt) = '\0';
        int file = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
        if (file >= 0) {
            return file;
        }
        if (errno != EEXIST) {
            remove_failed_private(directory, name);
            return -1;
        }
    }
    return -1;
}

// Where the file system has neither a rename that refuses to replace nor hard links (some cloud
// and network mounts, or a server that refuses links), the output is created as cp creates it,
// and is visible while it is written. A write that fails leaves it empty rather than holding part
// of an image; a run killed meanwhile may leave it empty too.
bool create_in_place(int directory, const char *name, const unsigned char *image) {
    int fd = openat(directory, name, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
    if (fd < 0) {
        return errno == EEXIST && holds_image(directory, name, image);
    }
    bool written = write_all(fd, image, kImageSize, -1);
    if (!written) {
        ftruncate(fd, 0);
    }
    return close(fd) == 0 && written;
}

}  // namespace

bool open_new(Output *output, const char *path, int directory, const char *name) {
    // A path that ends in a slash names a directory; an empty one names nothing.
    size_t length = strlen(path);
    if (length == 0 || path[length - 1] == '/') {
        release_directory(directory);
        return false;
    }
    output->directory = directory;
    output->name = name;

    output->fd = open_above_standard(directory, ".", O_TMPFILE | O_WRONLY, 0666);
    if (output->fd >= 0) {
        output->kind = Output::kUnnamed;
        return true;
    }
    // The kernel checks that the directory may be written before it asks the file system for an
    // unnamed file, but a file system that has none (FUSE, say) may keep its own rules, and so may
    // a directory whose unnamed files a filter refuses (EPERM or ENOSYS: an immutable directory
    // refuses the question too). A question that a filter refuses in its turn decides nothing.
    int unnamed_error = errno;
    if (!missing_way(unnamed_error)) {
        return false;
    }
    if (faccessat(directory, ".", W_OK, AT_EACCESS) != 0 &&
        !unanswered_check(errno, unnamed_error)) {
        return false;
    }
    output->kind = Output::kPrivate;
    return true;
}

bool commit_unnamed(const Output *output, const unsigned char *image) {
    if (!write_all(output->fd, image, kImageSize, -1)) {
        return false;
    }
    // By the descriptor itself where the kernel allows it (to root, and since Linux 6.10 to the
    // file's opener), else through /proc.
    bool linked = linkat(output->fd, "", output->directory, output->name, AT_EMPTY_PATH) == 0;
    if (!linked && (errno == ENOENT || missing_way(errno))) {
        char link_path[32] = "/proc/self/fd/";
        *put_number(link_path + strlen(link_path), static_cast<unsigned long>(output->fd)) = '\0';
        linked =
            linkat(AT_FDCWD, link_path, output->directory, output->name, AT_SYMLINK_FOLLOW) == 0;
    }
    if (linked) {
        return close(output->fd) == 0;
    }
    if (errno == EEXIST) {
        return holds_image(output->directory, output->name, image);
    }
    if (!missing_way(errno)) {
        return false;
    }
    // No way of linking an unnamed file is left: the image is made under a private name, as on
    // a file system without unnamed files, in one step for every signal that can be blocked.
    close(output->fd);
    sigset_t every, started_with;
    sigfillset(&every);
    sigprocmask(SIG_BLOCK, &every, &started_with);
    bool committed = commit_private(output, image);
    sigprocmask(SIG_SETMASK, &started_with, nullptr);
    return committed;
}

bool commit_private(const Output *output, const unsigned char *image) {
    int directory = output->directory;
    const char *name = output->name;
    char private_name[64] = ".fuseor-";
    int file = create_private(directory, private_name);
    if (file < 0) {
        return false;
    }
    bool written = write_all(file, image, kImageSize, -1);
    if (close(file) != 0 || !written) {
        unlinkat(directory, private_name, 0);
        return false;
    }
    // In one step where the file system takes the flag: there is no moment with two names.
    if (syscall(SYS_renameat2, directory, private_name, directory, name, RENAME_NOREPLACE) == 0) {
        return true;
    }
    int error = errno;
    if (error == EINVAL || missing_way(error)) {
        // Else a second name, and the private one taken away.
        error = linkat(directory, private_name, directory, name, 0) == 0 ? 0 : errno;
    }
    // A private name that stays would be a second copy that no later run knows of.
    if (unlinkat(directory, private_name, 0) != 0) {
        return false;
    }
    if (error == 0) {
        return true;
    }
    if (error == EEXIST) {
        return holds_image(directory, name, image);
    }
    if (missing_way(error)) {
        return create_in_place(directory, name, image);
    }
    return false;
}
