// Runs the built fuseor the way a script does: argv in, stdout, stderr, exit status and files out.
// Every case gets a fresh directory holding the same small set of images.

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr size_t kImageSize = 4096;
const std::string kFuseor = FUSEOR_PATH;
constexpr auto kRunTimeout = 20s;

std::string usage(int argc, const std::string &program) {
    return "err argc " + std::to_string(argc) + ";  " + program + " <out.bin> (<in.bin> ...)\n";
}

std::string filled(unsigned char byte, size_t size = kImageSize) {
    return std::string(size, static_cast<char>(byte));
}

std::string random_bytes(std::mt19937 &random, size_t size) {
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// The merge as the tool's users understand it: a bit is set wherever any input sets it.
std::string or_images(const std::vector<std::string> &images) {
    std::string merged(kImageSize, '\0');
    for (const std::string &image : images) {
        for (size_t offset = 0; offset < kImageSize; offset++) {
            merged[offset] = static_cast<char>(merged[offset] | image.at(offset));
        }
    }
    return merged;
}

struct Launch {
    std::vector<std::string> args{};            // after the program name
    std::optional<std::string> program_name{};  // argv[0]; the executable's path when unset
    bool empty_vector = false;                  // start with no argument vector at all
    rlim_t file_size_limit = RLIM_INFINITY;     // with SIGXFSZ ignored, as `ulimit -f` in a script
    mode_t umask = 022;
    bool stdout_closed = false;  // as a script's `>&-`
};

struct Outcome {
    int status = -1;  // the exit status, or 1000 + the signal that ended the run
    std::string out;
    std::string err;
};

Outcome launch(const std::string &dir, const Launch &how) {
    std::vector<std::string> strings;
    if (!how.empty_vector) {
        strings.push_back(how.program_name.value_or(kFuseor));
        strings.insert(strings.end(), how.args.begin(), how.args.end());
    }
    std::vector<char *> argv;
    for (std::string &s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    char *envp[] = {nullptr};

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls between fork and exec.
        struct rlimit limit = {how.file_size_limit, how.file_size_limit};
        if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
        signal(SIGXFSZ, SIG_IGN);
        umask(how.umask);
        int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, 0);
        if (how.stdout_closed) {
            close(1);
        } else {
            dup2(out_pipe[1], 1);
        }
        dup2(err_pipe[1], 2);
        execve(kFuseor.c_str(), argv.data(), envp);
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);

    Outcome outcome;
    struct pollfd streams[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *captured[2] = {&outcome.out, &outcome.err};
    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    int open_streams = 2;
    bool timed_out = false;
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            timed_out = true;
            kill(child, SIGKILL);
            break;
        }
        if (poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                captured[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(streams[i].fd);
                streams[i].fd = -1;
                open_streams--;
            }
        }
    }
    for (struct pollfd &stream : streams) {
        if (stream.fd >= 0) {
            close(stream.fd);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(timed_out) << "fuseor did not finish within the time limit (blocked on a FIFO?)";
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return outcome;
}

// Compares images without printing thousands of bytes: size, then the first byte that differs.
testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure()
               << actual.size() << " bytes where " << expected.size() << " were expected";
    }
    size_t offset = 0;
    while (actual[offset] == expected[offset]) {
        offset++;
    }
    return testing::AssertionFailure() << "byte " << offset << " is " << (actual[offset] & 0xff)
                                       << " where " << (expected[offset] & 0xff) << " was expected";
}

std::string read_file(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct stat lstat_of(const fs::path &path) {
    struct stat status = {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Everything a run could change in a directory, to show that a failing run changed nothing.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
        struct stat status = lstat_of(entry.path());
        std::ostringstream description;
        description << "mode " << std::oct << status.st_mode << std::dec << " size "
                    << status.st_size << " mtime " << status.st_mtim.tv_sec << "."
                    << status.st_mtim.tv_nsec << " inode " << status.st_ino;
        if (S_ISREG(status.st_mode)) {
            description << " bytes " << std::hash<std::string>{}(read_file(entry.path()));
        }
        entries[fs::relative(entry.path(), dir).string()] = description.str();
    }
    return entries;
}

class Fuseor : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "fuseor-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;

        std::mt19937 random(4096);
        low = filled(0x0f);
        high = filled(0xf0);
        noise = random_bytes(random, kImageSize);
        long_image = random_bytes(random, kImageSize + 904);
        write_file(dir / "low.bin", low);
        write_file(dir / "high.bin", high);
        write_file(dir / "noise.bin", noise);
        write_file(dir / "long.bin", long_image);
        write_file(dir / "-dash.bin", filled(0x11));
        write_file(dir / "short.bin", filled(0xaa, 100));
        write_file(dir / "empty.bin", "");
        fs::create_directory(dir / "sub");
        // A FIFO that nobody writes: a run that opens it blocks, so it shows what is not opened.
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    }

    void TearDown() override {
        fs::remove_all(dir);
    }

    Outcome fuseor(std::vector<std::string> args) {
        return launch(dir, Launch{.args = std::move(args)});
    }

    // An existing output with an old timestamp, so that any write to it would show.
    void make_existing_output(const std::string &name, const std::string &bytes) {
        write_file(dir / name, bytes);
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), old, 0), 0);
    }

    fs::path dir;
    std::string low, high, noise, long_image;
};

TEST_F(Fuseor, UsageMessage) {
    struct Case {
        const char *name;
        Launch how;
        std::string out;
        bool creates_out_bin;
    };
    const Case cases[] = {
        {"no arguments", {}, usage(1, kFuseor), false},
        {"only an output", {.args = {"out.bin"}}, usage(2, kFuseor), false},
        {"program name as invoked",
         {.args = {"out.bin"}, .program_name = "fuse-merge"},
         usage(2, "fuse-merge"),
         false},
        {"empty program name", {.program_name = ""}, usage(1, "fuseor"), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto before = snapshot(dir);
        Outcome outcome = launch(dir, c.how);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(snapshot(dir), before);
    }

    SCOPED_TRACE("only an existing output, which stays as it is");
    make_existing_output("out.bin", noise);
    auto before = snapshot(dir);
    Outcome outcome = fuseor({"out.bin"});
    EXPECT_EQ(outcome.out, usage(2, kFuseor));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(Fuseor, UsageWithEmptyArgumentVector) {
    Outcome outcome = launch(dir, Launch{.empty_vector = true});
    // Linux 5.18 and later hand the program a vector holding one empty name; older kernels
    // hand it an empty vector. Both show the tool's own name.
    EXPECT_TRUE(outcome.out == usage(1, "fuseor") || outcome.out == usage(0, "fuseor"))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Fuseor, MergesInputs) {
    struct Case {
        const char *name;
        std::vector<std::string> inputs;
        std::string merged;
    };
    const Case cases[] = {
        {"one image is copied", {"noise.bin"}, noise},
        {"a longer input gives its first 4096 bytes", {"long.bin"}, long_image.substr(0, 4096)},
        {"0x0f and 0xf0 give 0xff", {"low.bin", "high.bin"}, filled(0xff)},
        {"order does not matter (A B)", {"noise.bin", "low.bin"}, or_images({noise, low})},
        {"order does not matter (B A)", {"low.bin", "noise.bin"}, or_images({noise, low})},
        {"repeats do not matter (A A B)",
         {"noise.bin", "noise.bin", "low.bin"},
         or_images({noise, low})},
        {"a path may begin with a dash", {"-dash.bin", "low.bin"}, filled(0x1f)},
        {"many inputs", {"low.bin", "long.bin", "noise.bin", "high.bin"}, filled(0xff)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"out.bin"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        fs::remove(dir / "out.bin");
        Outcome outcome = fuseor(args);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), c.merged));
    }
}

TEST_F(Fuseor, FailingRunChangesNothingOnDisk) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    // The FIFO after each failure would block the run if it were opened.
    const Case cases[] = {
        {"short input", {"out.bin", "low.bin", "short.bin", "fifo"}, "err short.bin read 100\n"},
        {"empty input", {"out.bin", "empty.bin", "fifo"}, "err empty.bin read 0\n"},
        {"missing input after a valid one",
         {"out.bin", "low.bin", "missing.bin", "fifo"},
         "err missing.bin\n"},
        {"input is a directory", {"out.bin", "sub", "fifo"}, "err sub read 0\n"},
        {"first failing input is the one reported",
         {"out.bin", "noise.bin", "empty.bin", "missing.bin"},
         "err empty.bin read 0\n"},
        {"output in a missing directory", {"none/out.bin", "fifo"}, "err none/out.bin\n"},
        {"output is a directory", {"sub", "fifo"}, "err sub\n"},
        {"output is a directory with a bad input", {"sub/", "missing.bin"}, "err sub/\n"},
    };
    for (bool output_exists : {false, true}) {
        if (output_exists) {
            make_existing_output("out.bin", noise);
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (output_exists ? ", existing output" : ""));
            auto before = snapshot(dir);
            Outcome outcome = fuseor(c.args);
            EXPECT_EQ(outcome.out, c.out);
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(outcome.status, 255);
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

TEST_F(Fuseor, MessageNeverLandsInOutputWhenStdoutIsClosed) {
    make_existing_output("out.bin", noise);
    auto before = snapshot(dir);
    Outcome failed = launch(dir, {.args = {"out.bin", "short.bin"}, .stdout_closed = true});
    EXPECT_EQ(failed.status, 255);
    EXPECT_EQ(snapshot(dir), before);

    Outcome merged = launch(dir, {.args = {"out.bin", "low.bin"}, .stdout_closed = true});
    EXPECT_EQ(merged.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), low));
}

TEST_F(Fuseor, UpdatesExistingOutputInPlace) {
    const size_t sizes[] = {0, 10, kImageSize, 3 * kImageSize};
    for (size_t size : sizes) {
        SCOPED_TRACE("existing output of " + std::to_string(size) + " bytes");
        make_existing_output("out.bin", filled(0x80, size));
        ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0604), 0);
        fs::remove(dir / "link.bin");
        fs::create_hard_link(dir / "out.bin", dir / "link.bin");
        struct stat before = lstat_of(dir / "out.bin");

        Outcome outcome = fuseor({"out.bin", "low.bin"});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
        struct stat after = lstat_of(dir / "out.bin");
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_nlink, 2u);
        EXPECT_EQ(after.st_mode & 07777, 0604u);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), low));
        EXPECT_TRUE(same_bytes(read_file(dir / "link.bin"), low));
    }
}

TEST_F(Fuseor, OutputGivenAsInputAccumulates) {
    make_existing_output("fuses.bin", filled(0x01));
    write_file(dir / "two.bin", filled(0x02));
    write_file(dir / "four.bin", filled(0x04));
    ASSERT_EQ(fuseor({"fuses.bin", "fuses.bin", "two.bin"}).status, 0);
    ASSERT_EQ(fuseor({"fuses.bin", "four.bin", "fuses.bin"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "fuses.bin"), filled(0x07)));
}

TEST_F(Fuseor, WritesThroughSymlinks) {
    SCOPED_TRACE("symlink to an existing image");
    make_existing_output("real.bin", noise);
    fs::create_symlink("real.bin", dir / "current.bin");
    EXPECT_EQ(fuseor({"current.bin", "high.bin"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "current.bin"));
    EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), high));

    SCOPED_TRACE("symlink to a missing image: created on success, removed again on failure");
    fs::create_symlink("made.bin", dir / "dangling.bin");
    Outcome failed = fuseor({"dangling.bin", "short.bin"});
    EXPECT_EQ(failed.out, "err short.bin read 100\n");
    EXPECT_EQ(failed.status, 255);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.bin"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made.bin")));
    EXPECT_EQ(fuseor({"dangling.bin", "low.bin"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.bin"));
    EXPECT_TRUE(same_bytes(read_file(dir / "made.bin"), low));
}

TEST_F(Fuseor, NewOutputPermissionsFollowUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
    for (const Case &c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        fs::remove(dir / "out.bin");
        Outcome outcome = launch(dir, {.args = {"out.bin", "low.bin"}, .umask = c.umask});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | c.mode);
    }
}

TEST_F(Fuseor, WritesToStandardOutputAndDevices) {
    Outcome to_stdout = fuseor({"/dev/stdout", "low.bin", "high.bin"});
    EXPECT_EQ(to_stdout.status, 0);
    EXPECT_EQ(to_stdout.err, "");
    EXPECT_TRUE(same_bytes(to_stdout.out, filled(0xff)));

    Outcome to_null = fuseor({"/dev/null", "noise.bin"});
    EXPECT_EQ(to_null.status, 0);
    EXPECT_EQ(to_null.out, "");

    // A FIFO whose reader waits: the run fills the pipe's buffer and must not try to truncate.
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    int reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Outcome to_fifo = fuseor({"out.fifo", "noise.bin"});
    EXPECT_EQ(to_fifo.status, 0);
    EXPECT_EQ(to_fifo.out, "");
    std::string received(2 * kImageSize, '\0');
    ssize_t got = read(reader, received.data(), received.size());
    close(reader);
    EXPECT_TRUE(
        same_bytes(received.substr(0, static_cast<size_t>(std::max<ssize_t>(got, 0))), noise));
}

TEST_F(Fuseor, ReportsFailedWrite) {
    struct Case {
        const char *name;
        Launch how;
        std::string out;
        bool output_left;
    };
    make_existing_output("old.bin", noise);
    const Case cases[] = {
        {"device that is full", {.args = {"/dev/full", "low.bin"}}, "err /dev/full\n", false},
        {"new output over the file size limit",
         {.args = {"new.bin", "low.bin"}, .file_size_limit = 1024},
         "err new.bin\n",
         false},
        {"existing output over the file size limit",
         {.args = {"old.bin", "low.bin"}, .file_size_limit = 1024},
         "err old.bin\n",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = launch(dir, c.how);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 255);
    }
    // Only the file this run created is taken away; an image updated in place stays.
    EXPECT_FALSE(fs::exists(dir / "new.bin"));
    EXPECT_TRUE(fs::exists(dir / "old.bin"));
}

TEST_F(Fuseor, GathersInputFromPipeInPieces) {
    struct Case {
        const char *name;
        std::vector<size_t> pieces;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"whole image in three pieces", {1000, 3000, 96}, "", 0},
        {"pipe closed early", {1000, 2000}, "err fifo read 3000\n", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.bin");
        std::thread writer([&] {
            // Wait for the run to open the FIFO, then deliver the image slowly.
            int fifo = -1;
            for (int tries = 0; fifo < 0 && tries < 1000; tries++) {
                fifo = open((dir / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
                if (fifo < 0) {
                    std::this_thread::sleep_for(10ms);
                }
            }
            if (fifo < 0) {
                return;
            }
            fcntl(fifo, F_SETFL, 0);
            size_t offset = 0;
            for (size_t piece : c.pieces) {
                std::this_thread::sleep_for(50ms);
                ssize_t put = write(fifo, noise.data() + offset, piece);
                offset += static_cast<size_t>(std::max<ssize_t>(put, 0));
            }
            close(fifo);
        });
        Outcome outcome = fuseor({"out.bin", "low.bin", "fifo"});
        writer.join();
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), or_images({low, noise})));
        } else {
            EXPECT_FALSE(fs::exists(dir / "out.bin"));
        }
    }
}

TEST_F(Fuseor, RandomRunsMatchIndependentMerge) {
    // A pool of inputs, some short, one longer and one missing, drawn with repeats.
    struct Input {
        std::string name;
        std::optional<std::string> bytes;  // nullopt: the file does not exist
    };
    std::mt19937 random(20261222);
    std::vector<Input> pool;
    for (int i = 0; i < 6; i++) {
        pool.push_back({"image" + std::to_string(i) + ".bin", random_bytes(random, kImageSize)});
    }
    pool.push_back({"longer.bin", random_bytes(random, kImageSize + 1)});
    pool.push_back({"shorter.bin", random_bytes(random, kImageSize - 1)});
    pool.push_back({"tiny.bin", random_bytes(random, random() % 64)});
    pool.push_back({"absent.bin", std::nullopt});
    for (const Input &input : pool) {
        if (input.bytes) {
            write_file(dir / input.name, *input.bytes);
        }
    }

    for (int run = 0; run < 200; run++) {
        std::vector<std::string> args = {"out.bin"};
        std::vector<std::string> images;
        std::string expected_out;
        size_t count = 1 + random() % 8;
        for (size_t i = 0; i < count; i++) {
            // Mostly full images, so that many runs succeed.
            const Input &input = pool[random() % 4 == 0 ? random() % pool.size() : random() % 7];
            args.push_back(input.name);
            if (!expected_out.empty()) {
                continue;
            }
            if (!input.bytes) {
                expected_out = "err " + input.name + "\n";
            } else if (input.bytes->size() < kImageSize) {
                expected_out =
                    "err " + input.name + " read " + std::to_string(input.bytes->size()) + "\n";
            } else {
                images.push_back(*input.bytes);
            }
        }
        SCOPED_TRACE("run " + std::to_string(run) + ": " + testing::PrintToString(args));
        fs::remove(dir / "out.bin");
        Outcome outcome = fuseor(args);
        EXPECT_EQ(outcome.out, expected_out);
        EXPECT_EQ(outcome.err, "");
        if (expected_out.empty()) {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), or_images(images)));
        } else {
            EXPECT_EQ(outcome.status, 255);
            EXPECT_FALSE(fs::exists(dir / "out.bin"));
        }
    }
}

TEST_F(Fuseor, FiftyThousandInputs) {
    std::vector<std::string> args = {"out.bin"};
    args.insert(args.end(), 50000, "noise.bin");
    Outcome outcome = fuseor(args);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), noise));
}

TEST(Executable, IsStaticallyLinked) {
    if (!FUSEOR_STATIC) {
        GTEST_SKIP() << "sanitizer builds link dynamically";
    }
    std::string elf = read_file(kFuseor);
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    for (int i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr segment;
        size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
        ASSERT_LE(at + sizeof segment, elf.size());
        std::memcpy(&segment, elf.data() + at, sizeof segment);
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP))
            << "has a program interpreter";
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
    }
}

}  // namespace
