// The output image's life in a run has two moments: it is opened before any input is read, so
// that an output that cannot be written is reported first, and it is committed once the merged
// image is complete. No file changes between them, so a run that fails or is killed before the
// commit has nothing to undo.

#ifndef FUSEOR_OUTPUT_H
#define FUSEOR_OUTPUT_H

#include <sys/types.h>
#include <time.h>

// A fuse image: raw bytes with no header, the size of every input's image and of the output.
constexpr int kImageSize = 4096;

struct Output {
    enum Kind {
        kStream,    // a descriptor name (/dev/fd/N, ...), standard output's or error's file by
                    // another name, a FIFO or a device: written where it stands, never truncated
        kExisting,  // a regular file that was there: locked, then rewritten in place
        kUnnamed,   // nothing was there: an unnamed file in the directory, named at the commit
        kPrivate,   // the same where the file system has no unnamed files: a file with a
                    // private name, made at the commit
    };
    Kind kind;
    int fd;           // where the image goes; unused for kPrivate
    bool appending;   // kStream: the descriptor was opened for appending
    off_t size;       // kExisting: its size, blocks and times once it was locked
    blkcnt_t blocks;  // in units of 512 bytes; -1 where its file system does not say
    struct timespec accessed;
    struct timespec modified;
    bool in_proc;      // kExisting: reached by a link in /proc, as a memory file is
    int directory;     // kUnnamed and kPrivate: the directory opened and checked at the opening
    const char *name;  // kUnnamed and kPrivate: the output's name in that directory
};

// Opens the output at `path`; false when it cannot be written. Waits while another run holds an
// existing output. `path` is changed while the output's directory is opened, and put back.
bool open_output(Output *output, char *path);

// Puts the complete image at the output; false when that fails. An existing output whose
// rewrite fails is put back as it was where it can be; only one that cannot be (write-only, or
// failing again) is left other than it was, as by an I/O error.
bool commit_output(Output *output, const unsigned char *image);

#endif
