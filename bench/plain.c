/* The least a merge can do: the same reads, OR and write as fuseor, with raw calls and no care
 * for the output's life. bench/instructions.sh compares fuseor's instruction count with this. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char *argv[]) {
    unsigned char merged[4096];
    unsigned char input[4096];
    memset(merged, 0, sizeof merged);
    if (argc <= 2) {
        return 0;
    }
    int output = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (output < 0) {
        return 255;
    }
    for (int arg = 2; arg < argc; arg++) {
        int file = open(argv[arg], O_RDONLY);
        if (file < 0 || read(file, input, sizeof input) != (ssize_t)sizeof input) {
            return 255;
        }
        for (int offset = 0; offset < 4096; offset++) {
            merged[offset] |= input[offset];
        }
        close(file);
    }
    return write(output, merged, sizeof merged) == (ssize_t)sizeof merged && close(output) == 0
               ? 0
               : 255;
}
