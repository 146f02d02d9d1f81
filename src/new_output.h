// A new output: made complete in the directory opened at the start of the run, then named
// there in one step that never replaces anything.

#ifndef FUSEOR_NEW_OUTPUT_H
#define FUSEOR_NEW_OUTPUT_H

#include "output.h"

// Takes `directory`, opened on the way to `path`, where nothing is at `name`, and makes sure the
// image can be made there.
bool open_new(Output *output, const char *path, int directory, const char *name);

// Builds the image in the unnamed file and links it at the output's name.
bool commit_unnamed(const Output *output, const unsigned char *image);

// Builds the image under a private name and moves it to the output's name; for file systems
// without unnamed files. Runs with every signal that can be blocked blocked.
bool commit_private(const Output *output, const unsigned char *image);

#endif
