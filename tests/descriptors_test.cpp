// Descriptors and devices: /dev/stdout, /dev/stderr and /dev/fd/N written where they stand,
// devices and FIFOs as outputs, and runs started with standard descriptors closed.

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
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

TEST_F(Descriptors, EveryNameOfStandardOutputOrErrorIsWrittenWhereItStands) {
    // As in `{ printf HDR; fuseor /dev/stdout a.bin; printf TRL; } > f` and `... >> log`: the
    // descriptor's own names, the longer paths to them, and the very file it is open on.
    struct Case {
        int standard;
        std::vector<std::string> outputs;
    };
    const Case cases[] = {
        {STDOUT_FILENO,
         {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "//dev/stdout", "/dev//stdout",
          "/dev/./stdout", "/dev/fd/../fd/1", "log", "sub/../log"}},
        {STDERR_FILENO, {"/dev/stderr", "/dev/fd/2", "/proc/self/fd/2", "log"}},
    };
    // Where the descriptor stands: after a header at the end of the file, appending, or after a
    // header inside a longer file, whose rest stays, opened for writing alone or, as by
    // `1<> log`, for reading too.
    enum Standing { kAfterHeader, kAppending, kInsideLongerFile, kReadingToo };
    const std::string rest = filled(0x80, 2 * kImageSize);
    for (const Case &c : cases) {
        for (const std::string &output : c.outputs) {
            for (Standing standing : {kAfterHeader, kAppending, kInsideLongerFile, kReadingToo}) {
                SCOPED_TRACE(output +
                             (c.standard == 1 ? " as standard output" : " as standard error") +
                             (standing == kAppending     ? ", appending"
                              : standing == kAfterHeader ? ", after a header"
                              : standing == kReadingToo  ? ", open for reading too"
                                                         : ", inside a longer file"));
                const bool appending = standing == kAppending;
                const bool longer = standing == kInsideLongerFile || standing == kReadingToo;
                write_file(dir / "log", longer ? "HDR" + rest : "HDR");
                int file =
                    open((dir / "log").c_str(), (standing == kReadingToo ? O_RDWR : O_WRONLY) |
                                                    (appending ? O_APPEND : 0) | O_CLOEXEC);
                ASSERT_GE(file, 0);
                ASSERT_EQ(lseek(file, appending ? 0 : 3, SEEK_SET), appending ? 0 : 3);
                Launch how = {.args = {output, "noise.bin"}};
                (c.standard == STDOUT_FILENO ? how.stdout_fd : how.stderr_fd) = file;
                Outcome outcome = launch(how);
                EXPECT_EQ(outcome.status, 0);
                EXPECT_EQ(write(file, "TRL", 3), 3);
                close(file);
                EXPECT_TRUE(same_bytes(
                    read_file(dir / "log"),
                    "HDR" + noise + "TRL" + (longer ? rest.substr(kImageSize + 3) : "")));
            }
        }
    }
}

TEST_F(Descriptors, OutputThatBothStandardDescriptorsAreOpenOnIsWrittenWhereStandardOutputStands) {
    // As in `fuseor log a.bin 1<>log 2>>log`: one file, two descriptors that stand at different
    // places. Standard output is the one written through, where it may write.
    struct Case {
        const char *name;
        int standard_output;  // its flags on the log, and standard error's
        int standard_error;
        bool appended;  // the image after the header, else over it from the start
    };
    const Case cases[] = {
        {"1<>log 2>>log", O_RDWR, O_WRONLY | O_APPEND, false},
        {"1>>log 2<>log", O_WRONLY | O_APPEND, O_RDWR, true},
        {"1<log 2>>log", O_RDONLY, O_WRONLY | O_APPEND, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "log", "HDR\n");
        int output = open((dir / "log").c_str(), c.standard_output | O_CLOEXEC);
        int error = open((dir / "log").c_str(), c.standard_error | O_CLOEXEC);
        ASSERT_GE(output, 0);
        ASSERT_GE(error, 0);
        Outcome outcome =
            launch({.args = {"log", "noise.bin"}, .stdout_fd = output, .stderr_fd = error});
        close(output);
        close(error);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "log"), c.appended ? "HDR\n" + noise : noise));
    }
}

TEST_F(Descriptors, FileSizeLimitIsCheckedBeforeAnyByteOfADescriptor) {
    // After the 3-byte header, the image would end at byte 4099.
    struct Case {
        const char *name;
        bool appending;
        rlim_t limit;
        bool soft_only;
        int status;
    };
    const Case cases[] = {
        {"appending, one byte over", true, 4098, false, 255},
        {"appending, at the limit", true, 4099, false, 0},
        {"at its position, one byte over", false, 4098, false, 255},
        {"at its position, at the limit", false, 4099, false, 0},
        {"a soft limit under an unlimited hard one", true, 2048, true, 255},
    };
    // The descriptor's name, and the very file it is open on, as in `fuseor log a.bin >> log`.
    for (const std::string output : {"/dev/stdout", "log"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(output + ", " + c.name);
            write_file(dir / "log", "HDR");
            int file =
                open((dir / "log").c_str(), O_WRONLY | (c.appending ? O_APPEND : 0) | O_CLOEXEC);
            ASSERT_GE(file, 0);
            // Appending writes at the end, wherever the descriptor stands.
            lseek(file, 0, c.appending ? SEEK_SET : SEEK_END);
            Outcome outcome = launch({.args = {output, "noise.bin"},
                                      .file_size_limit = c.limit,
                                      .soft_limit_only = c.soft_only,
                                      .stdout_fd = file});
            close(file);
            EXPECT_EQ(outcome.status, c.status);
            // The message goes to standard output too, that is into the log.
            EXPECT_TRUE(same_bytes(read_file(dir / "log"),
                                   "HDR" + (c.status == 0 ? noise : "err " + output + "\n")));
        }
    }
}

TEST_F(Descriptors, EveryMessageKeepsItsStatusWhereStandardOutputCannotTakeIt) {
    // The message is lost; the status is still the one the man page gives.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    write_file(dir / "log", "0123456789");
    int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {"the usage line", {"out.bin"}, 0},
        {"an output that cannot be opened", {"sub", "low.bin"}, 255},
        {"an input that cannot be opened", {"out.bin", "missing.bin"}, 255},
        {"a short input", {"out.bin", "short.bin"}, 255},
    };
    for (const Case &c : cases) {
        for (bool full : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (full ? ", into a file at the size limit"
                                                     : ", into a pipe whose reader has gone"));
            auto before = snapshot(dir);
            Outcome outcome = launch({.args = c.args,
                                      .file_size_limit = full ? 10 : RLIM_INFINITY,
                                      .stdout_fd = full ? log : ends[1]});
            EXPECT_EQ(outcome.status, c.status)
                << "1000 + " << SIGPIPE << " is death by SIGPIPE, 1000 + " << SIGXFSZ
                << " by SIGXFSZ";
            EXPECT_EQ(snapshot(dir), before);
        }
    }
    close(log);
    close(ends[1]);
}

TEST_F(Descriptors, ReaderThatHasGoneIsAFailedWrite) {
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    for (const std::string output : {"/dev/stdout", "/proc/self/fd/1", "/dev/fd/../fd/1"}) {
        SCOPED_TRACE(output);
        Outcome outcome = launch({.args = {output, "noise.bin"}, .stdout_fd = ends[1]});
        EXPECT_EQ(outcome.status, 255) << "1000 + " << SIGPIPE << " is death by SIGPIPE";
    }
    // Nor does the message of a commit that failed end the run by a signal.
    make_existing_output("old.bin", noise);
    Outcome limited =
        launch({.args = {"old.bin", "low.bin"}, .file_size_limit = 1024, .stdout_fd = ends[1]});
    EXPECT_EQ(limited.status, 255) << "1000 + " << SIGPIPE << " is death by SIGPIPE";
    close(ends[1]);
}

TEST_F(Descriptors, FullStreamLeftNonBlockingGetsTheWholeImageAsItDrains) {
    for (bool socket : {false, true}) {
        SCOPED_TRACE(socket ? "socket" : "pipe");
        int ends[2];  // the case reads ends[0]; ends[1] is the run's standard output
        ASSERT_EQ(socket ? socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends)
                         : pipe2(ends, O_CLOEXEC),
                  0);
        ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        std::string queued;
        const std::string piece(100, 'Q');
        ssize_t put;
        while ((put = write(ends[1], piece.data(), piece.size())) > 0) {
            queued.append(piece, 0, static_cast<size_t>(put));
        }
        // A socket cannot be opened by its /proc name: only the descriptor itself reaches it.
        StartedRun run = start({.args = {socket ? "/proc/self/fd/1" : "/dev/stdout", "noise.bin"},
                                .stdout_fd = ends[1]});
        close(ends[1]);
        // Drained slowly, in pieces smaller than the image.
        std::this_thread::sleep_for(50ms);
        std::string received;
        char buffer[300];
        ssize_t got;
        while ((got = read(ends[0], buffer, sizeof buffer)) > 0) {
            received.append(buffer, static_cast<size_t>(got));
            std::this_thread::sleep_for(1ms);
        }
        close(ends[0]);
        EXPECT_EQ(run.finish().status, 0);
        EXPECT_TRUE(same_bytes(received, queued + noise));
    }
}

TEST_F(Descriptors, FullStreamThatCannotBeWaitedOnIsAFailedWrite) {
    // A full non-blocking pipe, where the kernel refuses to wait.
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string piece(100, 'Q');
    while (write(ends[1], piece.data(), piece.size()) > 0) {
    }
    Outcome outcome = launch({.args = {"/dev/stdout", "noise.bin"},
                              .stdout_fd = ends[1],
                              .refusals = {{SYS_poll, ENOMEM}, {SYS_ppoll, ENOMEM}}});
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(outcome.status, 255);
}

TEST_F(Descriptors, FifoOrDeviceOutputNeverWaitsForALock) {
    // Locked as another program may lock it; only a regular output is one the run takes turns on.
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    std::vector<std::string> outputs = {"out.fifo"};
    // A device node of the case's own, where this root may make one (not in a user namespace).
    if (is_root() && mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
        outputs.push_back("null");
    }
    for (const std::string &output : outputs) {
        SCOPED_TRACE(output);
        // Open for reading and writing, so that the FIFO has its reader.
        int held = open((dir / output).c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(held, 0);
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        ASSERT_EQ(fcntl(held, F_OFD_SETLK, &whole), 0);
        EXPECT_EQ(fuseor({output, "noise.bin"}).status, 0);
        if (output == "out.fifo") {
            std::string received(kImageSize, '\0');
            EXPECT_EQ(read(held, received.data(), received.size()),
                      static_cast<ssize_t>(kImageSize));
            EXPECT_TRUE(same_bytes(received, noise));
        }
        close(held);
    }
}

TEST_F(Descriptors, FifoOutputIsOpenedOnceWithAStandardDescriptorClosed) {
    // A reader that a second open would find gone: it takes what the first open brings, and
    // leaves at the end of the file.
    const fs::path fifo = dir / "out.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    for (int closed : {0, 1, 2}) {
        SCOPED_TRACE("closed: " + std::to_string(closed));
        // The reader may or may not meet the gap between two opens; a watcher sees them all.
        int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watcher, 0);
        ASSERT_GE(inotify_add_watch(watcher, fifo.c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
        std::string received;
        std::atomic<bool> done = false;
        std::thread reader([&] {
            int fd = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
            char buffer[kImageSize];
            ssize_t got;
            while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) {
                received.append(buffer, static_cast<size_t>(got));
            }
            close(fd);
            done = true;
        });
        Outcome outcome = launch({.args = {"out.fifo", "noise.bin"}, .closed = {closed}});
        for (int tries = 0; tries < 2000 && !done; tries++) {
            std::this_thread::sleep_for(5ms);
        }
        if (!done) {
            // Lets a reader go that the run never met.
            int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                close(writer);
            }
        }
        reader.join();
        // Events that follow one another alike are merged, but a reopen lies between two
        // closes of a writer.
        int closes = 0;
        struct inotify_event events[16];
        for (ssize_t got; (got = read(watcher, events, sizeof events)) > 0;) {
            for (size_t at = 0; at < static_cast<size_t>(got) / sizeof events[0]; at++) {
                closes += (events[at].mask & IN_CLOSE_WRITE) != 0 ? 1 : 0;
            }
        }
        close(watcher);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(received, noise));
        EXPECT_EQ(closes, 1) << "the FIFO was opened for writing more than once";
    }
}

TEST_F(Descriptors, DescriptorNamesMeanExactlyTheirDescriptor) {
    // Descriptors 3 to 20 are open on the decoy, for reading and writing, and standard input on
    // a file of its own, so that a name taken for a wrong descriptor shows.
    const fs::path aside = scratch_directory("descriptors");
    const std::string decoy = (aside / "decoy").string();
    struct Case {
        std::string output;
        bool
            written;  // to the decoy, or standard input's file for 0; else refused before any input
    };
    // A name in those directories that no descriptor can have, as in the kernel's own /dev/fd
    // (a leading zero, no number, one past the largest), is refused: nothing else can be made
    // there either.
    const Case cases[] = {
        {"/dev/fd/0", true},           {"/dev/stdin", true},
        {"/dev/fd/3", true},           {"/dev/fd/9", true},
        {"/dev/fd/10", true},          {"/proc/self/fd/10", true},
        {"/dev/fd/19", true},          {"/proc/self/fd/19", true},
        {"/dev/fd/01", false},         {"/proc/self/fd/01", false},
        {"/dev/fd/out.bin", false},    {"/dev/fd/2147483648", false},
        {"/dev/fd/", false},           {"/proc/self/fd/", false},
        {"/dev/fd/1.", false},         {"/dev/fd/19x", false},
        {"/proc/self/fd/03", false},   {"/dev/fd/21", false},
        {"/dev/fd/4294967299", false}, {"/dev/fd/99999999999999999999", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output);
        write_file(decoy, "");
        write_file(aside / "stdin", "");
        int input = open((aside / "stdin").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(input, 0);
        // Refused before the input that nobody writes is opened, and nothing changed.
        auto before = snapshot(dir);
        Outcome outcome = launch({.args = {c.output, c.written ? "noise.bin" : "fifo"},
                                  .decoy = decoy,
                                  .descriptors = {{0, input}}});
        close(input);
        EXPECT_EQ(snapshot(dir), before);
        EXPECT_EQ(outcome.out, c.written ? "" : "err " + c.output + "\n");
        EXPECT_EQ(outcome.status, c.written ? 0 : 255);
        const bool to_stdin = c.output == "/dev/fd/0" || c.output == "/dev/stdin";
        EXPECT_TRUE(same_bytes(read_file(decoy), c.written && !to_stdin ? noise : ""));
        EXPECT_TRUE(same_bytes(read_file(aside / "stdin"), c.written && to_stdin ? noise : ""));
    }
}

TEST_F(Descriptors, OtherFilesOpenOnStandardDescriptorsAreNotTheOutput) {
    // Standard input open on the output itself, as `0<> out.bin`, and standard output on another
    // file of the same file system: the output is still rewritten in place and cut.
    make_existing_output("out.bin", filled(0x80, 9000));
    write_file(dir / "log", "HDR");
    int input = open((dir / "out.bin").c_str(), O_RDWR | O_CLOEXEC);
    int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(input, 0);
    ASSERT_GE(log, 0);
    Outcome outcome =
        launch({.args = {"out.bin", "noise.bin"}, .stdout_fd = log, .descriptors = {{0, input}}});
    close(input);
    close(log);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), noise));
    EXPECT_EQ(read_file(dir / "log"), "HDR");

    SCOPED_TRACE("standard output open on the output itself, but only for reading");
    make_existing_output("out.bin", filled(0x80, 9000));
    int reading = open((dir / "out.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    Outcome read_only = launch({.args = {"out.bin", "low.bin"}, .stdout_fd = reading});
    close(reading);
    EXPECT_EQ(read_only.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), low));
}

TEST_F(Descriptors, OutputIsRefusedWhereStandardOutputOrErrorCannotBeLookedAt) {
    // Only a closed descriptor is surely not the output's file: a look at standard output or
    // error that fails otherwise (a FUSE server's EIO, a signal's EINTR) tells nothing, and the
    // output, which may be the file of `>> log`, is refused rather than rewritten from its start.
    // fstat, as each C library makes it.
    auto no_look = [](int fd, int error) {
        return std::vector<Refusal>{{SYS_fstat, error, 0, static_cast<uint32_t>(fd), true},
                                    {SYS_newfstatat, error, 0, static_cast<uint32_t>(fd), true},
                                    {SYS_statx, error, 0, static_cast<uint32_t>(fd), true}};
    };
    struct Case {
        const char *name;
        int open_on_log;  // the standard descriptor open on the output, appending; 0 for none
        std::vector<Refusal> refusals;
        bool refused;
    };
    const Case cases[] = {
        {"standard output's file, which cannot be looked at (EIO)", 1, no_look(1, EIO), true},
        {"standard output's file, whose look is interrupted", 1, no_look(1, EINTR), true},
        {"standard error's file, which cannot be looked at", 2, no_look(2, EIO), true},
        {"standard output's file, whose flags cannot be read",
         1,
         {{SYS_fcntl, EIO, 1, F_GETFL, true}},
         true},
        {"an ordinary output, where standard output cannot be looked at", 0, no_look(1, EIO), true},
        {"an ordinary output, where standard output is closed", 0, no_look(1, EBADF), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "log", "HDR");
        int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(log, 0);
        // Refused at the opening, before the input that nobody writes is opened.
        Launch how = {.args = {"log", c.refused ? "fifo" : "noise.bin"}, .refusals = c.refusals};
        if (c.open_on_log == STDOUT_FILENO) {
            how.stdout_fd = log;
        } else if (c.open_on_log == STDERR_FILENO) {
            how.stderr_fd = log;
        }
        Outcome outcome = launch(how);
        close(log);
        // A message to standard output lands in the log, after what was there.
        const bool message_in_log = c.refused && c.open_on_log == STDOUT_FILENO;
        EXPECT_EQ(outcome.out, c.refused && !message_in_log ? "err log\n" : "");
        EXPECT_EQ(outcome.status, c.refused ? 255 : 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "log"), !c.refused       ? noise
                                                       : message_in_log ? "HDRerr log\n"
                                                                        : "HDR"));
    }
}

TEST_F(Descriptors, FileOnAnotherDeviceWithStandardOutputsInodeNumberIsAnotherFile) {
    // Two file systems of the case's own number their first files alike.
    SKIP_IF_MISSING(mount_tmpfs("one", "size=64k"));
    SKIP_IF_MISSING(mount_tmpfs("two", "size=64k"));
    make_existing_output("one/out.bin", filled(0x80, 9000));
    write_file(dir / "two/log", "HDR");
    if (lstat_of(dir / "one/out.bin").st_ino != lstat_of(dir / "two/log").st_ino) {
        GTEST_SKIP() << "this kernel's tmpfs numbers the files of two mounts differently";
    }
    int log = open((dir / "two/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(log, 0);
    Outcome outcome = launch({.args = {"one/out.bin", "noise.bin"}, .stdout_fd = log});
    close(log);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "one/out.bin"), noise));
    EXPECT_EQ(read_file(dir / "two/log"), "HDR");
}

TEST_F(Descriptors, RunHoldsOnlyTheStandardDescriptorsTheOutputAndTheInput) {
    // Counted while the run reads its FIFO input, started with standard descriptors closed or
    // not: placeholders beyond the standard ones would be left over.
    make_existing_output("out.bin", noise);
    struct Case {
        std::string output;
        size_t open;                 // 0, 1 and 2, the output's descriptors and the FIFO
        bool log_on_stdout = false;  // the output is the file standard output is open on
    };
    write_file(dir / "log", "");
    // The directories a link leads through are let go before any input is read.
    fs::create_symlink("../out.bin", dir / "sub/link.bin");
    const Case cases[] = {
        {"out.bin", 5}, {"sub/new.bin", 6}, {"log", 4, true}, {"sub/link.bin", 5}};
    const std::vector<int> closings[] = {{}, {0}, {1}, {2}, {0, 1, 2}};
    for (const Case &c : cases) {
        for (const std::vector<int> &closed : closings) {
            SCOPED_TRACE(c.output + ", closed: " + testing::PrintToString(closed));
            int log = open((dir / "log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            HeldRun run = hold({.args = {c.output, "fifo"},
                                .closed = closed,
                                .stdout_fd = c.log_on_stdout ? log : -1});
            close(log);
            ASSERT_TRUE(run.held());
            // Counted once the run's open of the FIFO has returned.
            const fs::path descriptors = "/proc/" + std::to_string(run.pid()) + "/fd";
            auto listed = [&] {
                std::vector<fs::path> targets;
                std::error_code ignored;
                for (const fs::directory_entry &entry :
                     fs::directory_iterator(descriptors, ignored)) {
                    targets.push_back(fs::read_symlink(entry.path(), ignored));
                }
                return targets;
            };
            std::vector<fs::path> held = listed();
            for (int tries = 0;
                 tries < 2000 && std::find(held.begin(), held.end(), dir / "fifo") == held.end();
                 tries++) {
                std::this_thread::sleep_for(5ms);
                held = listed();
            }
            // With standard output closed, the log is an output of its own.
            bool own =
                c.log_on_stdout && std::find(closed.begin(), closed.end(), 1) != closed.end();
            EXPECT_EQ(held.size(), c.open + (own ? 1 : 0)) << testing::PrintToString(held);
            run.feed(low);
            EXPECT_EQ(run.finish().status, 0);
            EXPECT_TRUE(same_bytes(read_file(dir / c.output), low));
            fs::remove(dir / "sub/new.bin");
            write_file(dir / "log", "");
        }
    }
}

TEST_F(Descriptors, RunNeedsNoDescriptorBeyondTheOutputAndTheInput) {
    if (!FUSEOR_STATIC) {
        GTEST_SKIP() << "sanitizer builds link dynamically, and their loader needs descriptors";
    }
    // Under `ulimit -n`, the run opens nothing else for an output of the run's user, and needs
    // the directories a link leads through only while it follows it.
    make_existing_output("out.bin", noise);
    fs::create_symlink(dir / "out.bin", dir / "sub/link.bin");
    struct Case {
        std::string output;
        rlim_t limit;
        std::string out;
    };
    const Case cases[] = {
        {"./out.bin", 5, ""},
        {"./out.bin", 4, "err low.bin\n"},
        {"sub/link.bin", 5, ""},
        // Following the link needs two directories at once.
        {"sub/link.bin", 4, "err sub/link.bin\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.output + " with " + std::to_string(c.limit) + " descriptors");
        write_file(dir / "out.bin", noise);
        auto before = snapshot(dir);
        Outcome outcome = launch({.args = {c.output, "low.bin"}, .open_files_limit = c.limit});
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.status, c.out.empty() ? 0 : 255);
        if (!c.out.empty()) {
            EXPECT_EQ(snapshot(dir), before);
        }
    }
    SCOPED_TRACE("the run's own FIFO with no descriptor beside its directory waits for a reader");
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    StartedRun waiting = start({.args = {"./out.fifo", "low.bin"}, .open_files_limit = 4});
    ASSERT_TRUE(waiting.keeps_waiting()) << "for the FIFO's reader";
    int reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(waiting.finish().out, "err low.bin\n");
    close(reader);

    if (is_root() && missing_nobody().empty()) {
        SCOPED_TRACE("the run's own file that it may only write, likewise");
        open_to_nobody();
        write_file(dir / "write-only.bin", noise);
        ASSERT_EQ(chown((dir / "write-only.bin").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod((dir / "write-only.bin").c_str(), 0200), 0);
        Outcome written = launch(
            {.args = {"./write-only.bin", "low.bin"}, .unprivileged = true, .open_files_limit = 4});
        EXPECT_EQ(written.out, "err low.bin\n");
    }
    if (is_root() && missing_nobody().empty()) {
        SCOPED_TRACE("another user's output, whose directory cannot be opened to look at");
        ASSERT_EQ(chown((dir / "out.bin").c_str(), kNobody, kNobody), 0);
        Outcome outcome = launch({.args = {"./out.bin", "fifo"}, .open_files_limit = 4});
        EXPECT_EQ(outcome.out, "err ./out.bin\n");
        EXPECT_EQ(outcome.status, 255);
    }
}

TEST_F(Descriptors, DescriptorOutputThatFailsIsReported) {
    SCOPED_TRACE("a file whose status cannot be taken, so that its size limit cannot be checked");
    write_file(dir / "given.bin", "");
    int given = open((dir / "given.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(given, 0);
    // fstat, as each C library makes it.
    const std::vector<Refusal> no_status = {{SYS_fstat, EIO, 0, 5, true},
                                            {SYS_newfstatat, EIO, 0, 5, true}};
    Outcome unknown = launch(
        {.args = {"/dev/fd/5", "noise.bin"}, .refusals = no_status, .descriptors = {{5, given}}});
    close(given);
    EXPECT_EQ(unknown.out, "err /dev/fd/5\n");
    EXPECT_EQ(unknown.status, 255);
    EXPECT_EQ(read_file(dir / "given.bin"), "");

    // A sealed memory file, reached by a longer path, is opened anew as an existing output. Its
    // seals are asked before any byte changes: a rewrite they stop halfway would leave part of
    // the new image in a file that the run reports as failed. A file exactly an image long is
    // asked too, and so it is by a link of the user's own to /proc/self/fd/5: the kernel moves
    // its times before a seal refuses the write. Named as its descriptor, it is a stream written
    // where the descriptor stands, at `at`: the kernel writes the part of an image that crosses
    // its end from inside (here across 2 MiB, where this kernel writes a memory file in pieces)
    // before the seal against growing stops it.
    const off_t two_mib = 2 << 20;
    struct Case {
        const char *name;
        unsigned seals;
        size_t size;
        bool refused;
        off_t at = -1;  // named as its descriptor, standing here; else by a longer path
        const char *output = "/dev/fd/../fd/5";
    };
    const Case cases[] = {
        {"a longer file that may not shrink", F_SEAL_SHRINK, 9000, true},
        {"a shorter file that may not grow", F_SEAL_GROW, 100, true},
        {"a file that may not be written", F_SEAL_WRITE, 9000, true},
        {"a file that may not be written from now on", F_SEAL_FUTURE_WRITE, 100, true},
        {"a file an image long that may neither grow nor shrink", F_SEAL_SHRINK | F_SEAL_GROW,
         kImageSize, false},
        {"a longer file that may not grow", F_SEAL_GROW, 9000, false},
        {"a shorter file that may not shrink", F_SEAL_SHRINK, 100, false},
        {"a descriptor whose image would cross the end of a file that may not grow", F_SEAL_GROW,
         two_mib + 100, true, two_mib - 100},
        {"a descriptor at the end of a file that may not grow", F_SEAL_GROW, 100, true, 100},
        {"a descriptor inside a file that may not be written", F_SEAL_WRITE, 9000, true, 100},
        {"a descriptor inside a file that may not be written from now on", F_SEAL_FUTURE_WRITE,
         9000, true, 100},
        {"a descriptor inside a file that may not grow", F_SEAL_GROW, 9000, false, 100},
        {"a descriptor whose image ends where a file that may not grow ends", F_SEAL_GROW,
         kImageSize + 100, false, 100},
        {"a descriptor whose image crosses the end of a file that may not shrink", F_SEAL_SHRINK,
         two_mib + 100, false, two_mib - 100},
        {"a file an image long that may not be written", F_SEAL_WRITE, kImageSize, true},
        {"a file an image long that may not be written from now on", F_SEAL_FUTURE_WRITE,
         kImageSize, true},
        {"a file an image long that may not be written, by a link to /proc/self/fd/5", F_SEAL_WRITE,
         kImageSize, true, -1, "fd.link"},
        {"a file an image long that may not grow, by a link to /proc/self/fd/5", F_SEAL_GROW,
         kImageSize, false, -1, "fd.link"},
    };
    fs::create_symlink("/proc/self/fd/5", dir / "fd.link");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int sealed = memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(sealed, 0);
        const std::string old = filled(0x80, c.size);
        ASSERT_EQ(write(sealed, old.data(), old.size()), static_cast<ssize_t>(old.size()));
        ASSERT_EQ(fcntl(sealed, F_ADD_SEALS, c.seals), 0);
        const bool stream = c.at >= 0;
        ASSERT_EQ(lseek(sealed, stream ? c.at : 0, SEEK_SET), stream ? c.at : 0);
        struct stat was;
        ASSERT_EQ(fstat(sealed, &was), 0);
        // Any change, a time put back included, would show in the change time.
        std::this_thread::sleep_for(10ms);
        const std::string output = stream ? "/dev/fd/5" : c.output;
        Outcome outcome = launch({.args = {output, "noise.bin"}, .descriptors = {{5, sealed}}});
        struct stat now_status;
        ASSERT_EQ(fstat(sealed, &now_status), 0);
        if (c.refused) {
            EXPECT_EQ(now_status.st_ctim.tv_sec, was.st_ctim.tv_sec);
            EXPECT_EQ(now_status.st_ctim.tv_nsec, was.st_ctim.tv_nsec);
            EXPECT_EQ(now_status.st_mtim.tv_sec, was.st_mtim.tv_sec);
            EXPECT_EQ(now_status.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
        }
        EXPECT_EQ(outcome.out, c.refused ? "err " + output + "\n" : "");
        EXPECT_EQ(outcome.status, c.refused ? 255 : 0);
        std::string now(c.size + kImageSize, '\0');
        ssize_t got = pread(sealed, now.data(), now.size(), 0);
        ASSERT_GE(got, 0);
        now.resize(static_cast<size_t>(got));
        std::string written = noise;
        if (stream) {
            const size_t at = static_cast<size_t>(c.at);
            written = old.substr(0, at) + noise +
                      (at + kImageSize < old.size() ? old.substr(at + kImageSize) : "");
        }
        EXPECT_TRUE(same_bytes(now, c.refused ? old : written));
        close(sealed);
    }

    // A file without a link that takes no seals (a deleted file, whose F_GET_SEALS is EINVAL),
    // and a memory file whose seals a filter will not tell (EPERM, ENOSYS), are written where
    // their descriptor stands. The deleted file lies on an ext4 of the case's own: on a tmpfs,
    // where $TMPDIR may be, every file takes seals.
    struct Unsealed {
        const char *name;
        bool memory_file;
        int refused_with;  // F_GET_SEALS refused so; 0 where it is not
    };
    const Unsealed unsealed[] = {
        {"a deleted file on ext4", false, 0},
        {"a memory file whose seals a filter refuses (EPERM)", true, EPERM},
        {"a memory file whose seals a filter refuses (ENOSYS)", true, ENOSYS},
    };
    for (const Unsealed &c : unsealed) {
        SCOPED_TRACE(c.name);
        int file = -1;
        if (c.memory_file) {
            file = memfd_create("unsealed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        } else {
            if (const std::string why = mount_ext4("ext4"); !why.empty()) {
                std::cout << "not run: " << why << "\n";
                continue;
            }
            const fs::path deleted = dir / "ext4/deleted.bin";
            file = open(deleted.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_EQ(unlink(deleted.c_str()), 0);
        }
        ASSERT_GE(file, 0);
        std::vector<Refusal> refusals;
        if (c.refused_with != 0) {
            refusals.push_back({SYS_fcntl, c.refused_with, 1, F_GET_SEALS, true});
        }
        Outcome outcome = launch(
            {.args = {"/dev/fd/5", "noise.bin"}, .refusals = refusals, .descriptors = {{5, file}}});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
        std::string now(2 * kImageSize, '\0');
        ssize_t got = pread(file, now.data(), now.size(), 0);
        ASSERT_GE(got, 0);
        now.resize(static_cast<size_t>(got));
        EXPECT_TRUE(same_bytes(now, noise));
        close(file);
    }
}

TEST_F(Descriptors, WorksInAChrootWithoutDevOrProc) {
    if (!is_root()) {
        GTEST_SKIP() << "a chroot needs root";
    }
    if (!FUSEOR_STATIC) {
        GTEST_SKIP() << "sanitizer builds link dynamically, and a chroot holds no libraries";
    }
    // With no /dev/null to hold closed standard descriptors on, and no /proc to link through.
    fs::copy_file(kFuseor, dir / "fuseor");
    make_existing_output("old.bin", noise);
    auto before = snapshot(dir);
    Outcome failed = launch({.args = {"/old.bin", "/short.bin"},
                             .closed = {1},
                             .executable = "/fuseor",
                             .chroot_cwd = "/sub"});
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(snapshot(dir), before);

    // Right under the root, from another directory.
    Outcome created = launch({.args = {"/new.bin", "/low.bin", "/high.bin"},
                              .closed = {0, 1, 2},
                              .executable = "/fuseor",
                              .chroot_cwd = "/sub"});
    EXPECT_EQ(created.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "new.bin"), filled(0xff)));

    SCOPED_TRACE("names that almost name a descriptor are paths");
    fs::create_directories(dir / "dev");
    fs::create_directories(dir / "proc/self");
    for (const std::string name :
         {"/dev_stdout", "/dev/stdoutx", "/dev/stderrx", "/dev/stdinx", "/dev/fdx3", "/dev/fd3",
          "/dex/fd/3", "/proc/self/fdx3", "/proc/self/fd3", "/proc/selx/fd/3"}) {
        SCOPED_TRACE(name);
        fs::create_directories((dir / name.substr(1)).parent_path());
        Outcome outcome =
            launch({.args = {name, "/low.bin"}, .executable = "/fuseor", .chroot_cwd = "/sub"});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / name.substr(1)), low));
    }
    fs::remove_all(dir / "dev");
    fs::remove_all(dir / "proc");
    fs::remove_all(dir / "dex");

    SCOPED_TRACE(
        "links of a /proc mounted elsewhere, where a filter refuses fstatfs and no /proc "
        "can be looked at to tell them, are left to the kernel");
    fs::create_directory(dir / "elsewhere");
    // A file with no path: its link in /proc names nothing that could be walked.
    int memory = memfd_create("fuseor-test", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    ASSERT_EQ(pwrite(memory, noise.data(), noise.size(), 0), static_cast<ssize_t>(noise.size()));
    Outcome through_proc = launch({.args = {"/elsewhere/self/fd/6", "/low.bin"},
                                   .refusals = {{SYS_fstatfs, EPERM}},
                                   .descriptors = {{6, memory}},
                                   .executable = "/fuseor",
                                   .chroot_cwd = "/sub",
                                   .bound = {{"/proc", "elsewhere"}}});
    EXPECT_EQ(through_proc.out, "");
    EXPECT_EQ(through_proc.status, 0);
    std::string held(kImageSize, '\0');
    ASSERT_EQ(pread(memory, held.data(), held.size(), 0), static_cast<ssize_t>(held.size()));
    EXPECT_TRUE(same_bytes(held, low));
    close(memory);
    fs::remove(dir / "elsewhere");

    SCOPED_TRACE("a root that others may write and search, but not read");
    SKIP_IF_MISSING(missing_nobody());
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_write | fs::perms::group_exec |
                             fs::perms::others_write | fs::perms::others_exec);
    fs::permissions(dir / "old.bin", fs::perms::all & ~fs::perms::owner_exec &
                                         ~fs::perms::group_exec & ~fs::perms::others_exec);
    fs::remove(dir / "new.bin");
    Outcome unreadable_root = launch({.args = {"/new.bin", "/low.bin"},
                                      .unprivileged = true,
                                      .executable = "/fuseor",
                                      .chroot_cwd = "/sub"});
    EXPECT_EQ(unreadable_root.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "new.bin"), low));
    // An absolute path with a link on it is walked from that root, which is only searched, and
    // so is each directory after the link.
    fs::create_symlink(".", dir / "here");
    fs::create_directories(dir / "searched/open");
    fs::permissions(dir / "searched/open", fs::perms::all);
    fs::permissions(dir / "searched",
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const std::string made : {"walked.bin", "searched/open/walked.bin"}) {
        SCOPED_TRACE(made);
        Outcome walked = launch({.args = {"/here/" + made, "/low.bin"},
                                 .unprivileged = true,
                                 .executable = "/fuseor",
                                 .chroot_cwd = "/sub"});
        EXPECT_EQ(walked.out, "");
        EXPECT_EQ(walked.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / made), low));
        fs::remove(dir / made);
    }
    fs::remove_all(dir / "searched");
    fs::remove(dir / "here");
    // Standard output is held on the root when there is no /dev/null, so that the message of a
    // failing input never lands in the output.
    before = snapshot(dir);
    Outcome held_on_root = launch({.args = {"/old.bin", "/short.bin"},
                                   .closed = {1},
                                   .unprivileged = true,
                                   .executable = "/fuseor",
                                   .chroot_cwd = "/sub"});
    EXPECT_EQ(held_on_root.status, 255);
    EXPECT_EQ(snapshot(dir), before);

    SCOPED_TRACE("with no /proc to tell the user namespace, owners that read as 65534 are no one");
    fs::create_directory(dir / "tmp");
    ASSERT_EQ(chmod((dir / "tmp").c_str(), 01777), 0);
    make_existing_output("tmp/mine.bin", noise);
    ASSERT_EQ(chown((dir / "tmp/mine.bin").c_str(), kNobody, kNobody), 0);
    make_existing_output("tmp/root.bin", noise);
    for (const char *output : {"/tmp/mine.bin", "/tmp/root.bin"}) {
        SCOPED_TRACE(output);
        const bool nobodys = std::string(output) == "/tmp/mine.bin";
        Outcome outcome = launch({.args = {output, nobodys ? "/fifo" : "/low.bin"},
                                  .unprivileged = nobodys,
                                  .executable = "/fuseor",
                                  .chroot_cwd = "/sub"});
        EXPECT_EQ(outcome.out, nobodys ? "err " + std::string(output) + "\n" : "");
        EXPECT_TRUE(
            same_bytes(read_file(dir / std::string(output).substr(1)), nobodys ? noise : low));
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

        // Made either way, the new file gets the mode of any new file.
        for (const std::vector<Refusal> &refusals : {std::vector<Refusal>{}, kNoUnnamedFiles}) {
            fs::remove(dir / "out.bin");
            Outcome created =
                launch({.args = {"out.bin", "high.bin"}, .closed = closed, .refusals = refusals});
            EXPECT_EQ(created.status, 0);
            EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), high));
            EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | 0644);
        }

        // With no descriptor to spare for holding a closed standard descriptor, the output is
        // refused rather than taking its number.
        if (closed == std::vector<int>{0} && FUSEOR_STATIC) {
            make_existing_output("out.bin", noise);
            auto kept = snapshot(dir);
            Outcome no_spare =
                launch({.args = {"out.bin", "low.bin"}, .closed = closed, .open_files_limit = 3});
            EXPECT_EQ(no_spare.out, "err out.bin\n");
            EXPECT_EQ(no_spare.status, 255);
            EXPECT_EQ(snapshot(dir), kept);
        }

        // A failed open of the output holds nothing: /dev/stdin is still closed for the input.
        if (closed == std::vector<int>{0}) {
            fs::remove(dir / "out.bin");
            Outcome closed_input = launch(
                {.args = {"out.bin", "/dev/stdin"}, .closed = closed, .refusals = kNoUnnamedFiles});
            EXPECT_EQ(closed_input.out, "err /dev/stdin\n");
        }

        // With no output opened, an input may take a closed standard descriptor's number.
        if (std::find(closed.begin(), closed.end(), STDOUT_FILENO) == closed.end()) {
            Outcome to_stdout = launch({.args = {"/dev/stdout", "low.bin"}, .closed = closed});
            EXPECT_EQ(to_stdout.status, 0);
            EXPECT_TRUE(same_bytes(to_stdout.out, low));
        }
    }
}

}  // namespace
