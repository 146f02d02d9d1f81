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
// Otherwise the blocks missing are counted both from the holes and from the blocks the file
// has, since a file system that does not answer SEEK_HOLE shows every file as data up to its
// end, and some keep a small file's bytes in its inode. The run refuses when the file system
// reports too little room for this process, then reserves the room where the file system can.
// Moves the descriptor's offset.
bool make_room(int fd, const Output &output) {
    off_t hole = lseek(fd, 0, SEEK_HOLE);
    if (hole >= kImageSize) {
        return true;
    }
    struct statfs disk = {};
    // A filter that refuses the call tells nothing of the room, and leaves no block counted: the
    // reservation, or else the write, shows whether the image fits.
    if (fstatfs(fd, &disk) != 0 && errno != EPERM && errno != ENOSYS) {
        return false;
    }
    off_t block = disk.f_frsize > 0 ? disk.f_frsize : disk.f_bsize;
    // ramfs, a tmpfs without a limit and a FUSE server that leaves statfs unanswered report no
    // blocks, or no size of them: they keep no count of room to compare.
    bool reserve_only = false;
    if (disk.f_blocks > 0 && block > 0) {
        auto blocks_to = [block](off_t offset) {
            return static_cast<unsigned long>((offset + block - 1) / block);
        };
        // The blocks in holes and past the end. A hole that begins inside a block, as at the end
        // of a short file, shares that block with data. An empty file has no hole to find.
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
        // The file has no more blocks among the image's bytes than it has at all. Only a file
        // with a hole among them is counted so: one that a compressing file system, or one that
        // has not yet written it out, shows with fewer blocks still needs none.
        if (output.blocks >= 0) {
            off_t held = output.blocks < kImageSize / 512 ? output.blocks * 512 : kImageSize;
            unsigned long needed = blocks_to(kImageSize) - static_cast<unsigned long>(held / block);
            missing = needed > missing ? needed : missing;
        }
        if (missing == 0) {
            return true;
        }
        // Root's reserve, which ext4 also spends on its own metadata, counts only where a
        // reservation confirms it.
        reserve_only = missing > disk.f_bavail;
        if (reserve_only && (missing > disk.f_bfree || geteuid() != 0)) {
            return false;
        }
    }
    // EPERM is no missing call here: a seal or an append-only file refuses the reservation.
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, kImageSize) == 0 ||
        (!reserve_only && (errno == EOPNOTSUPP || errno == ENOSYS))) {
        return true;
    }
    // Some file systems move the modification time even when they reserve nothing, and make would
    // then take the old image for a new one.
    struct timespec times[2] = {{0, UTIME_OMIT}, output.modified};
    futimens(fd, times);
    return false;
}

// Puts back what a rewrite that failed changed, once `taken` bytes of the image went in: the
// `kept` bytes it wrote over (`old`, null where they could not be read), the size and both
// times, which servers built on libfuse 2 drop when only the modification time changes. A
// putting back that fails, or one without the old bytes, leaves the output changed, and then
// with its new times, so that make takes it for what it is.
void put_back(const Output &output, const unsigned char *old, int kept, int taken) {
    if (taken > 0) {
        // The bytes a failed write refused may still have changed in a FUSE client's cache,
        // so all of them are written back; the file system must take at least those it took.
        int back = 0;
        if (old == nullptr) {
            return;
        }
        write_all(output.fd, old, kept, 0, &back);
        if (back < (taken < kept ? taken : kept)) {
            return;
        }
        if (taken > output.size && ftruncate(output.fd, output.size) != 0) {
            return;
        }
    }
    struct timespec times[2] = {output.accessed, output.modified};
    futimens(output.fd, times);
}

}  // namespace

bool take_existing(Output *output, int fd, const struct stat &status) {
    output->kind = Output::kExisting;
    output->fd = fd;
    // Taken without waiting, the file may still have been rewritten by a run that let it go just
    // before: such a run leaves it exactly an image long, where at worst an extra cut is made.
    output->size = status.st_size;
    output->blocks = status.st_blocks;
    output->accessed = status.st_atim;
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
    output->blocks = now.st_blocks;
    output->accessed = now.st_atim;
    output->modified = now.st_mtim;
    return true;
}

bool commit_existing(const Output *output, const unsigned char *image) {
    int fd = output->fd;
    if (((output->size != kImageSize || output->in_proc) && !seals_allow(fd, output->size)) ||
        !fits(kImageSize)) {
        return false;
    }
    // The bytes the image goes over, for a rewrite that fails; a write-only output cannot give
    // them. An empty one has none. They are read before the reservation, which may move the
    // modification time, so that a run killed in between leaves as little changed as it can.
    unsigned char old[kImageSize];
    int kept = output->size < kImageSize ? static_cast<int>(output->size) : kImageSize;
    bool readable = kept == 0 || read_all(fd, old, kept, 0) == kept;
    if (!make_room(fd, *output)) {
        return false;
    }
    // Landlock refuses every cut where it refuses truncation, even one to the length the file
    // already has, which makes the cut a question to ask before the first byte. It is asked
    // last, at the length the file has then, which cuts nothing another writer added.
    bool cut_allowed = true;
    if (output->size > kImageSize) {
        off_t length = lseek(fd, 0, SEEK_END);
        cut_allowed = length < 0 || ftruncate(fd, length) == 0;
    }
    // Written first and cut afterwards, so that a longer old image is only shortened once the
    // new one is in; a shorter one the write has made as long as the image.
    int taken = 0;
    if (cut_allowed && write_all(fd, image, kImageSize, 0, &taken) &&
        (output->size <= kImageSize || ftruncate(fd, kImageSize) == 0)) {
        // A close that fails has already let the file go: what it holds stays.
        return close(fd) == 0;
    }
    put_back(*output, readable ? old : nullptr, kept, taken);
    return false;
}
