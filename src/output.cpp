// The output's life: how it is opened before the inputs are read and committed after them, and
// the outputs that are written where they stand.
//
// Nothing is ever removed by the output's path, and nothing at that path changes before the
// commit. What is at the output's path is looked at, in the directory that holds it, before it is
// opened there. A new output is made
// complete before it gets its name (new_output.cpp); an existing regular output is locked and
// rewritten in place (existing_output.cpp); what may be taken at all is decided where it is found
// (found_output.cpp). A descriptor, a FIFO or a device is written where it stands.
//
// No descriptor is opened close-on-exec: the run starts no other program, and the C library would
// spend a system call per file on setting the flag.

#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "descriptors.h"
#include "existing_output.h"
#include "found_output.h"
#include "new_output.h"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace {

// Takes descriptor `fd`, open with status `flags`, as the output.
void take_stream(Output *output, int fd, int flags) {
    output->kind = Output::kStream;
    output->fd = fd;
    output->appending = (flags & O_APPEND) != 0;
}

// Takes descriptor `fd` as the output; false when it is not open for writing.
bool take_descriptor(Output *output, int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return false;
    }
    take_stream(output, fd, flags);
    return true;
}

constexpr int kNotTwin = -1;
constexpr int kUnknownTwin = -2;

// Standard output or error when `file` is the same file, reached by another name (//dev/stdout,
// /dev/fd/../fd/1, or the very file of `>> log`), and open for writing there, with its status
// flags in `flags`; kNotTwin when neither is, and kUnknownTwin when a look at them fails. Only a
// closed descriptor (EBADF) is surely not the file: a look that a FUSE server fails, or that a
// signal interrupts, tells nothing, and taking the file for an ordinary output would rewrite from
// its start what the caller's shell wrote there.
int standard_twin(const struct stat &file, int *flags) {
    for (int standard = STDOUT_FILENO; standard <= STDERR_FILENO; standard++) {
        struct stat status;
        if (fstat(standard, &status) != 0) {
            if (errno == EBADF) {
                continue;
            }
            return kUnknownTwin;
        }
        if (status.st_dev != file.st_dev || status.st_ino != file.st_ino) {
            continue;
        }
        // Open only for reading (`1< out.bin`), it is not where the caller sends the image.
        *flags = fcntl(standard, F_GETFL);
        if (*flags < 0) {
            return kUnknownTwin;
        }
        if ((*flags & O_ACCMODE) != O_RDONLY) {
            return standard;
        }
    }
    return kNotTwin;
}

// Whether the seals of a memory file let a write of the image at `at` through. The kernel moves
// the file's times before a seal refuses the write, and where the image crosses the end from
// inside the file, it writes the part inside before the seal stops it: so they are asked before
// the first byte. A stream is never cut, so a seal against shrinking does not matter.
bool stream_seals_allow(int fd, const struct stat &status, off_t at) {
    // Only memory files take seals, and those have no link: a file with a name is not asked.
    if (status.st_nlink != 0) {
        return true;
    }
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        // EINVAL: a file that takes no seals. EPERM and ENOSYS: a filter that refuses the call.
        return errno == EINVAL || errno == EPERM || errno == ENOSYS;
    }
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
        return false;
    }
    return (seals & F_SEAL_GROW) == 0 || at + kImageSize <= status.st_size;
}

bool commit_stream(const Output *output, const unsigned char *image) {
    struct stat status;
    if (fstat(output->fd, &status) != 0) {
        return false;
    }
    if (S_ISREG(status.st_mode)) {
        off_t at = output->appending ? status.st_size : lseek(output->fd, 0, SEEK_CUR);
        if (at < 0 || !fits(at + kImageSize) || !stream_seals_allow(output->fd, status, at)) {
            return false;
        }
    }
    return write_all(output->fd, image, kImageSize, -1) && close(output->fd) == 0;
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
    // The working directory is held by the process itself, whatever happens to its path; any
    // other directory of the path is opened once, and the output is looked at and opened in it.
    const char *name;
    int directory = open_way(AT_FDCWD, path, &name);
    if (directory == -1) {
        return false;
    }
    struct stat status;
    if (!look_at(directory, name, AT_SYMLINK_NOFOLLOW, &status)) {
        if (errno == ENOENT) {
            return open_new(output, path, directory, name);
        }
        release_directory(directory);
        return false;
    }
    // Not emptied here: an existing output keeps its bytes until the commit.
    bool in_proc;
    int fd = open_found(directory, name, &status, path, &in_proc);
    if (fd < 0) {
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        output->kind = Output::kStream;
        output->fd = fd;
        output->appending = false;
        return true;
    }
    // Rewritten from its start and cut, it would lose what the caller's shell wrote before it.
    int flags = 0;
    int twin = standard_twin(status, &flags);
    if (twin == kNotTwin) {
        // A memory file has no other name than a link in /proc, and its seals are asked whatever
        // its size: the kernel moves its times before a seal refuses the write.
        output->in_proc = in_proc;
        return take_existing(output, fd, status);
    }
    close(fd);
    if (twin == kUnknownTwin) {
        return false;
    }
    take_stream(output, twin, flags);
    return true;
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
