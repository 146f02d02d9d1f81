// fuseor: OR the first 4096 bytes of every input fuse image into one merged image.
//
// The output is opened before any input is read, so that a bad output path is reported first,
// but it is not emptied then: an existing output keeps its bytes until the merged image is
// complete, and is then updated in place (same file, mode, owner and links). An output that this
// run created is removed again if the run fails.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kImageSize = 4096;

// The file this run created at the output path, to be taken away if the run fails.
const char *created_output = nullptr;
char created_output_target[PATH_MAX];

// Reports a failure on standard output, where the callers' scripts read it, and ends the run.
[[noreturn, gnu::format(printf, 1, 2)]] void fail(const char *format, ...) {
    if (created_output != nullptr) {
        unlink(created_output);
    }
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    exit(255);
}

// Opens the output for writing without emptying it, creating it when it is missing.
int open_output(const char *path) {
    // Two plain opens tell "this run created it" from "it was there" without racing another
    // process that creates the same path; O_EXCL keeps the second one honest.
    for (int attempt = 0; attempt < 3; attempt++) {
        int output = open(path, O_WRONLY | O_CLOEXEC);
        if (output >= 0 || errno != ENOENT) {
            return output;
        }
        output = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (output >= 0) {
            created_output = path;
            return output;
        }
        if (errno != EEXIST) {
            return -1;
        }
    }
    // Missing, yet there every time: a symlink to a file that does not exist. Create its target
    // through it, as writing to the path would, and remember where that file is.
    int output = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (output >= 0 && realpath(path, created_output_target) != nullptr) {
        created_output = created_output_target;
    }
    return output;
}

// Reads until `size` bytes are in, the end of the file or an error; a pipe may deliver an image
// in several pieces. Returns the number of bytes obtained.
int read_image(int input, unsigned char *image, int size) {
    int obtained = 0;
    while (obtained < size) {
        ssize_t got = read(input, image + obtained, size - obtained);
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

bool write_image(int output, const unsigned char *image, int size) {
    int written = 0;
    while (written < size) {
        ssize_t put = write(output, image + written, size - written);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        written += static_cast<int>(put);
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    unsigned char merged[kImageSize];
    unsigned char input[kImageSize];
    std::memset(merged, 0, sizeof merged);

    if (argc <= 2) {
        // Linux hands an empty program name to a program started with no argument vector.
        const char *program = argc > 0 && argv[0][0] != '\0' ? argv[0] : "fuseor";
        printf("err argc %d;  %s <out.bin> (<in.bin> ...)\n", argc, program);
        return 0;
    }

    const char *output_path = argv[1];
    int output = open_output(output_path);
    if (output < 0) {
        fail("err %s\n", output_path);
    }
    if (output == STDOUT_FILENO) {
        // Started with standard output closed: a message would be written into the image.
        output = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(STDOUT_FILENO);
        if (output < 0) {
            fail("err %s\n", output_path);
        }
    }
    struct stat output_status;
    if (fstat(output, &output_status) != 0) {
        fail("err %s\n", output_path);
    }

    for (int arg = 2; arg < argc; arg++) {
        const char *input_path = argv[arg];
        std::memset(input, 0, sizeof input);
        int input_file = open(input_path, O_RDONLY | O_CLOEXEC);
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

    // Write first and cut afterwards, so that an older, longer image is only shortened once the
    // new one is in. Pipes, FIFOs and devices are written and never truncated.
    if (!write_image(output, merged, kImageSize)) {
        fail("err %s\n", output_path);
    }
    if (S_ISREG(output_status.st_mode) && ftruncate(output, kImageSize) != 0) {
        fail("err %s\n", output_path);
    }
    if (close(output) != 0) {
        fail("err %s\n", output_path);
    }
    return 0;
}
