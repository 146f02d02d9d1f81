// An existing regular output: locked from the opening to the commit, so that runs on one output
// take turns, secured against a file size limit, seals and a full disk before its first byte
// changes, then rewritten in place.

#ifndef FUSEOR_EXISTING_OUTPUT_H
#define FUSEOR_EXISTING_OUTPUT_H

#include <sys/stat.h>

#include "output.h"

// Takes `fd`, a regular file just opened at the output's path with `status`, as the output, once
// any other run that holds it has let it go. False when it cannot be locked.
bool take_existing(Output *output, int fd, const struct stat &status);

// Rewrites the output with the image and cuts it to the image's size. Runs with every signal
// that can be blocked blocked.
bool commit_existing(const Output *output, const unsigned char *image);

#endif
