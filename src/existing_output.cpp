// An existing output keeps its bytes until the commit, which writes the image over them and only
// then cuts what is left beyond it: no O_TRUNC, ever. Everything that could stop the rewrite
// halfway is asked first.

#include "existing_output.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "descriptors.h"

#ifndef F_SEAL_FUTURE_WRITE
#define F_SEAL_FUTURE_WRITE 0x0010
#endif

namespace {

// A lock call that the file system or a filter refuses as one this system does not have.
bool no_locks_here(int error) {
    return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS ||
           error == EPERM;
}

// Whether the seals of a memory file (memfd) allow the rewrite of one `size` bytes long. An
// output exactly an image long is asked only when a link in /proc led to it, as to every memory
// file: a sealed write into it fails at its first byte, but the kernel has moved its times.
bool seals_allow(int fd, off_t size) {
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) {
        // EINVAL: a file that takes no seals. EPERM and ENOSYS: a filter that refuses the call.
        return errno == EINVAL || errno == EPERM || errno == ENOSYS;
    }
    if ((seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) != 0) {
        return false;
    }
    return size == kImageSize || (seals & (size > kImageSize ? F_SEAL_SHRINK : F_SEAL_GROW)) == 0;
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
    // A file system that reports no size of block tells nothing of its room either.
    if (block <= 0) {
        return false;
    }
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
    // EPERM is no missing call here: a seal or an append-only file refuses the reservation.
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

}  // namespace

bool take_existing(Output *output, int fd, const struct stat &status) {
    output->kind = Output::kExisting;
    output->fd = fd;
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
        return no_locks_here(errno);
    }
    // Another run holds it: wait for that run, then take the file as it left it.
    while (fcntl(fd, F_OFD_SETLKW, &whole) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    struct stat now;
    if (!look_at(fd, "", AT_EMPTY_PATH, &now)) {
        return false;
    }
    output->size = now.st_size;
    output->modified = now.st_mtim;
    return true;
}

bool commit_existing(const Output *output, const unsigned char *image) {
    if (((output->size != kImageSize || output->in_proc) &&
         !seals_allow(output->fd, output->size)) ||
        !fits(kImageSize) || !make_room(output->fd, output->modified)) {
        return false;
    }
    // Written first and cut afterwards, so that a longer old image is only shortened once the
    // new one is in; a shorter one the write has made as long as the image.
    return write_all(output->fd, image, kImageSize, 0) &&
           (output->size <= kImageSize || ftruncate(output->fd, kImageSize) == 0) &&
           close(output->fd) == 0;
}
