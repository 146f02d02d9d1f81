// Runs the built fuseor the way a script does: argv in, stdout, stderr, exit status and files out.
// Every case gets a fresh directory holding the same small set of images.

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The size the tests give one image: inputs with fewer bytes are expected to fail, and of longer
// ones the first 4096 bytes are expected to count. Several fixtures are sized relative to it, so
// changing it also means revisiting literal numbers such as the 904 in SetUp and the piece sizes
// in the pipe test.
constexpr size_t kImageSize = 4096;
// Serves both as the file to execute and as the default argv[0], so the usage texts compare
// against it. The child changes directory before execve, so a relative path here would be looked
// up in the case's own directory.
const std::string kFuseor = FUSEOR_PATH;
// Counted from the call of finish(), not from the start of the run, so time a test spends acting
// on a waiting run does not use it up.
constexpr auto kRunTimeout = 20s;

// `argc` includes the program name, so a run with out.bin as its one argument expects 2. The two
// spaces after the semicolon are part of the compared text.
std::string usage(int argc, const std::string &program) {
    return "err argc " + std::to_string(argc) + ";  " + program + " <out.bin> (<in.bin> ...)\n";
}

std::string filled(unsigned char byte, size_t size = kImageSize) {
    return std::string(size, static_cast<char>(byte));
}

// Takes one draw per byte from the caller's generator and leaves it advanced. With a fixed seed
// the bytes repeat from run to run, but adding or reordering calls changes what later calls
// return.
std::string random_bytes(std::mt19937 &random, size_t size) {
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// The merge as the tool's users understand it: a bit is set wherever any input sets it.
std::string or_images(const std::vector<std::string> &images) {
    // Zero bytes leave the first image unchanged under OR, so a single input comes out as it went
    // in.
    std::string merged(kImageSize, '\0');
    for (const std::string &image : images) {
        for (size_t offset = 0; offset < kImageSize; offset++) {
            // Bytes past 4096 are ignored, while an image shorter than that makes at() throw, so
            // short images must not be passed in. For example 0x0f and then 0xf0 at one offset
            // give 0xff.
            merged[offset] = static_cast<char>(merged[offset] | image.at(offset));
        }
    }
    return merged;
}

// A system call refused with `error`; when `flag` is set, only if its argument `arg` has it.
struct Refusal {
    int call;
    int error;
    // The position among the call's arguments, counted from zero; it has no effect while `flag` is
    // zero.
    int arg = 0;
    // Zero means the call is refused whatever its arguments are. Otherwise any bit shared with the
    // argument triggers the refusal.
    uint32_t flag = 0;
};

// open and openat both, since C libraries differ in which one open() makes.
const std::vector<Refusal> kNoUnnamedFiles = {
    {SYS_openat, EOPNOTSUPP, 2, O_TMPFILE & ~O_DIRECTORY},
    {SYS_open, EOPNOTSUPP, 1, O_TMPFILE & ~O_DIRECTORY},
};
// Covers flock alone; locks taken through fcntl would still be granted.
const std::vector<Refusal> kNoLocks = {{SYS_flock, ENOLCK}};
const std::vector<Refusal> kNoReservations = {{SYS_fallocate, EOPNOTSUPP}};
// As where /proc is not mounted: an unnamed file cannot be linked through /proc/self/fd.
const std::vector<Refusal> kNoProc = {{SYS_linkat, ENOENT, 4, AT_SYMLINK_FOLLOW}};

// A seccomp program that refuses the given calls and allows every other.
std::vector<struct sock_filter> refusing(const std::vector<Refusal> &refusals) {
    std::vector<struct sock_filter> program;
    for (const Refusal &refusal : refusals) {
        // Loads the call number again for each refusal, because the check before it may have left
        // an argument in the accumulator.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
        if (refusal.flag == 0) {
            // On a match, execution falls through to the return below; otherwise it skips that one
            // instruction and reaches the next refusal.
            program.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refusal.call), 0, 1));
        } else {
            // A mismatch has to skip three instructions here: the argument load, the flag test and
            // the return. The count must change with any instruction added to this branch.
            program.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refusal.call), 0, 3));
            // Arguments are stored as 64-bit values and the filter loads 32 bits. Argument 2 lies
            // at 16 + 8 * 2 = 32, and on a little-endian machine that word is the low half, where
            // the open flags are.
            program.push_back(
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                         static_cast<uint32_t>(offsetof(struct seccomp_data, args) +
                                               8 * static_cast<size_t>(refusal.arg))));
            // BPF_JSET matches when any bit is shared. O_TMPFILE contains O_DIRECTORY, so the
            // refusal lists mask that bit out; otherwise an ordinary open of a directory would be
            // refused too.
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, refusal.flag, 0, 1));
        }
        // The kernel skips the call and makes it fail with the errno held in the low bits of this
        // value.
        program.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(refusal.error)));
    }
    // Reached when no refusal matched. A filter has to end in a return, so even an empty list
    // yields this one instruction.
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// The defaults describe an ordinary run, and tests name just the fields that differ. Designated
// initializers must follow declaration order, so reordering fields breaks the callers.
struct Launch {
    std::vector<std::string> args{};            // after the program name
    std::optional<std::string> program_name{};  // argv[0]; the executable's path when unset
    // Overrides both `args` and `program_name`, which are then ignored.
    bool empty_vector = false;                  // start with no argument vector at all
    // As `ulimit -f` in a script. SIGXFSZ stays at its default, as every shell leaves it.
    rlim_t file_size_limit = RLIM_INFINITY;
    mode_t umask = 022;
    std::vector<int> closed{};  // standard descriptors closed at start, as `<&-`, `>&-`, `2>&-`
    int stdout_fd = -1;         // standard output on this descriptor instead of the capture
    bool unprivileged = false;  // run as nobody when the tests run as root
    // System calls that the kernel refuses, as a file system without them would.
    std::vector<struct Refusal> refusals{};
};

// Exit statuses end at 255, so the offset of 1000 keeps signals apart from them: a run ended by
// SIGTERM, signal 15, shows as 1015.
struct Outcome {
    int status = -1;  // the exit status, or 1000 + the signal that ended the run
    std::string out;
    std::string err;
};

// Used as both the user and the group id when a run gives up root.
constexpr uid_t kNobody = 65534;

bool is_root() {
    return geteuid() == 0;
}

// A run started and not yet finished, so that a test can act while it waits on a FIFO.
class StartedRun {
  public:
    // Prepares whatever needs memory before the fork, since the child may not allocate. The child
    // then sets up its directory, limits, user, filter and descriptors in that order and executes
    // the program, while the parent keeps the read ends of the two pipes for finish().
    StartedRun(const std::string &dir, const Launch &how) {
        std::vector<std::string> strings;
        if (!how.empty_vector) {
            strings.push_back(how.program_name.value_or(kFuseor));
            strings.insert(strings.end(), how.args.begin(), how.args.end());
        }
        // These pointers refer into `strings`, so they are taken after that vector is complete;
        // growing it later could move the characters and leave them dangling.
        std::vector<char *> argv;
        for (std::string &s : strings) {
            argv.push_back(s.data());
        }
        argv.push_back(nullptr);
        // An empty environment keeps variables of whoever runs the tests from affecting the
        // result.
        char *envp[] = {nullptr};

        int out_pipe[2], err_pipe[2];
        // The copies that dup2 places on the standard descriptors do not inherit close-on-exec, so
        // they survive execve while the original pipe ends close. Without the flag the program
        // would start with extra open descriptors.
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        // When the tests do not run as root, the run is already unprivileged and there is nothing
        // to drop.
        bool drop = how.unprivileged && is_root();
        // Must outlive the prctl call in the child, because `program` points into this vector's
        // storage.
        std::vector<struct sock_filter> filter = refusing(how.refusals);
        struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            struct rlimit limit = {how.file_size_limit, how.file_size_limit};
            // Relative names in the arguments resolve against the case's directory from here on.
            // Status 126 marks a failed setup step and 127 a failed execve, so neither is mistaken
            // for the 0 or 255 the tests expect of the program. Entering the directory comes
            // before the user changes, while root can still pass its permissions.
            if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                _exit(126);
            }
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. Clearing the supplementary groups keeps root's group memberships from
            // granting access.
            if (drop &&
                (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
                _exit(126);
            }
            // Without no_new_privs the kernel refuses a filter from an unprivileged process. The
            // filter survives execve but also applies to the rest of this setup, so a refusal list
            // must not cover dup2 or execve, nor the plain open of /dev/null.
            if (!how.refusals.empty() &&
                (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                 prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)) {
                _exit(126);
            }
            // Ignored signals stay ignored across execve, and the fixture ignores SIGPIPE in the
            // test process, so both are put back to their defaults here.
            signal(SIGXFSZ, SIG_DFL);
            signal(SIGPIPE, SIG_DFL);
            umask(how.umask);
            // Read-only on purpose for the tests: the case that names /dev/stdin as its output
            // expects a descriptor that cannot be written.
            int null_input = open("/dev/null", O_RDONLY);
            dup2(null_input, 0);
            // With a descriptor of the test's own, the capture pipe has no writer left after
            // execve, so finish() sees its end at once and `out` stays empty.
            dup2(how.stdout_fd >= 0 ? how.stdout_fd : out_pipe[1], 1);
            dup2(err_pipe[1], 2);
            // If the test process itself had a standard descriptor closed, open may have returned
            // that number, and closing it would undo the redirection.
            if (null_input > 2) {
                close(null_input);
            }
            // Comes after the redirections, since an earlier close would free a number that open
            // or dup2 then fills again.
            for (int fd : how.closed) {
                close(fd);
            }
            // The path is independent of argv[0], which lets a test pass another program name, or
            // none.
            execve(kFuseor.c_str(), argv.data(), envp);
            _exit(127);
        }
        // The parent has to drop its write ends, or the pipes would not reach their end when the
        // run exits and finish() would wait until its time limit.
        close(out_pipe[1]);
        close(err_pipe[1]);
        streams_[0] = out_pipe[0];
        streams_[1] = err_pipe[0];
    }

    // A copy would share the process id and the descriptors, so both objects would try to reap the
    // same child and close the same pipes.
    StartedRun(const StartedRun &) = delete;
    StartedRun &operator=(const StartedRun &) = delete;

    // Covers a test that returns early from a failed ASSERT: the run is still reaped, and killed
    // after the time limit if it stays blocked. After an explicit finish() the id is -1, so
    // nothing happens twice.
    ~StartedRun() {
        if (pid_ > 0) {
            finish();
        }
    }

    // To be used before finish(), which sets the id to -1; kill() takes -1 to mean every process
    // the caller may signal.
    void signal_run(int signal) {
        kill(pid_, signal);
    }

    // Collects standard output and error until the run ends.
    Outcome finish() {
        Outcome outcome;
        // Both pipes are watched together. Reading one to its end first could deadlock, with the
        // run blocked on writing to the other once that pipe is full.
        struct pollfd streams[2] = {{streams_[0], POLLIN, 0}, {streams_[1], POLLIN, 0}};
        std::string *captured[2] = {&outcome.out, &outcome.err};
        // One deadline for the whole collection, on a clock that changes to the system time do not
        // move. A run that keeps printing does not extend it.
        auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
        int open_streams = 2;
        bool timed_out = false;
        while (open_streams > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The remainder is cut to whole milliseconds, so less than one millisecond counts as
            // expired. Killing the run here is what lets the waitpid below return.
            if (left <= 0ms) {
                timed_out = true;
                kill(pid_, SIGKILL);
                break;
            }
            // An interrupted poll is retried with the time that is left. A poll that times out
            // returns 0 with no events set, and the next pass then finds the deadline over.
            if (poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
                break;
            }
            for (int i = 0; i < 2; i++) {
                // Hang-ups and errors count as well as data, since read() is what tells the end of
                // a stream. Entries already closed have descriptor -1, which poll skips.
                if (streams[i].fd < 0 || streams[i].revents == 0) {
                    continue;
                }
                char buffer[65536];
                ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
                if (got > 0) {
                    captured[i]->append(buffer, static_cast<size_t>(got));
                } else {
                    // Reached at end of stream and on a read error alike. Setting -1 takes the
                    // entry out of further polls and keeps the cleanup below from closing it
                    // again.
                    close(streams[i].fd);
                    streams[i].fd = -1;
                    open_streams--;
                }
            }
        }
        // Streams are still open here if the loop ended through the time limit or a poll error.
        for (struct pollfd &stream : streams) {
            if (stream.fd >= 0) {
                close(stream.fd);
            }
        }
        int status = 0;
        // A run started with its standard descriptors closed ends both pipes as soon as it starts,
        // so the loop above may be over long before the run is; this call waits for the actual
        // end.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // Checked after the child is reaped, so a run that timed out leaves no process behind and
        // its partial output is still returned.
        EXPECT_FALSE(timed_out)
            << "fuseor did not finish within the time limit (blocked on a FIFO?)";
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return outcome;
    }

  private:
    pid_t pid_ = -1;
    int streams_[2] = {-1, -1};
};

// For runs that need nothing from the test while they work: starts one and collects it in the same
// step.
Outcome launch(const std::string &dir, const Launch &how) {
    return StartedRun(dir, how).finish();
}

// Opens the write end of a FIFO once a run has opened it for reading, so that the run is held
// on its read until the test writes; -1 when no run opens it within `limit`.
int open_when_read(const fs::path &fifo, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        // Opening a FIFO for writing without blocking fails while it has no reader, so success
        // proves that the run has reached this input and opened it.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Back to blocking mode, so that later writes wait for room instead of failing when
            // the FIFO is full.
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        // Retries every few milliseconds. Since the time is checked after an attempt, at least one
        // attempt is made even with a tiny limit.
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// Writes `bytes` to a FIFO and closes it, which ends the run's read.
void feed(int fifo, const std::string &bytes) {
    // If the run has stopped reading, this write fails with EPIPE rather than killing the suite,
    // because the fixture ignores SIGPIPE, and the expectation reports it.
    EXPECT_EQ(write(fifo, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fifo);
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
    // Needs no bound: the strings differ and have equal sizes, so a differing byte exists before
    // the end.
    while (actual[offset] == expected[offset]) {
        offset++;
    }
    // Masking turns a possibly negative char into a number from 0 to 255, so 0xff prints as 255
    // and not as -1.
    return testing::AssertionFailure() << "byte " << offset << " is " << (actual[offset] & 0xff)
                                       << " where " << (expected[offset] & 0xff) << " was expected";
}

// A file that cannot be opened yields an empty string, so tests that care about absence ask
// fs::exists instead.
std::string read_file(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// An existing file is truncated and refilled, which keeps its inode, permissions and hard links; a
// symlink is followed to its target.
void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Describes a symlink itself and not its target. If the path is missing, the failure is recorded
// and a zeroed struct comes back, so the test goes on.
struct stat lstat_of(const fs::path &path) {
    struct stat status = {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Everything a run could change in a directory, to show that a failing run changed nothing.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> entries;
    // Descends into subdirectories, including file systems mounted below, but not through
    // symlinks. The directory itself is not an entry, so its own modification time is not
    // recorded.
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
        struct stat status = lstat_of(entry.path());
        std::ostringstream description;
        // The inode number exposes a file that was replaced by another with the same size and
        // content.
        description << "mode " << std::oct << status.st_mode << std::dec << " size "
                    << status.st_size << " inode " << status.st_ino;
        // A FIFO's time moves whenever a test writes to it.
        if (!S_ISFIFO(status.st_mode)) {
            description << " mtime " << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec;
        }
        if (S_ISREG(status.st_mode)) {
            // A hash keeps failure messages short. Restricting this to regular files matters, as
            // reading the FIFO would block; reading can move an access time, which is left out of
            // the description.
            description << " bytes " << std::hash<std::string>{}(read_file(entry.path()));
        }
        entries[fs::relative(entry.path(), dir).string()] = description.str();
    }
    return entries;
}

// Each test gets its own instance. SetUp fills the directory and keeps the image contents in
// members, so that a test can compute the expected merge without reading the files back.
class Fuseor : public ::testing::Test {
  protected:
    void SetUp() override {
        // Modes of files the tests create then do not depend on the caller's umask. Runs set their
        // own from Launch.
        umask(022);
        // A run that stops reading a FIFO early is then a failed write here, not the end of the
        // suite. Runs get the default back, as a shell gives it.
        signal(SIGPIPE, SIG_IGN);
        std::string pattern = (fs::temp_directory_path() / "fuseor-test-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself and creates the directory with
        // mode 0700, which is why tests with unprivileged runs call open_to_nobody() first.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;

        // A fixed seed gives the same `noise` and `long_image` in every test; they come from one
        // sequence, so drawing something before them changes both.
        std::mt19937 random(4096);
        // `low` and `high` share no bits, so their merge is 0xff throughout and a lost input shows
        // in every byte.
        low = filled(0x0f);
        high = filled(0xf0);
        noise = random_bytes(random, kImageSize);
        // 5000 bytes, of which a merge should use the first 4096.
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
        // Newest first, so that a mount made on top of an earlier one comes off before it. This
        // has to precede remove_all, which cannot delete a directory in use as a mount point and
        // would otherwise descend into the mounted file system.
        for (auto mount_point = mounts.rbegin(); mount_point != mounts.rend(); mount_point++) {
            umount2(mount_point->c_str(), MNT_DETACH);
        }
        fs::remove_all(dir);
    }

    // A small file system of the test's own, so that a full or read-only disk endangers nothing
    // else. Needs root; false otherwise.
    bool mount_private(const std::string &name, const char *type, const char *source,
                       unsigned long flags, const char *options) {
        // Lacking root is no failure, so this stays quiet and the caller decides what to skip; a
        // mount that root cannot make is recorded as a failure below.
        if (!is_root()) {
            return false;
        }
        fs::create_directory(dir / name);
        if (mount(source, (dir / name).c_str(), type, flags, options) != 0) {
            ADD_FAILURE() << "mount " << type << ": " << std::strerror(errno);
            return false;
        }
        // Entered after the mount succeeded, so TearDown unmounts just what was mounted.
        mounts.push_back(dir / name);
        return true;
    }

    // A small ext4 file system with 1 KiB blocks and no blocks reserved for root, on a loop
    // device. Needs root; false otherwise.
    bool mount_ext4(const std::string &name) {
        if (!is_root()) {
            return false;
        }
        std::string image = (dir / (name + ".img")).string();
        std::string mount_point = (dir / name).string();
        fs::create_directory(mount_point);
        // The steps are chained so that the first one to fail ends the command with a nonzero
        // status. The image file and the mount point both lie in the case's directory and are
        // removed with it.
        std::string make = "truncate -s 4M " + image + " && mkfs.ext4 -q -F -m 0 -b 1024 " + image +
                           " && mount -o loop " + image + " " + mount_point;
        // Returns false without recording a failure, which leaves the report to the caller.
        if (system(make.c_str()) != 0) {
            return false;
        }
        mounts.push_back(mount_point);
        return true;
    }

    // Takes every free block of a file system. Some keep room for what is cached until it is
    // written out, so the last blocks are taken after a sync.
    static void fill_up(const fs::path &filler) {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // As large as one block of the ext4 file system made above, so that a single free block is
        // still filled.
        const std::string chunk = filled(0x33, 1024);
        // Three rounds of writing until refused and then syncing: a sync settles how much space
        // the cached data really takes, and the next round uses up what that leaves free.
        for (int synced = 0; synced < 3; synced++) {
            // A partial write still counts as progress; the loop ends when the file system accepts
            // nothing more.
            while (write(fd, chunk.data(), chunk.size()) > 0) {
            }
            fsync(fd);
        }
        close(fd);
    }

    // Lets nobody, whom root's runs become when unprivileged, reach the files of the case.
    void open_to_nobody() {
        // Turns mkdtemp's 0700 into 0755: nobody can then enter and list the directory but not
        // create files in it.
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    }

    Outcome fuseor(std::vector<std::string> args) {
        return launch(dir, Launch{.args = std::move(args)});
    }

    // An existing output with an old timestamp, so that any write to it would show.
    void make_existing_output(const std::string &name, const std::string &bytes) {
        write_file(dir / name, bytes);
        // Set after the content, because writing the file would move the modification time to the
        // present. The first entry is the access time, the second the modification time.
        struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), old, 0), 0);
    }

    fs::path dir;
    // In the order they were mounted, which TearDown reverses.
    std::vector<fs::path> mounts;
    std::string low, high, noise, long_image;
};

// Too few arguments are expected to print the usage text on standard output with status 0, and to
// touch nothing on disk.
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
    // A single argument names an output without inputs. Had the run opened it for writing and
    // truncated it before counting arguments, the snapshot would show it.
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
        // Neighbouring cases expect the same merge, so a result left from the one before could
        // pass for the output of a run that wrote nothing.
        fs::remove(dir / "out.bin");
        Outcome outcome = fuseor(args);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), c.merged));
    }
}

// The cases also fix the order of the checks: a bad output is reported before a bad input, as with
// sub/ and missing.bin, and among the inputs the first bad one is named.
TEST_F(Fuseor, FailingRunChangesNothingOnDisk) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    // Creating the output through this link would make made.bin, which the snapshot would reveal.
    fs::create_symlink("made.bin", dir / "dangling.bin");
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
        {"output names a directory that is missing", {"new/", "fifo"}, "err new/\n"},
        {"output is a symlink to nothing", {"dangling.bin", "fifo"}, "err dangling.bin\n"},
        {"output is a descriptor open only for reading",
         {"/dev/stdin", "fifo"},
         "err /dev/stdin\n"},
        {"output is a descriptor that is not open", {"/dev/fd/9", "fifo"}, "err /dev/fd/9\n"},
        // As in the kernel's own /dev/fd, where nothing else can be made either.
        {"output is a descriptor with a leading zero", {"/dev/fd/01", "fifo"}, "err /dev/fd/01\n"},
        {"output names no descriptor", {"/dev/fd/out.bin", "fifo"}, "err /dev/fd/out.bin\n"},
    };
    // The cases run twice, first with no out.bin and then with an old one. The old file is made
    // once, so it has to survive the whole second pass.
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

TEST_F(Fuseor, UnwritableOutputIsReportedBeforeAnyInput) {
    struct Case {
        const char *name;
        std::string output;
        bool needs_root;  // a private read-only file system
    };
    open_to_nobody();
    make_existing_output("readonly.bin", noise);
    fs::permissions(dir / "readonly.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directory(dir / "locked");
    // Mode 0555 denies writing to the owner too, so the case also holds when the suite runs as an
    // ordinary user who owns the directory.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    // Mounted writable first, since old.bin has to be put in place before the remount makes the
    // file system read-only.
    if (mount_private("ro", "tmpfs", "tmpfs", 0, "size=64k")) {
        write_file(dir / "ro/old.bin", noise);
        ASSERT_EQ(mount("none", (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }
    const Case cases[] = {
        {"read-only file", "readonly.bin", false},
        {"new file in a directory the user may not write", "locked/new.bin", false},
        {"existing file on a read-only file system", "ro/old.bin", true},
        {"new file on a read-only file system", "ro/new.bin", true},
    };
    for (const Case &c : cases) {
        if (c.needs_root && !is_root()) {
            continue;
        }
        SCOPED_TRACE(c.name);
        auto before = snapshot(dir);
        // Root passes the permission checks that the first two cases depend on, so the run has to
        // give it up. The FIFO as input would block a run that got past its output.
        Outcome outcome = launch(dir, {.args = {c.output, "fifo"}, .unprivileged = true});
        EXPECT_EQ(outcome.out, "err " + c.output + "\n");
        EXPECT_EQ(outcome.status, 255);
        EXPECT_EQ(snapshot(dir), before);
    }
}

TEST_F(Fuseor, NewOutputAppearsOnlyWhenComplete) {
    SCOPED_TRACE("while the run reads, nothing is at the path; then the whole image is");
    auto before = snapshot(dir);
    StartedRun run(dir, {.args = {"out.bin", "low.bin", "fifo"}, .umask = 027});
    // The run reads its inputs in order, so a reader on the FIFO means low.bin has been dealt with
    // and the run is held in the middle of its work.
    int fifo = open_when_read(dir / "fifo", 10s);
    ASSERT_GE(fifo, 0);
    // The whole directory is compared, so a temporary file under another name would be noticed as
    // well as an early out.bin.
    EXPECT_EQ(snapshot(dir), before);
    feed(fifo, noise);
    Outcome outcome = run.finish();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    // A new file's 0666 with the bits of umask 027 removed is 0640.
    EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | 0640);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), or_images({low, noise})));

    SCOPED_TRACE("a run killed while it reads leaves nothing");
    fs::remove(dir / "out.bin");
    StartedRun killed(dir, {.args = {"out.bin", "low.bin", "fifo"}});
    fifo = open_when_read(dir / "fifo", 10s);
    ASSERT_GE(fifo, 0);
    killed.signal_run(SIGTERM);
    EXPECT_EQ(killed.finish().status, 1000 + SIGTERM);
    // Kept open until the run is over: closing it earlier would give the run an end of input, and
    // it might report a short read before the signal took effect.
    close(fifo);
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(Fuseor, OutputThatAppearsMeanwhileIsUpdatedNeverRemoved) {
    struct Case {
        const char *name;
        std::string fed;
        std::string out;
        int status;
        std::string left;  // what the file that appeared holds afterwards
    };
    // The appeared file holds 5000 bytes, yet the first case expects exactly the 4096 of low and
    // noise: its old content is neither merged in nor left as a tail. In the second case 100 bytes
    // are too few, so it must remain untouched.
    const Case cases[] = {
        {"the run updates what appeared", noise, "", 0, or_images({low, noise})},
        {"a failing run leaves what appeared", filled(0x55, 100), "err fifo read 100\n", 255,
         long_image},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.bin");
        StartedRun run(dir, {.args = {"out.bin", "low.bin", "fifo"}});
        int fifo = open_when_read(dir / "fifo", 10s);
        ASSERT_GE(fifo, 0);
        // Another run finishing first, or a user moving a file into place.
        write_file(dir / "other.bin", long_image);
        // A rename puts the complete file at the path in one step, so the run cannot meet it half
        // written.
        fs::rename(dir / "other.bin", dir / "out.bin");
        struct stat appeared = lstat_of(dir / "out.bin");
        feed(fifo, c.fed);
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.status, c.status);
        // The same inode shows that the run wrote into the file that appeared and did not put its
        // own file in its place.
        EXPECT_EQ(lstat_of(dir / "out.bin").st_ino, appeared.st_ino);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), c.left));
    }
}

// A newly opened file gets the lowest free descriptor number. With descriptor 1 closed, the output
// file itself could become number 1, and a message meant for standard output would end up inside
// it.
TEST_F(Fuseor, MessageNeverLandsInOutputWhenStandardDescriptorsAreClosed) {
    const std::vector<int> closings[] = {{0}, {1}, {2}, {0, 1, 2}};
    for (const std::vector<int> &closed : closings) {
        SCOPED_TRACE("closed: " + testing::PrintToString(closed));
        make_existing_output("out.bin", noise);
        auto before = snapshot(dir);
        // The text cannot be captured once standard output is closed, so the status and the
        // unchanged files are what is checked.
        Outcome failed = launch(dir, {.args = {"out.bin", "short.bin"}, .closed = closed});
        EXPECT_EQ(failed.status, 255);
        EXPECT_EQ(snapshot(dir), before);

        Outcome merged = launch(dir, {.args = {"out.bin", "low.bin"}, .closed = closed});
        EXPECT_EQ(merged.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), low));

        fs::remove(dir / "out.bin");
        Outcome created = launch(dir, {.args = {"out.bin", "high.bin"}, .closed = closed});
        EXPECT_EQ(created.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), high));
    }
}

TEST_F(Fuseor, UpdatesExistingOutputInPlace) {
    // Covers an output that must grow, one that already has the right size and one that must
    // shrink to 4096 bytes.
    const size_t sizes[] = {0, 10, kImageSize, 3 * kImageSize};
    for (size_t size : sizes) {
        SCOPED_TRACE("existing output of " + std::to_string(size) + " bytes");
        // The bit 0x80 does not occur in low.bin, so any trace of the old content in the result
        // would show.
        make_existing_output("out.bin", filled(0x80, size));
        // A mode that a file newly created under umask 022 would not have, so a replaced output
        // would be recognised by it.
        ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0604), 0);
        // The link from the previous size has to go first, because creating a hard link fails if
        // the name exists.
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

TEST_F(Fuseor, WritesWriteOnlyOutputAsUnprivilegedUser) {
    open_to_nobody();
    make_existing_output("out.bin", noise);
    // Writable but not readable, so a run that opened its output for reading as well would be
    // refused.
    ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0222), 0);
    if (is_root()) {
        // The run acts as nobody, who then owns the file as an ordinary user owns an output.
        ASSERT_EQ(chown((dir / "out.bin").c_str(), kNobody, kNobody), 0);
    }
    Outcome outcome = launch(dir, {.args = {"out.bin", "high.bin"}, .unprivileged = true});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    if (!is_root()) {
        // An ordinary user needs read permission back before the test can look at the result; root
        // does not.
        ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0644), 0);
    }
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), high));
}

TEST_F(Fuseor, OutputGivenAsInputAccumulates) {
    make_existing_output("fuses.bin", filled(0x01));
    write_file(dir / "two.bin", filled(0x02));
    write_file(dir / "four.bin", filled(0x04));
    // The output is also an input, so it must be read before it is overwritten. 0x01 with 0x02
    // gives 0x03, and the next run adds 0x04 for 0x07, with the output once in first and once in
    // last place.
    ASSERT_EQ(fuseor({"fuses.bin", "fuses.bin", "two.bin"}).status, 0);
    ASSERT_EQ(fuseor({"fuses.bin", "four.bin", "fuses.bin"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "fuses.bin"), filled(0x07)));
}

TEST_F(Fuseor, RunsOnOneOutputTakeTurns) {
    make_existing_output("acc.bin", filled(0x01));
    ASSERT_EQ(mkfifo((dir / "second.fifo").c_str(), 0644), 0);
    StartedRun first(dir, {.args = {"acc.bin", "acc.bin", "fifo"}});
    int first_fifo = open_when_read(dir / "fifo", 10s);
    ASSERT_GE(first_fifo, 0);
    // The first run has read acc.bin and holds it, so the second must wait before reading it.
    StartedRun second(dir, {.args = {"acc.bin", "acc.bin", "second.fifo"}});
    // Expected to run out: a second run waiting for its turn does not get as far as its FIFO
    // within 300 ms.
    int second_fifo = open_when_read(dir / "second.fifo", 300ms);
    EXPECT_LT(second_fifo, 0) << "the second run read acc.bin while the first one held it";
    feed(first_fifo, filled(0x02));
    EXPECT_EQ(first.finish().status, 0);
    // If the second run did get through, its descriptor is kept, so the remaining steps can still
    // finish both runs.
    if (second_fifo < 0) {
        second_fifo = open_when_read(dir / "second.fifo", 10s);
    }
    ASSERT_GE(second_fifo, 0);
    feed(second_fifo, filled(0x04));
    EXPECT_EQ(second.finish().status, 0);
    // The second run has to start from the first one's 0x03 to reach 0x07. Had it read acc.bin
    // before that was written, the result would be 0x01 with 0x04, which is 0x05.
    EXPECT_TRUE(same_bytes(read_file(dir / "acc.bin"), filled(0x07)));
}

TEST_F(Fuseor, WritesThroughSymlinks) {
    SCOPED_TRACE("symlink to an existing image");
    make_existing_output("real.bin", noise);
    fs::create_symlink("real.bin", dir / "current.bin");
    EXPECT_EQ(fuseor({"current.bin", "high.bin"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "current.bin"));
    EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), high));

    struct Case {
        const char *name;
        std::string fed;
        int status;
        std::string real;  // what the file the link named at the start holds afterwards
    };
    // The link is turned while the run is held on the FIFO. The file it named at the start is
    // expected to receive the merge, or to keep `high` when just 10 bytes arrive; the new target
    // must stay as it is either way.
    const Case cases[] = {
        {"link turned elsewhere during a run", noise, 0, or_images({low, noise})},
        {"link turned elsewhere during a failing run", filled(0x55, 10), 255, high},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "real.bin", high);
        make_existing_output("victim.bin", long_image);
        fs::remove(dir / "current.bin");
        fs::create_symlink("real.bin", dir / "current.bin");
        StartedRun run(dir, {.args = {"current.bin", "low.bin", "fifo"}});
        int fifo = open_when_read(dir / "fifo", 10s);
        ASSERT_GE(fifo, 0);
        fs::remove(dir / "current.bin");
        fs::create_symlink("victim.bin", dir / "current.bin");
        auto victim = snapshot(dir)["victim.bin"];
        feed(fifo, c.fed);
        EXPECT_EQ(run.finish().status, c.status);
        EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), c.real));
        EXPECT_EQ(snapshot(dir)["victim.bin"], victim);
    }
}

TEST_F(Fuseor, NewOutputPermissionsFollowUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    // The expected modes are 0666 without the umask's bits, for example 0666 without 077 is 0600.
    const Case cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
    for (const Case &c : cases) {
        // std::to_string prints decimal, so umask 022 appears as 18 in a failure message.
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

    Outcome to_stderr = fuseor({"/dev/stderr", "noise.bin"});
    EXPECT_EQ(to_stderr.status, 0);
    EXPECT_EQ(to_stderr.out, "");
    EXPECT_TRUE(same_bytes(to_stderr.err, noise));

    Outcome to_null = fuseor({"/dev/null", "noise.bin"});
    EXPECT_EQ(to_null.status, 0);
    EXPECT_EQ(to_null.out, "");

    // A FIFO output waits for its reader, and the image reaches a reader that comes late.
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    StartedRun run(dir, {.args = {"out.fifo", "noise.bin"}});
    // Gives the run time to reach its output before a reader exists. A FIFO opened for writing
    // normally blocks there.
    std::this_thread::sleep_for(200ms);
    // A nonblocking open for reading succeeds whether or not a writer is present, so the test
    // cannot hang here.
    int reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::string received;
    struct pollfd readable = {reader, POLLIN, 0};
    // On Linux, poll reports no hang-up until a writer has come and gone, so the loop does not end
    // before the run connects. The wait is bounded at 10 seconds per round.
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

TEST_F(Fuseor, NamedDescriptorIsWrittenWhereItStands) {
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
        // For appending, the offset is deliberately put at 0, where a write that ignored O_APPEND
        // would overwrite HDR. Otherwise it stands at 3, just behind the header.
        ASSERT_EQ(lseek(file, 0, (c.flags & O_APPEND) ? SEEK_SET : SEEK_END),
                  (c.flags & O_APPEND) ? 0 : 3);
        Outcome outcome = launch(dir, {.args = {c.output, "noise.bin"}, .stdout_fd = file});
        EXPECT_EQ(outcome.status, 0);
        // The run's descriptor is a copy that shares this one's offset, so TRL lands behind the
        // image. A run that opened the log afresh would have its own offset and leave this one at
        // 3, and TRL would overwrite part of the image.
        EXPECT_EQ(write(file, "TRL", 3), 3);
        close(file);
        EXPECT_TRUE(same_bytes(read_file(dir / "log"), "HDR" + noise + "TRL"));
    }
}

TEST_F(Fuseor, FileSizeLimitIsReportedNotFatal) {
    struct Case {
        const char *name;
        rlim_t limit;
        std::string output;
        std::string existing;  // empty: no file at the output path
        std::string out;
        int status;
    };
    // An image of 4096 bytes does not fit under 1024 but fits a limit of exactly 4096. An older
    // output of 12288 bytes is allowed to exceed the limit beforehand, because the test process
    // that makes it is not limited.
    const Case cases[] = {
        {"new output over the limit", 1024, "out.bin", "", "err out.bin\n", 255},
        {"empty output over the limit", 1024, "old.bin", std::string(), "err old.bin\n", 255},
        {"short output over the limit", 1024, "old.bin", filled(0x80, 10), "err old.bin\n", 255},
        {"long output over the limit", 1024, "old.bin", filled(0x80, 3 * kImageSize),
         "err old.bin\n", 255},
        {"new output at the limit", kImageSize, "out.bin", "", "", 0},
        {"long output at the limit", kImageSize, "old.bin", filled(0x80, 3 * kImageSize), "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.bin");
        // The name decides whether a file is made beforehand: old.bin is created whatever its
        // size, out.bin is not.
        bool exists = c.output == "old.bin";
        if (exists) {
            make_existing_output("old.bin", c.existing);
        }
        auto before = snapshot(dir);
        Outcome outcome = launch(dir, {.args = {c.output, "low.bin"}, .file_size_limit = c.limit});
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(dir / c.output), low));
        } else {
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

TEST_F(Fuseor, FullDiskIsReportedAndChangesNothing) {
    SCOPED_TRACE("a full device");
    // This device refuses writes for lack of space. Root's run gets a node of its own with the
    // same device number, so that a run which removed or replaced its output would not damage the
    // system's one.
    std::string device = "/dev/full";
    if (is_root()) {
        device = (dir / "full").string();
        ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
    }
    Outcome outcome = fuseor({device, "low.bin"});
    EXPECT_EQ(outcome.out, "err " + device + "\n");
    EXPECT_EQ(outcome.status, 255);

    struct Disk {
        const char *name;
        bool mounted;
        std::vector<std::string> existing;  // sizes that the full disk cannot grow to an image
    };
    if (!is_root()) {
        GTEST_SKIP() << "full file systems of the test's own need root";
    }
    // ext4 with 1 KiB blocks, like most file systems, moves the modification time when it fails
    // to reserve space, and a write that runs out of space changes the blocks it already had.
    const Disk disks[] = {
        {"tmpfs", mount_private("tmpfs", "tmpfs", "tmpfs", 0, "size=64k"), {""}},
        {"ext4", mount_ext4("ext4"), {"", filled(0x80, 1024), filled(0x80, 3000)}},
    };
    for (const Disk &disk : disks) {
        if (!disk.mounted) {
            ADD_FAILURE() << "could not make a " << disk.name << " file system";
            continue;
        }
        std::vector<std::string> outputs = {std::string(disk.name) + "/new.bin"};
        // These files must exist before the disk is filled. An ext4 file of 3000 bytes holds three
        // 1 KiB blocks and needs a fourth for an image. On tmpfs a single byte already takes a
        // whole page, so just the empty file is sure to need more space.
        for (size_t i = 0; i < disk.existing.size(); i++) {
            outputs.push_back(std::string(disk.name) + "/old" + std::to_string(i) + ".bin");
            make_existing_output(outputs.back(), disk.existing[i]);
        }
        // Comes after the outputs are in place and before the snapshots, so that the filler counts
        // as part of the unchanged state.
        fill_up(dir / disk.name / "filler");
        for (const std::string &output : outputs) {
            SCOPED_TRACE(output);
            auto before = snapshot(dir);
            outcome = fuseor({output, "low.bin"});
            EXPECT_EQ(outcome.out, "err " + output + "\n");
            EXPECT_EQ(outcome.status, 255);
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

TEST_F(Fuseor, WorksWithoutUnnamedFilesLocksReservationsOrProc) {
    struct Case {
        const char *name;
        std::vector<Refusal> refusals;
        bool needs_root;  // linking by the descriptor itself takes a privilege
    };
    const Case cases[] = {
        {"no unnamed files", kNoUnnamedFiles, false},
        {"no locks", kNoLocks, false},
        {"no reservations", kNoReservations, false},
        {"no /proc", kNoProc, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !is_root()) {
            continue;
        }
        // Passes the same refusals to each plain run of the case; the run held on the FIFO below
        // is given them directly.
        auto fuseor_without = [&](std::vector<std::string> args) {
            return launch(dir, {.args = std::move(args), .refusals = c.refusals});
        };
        fs::remove(dir / "out.bin");
        auto before = snapshot(dir);
        Outcome failed = fuseor_without({"out.bin", "low.bin", "short.bin"});
        EXPECT_EQ(failed.out, "err short.bin read 100\n");
        EXPECT_EQ(snapshot(dir), before);

        Outcome created = fuseor_without({"out.bin", "low.bin", "high.bin"});
        EXPECT_EQ(created.out, "");
        EXPECT_EQ(created.status, 0);
        // The mode must come out the same when the usual way of creating the file is refused: 0666
        // without 022.
        EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | 0644);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), filled(0xff)));
        // out.bin is the one entry that may have been added since the snapshot, so any helper file
        // left over makes the count too large.
        EXPECT_EQ(snapshot(dir).size(), before.size() + 1) << "a private file was left behind";

        Outcome updated = fuseor_without({"out.bin", "noise.bin"});
        EXPECT_EQ(updated.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), noise));

        SCOPED_TRACE("an output that appears meanwhile is updated");
        fs::remove(dir / "out.bin");
        StartedRun run(dir, {.args = {"out.bin", "low.bin", "fifo"}, .refusals = c.refusals});
        int fifo = open_when_read(dir / "fifo", 10s);
        ASSERT_GE(fifo, 0);
        // The run is held on the FIFO, so the file appears after the run found the path empty and
        // before it can finish.
        write_file(dir / "out.bin", long_image);
        struct stat appeared = lstat_of(dir / "out.bin");
        feed(fifo, high);
        EXPECT_EQ(run.finish().status, 0);
        EXPECT_EQ(lstat_of(dir / "out.bin").st_ino, appeared.st_ino);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), filled(0xff)));
        EXPECT_EQ(snapshot(dir).size(), before.size() + 1) << "a private file was left behind";
    }
}

TEST_F(Fuseor, GathersInputFromPipeInPieces) {
    struct Case {
        const char *name;
        // The first case adds up to exactly 4096 bytes, the second to 9000, and the third stops at
        // 3000, the number its message must show.
        std::vector<size_t> pieces;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"whole image in three pieces", {1000, 3000, 96}, "", 0},
        {"longer input arriving in pieces", {1000, 8000}, "", 0},
        {"pipe closed early", {1000, 2000}, "err fifo read 3000\n", 255},
    };
    std::mt19937 random(9000);
    // 9096 bytes in total, enough for the 9000 of the longest case. The first 4096 are `noise`, so
    // the expected merge is the same whichever way the pieces are cut.
    const std::string stream = noise + random_bytes(random, 5000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.bin");
        StartedRun run(dir, {.args = {"out.bin", "low.bin", "fifo"}});
        int fifo = open_when_read(dir / "fifo", 10s);
        ASSERT_GE(fifo, 0);
        size_t offset = 0;
        for (size_t piece : c.pieces) {
            // The pause makes it likely that the run takes up one piece before the next arrives,
            // so that it meets short reads.
            std::this_thread::sleep_for(50ms);
            ssize_t put = write(fifo, stream.data() + offset, piece);
            // A run that already has its 4096 bytes may close the FIFO before the rest is written.
            // A write that fails with -1 is therefore tolerated and must not move the offset
            // backwards.
            offset += static_cast<size_t>(std::max<ssize_t>(put, 0));
        }
        close(fifo);
        Outcome outcome = run.finish();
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
    // The fixed seed makes the 200 runs the same on each execution, so a failure can be repeated.
    std::mt19937 random(20261222);
    std::vector<Input> pool;
    for (int i = 0; i < 6; i++) {
        pool.push_back({"image" + std::to_string(i) + ".bin", random_bytes(random, kImageSize)});
    }
    // The order of the pool matters to the draw below: places 0 to 6 hold inputs that succeed, and
    // the three after them hold those that fail.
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
        // From one to eight inputs. A draw picks from the whole pool one time in four, where three
        // of ten entries fail, so about 7.5% of inputs are bad and even a run with eight succeeds
        // in roughly half the cases.
        size_t count = 1 + random() % 8;
        for (size_t i = 0; i < count; i++) {
            // Mostly full images, so that many runs succeed.
            const Input &input = pool[random() % 4 == 0 ? random() % pool.size() : random() % 7];
            args.push_back(input.name);
            // The first bad input fixes the expected message. Later ones are still passed to the
            // run but must not affect the result.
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
    // Far more inputs than a process can usually hold open at once, so each has to be closed after
    // use. The short name keeps the argument list below 1 MB, and repeated merging of one image
    // must give that image.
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
    // Guarantees that the header copy below stays within the file.
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    // Copied out and not cast in place, because the string's bytes need not be aligned for the
    // struct.
    std::memcpy(&header, elf.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    for (int i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr segment;
        // The file itself states where the table starts and how far apart its entries are. With a
        // start of 64 and entries of 56 bytes, entry 2 begins at 176.
        size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
        ASSERT_LE(at + sizeof segment, elf.size());
        std::memcpy(&segment, elf.data() + at, sizeof segment);
        // An interpreter entry names the dynamic loader. A dynamic section is rejected as well, so
        // a static position-independent executable, which has one without an interpreter, would
        // not pass either.
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP))
            << "has a program interpreter";
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
    }
}

}  // namespace
