// Where a file found at the output's path may be taken: not when another user planted it, or a
// symlink on the way to it, in a sticky directory that others may write, and only by following
// its symlinks one at a time, each checked in the directory where it lies.

#ifndef FUSEOR_FOUND_OUTPUT_H
#define FUSEOR_FOUND_OUTPUT_H

#include <sys/stat.h>

// Opens, relative to `at`, the directory that holds the last component of `path`, and points
// `name` at that component within `path`, judging every symlink on the way as open_found judges
// a link at the end. A path without a slash is in `at` itself, which is returned as it is; -1
// on failure. `path` is changed while the directory is opened, and put back.
int open_way(int at, char *path, const char **name);

// Opens for writing what `name` in `directory` was found to be, as `status` shows it (a look
// that followed no symlink at its end), unless it was planted there; a symlink is followed to the
// file at its end, and `status` then describes that file. `path` is the output's path, which
// names the same file. Returns the descriptor, or -1 when the file is refused or cannot be opened.
// `in_proc` tells whether the last link followed lay in /proc, where it stands for a file of any
// kind, a memory file among them. Lets go of `directory`.
int open_found(int directory, const char *name, struct stat *status, char *path, bool *in_proc);

#endif
