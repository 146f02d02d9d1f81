// A new output: made complete in the directory opened at the start of the run, then named
// there in one step that never replaces anything.

#ifndef FUSEOR_NEW_OUTPUT_H
#define FUSEOR_NEW_OUTPUT_H

#include "output.h"

// Opens the directory of `path`, where nothing is, and makes sure the image can be made there.
bool open_new(Output *output, char *path);

// Builds the image in the unnamed file and links it at the output's name.
bool commit_unnamed(const Output *output, const unsigned char *image);

// Builds the image under a private name and moves it to the output's name; for file systems
// without unnamed files. Runs with every signal that can be blocked blocked.
bool commit_private(const Output *output, const unsigned char *image);

#endif
