// What every kind of output, and the inputs, use: whole reads and writes, a file's status as its
// file system reports it, the file size limit, and the numbering of descriptors, both in the
// names that stand for them and in the run's own choice of numbers.

#ifndef FUSEOR_DESCRIPTORS_H
#define FUSEOR_DESCRIPTORS_H

#include <sys/stat.h>
#include <sys/types.h>

// Reads until `size` bytes are in, the end of the file or an error; a pipe may deliver an image
// in several pieces. Reads at `offset`, or where the descriptor stands when `offset` is negative.
// Returns the number of bytes obtained.
int read_all(int fd, unsigned char *buffer, int size, off_t offset = -1);

// Writes all `size` bytes at `offset`, or where the descriptor stands when `offset` is negative;
// false on any failure, a short write included. `taken`, where given, is set to the number of
// bytes the file took, a failed write's included.
bool write_all(int fd, const unsigned char *buffer, int size, off_t offset, int *taken = nullptr);

// Whether a file may grow to `end` bytes under the file size limit (`ulimit -f`). Checked before
// any byte is written, since a write that the limit stops halfway leaves part of an image.
bool fits(off_t end);

// The status of `name` in `directory` (of `directory` itself with AT_EMPTY_PATH and ""), as its
// file system reports it now: FUSE and NFS would otherwise answer from a cache that may hold the
// size a file had before another client lengthened it. `flags` are fstatat's. Only the type,
// mode, owner, link count, device, inode, size, blocks (-1 where the file system does not say),
// access and modification times are filled. False, with errno, when there is no such file or it
// cannot be looked at.
bool look_at(int directory, const char *name, int flags, struct stat *status);

// Writes `value` in decimal at `at` and returns the end, not terminated.
char *put_number(char *at, unsigned long value);

constexpr int kNotDescriptor = -1;
constexpr int kBadDescriptor = -2;

// The descriptor that a name such as /dev/stdout, /dev/fd/3 or /proc/self/fd/3 stands for;
// kNotDescriptor when the path names no descriptor, and kBadDescriptor for a name in one of
// those directories that no descriptor can have, where nothing could be made either.
int named_descriptor(const char *path);

// openat, with the result kept above the standard descriptors: a run started with one of them
// closed holds it on /dev/null, so that neither a message nor the image lands in the wrong file.
// What was opened is opened once: the descriptor is moved, not the path opened again.
int open_above_standard(int directory, const char *path, int flags, mode_t mode = 0);

// The same for a descriptor just opened otherwise (by openat2, say); -1 stays -1.
int above_standard(int fd);

// Closes a directory that was opened on the way to the output; the working directory (AT_FDCWD)
// stays.
void release_directory(int directory);

#endif
