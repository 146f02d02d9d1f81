// fuseor: OR the first 4096 bytes of every input fuse image into one merged image.

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "output.h"

namespace {

constexpr int kImageSize = 4096;

// Reports a failure on standard output, where the callers' scripts read it, and ends the run.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    exit(255);
}

// Reads until `size` bytes are in, the end of the file or an error; a pipe may deliver an image
// in several pieces. Returns the number of bytes obtained.
int read_image(int input, unsigned char *image, int size) {
    int obtained = 0;
    while (obtained < size) {
        ssize_t got = read(input, image + obtained, static_cast<size_t>(size - obtained));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        obtained += static_cast<int>(got);
    }
    return obtained;
}

}  // namespace

int main(int argc, char *argv[]) {
    unsigned char merged[kImageSize];
    unsigned char input[kImageSize];
    memset(merged, 0, sizeof merged);

    if (argc <= 2) {
        // Linux hands an empty program name to a program started with no argument vector.
        const char *program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "fuseor";
        printf("err argc %d;  %s <out.bin> (<in.bin> ...)\n", argc, program);
        return 0;
    }

    const char *output_path = argv[1];
    Output output;
    if (!open_output(&output, output_path)) {
        fail("err %s\n", output_path);
    }

    for (int arg = 2; arg < argc; arg++) {
        const char *input_path = argv[arg];
        int input_file = open(input_path, O_RDONLY);
        if (input_file < 0) {
            fail("err %s\n", input_path);
        }
        int obtained = read_image(input_file, input, kImageSize);
        if (obtained != kImageSize) {
            fail("err %s read %d\n", input_path, obtained);
        }
        for (int offset = 0; offset < kImageSize; offset++) {
            merged[offset] |= input[offset];
        }
        close(input_file);
    }

    if (!commit_output(&output, merged, kImageSize)) {
        fail("err %s\n", output_path);
    }
    return 0;
}
