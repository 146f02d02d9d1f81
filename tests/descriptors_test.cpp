// Descriptors and devices: /dev/stdout, /dev/stderr and /dev/fd/N written where they stand,
// devices and FIFOs as outputs, and runs started with standard descriptors closed.

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "harness.h"

namespace {

class Descriptors : public FuseorTest {};

TEST_F(Descriptors, WritesToStandardOutputAndDevices) {
    Outcome to_stdout = fuseor({"/dev/stdout", "low.bin", "high.bin"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.err, "");
    EXPECT_TRUE(same_bytes(to_stdout.out, filled(0xff)));

    Outcome to_stderr = fuseor({"/dev/stderr", "noise.bin"});
    EXPECT_EQ(to_stderr.status, 0);
    EXPECT_EQ(to_stderr.out, "");
    EXPECT_TRUE(same_bytes(to_stderr.err, noise));

    Outcome to_null = fuseor({"/dev/null", "noise.bin"});
    EXPECT_EQ(to_null.status, 0);
    EXPECT_EQ(to_null.out, "");

    // A FIFO output waits for its reader, and the image reaches a reader that comes late.
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    StartedRun run = start({.args = {"out.fifo", "noise.bin"}});
    std::this_thread::sleep_for(200ms);
    int reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string received;
    struct pollfd readable = {reader, POLLIN, 0};
    while (poll(&readable, 1, 10000) > 0) {
        char buffer[8192];
        ssize_t got = read(reader, buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<size_t>(got));
    }
    close(reader);
    Outcome to_fifo = run.finish();
    EXPECT_EQ(to_fifo.status, 0);
    EXPECT_EQ(to_fifo.out, "");
    EXPECT_TRUE(same_bytes(received, noise));
}

TEST_F(Descriptors, NamedDescriptorIsWrittenWhereItStands) {
    // As in `{ printf HDR; fuseor /dev/stdout a.bin; printf TRL; } > f` and `... >> log`.
    struct Case {
        const char *name;
        std::string output;
        int flags;
    };
    const Case cases[] = {
        {"/dev/stdout after a header", "/dev/stdout", O_WRONLY},
        {"/dev/fd/1 after a header", "/dev/fd/1", O_WRONLY},
        {"/dev/stdout appending", "/dev/stdout", O_WRONLY | O_APPEND},
        {"/dev/fd/1 appending", "/dev/fd/1", O_WRONLY | O_APPEND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "log", "HDR");
        int file = open((dir / "log").c_str(), c.flags | O_CLOEXEC);
        ASSERT_GE(file, 0);
        ASSERT_EQ(lseek(file, 0, (c.flags & O_APPEND) ? SEEK_SET : SEEK_END),
                  (c.flags & O_APPEND) ? 0 : 3);
        Outcome outcome = launch({.args = {c.output, "noise.bin"}, .stdout_fd = file});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(write(file, "TRL", 3), 3);
        close(file);
        EXPECT_TRUE(same_bytes(read_file(dir / "log"), "HDR" + noise + "TRL"));
    }
}

TEST_F(Descriptors, MessageNeverLandsInOutputWhenStandardDescriptorsAreClosed) {
    const std::vector<int> closings[] = {{0}, {1}, {2}, {0, 1, 2}};
    for (const std::vector<int> &closed : closings) {
        SCOPED_TRACE("closed: " + testing::PrintToString(closed));
        make_existing_output("out.bin", noise);
        auto before = snapshot(dir);
        Outcome failed = launch({.args = {"out.bin", "short.bin"}, .closed = closed});
        EXPECT_EQ(failed.status, 255);
        EXPECT_EQ(snapshot(dir), before);

        Outcome merged = launch({.args = {"out.bin", "low.bin"}, .closed = closed});
        EXPECT_EQ(merged.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), low));

        fs::remove(dir / "out.bin");
        Outcome created = launch({.args = {"out.bin", "high.bin"}, .closed = closed});
        EXPECT_EQ(created.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), high));
    }
}

}  // namespace
