// The output image's life in a run has two moments: it is opened before any input is read, so
// that an output that cannot be written is reported first, and it is committed once the merged
// image is complete. No file changes between them, so a run that fails or is killed before the
// commit has nothing to undo.

#ifndef FUSEOR_OUTPUT_H
#define FUSEOR_OUTPUT_H

struct Output {
    enum Kind {
        kStream,    // a descriptor named by /dev/fd/N and the like, a FIFO or a device:
                    // written where it stands, never truncated
        kExisting,  // a regular file that was there: locked, then written in place
        kUnnamed,   // nothing was there: an unnamed file in the directory, named at the commit
        kPrivate,   // the same where the file system has no unnamed files: a file with a
                    // private name, made at the commit
    };
    Kind kind;
    const char *path;
    int fd;            // where the image goes; the directory for kPrivate
    const char *name;  // the last component of the path, for kPrivate
};

// Opens the output at `path`; false when it cannot be written. Waits while another run holds an
// existing output.
bool open_output(Output *output, const char *path);

// Puts the complete image at the output; false when that fails. Only an I/O error while the
// image is being written in place leaves an existing output other than it was.
bool commit_output(Output *output, const unsigned char *image, int size);

#endif
