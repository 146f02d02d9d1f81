// The harness of fuseor's tests. It runs the built fuseor the way a script does (argv in; standard
// output, standard error, exit status and files out), holds runs at a FIFO input so that a case
// can act while they wait, gives every case a fresh directory holding the same small set of
// images, makes scratch file systems of the case's own, and says why a case must skip where the
// machine lacks what it needs (root, mounts, loop devices).

#ifndef FUSEOR_TESTS_HARNESS_H
#define FUSEOR_TESTS_HARNESS_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Linux 6.2's, which older kernel headers do not have.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kImageSize = 4096;
inline const std::string kFuseor = FUSEOR_PATH;
constexpr uid_t kNobody = 65534;

std::string usage(int argc, const std::string &program);
std::string filled(unsigned char byte, size_t size = kImageSize);
std::string random_bytes(std::mt19937 &random, size_t size);
// The merge as the tool's users understand it: a bit is set wherever any input sets it.
std::string or_images(const std::vector<std::string> &images);
// Compares images without printing thousands of bytes: size, then the first byte that differs.
testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected);

std::string read_file(const fs::path &path);
void write_file(const fs::path &path, const std::string &bytes);
struct stat lstat_of(const fs::path &path);
// Everything a run could change in a directory, to show that a failing run changed nothing.
std::map<std::string, std::string> snapshot(const fs::path &dir);

bool is_root();

// Whether `path` exists within `limit`.
bool wait_for_file(const fs::path &path, std::chrono::milliseconds limit);

// Whether, within `limit`, the kernel lists a process waiting for a lock on `file`: a run that
// found it locked.
bool wait_for_lock_waiter(const fs::path &file, std::chrono::milliseconds limit);

// Skips the case with its reason when `reason` (a probe such as missing_nobody() or a mount) is
// not empty.
#define SKIP_IF_MISSING(reason)                               \
    do {                                                      \
        if (const std::string why = (reason); !why.empty()) { \
            GTEST_SKIP() << why;                              \
        }                                                     \
    } while (0)

// Why root's runs cannot become nobody here (a user namespace without that user, say); "" when
// they can, and when the tests do not run as root, since their runs are then unprivileged anyway.
std::string missing_nobody();
// Why the runs cannot have user namespaces of their own here, as the user they run as when
// unprivileged; "" when they can.
std::string missing_user_namespaces();
// Why a Landlock ruleset that handles `accesses` cannot be applied to the runs here (a kernel
// without Landlock, or with an older version of it); "" when it can.
std::string missing_landlock(uint64_t accesses);
// Why a run's calls cannot be answered by a seccomp supervisor in the case here, as
// Launch::supervised needs (no user notification, or a run's memory that the case may not read);
// "" when they can.
std::string missing_supervisor();

// How a supervisor in the case answers one call of run `run`: fills in `response` (the call let
// through with SECCOMP_USER_NOTIF_FLAG_CONTINUE, or its result and errno), given the call and the
// run's memory, open for reading and writing (-1 where it cannot be).
using Answer = std::function<void(pid_t run, const struct seccomp_notif &call, int memory,
                                  struct seccomp_notif_resp *response)>;
// Reads the string at `at` in the run's memory, open at `memory`; false where it cannot.
bool read_string(int memory, uint64_t at, std::string *text);
// What the case does at one call of the run: `act`, at the call `call` (SYS_*) whose path (its
// second argument, as in openat, statx and newfstatat) is `path`, before the kernel makes it.
struct Turn {
    long call;
    std::string path;
    std::function<void()> act;
};
// Lets every call through, and makes each turn first, once and in order, each at the first of its
// calls after the turn before it: the case acts between two calls of the run, every time.
Answer turning_at(std::vector<Turn> turns);
// Answers each statx as a file system that keeps no count of a file's blocks would: makes the call
// in the case, in the run's directory or on its descriptor, and gives back the result with
// STATX_BLOCKS left out of the mask and the count 0 (root: it writes the run's memory).
Answer statx_without_blocks();
// Answers each fstatfs as the file system itself does, but for the blocks free: `available` to
// anyone (f_bavail) and `free` to root (f_bfree).
Answer statfs_with_free_blocks(uint64_t available, uint64_t free);
// The path of a command, searched on PATH and in the system's directories; "" when missing.
std::string find_command(const std::string &name);

// A system call refused with `error`; when `flag` is set, only if its argument `arg` has it, or
// is it when `exact`.
struct Refusal {
    int call;
    int error;
    int arg = 0;
    uint32_t flag = 0;
    bool exact = false;
};

// open and openat both, since C libraries differ in which one open() makes.
inline const std::vector<Refusal> kNoUnnamedFiles = {
    {SYS_openat, EOPNOTSUPP, 2, O_TMPFILE & ~O_DIRECTORY},
    {SYS_open, EOPNOTSUPP, 1, O_TMPFILE & ~O_DIRECTORY},
};
// Record locks of open files refused as file systems without them refuse them.
inline std::vector<Refusal> no_locks(int error) {
    return {{SYS_fcntl, error, 1, F_OFD_SETLK, true}, {SYS_fcntl, error, 1, F_OFD_SETLKW, true}};
}
inline const std::vector<Refusal> kNoReservations = {{SYS_fallocate, EOPNOTSUPP}};
// As where /proc is not mounted: an unnamed file cannot be linked through /proc/self/fd.
inline const std::vector<Refusal> kNoProc = {{SYS_linkat, ENOENT, 4, AT_SYMLINK_FOLLOW}};
// As before Linux 6.10, where only root may link a file by its descriptor alone.
inline const std::vector<Refusal> kNoEmptyPathLinks = {{SYS_linkat, ENOENT, 4, AT_EMPTY_PATH}};

// A user namespace of the run's own, made once it runs as the user it runs as: one that maps
// only that user, to root, as `unshare -r` does, or one that maps no one, as `unshare -U`.
// Every owner it does not map reads as the overflow id there (65534).
enum class UserNamespace { kNone, kMapsTheRunsUser, kMapsNoOne };

struct Launch {
    std::vector<std::string> args{};            // after the program name
    std::optional<std::string> program_name{};  // argv[0]; the executable's path when unset
    bool empty_vector = false;                  // start with no argument vector at all
    // As `ulimit -f` in a script. SIGXFSZ stays at its default, as every shell leaves it.
    rlim_t file_size_limit = RLIM_INFINITY;
    bool soft_limit_only = false;  // the hard limit stays unlimited, as after `ulimit -S -f`
    mode_t umask = 022;
    std::vector<int> closed{};   // standard descriptors closed at start, as `<&-`, `>&-`, `2>&-`
    std::vector<int> blocked{};  // signals the run inherits blocked, as from `nohup` and the like
    int stdout_fd = -1;          // standard output on this descriptor instead of the capture
    int stderr_fd = -1;          // standard error likewise
    // Run as nobody when the tests run as root. The fixture then runs a copy of the executable
    // that nobody can reach, wherever the build tree is.
    bool unprivileged = false;
    // System calls that the kernel refuses, as a file system without them would.
    std::vector<struct Refusal> refusals{};
    // When set, descriptors 3 to 20 are inherited open for reading and writing on this file, as
    // a make or a shell may leave them: a trap for a run that picks a descriptor by a wrong
    // number.
    std::string decoy{};
    // Descriptors of the case's given to the run at other numbers (run's number up to 20, case's),
    // after the standard ones are set: standard input open on a file, say.
    std::vector<std::pair<int, int>> descriptors{};
    std::string executable{};  // what is run; the built fuseor when empty
    // When set, the run is started in a chroot at the case's directory (root only), in this
    // directory of it: a system without /dev and /proc, where `executable` is found inside.
    std::string chroot_cwd{};
    // Files or trees bound over others in a mount namespace of the run's own (root only), before
    // the chroot and the change of user: (what, where), each relative to the case's directory
    // unless absolute. The run finds `what` at `where`, as on a machine set otherwise
    // (/proc/sys/kernel/overflowuid) or where /proc tells less (/proc/self/mountinfo); /proc bound
    // into the case's directory is reached from a chroot there, where no /proc is.
    std::vector<std::pair<std::string, std::string>> bound{};
    // The run's working directory, relative to the case's directory, which it is when empty.
    std::string cwd{};
    // As `ulimit -n`: the run may hold descriptors below this number only.
    rlim_t open_files_limit = RLIM_INFINITY;
    // The run's real user is nobody and its effective user root, as in a program that is
    // set-user-ID root (root only).
    bool real_user_nobody = false;
    UserNamespace user_namespace = UserNamespace::kNone;
    // File-system accesses (LANDLOCK_ACCESS_FS_*) that a Landlock ruleset refuses the run
    // everywhere, as a sandboxing tool's would; see missing_landlock(). Those it does not handle,
    // such as making files where only LANDLOCK_ACCESS_FS_WRITE_FILE is handled, stay allowed.
    uint64_t landlock = 0;
    // System calls (SYS_*) that a seccomp supervisor in the case answers with `answer`, each in
    // its turn, while the run waits: a race the case wins every time, or a file system that
    // answers otherwise (see missing_supervisor()).
    std::vector<long> supervised{};
    Answer answer{};
};

struct Outcome {
    int status = -1;  // the exit status, or 1000 + the signal that ended the run
    std::string out;
    std::string err;
};

// A run started and not yet finished, so that a case can act while it runs.
class StartedRun {
  public:
    StartedRun(const fs::path &dir, const Launch &how);
    StartedRun(const StartedRun &) = delete;
    StartedRun &operator=(const StartedRun &) = delete;
    ~StartedRun();

    void signal_run(int signal);
    pid_t pid() const {
        return pid_;
    }
    // Whether the run has ended, without collecting it.
    bool ended() const;
    // Whether the run is still going, `spells` times 10 ms on end: a run that must wait for
    // something the case has not done yet.
    testing::AssertionResult keeps_waiting(int spells = 20) const;
    // Collects standard output and error until the run ends.
    Outcome finish();

  private:
    pid_t pid_ = -1;
    int streams_[2] = {-1, -1};
    int listener_ = -1;
    std::thread supervisor_;
};

// A run held at its read of a FIFO input: started, and returned once it has opened the FIFO for
// reading, so that the case can act while the run waits. feed() gives it the rest of its input
// and ends the read; finish() ends the run.
class HeldRun {
  public:
    HeldRun(const fs::path &dir, const Launch &how, const std::string &fifo,
            std::chrono::milliseconds limit);
    HeldRun(const HeldRun &) = delete;
    HeldRun &operator=(const HeldRun &) = delete;
    ~HeldRun();

    // Whether the run has opened the FIFO for reading.
    testing::AssertionResult held() const;
    // Waits up to `limit` more for the run to open the FIFO; whether it has.
    testing::AssertionResult wait(std::chrono::milliseconds limit);
    // Writes to the FIFO, leaving it open.
    void write(const std::string &bytes);
    // Writes to the FIFO and closes it, which ends the run's read.
    void feed(const std::string &bytes);
    void signal_run(int signal);
    pid_t pid() const {
        return run_.pid();
    }
    bool ended() const {
        return run_.ended();
    }
    // Closes the FIFO if it is still open, then collects the run.
    Outcome finish();

  private:
    fs::path fifo_;
    StartedRun run_;
    int input_ = -1;
};

// Every case gets a fresh directory, `dir`, and runs fuseor in it. The directory holds:
//   low.bin    an image of 0x0f bytes (`low`)
//   high.bin   an image of 0xf0 bytes (`high`), whose merge with low.bin is all 0xff
//   noise.bin  an image of random bytes (`noise`), the same in every case
//   long.bin   random bytes, 904 more than an image (`long_image`): only its first image counts
//   -dash.bin  an image of 0x11 bytes, whose name looks like an option
//   short.bin  100 bytes of 0xaa, too short to be an image
//   empty.bin  nothing
//   sub/       an empty directory
//   fifo       a FIFO that nobody writes: a run that opens it blocks, which shows that a run that
//              ends first never opened it; hold() writes it to release a run
class FuseorTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    Outcome fuseor(std::vector<std::string> args);
    Outcome launch(Launch how);
    StartedRun start(Launch how);
    HeldRun hold(Launch how, const std::string &fifo = "fifo",
                 std::chrono::milliseconds limit = 10s);

    // A small tmpfs of the case's own at dir/name, so that a full or read-only disk endangers
    // nothing else. "" when mounted, else why it cannot be (a failure is also reported when the
    // mount fails for another reason than the machine's own limits).
    std::string mount_tmpfs(const std::string &name, const char *options);
    // The same for a ramfs, which keeps no count of its room at all.
    std::string mount_ramfs(const std::string &name);
    // The same for a small ext4 with 1 KiB blocks, `reserved` percent of them for root (none by
    // default), on a loop device. Its backing file lies outside `dir`, where no snapshot sees the
    // kernel write it.
    std::string mount_ext4(const std::string &name, int reserved = 0);
    // An idmapped mount at dir/name of the tree at `source`, that maps root alone: every other
    // owner reads through it as the overflow id. "" when mounted, else why it cannot be (not
    // root, or no idmapped mounts here). It is unmounted when the case ends.
    std::string mount_idmapped(const std::string &name, const fs::path &source);
    // Takes every free block of a file system.
    static void fill_up(const fs::path &filler);
    // A directory of the case's own outside `dir`, new and empty: the backing of a FUSE file
    // system, say, which a snapshot of `dir` then does not see twice.
    fs::path scratch_directory(const std::string &name);
    // A FUSE file system of the case's own at dir/name over `backing`: bindfs when `command` is
    // {"bindfs", its options...}, else the passthrough tests/fusefs.py, {"fusefs", its options...}.
    // "" when mounted, else why it cannot be. It is unmounted when the case ends.
    std::string mount_fuse(const std::string &name, const fs::path &backing,
                           const std::vector<std::string> &command);
    // Lets nobody, whom root's runs become when unprivileged, reach the files of the case.
    void open_to_nobody();
    // An existing output with an old timestamp, so that any write to it would show.
    void make_existing_output(const std::string &name, const std::string &bytes);

    fs::path dir;
    std::string low, high, noise, long_image;

  private:
    Launch resolved(Launch how);
    std::string mount_in_memory(const char *type, const std::string &name, const char *options);
    // A directory of the case's own outside `dir`, that nobody can reach and no snapshot sees.
    const fs::path &aside();

    fs::path aside_;
    std::string unprivileged_copy_;
    std::vector<std::unique_ptr<StartedRun>> fuse_servers_;
    std::vector<fs::path> mounts_;
};

#endif
