// fuseor: OR the first 4096 bytes of every input fuse image into one merged image.

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "descriptors.h"
#include "output.h"

namespace {

// A message must not change the run's status: written to a pipe whose reader has gone, or to a
// file at the size limit, it fails and is lost, rather than ending the run by a signal.
void guard_messages() {
    sigset_t fatal_writes;
    sigemptyset(&fatal_writes);
    sigaddset(&fatal_writes, SIGPIPE);
    sigaddset(&fatal_writes, SIGXFSZ);
    sigprocmask(SIG_BLOCK, &fatal_writes, nullptr);
}

// Reports a failure on standard output, where the callers' scripts read it, and ends the run.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char *format, ...) {
    guard_messages();
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    exit(255);
}

}  // namespace

int main(int argc, char *argv[]) {
    unsigned char merged[kImageSize];
    unsigned char input[kImageSize];
    memset(merged, 0, sizeof merged);

    if (argc <= 2) {
        // Linux hands an empty program name to a program started with no argument vector.
        const char *program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "fuseor";
        guard_messages();
        printf("err argc %d;  %s <out.bin> (<in.bin> ...)\n", argc, program);
        return 0;
    }

    char *output_path = argv[1];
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
        int obtained = read_all(input_file, input, kImageSize);
        if (obtained != kImageSize) {
            fail("err %s read %d\n", input_path, obtained);
        }
        for (int offset = 0; offset < kImageSize; offset++) {
            merged[offset] |= input[offset];
        }
        close(input_file);
    }

    if (!commit_output(&output, merged)) {
        fail("err %s\n", output_path);
    }
    return 0;
}
