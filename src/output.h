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
        kStream,    // a descriptor named by /dev/fd/N and the like, a FIFO or a device:
                    // written where it stands, never truncated
        kExisting,  // a regular file that was there: locked, then rewritten in place
        kUnnamed,   // nothing was there: an unnamed file in the directory, named at the commit
        kPrivate,   // the same where the file system has no unnamed files: a file with a
                    // private name, made at the commit
    };
    Kind kind;
    int fd;          // where the image goes; unused for kPrivate
    bool appending;  // kStream: the descriptor was opened for appending
    off_t size;      // kExisting: its size and modification time once it was locked
    struct timespec modified;
    bool in_proc;      // kExisting: reached by a link in /proc, as a memory file is
    int directory;     // kUnnamed and kPrivate: the directory opened and checked at the opening
    const char *name;  // kUnnamed and kPrivate: the output's name in that directory
};

// Opens the output at `path`; false when it cannot be written. Waits while another run holds an
// existing output. `path` is changed while the output's directory is opened, and put back.
bool open_output(Output *output, char *path);

// Puts the complete image at the output; false when that fails. Only an I/O error while an
// existing output is rewritten leaves it other than it was.
bool commit_output(Output *output, const unsigned char *image);

#endif
