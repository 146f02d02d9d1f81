/*
 * Runs an executable as a child process under chosen conditions, captures its output and exit
 * status, and sets up the files, mounts and kernel filters that tests need around it. StartedRun
 * prepares what a Launch asks for, forks, applies it in the child in a fixed order and execs;
 * finish() then drains the pipes and reaps the child. HeldRun adds a FIFO whose write end the test
 * holds, so that the run stays blocked on its input. Supervised system calls are passed to a
 * thread of the test process, which lets an Answer decide each. FuseorTest owns the directories,
 * mounts and FUSE servers and undoes them in TearDown. The probes and mount helpers return an
 * empty string on success and otherwise the reason it cannot be done here.
 */
#include "harness.h"

#include <grp.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/loop.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

// Counted from the call of finish(), not from the start of the run, so time a test spends holding
// a run does not use it up.
constexpr auto kRunTimeout = 20s;

// A seccomp program that refuses the given calls and allows every other.
std::vector<struct sock_filter> refusing(const std::vector<Refusal> &refusals) {
    std::vector<struct sock_filter> program;
    for (const Refusal &refusal : refusals) {
        // The call number is loaded again for each refusal, because the block before may have left
        // an argument in the accumulator.
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
        if (refusal.flag == 0) {
            // With no flag the block is load, compare, return: a mismatch skips the one return and
            // lands on the next refusal's load.
            program.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refusal.call), 0, 1));
        } else {
            // A mismatch here has three instructions to skip: the load of the argument, its
            // comparison and the return. The jump counts must change along with the number of
            // instructions in the block.
            program.push_back(
                BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refusal.call), 0, 3));
            // A filter loads 32 bits at a time and the arguments are 64 bits wide, so argument 2
            // is read at 16 bytes past the first. On a little-endian machine that is the lower
            // half, where flags lie.
            program.push_back(
                BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                         static_cast<uint32_t>(offsetof(struct seccomp_data, args) +
                                               8 * static_cast<size_t>(refusal.arg))));
            // An exact refusal needs the whole 32-bit value to equal the flag; otherwise one bit
            // in common with it is enough.
            program.push_back(BPF_JUMP(BPF_JMP | (refusal.exact ? BPF_JEQ : BPF_JSET) | BPF_K,
                                       refusal.flag, 0, 1));
        }
        // The error travels in the low 16 bits of the return value. The program ends here, so the
        // first refusal that matches decides.
        program.push_back(
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<uint32_t>(refusal.error)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// Opens the write end of a FIFO once a run has opened it for reading; -1 when no run opens it
// within `limit`.
int open_when_read(const fs::path &fifo, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        // Opening a FIFO for writing without blocking fails until a reader has it open, so success
        // itself is the sign that the run got there. The loop tries at least once, even with a
        // limit of zero.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Takes O_NONBLOCK off again, so that later writes wait for the reader when the pipe
            // is full instead of failing.
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}

// A message of one byte with room for one descriptor, as sendmsg and recvmsg take it.
struct DescriptorMessage {
    char control[CMSG_SPACE(sizeof(int))] = {};
    char byte = 0;
    // Points at this object's own byte, as the header points at its own iovec and control buffer.
    // A copy would still point into the object it was made from, hence the deleted copying.
    struct iovec one = {&byte, 1};
    struct msghdr message = {};
    DescriptorMessage() {
        message.msg_iov = &one;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

// Sends descriptor `fd` over the socket `channel`, between fork and exec as well.
bool send_descriptor(int channel, int fd) {
    DescriptorMessage sent;
    struct cmsghdr *header = CMSG_FIRSTHDR(&sent.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN is the length without the padding at the end; the buffer is sized with CMSG_SPACE,
    // which includes it.
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &fd, sizeof(int));
    // The result counts the one ordinary byte, not the descriptor. A stream socket carries a
    // descriptor only along with some data, which is why the byte is there.
    return sendmsg(channel, &sent.message, 0) == 1;
}

// The descriptor that arrives over `channel`; -1 when the other end closes first.
int receive_descriptor(int channel) {
    DescriptorMessage received;
    int fd = -1;
    // When the other end has closed, recvmsg returns 0 and fd stays -1. The flag makes the new
    // descriptor close-on-exec from the start, so no program started meanwhile can inherit it.
    if (recvmsg(channel, &received.message, MSG_CMSG_CLOEXEC) == 1) {
        struct cmsghdr *header = CMSG_FIRSTHDR(&received.message);
        if (header != nullptr && header->cmsg_type == SCM_RIGHTS) {
            memcpy(&fd, CMSG_DATA(header), sizeof(int));
        }
    }
    return fd;
}

// A descriptor of run `run`'s, duplicated into the case.
int descriptor_of(pid_t run, int fd) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, run, 0));
    if (pidfd < 0) {
        return -1;
    }
    // The duplicate shares the run's open file, position included, and the caller has to close it.
    // On failure it is -1, which the answers below turn into EBADF.
    int held = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    close(pidfd);
    return held;
}

}  // namespace

// Reads a null-terminated string out of another process through its opened memory file, piece by
// piece until the null turns up. False means that the memory ended or could not be read first; the
// text may then hold a part of the string.
bool read_string(int memory, uint64_t at, std::string *text) {
    text->clear();
    for (;;) {
        char piece[256];
        // Each piece ends at a multiple of 256, so no read crosses into a page that the string may
        // not reach. At address 1000 the first piece is 24 bytes, up to 1024, and the next is a
        // full 256.
        size_t count = sizeof piece - at % sizeof piece;
        ssize_t got = pread(memory, piece, count, static_cast<off_t>(at));
        if (got <= 0) {
            return false;
        }
        const char *end = static_cast<const char *>(memchr(piece, '\0', got));
        text->append(piece, end != nullptr ? end - piece : got);
        if (end != nullptr) {
            return true;
        }
        at += static_cast<uint64_t>(got);
    }
}

// The answer makes the statx call in the test process on the run's behalf, then writes an edited
// result into the run's memory. The run sees a file system that reports no block count, while the
// other fields stay real.
Answer statx_without_blocks() {
    return [](pid_t run, const struct seccomp_notif &call, int memory,
              struct seccomp_notif_resp *response) {
        const int directory = static_cast<int>(call.data.args[0]);
        const int flags = static_cast<int>(call.data.args[2]);
        const unsigned mask = static_cast<unsigned>(call.data.args[3]);
        const uint64_t result_at = call.data.args[4];
        std::string name;
        if (memory < 0 || !read_string(memory, call.data.args[1], &name)) {
            response->error = -EFAULT;
            return;
        }
        // AT_FDCWD has to mean the run's working directory, not the test's, so it is opened
        // through /proc. A numbered directory is duplicated from the run instead.
        int held = directory == AT_FDCWD ? open(("/proc/" + std::to_string(run) + "/cwd").c_str(),
                                                O_PATH | O_DIRECTORY | O_CLOEXEC)
                                         : descriptor_of(run, directory);
        struct statx result = {};
        int error = 0;
        if (held < 0) {
            error = EBADF;
        } else if (statx(held, name.c_str(), flags, mask, &result) != 0) {
            error = errno;
        } else {
            // Both are needed: the cleared mask bit says that the count was not supplied, and the
            // zero keeps the real number from a caller that reads it without looking at the mask.
            result.stx_mask &= ~static_cast<unsigned>(STATX_BLOCKS);
            result.stx_blocks = 0;
            if (pwrite(memory, &result, sizeof result, static_cast<off_t>(result_at)) !=
                static_cast<ssize_t>(sizeof result)) {
                error = EFAULT;
            }
        }
        if (held >= 0) {
            close(held);
        }
        // The kernel takes the error negated. When it is zero the run gets the response's val as
        // the result, which supervise() has cleared to 0.
        response->error = -error;
    };
}

// Stands in for a call that takes a descriptor first and the result's address second, as fstatfs
// does. The real figures are fetched through a duplicate of the run's descriptor, and just the two
// free counts are replaced.
Answer statfs_with_free_blocks(uint64_t available, uint64_t free) {
    return [available, free](pid_t run, const struct seccomp_notif &call, int memory,
                             struct seccomp_notif_resp *response) {
        int held = descriptor_of(run, static_cast<int>(call.data.args[0]));
        struct statfs result = {};
        int error = 0;
        if (held < 0 || memory < 0) {
            error = held < 0 ? EBADF : EFAULT;
        } else if (fstatfs(held, &result) != 0) {
            error = errno;
        } else {
            result.f_bavail = available;
            result.f_bfree = free;
            if (pwrite(memory, &result, sizeof result, static_cast<off_t>(call.data.args[1])) !=
                static_cast<ssize_t>(sizeof result)) {
                error = EFAULT;
            }
        }
        if (held >= 0) {
            close(held);
        }
        response->error = -error;
    };
}

// Runs the test's own actions at chosen moments of the run. A turn acts when the run makes its
// call with its path as second argument, and the turns go strictly in order: while the first has
// not come, a match for the second does nothing.
Answer turning_at(std::vector<Turn> turns) {
    // Shared, so that copies of the answer advance one count, and so that the lambda can change it
    // although its captures are const.
    auto next = std::make_shared<size_t>(0);
    return [turns = std::move(turns), next](pid_t, const struct seccomp_notif &call, int memory,
                                            struct seccomp_notif_resp *response) {
        std::string path;
        // The path is compared as the run spelled it, without resolving it: "./a" does not match a
        // turn for "a".
        if (*next < turns.size() && call.data.nr == turns[*next].call && memory >= 0 &&
            read_string(memory, call.data.args[1], &path) && path == turns[*next].path) {
            // The count advances before the action runs, so a turn acts once; the same call and
            // path twice needs two turns.
            turns[(*next)++].act();
        }
        // Lets the kernel carry out the call itself. The run stays stopped in it until the
        // response is sent, so the action is complete before the call takes effect.
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    };
}

namespace {

// Answers each call that the seccomp `listener` brings from run `pid`, until no process is left
// that the filter holds.
void supervise(int listener, pid_t pid, const Answer &answer) {
    struct seccomp_notif_sizes sizes = {};
    if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) {
        return;
    }
    // The running kernel's structures may be larger than those of the headers this was built with,
    // so the buffers take the larger of both sizes.
    std::vector<char> request_space(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response_space(
        std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    auto *request = reinterpret_cast<struct seccomp_notif *>(request_space.data());
    auto *response = reinterpret_cast<struct seccomp_notif_resp *>(response_space.data());
    const std::string memory_path = "/proc/" + std::to_string(pid) + "/mem";
    for (;;) {
        struct pollfd ready = {listener, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        // Once no process uses the filter any more, poll reports a hangup without POLLIN, and that
        // ends the thread.
        if ((ready.revents & POLLIN) == 0) {
            break;
        }
        // The kernel refuses to fill a request buffer that is not zeroed, so it is cleared before
        // each receive.
        std::fill(request_space.begin(), request_space.end(), 0);
        // ENOENT means that the calling process was killed or interrupted between the poll and
        // this receive; there is no call left to answer, so the loop goes on.
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) {
            if (errno == EINTR || errno == ENOENT) {
                continue;
            }
            break;
        }
        // Opened anew for each call: the memory of the program the run became.
        int memory = open(memory_path.c_str(), O_RDWR | O_CLOEXEC);
        // Clears the value, error and flags of the answer before, so that an Answer sets only what
        // differs from a plain result of 0.
        std::fill(response_space.begin(), response_space.end(), 0);
        response->id = request->id;
        // The memory descriptor is -1 when it could not be opened, so an Answer has to test it
        // before use. It is closed right after and must not be kept.
        answer(pid, *request, memory, response);
        if (memory >= 0) {
            close(memory);
        }
        ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
    }
}

}  // namespace

std::string usage(int argc, const std::string &program) {
    return "err argc " + std::to_string(argc) + ";  " + program + " <out.bin> (<in.bin> ...)\n";
}

std::string filled(unsigned char byte, size_t size) {
    return std::string(size, static_cast<char>(byte));
}

// Takes one draw for each byte and keeps its low eight bits. The generator's sequence is fixed by
// the C++ standard, so the same seed and the same order of calls give the same bytes everywhere.
std::string random_bytes(std::mt19937 &random, size_t size) {
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

// Merges the first kImageSize bytes of the images: 0x0f and 0xf0 give 0xff. Bytes past that size
// are ignored, a shorter image makes at() throw, and an empty list gives zeros.
std::string or_images(const std::vector<std::string> &images) {
    std::string merged(kImageSize, '\0');
    for (const std::string &image : images) {
        for (size_t offset = 0; offset < kImageSize; offset++) {
            merged[offset] = static_cast<char>(merged[offset] | image.at(offset));
        }
    }
    return merged;
}

// Reports the sizes or the first differing byte, where a plain string comparison would print whole
// images.
testing::AssertionResult same_bytes(const std::string &actual, const std::string &expected) {
    if (actual == expected) {
        return testing::AssertionSuccess();
    }
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure()
               << actual.size() << " bytes where " << expected.size() << " were expected";
    }
    size_t offset = 0;
    // Needs no bound: the sizes are equal here and the contents are not, so a difference must come
    // before the end.
    while (actual[offset] == expected[offset]) {
        offset++;
    }
    // Masked because char may be signed: the byte 0xf0 is then printed as 240 and not as a
    // negative number.
    return testing::AssertionFailure() << "byte " << offset << " is " << (actual[offset] & 0xff)
                                       << " where " << (expected[offset] & 0xff) << " was expected";
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Truncates a file that exists, which keeps its inode and mode. The stream is a temporary, so the
// bytes are flushed and the file closed by the end of the statement.
void write_file(const fs::path &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A failure is recorded against the test, and the caller gets a zeroed status and carries on.
struct stat lstat_of(const fs::path &path) {
    struct stat status = {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// Describes what lies beneath a directory, keyed by relative path, so that comparing two snapshots
// shows whether a run created, removed, replaced or touched something. The inode gives away a file
// replaced by one with equal contents.
std::map<std::string, std::string> snapshot(const fs::path &dir) {
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry &entry : fs::recursive_directory_iterator(dir)) {
        struct stat status = lstat_of(entry.path());
        std::ostringstream description;
        description << "mode " << std::oct << status.st_mode << std::dec << " size "
                    << status.st_size << " inode " << status.st_ino;
        // A FIFO's time moves whenever a test writes to it.
        if (!S_ISFIFO(status.st_mode)) {
            description << " mtime " << status.st_mtim.tv_sec << "." << status.st_mtim.tv_nsec;
        }
        // Only regular files are read: opening a FIFO here would block, and a symlink's target is
        // not the entry itself.
        if (S_ISREG(status.st_mode)) {
            description << " bytes " << std::hash<std::string>{}(read_file(entry.path()));
        }
        // Lexically: fs::relative resolves symlinks, and a link's entry would take its target's.
        entries[entry.path().lexically_relative(dir).string()] = description.str();
    }
    return entries;
}

bool wait_for_lock_waiter(const fs::path &file, std::chrono::milliseconds limit) {
    // /proc/locks names a file by device and inode, and a waiter's line has "->". The device
    // counts: a run of another case, in another file system, may wait on the same inode number.
    const struct stat status = lstat_of(file);
    char device[32];
    snprintf(device, sizeof device, "%02x:%02x:", major(status.st_dev), minor(status.st_dev));
    // For device 8:1 and inode 42 this is " 08:01:42 ". The space at the end keeps inode 420 from
    // matching.
    const std::string inode = " " + std::string(device) + std::to_string(status.st_ino) + " ";
    auto deadline = std::chrono::steady_clock::now() + limit;
    do {
        std::istringstream locks(read_file("/proc/locks"));
        for (std::string line; std::getline(locks, line);) {
            if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
                return true;
            }
        }
        std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

bool is_root() {
    return geteuid() == 0;
}

// Tells a root test whether it can drop to nobody. Another user has nothing to drop, so the answer
// is empty at once.
std::string missing_nobody() {
    if (!is_root()) {
        return "";
    }
    // Tried in a child, because a process that has given up root cannot take it back.
    pid_t pid = fork();
    if (pid == 0) {
        // The groups go first, while the process is still root; after setuid it could no longer
        // change them. The chain stops at the first failure, so errno is that call's.
        bool dropped = setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0;
        _exit(dropped ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return "could not try to become nobody (65534)";
    }
    if (WEXITSTATUS(status) != 0) {
        return std::string("root cannot become nobody (65534) here: ") +
               std::strerror(WEXITSTATUS(status));
    }
    return "";
}

std::string missing_user_namespaces() {
    pid_t pid = fork();
    if (pid == 0) {
        // Root may be allowed what other users are refused, so the attempt is made as nobody, the
        // user that an unprivileged run has.
        if (is_root() &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            // No Linux error number is 255, so this status cannot be mistaken for an errno from
            // unshare.
            _exit(255);
        }
        _exit(unshare(CLONE_NEWUSER) == 0 ? 0 : errno);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) == 255) {
        return "could not try to make a user namespace";
    }
    if (WEXITSTATUS(status) != 0) {
        return std::string("user namespaces cannot be made here: ") +
               std::strerror(WEXITSTATUS(status));
    }
    return "";
}

std::string missing_supervisor() {
    uint32_t action = SECCOMP_RET_USER_NOTIF;
    if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0) {
        return std::string("no seccomp user notification here: ") + std::strerror(errno);
    }
    // Above 1, Yama lets only a privileged process read a child's memory.
    std::ifstream scope("/proc/sys/kernel/yama/ptrace_scope");
    int level = 0;
    // A kernel without Yama has no such file; the extraction then fails and the level is not
    // considered.
    if (!is_root() && scope >> level && level > 1) {
        return "Yama's ptrace_scope " + std::to_string(level) +
               " keeps the case from reading its run's memory";
    }
    return "";
}

std::string missing_landlock(uint64_t accesses) {
    // With the version flag, a null attribute and size 0, the call creates nothing and returns the
    // version of Landlock.
    long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) {
        return std::string("no Landlock here: ") + std::strerror(errno);
    }
    // The access each version of Landlock added last.
    const struct {
        uint64_t access;
        long abi;
    } added[] = {{LANDLOCK_ACCESS_FS_REFER, 2}, {LANDLOCK_ACCESS_FS_TRUNCATE, 3}};
    for (const auto &[access, since] : added) {
        // The mask keeps the bits from this access upwards, so a request for a later access counts
        // as well. Asking for truncate on version 2 passes the refer row, since 2 is not below 2,
        // and is caught by the truncate row, which takes 3.
        if ((accesses & ~(access - 1)) != 0 && abi < since) {
            return "this kernel's Landlock (version " + std::to_string(abi) +
                   ") cannot refuse what the case asks; that takes version " +
                   std::to_string(since);
        }
    }
    return "";
}

namespace {

// Writes `text` to `path` whole, between fork and exec.
bool write_text(const char *path, const char *text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) {
        return false;
    }
    size_t length = strlen(text);
    // One write has to carry the whole text, because the kernel accepts a user or group map in a
    // single write.
    bool written = write(fd, text, length) == static_cast<ssize_t>(length);
    // close comes first in the condition, so the descriptor is released even when the write
    // failed.
    return close(fd) == 0 && written;
}

}  // namespace

// Looks through PATH and then the usual system directories, since tools such as mkfs often lie in
// an sbin that an ordinary user's PATH leaves out. An empty result means not found.
std::string find_command(const std::string &name) {
    const char *path = std::getenv("PATH");
    std::string directories =
        std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::istringstream list(directories);
    std::string directory;
    while (std::getline(list, directory, ':')) {
        // An empty piece between colons means the current directory, as in a shell.
        fs::path candidate = fs::path(directory.empty() ? "." : directory) / name;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
    }
    return "";
}

// Strings, vectors and filters are built before the fork, because the child may not allocate:
// another thread could have held the allocator's lock at that moment. The child then applies the
// Launch step by step, and a step that fails exits with its own status from 122 to 126, while 127
// means that execve failed.
StartedRun::StartedRun(const fs::path &dir, const Launch &how) {
    const std::string &executable = how.executable.empty() ? kFuseor : how.executable;
    bool drop = how.unprivileged && is_root();
    if (drop && how.executable.empty()) {
        ADD_FAILURE() << "an unprivileged run needs a copy of the executable that nobody can "
                         "reach: start it through the fixture";
        return;
    }
    std::vector<std::string> strings;
    // An empty vector leaves argv with nothing but its null end, without even a program name.
    if (!how.empty_vector) {
        strings.push_back(how.program_name.value_or(executable));
        strings.insert(strings.end(), how.args.begin(), how.args.end());
    }
    std::vector<char *> argv;
    // The pointers lead into the strings, so that vector must not change between here and the
    // execve.
    for (std::string &s : strings) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    // The run gets no environment at all, so the settings of whoever starts the tests cannot
    // influence it.
    char *envp[] = {nullptr};

    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    // The user the run runs as is mapped to root in a namespace that maps it.
    const std::string user_map = "0 " + std::to_string(drop ? kNobody : geteuid()) + " 1";
    const std::string group_map = "0 " + std::to_string(drop ? kNobody : getegid()) + " 1";
    std::vector<struct sock_filter> filter = refusing(how.refusals);
    // Sized here so that the child only fills it in.
    std::vector<int> moved(how.descriptors.size());
    std::vector<std::string> bound;
    // Flattened into pairs, source at an even index and target at the odd one after it, both
    // resolved against the test's directory.
    for (const auto &[what, where] : how.bound) {
        bound.push_back((dir / what).string());
        bound.push_back((dir / where).string());
    }
    struct sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    // The supervised calls go to the supervisor, every other is let through.
    std::vector<struct sock_filter> to_supervisor = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
    // Two instructions for each call: a mismatch skips the return. Nothing overwrites the loaded
    // number, so one load at the top serves them all.
    for (long call : how.supervised) {
        to_supervisor.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(call), 0, 1));
        to_supervisor.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    to_supervisor.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    struct sock_fprog supervised = {static_cast<unsigned short>(to_supervisor.size()),
                                    to_supervisor.data()};
    const bool supervising = !how.supervised.empty();
    int channel[2] = {-1, -1};
    if (supervising && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        ADD_FAILURE() << "socketpair: " << std::strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        struct rlimit limit = {how.file_size_limit,
                               how.soft_limit_only ? RLIM_INFINITY : how.file_size_limit};
        // The test's directory is entered first, so a relative cwd is taken from there.
        if (chdir(dir.c_str()) != 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0 ||
            (!how.cwd.empty() && chdir(how.cwd.c_str()) != 0)) {
            _exit(126);
        }
        // Private, so that nothing bound here shows outside the run.
        if (!bound.empty() && (unshare(CLONE_NEWNS) != 0 ||
                               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
            _exit(123);
        }
        for (size_t at = 0; at + 1 < bound.size(); at += 2) {
            if (mount(bound[at].c_str(), bound[at + 1].c_str(), nullptr, MS_BIND | MS_REC,
                      nullptr) != 0) {
                _exit(123);
            }
        }
        // The new root is the directory the run is in by now. Entering chroot_cwd afterwards puts
        // the working directory inside that root as well.
        if (!how.chroot_cwd.empty() && (chroot(".") != 0 || chdir(how.chroot_cwd.c_str()) != 0)) {
            _exit(126);
        }
        // Comes after the mounts and the chroot, which need the privilege given up here, and
        // before the user namespace, which then belongs to nobody.
        if (drop && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            _exit(126);
        }
        // Only the real user changes; the effective and the saved one stay root, as in a
        // set-user-ID program that nobody started.
        if (how.real_user_nobody && setresuid(kNobody, 0, 0) != 0) {
            _exit(126);
        }
        // A process that changed its user may not write its own maps until it says so.
        if (how.user_namespace != UserNamespace::kNone &&
            (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 || unshare(CLONE_NEWUSER) != 0)) {
            _exit(125);
        }
        // The kernel refuses a group map from an unprivileged process until setgroups is denied,
        // so that file is written before gid_map.
        if (how.user_namespace == UserNamespace::kMapsTheRunsUser &&
            (!write_text("/proc/self/setgroups", "deny") ||
             !write_text("/proc/self/uid_map", user_map.c_str()) ||
             !write_text("/proc/self/gid_map", group_map.c_str()))) {
            _exit(125);
        }
        // Before the limit of descriptors, which the listener would count against.
        if (supervising) {
            int listener = -1;
            // Without privilege, a filter may be installed only after no_new_privs is set. From
            // here on supervised calls of the setup itself are held too, so sendmsg, which hands
            // the listener over, must not be supervised: no thread could answer it yet.
            if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                (listener = static_cast<int>(syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                     SECCOMP_FILTER_FLAG_NEW_LISTENER,
                                                     &supervised))) < 0 ||
                !send_descriptor(channel[1], listener)) {
                _exit(122);
            }
            close(listener);
        }
        struct rlimit files = {how.open_files_limit, how.open_files_limit};
        if (how.open_files_limit != RLIM_INFINITY && setrlimit(RLIMIT_NOFILE, &files) != 0) {
            _exit(126);
        }
        // A ruleset with no rule refuses what it handles beneath every directory.
        if (how.landlock != 0) {
            struct landlock_ruleset_attr handled = {};
            handled.handled_access_fs = how.landlock;
            int ruleset =
                static_cast<int>(syscall(SYS_landlock_create_ruleset, &handled, sizeof handled, 0));
            if (ruleset < 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
                _exit(124);
            }
            close(ruleset);
        }
        // The last restriction, so that it cannot hinder the ones above. The rest of the setup and
        // execve run beneath it. A call both supervised and refused is refused, since the kernel
        // lets the stricter filter win.
        if (!how.refusals.empty() && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                      prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)) {
            _exit(126);
        }
        // An ignored signal stays ignored across execve, and the fixture ignores SIGPIPE, so the
        // defaults are put back here.
        signal(SIGXFSZ, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        sigset_t blocked;
        sigemptyset(&blocked);
        for (int blocked_signal : how.blocked) {
            sigaddset(&blocked, blocked_signal);
        }
        // Replaces the mask inherited from the test instead of adding to it; execve keeps the
        // mask.
        sigprocmask(SIG_SETMASK, &blocked, nullptr);
        umask(how.umask);
        int null_input = open("/dev/null", O_RDONLY);
        dup2(null_input, 0);
        dup2(how.stdout_fd >= 0 ? how.stdout_fd : out_pipe[1], 1);
        dup2(how.stderr_fd >= 0 ? how.stderr_fd : err_pipe[1], 2);
        // When the test itself was started with a standard stream closed, open may have returned
        // 0, 1 or 2, and closing that would take away a stream just set up.
        if (null_input > 2) {
            close(null_input);
        }
        auto given = [&how](int fd) {
            for (const auto &[number, unused] : how.descriptors) {
                if (number == fd) {
                    return true;
                }
            }
            return false;
        };
        // Each is moved out of the way first, so that none is put over another still to be given,
        // and none already at its number keeps its close-on-exec flag.
        for (size_t at = 0; at < how.descriptors.size(); at++) {
            // 21 is the first number past 3 to 20, the range in which descriptors are given and
            // decoys put.
            moved[at] = fcntl(how.descriptors[at].second, F_DUPFD_CLOEXEC, 21);
        }
        for (size_t at = 0; at < how.descriptors.size(); at++) {
            dup2(moved[at], how.descriptors[at].first);
        }
        if (!how.decoy.empty()) {
            int decoy = open(how.decoy.c_str(), O_RDWR);
            // Fills the numbers that are not given with the decoy, so a run that uses a descriptor
            // it was not handed hits a real file instead of getting EBADF.
            for (int fd = 3; fd <= 20; fd++) {
                if (!given(fd)) {
                    dup2(decoy, fd);
                }
            }
        }
        // Nothing else of the case's is inherited: the run holds only what it is given.
        int first = STDERR_FILENO + 1;
        // Closes the gaps between the numbers to keep. With 5 and 9 given and no decoy, it closes
        // 3 to 4, then 6 to 8, and the call after the loop closes 10 and up. A number above 20
        // would be closed too, so those given must not exceed it.
        for (int fd = first; fd <= 20; fd++) {
            if (!how.decoy.empty() || given(fd)) {
                if (fd > first) {
                    close_range(static_cast<unsigned>(first), static_cast<unsigned>(fd - 1), 0);
                }
                first = fd + 1;
            }
        }
        close_range(static_cast<unsigned>(first), ~0U, 0);
        // Comes last, so that it can take away a standard stream or a descriptor set up above.
        for (int fd : how.closed) {
            close(fd);
        }
        execve(executable.c_str(), argv.data(), envp);
        // _exit and not exit, so that the child runs none of the test process's exit handlers and
        // does not flush its buffered output a second time.
        _exit(127);
    }
    // The parent drops its write ends, or the reads in finish() would never see the end of the
    // output.
    close(out_pipe[1]);
    close(err_pipe[1]);
    streams_[0] = out_pipe[0];
    streams_[1] = err_pipe[0];
    if (supervising) {
        // With this end closed here, a child that exits before sending the listener makes the
        // receive return instead of waiting for good.
        close(channel[1]);
        listener_ = pid_ > 0 ? receive_descriptor(channel[0]) : -1;
        close(channel[0]);
        EXPECT_GE(listener_, 0) << "the run's seccomp listener did not arrive";
        if (listener_ >= 0) {
            // The thread gets its own copy of the answer, so the Launch need not outlive the
            // constructor.
            supervisor_ = std::thread(supervise, listener_, pid_, how.answer);
        }
    }
}

// Waits for a run that the test left unfinished, so that no process stays behind. It also joins
// the supervisor: destroying a thread that is still joinable would end the whole test program.
StartedRun::~StartedRun() {
    if (pid_ > 0) {
        finish();
    }
}

// Asks without reaping: WNOWAIT leaves the ended child for finish(), and its pid cannot be reused
// until then. A child still running also makes waitid return 0, but leaves si_pid at zero.
bool StartedRun::ended() const {
    siginfo_t ended = {};
    return pid_ > 0 &&
           waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           ended.si_pid != 0;
}

// Each spell is 10 ms, so 5 spells watch for at least 50 ms. Success says only that the run had
// not ended by then.
testing::AssertionResult StartedRun::keeps_waiting(int spells) const {
    for (int spell = 0; spell < spells; spell++) {
        std::this_thread::sleep_for(10ms);
        if (ended()) {
            return testing::AssertionFailure() << "the run ended while it had to wait";
        }
    }
    return testing::AssertionSuccess();
}

void StartedRun::signal_run(int signal) {
    // A run that never started has no pid, and kill(-1) would signal every process the case's
    // user may signal.
    if (pid_ > 0) {
        kill(pid_, signal);
    }
}

// Reads both outputs to their end, then reaps the run and joins its supervisor. A second call
// finds no pid and returns an Outcome as constructed.
Outcome StartedRun::finish() {
    Outcome outcome;
    if (pid_ <= 0) {
        return outcome;
    }
    struct pollfd streams[2] = {{streams_[0], POLLIN, 0}, {streams_[1], POLLIN, 0}};
    std::string *captured[2] = {&outcome.out, &outcome.err};
    auto deadline = std::chrono::steady_clock::now() + kRunTimeout;
    int open_streams = 2;
    bool timed_out = false;
    // Both pipes are served in one loop, since a run that fills the one nobody reads would block
    // and never close the other.
    while (open_streams > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            timed_out = true;
            kill(pid_, SIGKILL);
            break;
        }
        if (poll(streams, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            break;
        }
        for (int i = 0; i < 2; i++) {
            // A hangup sets revents as well and so leads to the read, which then returns 0 and
            // closes the stream.
            if (streams[i].fd < 0 || streams[i].revents == 0) {
                continue;
            }
            char buffer[65536];
            ssize_t got = read(streams[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                captured[i]->append(buffer, static_cast<size_t>(got));
            } else {
                close(streams[i].fd);
                // poll passes over negative descriptors, so a finished stream can keep its place
                // in the array.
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
    waitpid(pid_, &status, 0);
    // Marks the run as gone, so that signal_run, ended and the destructor leave alone a pid that
    // the system may give to another process.
    pid_ = -1;
    // Reaped, the run lets the filter go, and the supervisor sees no one left.
    if (supervisor_.joinable()) {
        supervisor_.join();
        close(listener_);
        listener_ = -1;
    }
    EXPECT_FALSE(timed_out) << "the run did not finish within the time limit (blocked on a FIFO?)";
    // Death by a signal is kept apart from exit statuses, which end at 255: a run killed by
    // SIGKILL, signal 9, gives 1009.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return outcome;
}

// Starts the run and waits up to the limit for it to open the FIFO for reading. Running out of
// time is no failure yet; the test asks held(), or waits again.
HeldRun::HeldRun(const fs::path &dir, const Launch &how, const std::string &fifo,
                 std::chrono::milliseconds limit)
    : fifo_(dir / fifo), run_(dir, how) {
    wait(limit);
}

// Closes the FIFO before run_ is destroyed, because that destructor waits for the run, which may
// itself be waiting for the end of this input.
HeldRun::~HeldRun() {
    if (input_ >= 0) {
        close(input_);
    }
}

testing::AssertionResult HeldRun::held() const {
    if (input_ >= 0) {
        return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "the run has not opened " << fifo_ << " for reading";
}

// May be called again after a limit ran out; once the FIFO is open it returns at once.
testing::AssertionResult HeldRun::wait(std::chrono::milliseconds limit) {
    if (input_ < 0) {
        input_ = open_when_read(fifo_, limit);
    }
    return held();
}

// Needs the FIFO to be open. More bytes than the pipe holds make this wait until the run reads.
void HeldRun::write(const std::string &bytes) {
    EXPECT_EQ(::write(input_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// Closing after the bytes gives the run its end of input. Nothing can be written afterwards, and
// held() then reports failure.
void HeldRun::feed(const std::string &bytes) {
    write(bytes);
    close(input_);
    input_ = -1;
}

void HeldRun::signal_run(int signal) {
    run_.signal_run(signal);
}

// The FIFO is closed first, so that a run still reading sees the end of its input instead of
// waiting until the time limit.
Outcome HeldRun::finish() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
    return run_.finish();
}

void FuseorTest::SetUp() {
    // A fixed mask, so that the modes of the files made here do not depend on who runs the tests.
    umask(022);
    // A run that stops reading a FIFO early is then a failed write here, not the end of the
    // suite. Runs get the default back, as a shell gives it.
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "fuseor-test-XXXXXX").string();
    // mkdtemp writes the chosen name into the pattern. dir is set only after it succeeded, and
    // TearDown removes nothing while dir is empty.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
    dir = pattern;

    // The fixed seed gives the same images in every test. Both are drawn from one generator, so
    // swapping the two draws would change both.
    std::mt19937 random(4096);
    low = filled(0x0f);
    high = filled(0xf0);
    noise = random_bytes(random, kImageSize);
    long_image = random_bytes(random, kImageSize + 904);
    write_file(dir / "low.bin", low);
    write_file(dir / "high.bin", high);
    write_file(dir / "noise.bin", noise);
    write_file(dir / "long.bin", long_image);
    // A name that begins with a dash, as an option would.
    write_file(dir / "-dash.bin", filled(0x11));
    write_file(dir / "short.bin", filled(0xaa, 100));
    write_file(dir / "empty.bin", "");
    fs::create_directory(dir / "sub");
    // A FIFO that nobody writes: a run that opens it blocks, so it shows what is not opened.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
}

void FuseorTest::TearDown() {
    // Last mounted, first unmounted, since a later mount may lie inside an earlier one. MNT_DETACH
    // takes effect even while something still uses the mount.
    for (auto mount_point = mounts_.rbegin(); mount_point != mounts_.rend(); mount_point++) {
        umount2(mount_point->c_str(), MNT_DETACH);
    }
    // Unmounted, a FUSE server is told to end, and is waited for.
    for (const std::unique_ptr<StartedRun> &server : fuse_servers_) {
        server->signal_run(SIGTERM);
    }
    fuse_servers_.clear();
    std::error_code ignored;
    if (!dir.empty()) {
        // Must come after the unmounting, or it would delete files through a mount that is still
        // there.
        fs::remove_all(dir, ignored);
    }
    if (!aside_.empty()) {
        fs::remove_all(aside_, ignored);
    }
}

// Gives an unprivileged run started by root a copy of the executable that nobody can reach. The
// copy is made once for a test and reused; a Launch that names its own executable is left as it
// is.
Launch FuseorTest::resolved(Launch how) {
    if (how.unprivileged && is_root() && how.executable.empty()) {
        if (unprivileged_copy_.empty()) {
            // Kept out of the test's directory, where it would turn up in snapshots.
            fs::path copy = aside() / "fuseor";
            std::error_code error;
            fs::copy_file(kFuseor, copy, error);
            if (error) {
                ADD_FAILURE() << "copying " << kFuseor << ": " << error.message();
            }
            fs::permissions(copy,
                            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec,
                            error);
            unprivileged_copy_ = copy.string();
        }
        how.executable = unprivileged_copy_;
    }
    return how;
}

// A second temporary directory, made on first use, for what a test needs but should not find in
// its own directory.
const fs::path &FuseorTest::aside() {
    if (aside_.empty()) {
        std::string pattern = (fs::temp_directory_path() / "fuseor-aside-XXXXXX").string();
        // mkdtemp makes the directory for its owner alone, so it is opened up for nobody to pass
        // through.
        if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
            ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
        }
        aside_ = pattern;
    }
    return aside_;
}

Outcome FuseorTest::fuseor(std::vector<std::string> args) {
    return launch(Launch{.args = std::move(args)});
}

Outcome FuseorTest::launch(Launch how) {
    return StartedRun(dir, resolved(std::move(how))).finish();
}

StartedRun FuseorTest::start(Launch how) {
    // The object is built directly in the caller's variable, not moved there, so the pid, pipes
    // and thread have one owner throughout.
    return StartedRun(dir, resolved(std::move(how)));
}

HeldRun FuseorTest::hold(Launch how, const std::string &fifo, std::chrono::milliseconds limit) {
    return HeldRun(dir, resolved(std::move(how)), fifo, limit);
}

std::string FuseorTest::mount_tmpfs(const std::string &name, const char *options) {
    return mount_in_memory("tmpfs", name, options);
}

std::string FuseorTest::mount_ramfs(const std::string &name) {
    return mount_in_memory("ramfs", name, nullptr);
}

// Returns a reason when the surroundings do not allow the mount, which lets the caller skip. An
// error that is not expected is recorded as a failure of the test as well.
std::string FuseorTest::mount_in_memory(const char *type, const std::string &name,
                                        const char *options) {
    if (!is_root()) {
        return "a file system of the case's own needs root";
    }
    fs::create_directory(dir / name);
    if (mount(type, (dir / name).c_str(), type, 0, options) != 0) {
        int error = errno;
        if (error == EPERM || error == EACCES) {
            return std::string("mounting a file system of the case's own is not permitted here (") +
                   std::strerror(error) + ")";
        }
        if (error == ENODEV) {
            return std::string("the kernel has no ") + type;
        }
        ADD_FAILURE() << "mount " << type << " at " << dir / name << ": " << std::strerror(error);
        return std::string("could not mount a ") + type;
    }
    // Noted only once mounted, so TearDown unmounts just what is there.
    mounts_.push_back(dir / name);
    return "";
}

std::string FuseorTest::mount_idmapped(const std::string &name, const fs::path &source) {
    if (!is_root()) {
        return "an idmapped mount needs root";
    }
    // A user namespace that maps root alone, held by a child until its descriptor is taken.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + std::strerror(errno);
    }
    pid_t child = fork();
    if (child == 0) {
        // The child reports whether it got its namespace and then sleeps, which keeps the
        // namespace alive while the parent writes the maps.
        char made = unshare(CLONE_NEWUSER) == 0 ? 1 : 0;
        if (write(ready[1], &made, 1) != 1) {
            _exit(1);
        }
        pause();
        _exit(0);
    }
    // Without this the read below would not end if the child died before it reported.
    close(ready[1]);
    char made = 0;
    if (child < 0 || read(ready[0], &made, 1) != 1) {
        made = 0;
    }
    close(ready[0]);
    int user_namespace = -1;
    if (made) {
        const std::string proc = "/proc/" + std::to_string(child);
        // Inside id 0, outside id 0, a length of one: root maps to root and no other user has a
        // mapping.
        std::ofstream(proc + "/uid_map") << "0 0 1\n";
        std::ofstream(proc + "/gid_map") << "0 0 1\n";
        // The open descriptor keeps the namespace alive by itself, so the child can be killed
        // right after.
        user_namespace = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    if (user_namespace < 0) {
        return "no user namespace for an idmapped mount can be made here";
    }
    // The kernel's struct mount_attr and flags, which not every C library has.
    struct {
        uint64_t attr_set, attr_clr, propagation, userns_fd;
    } idmap = {0x00100000, 0, 0, static_cast<uint64_t>(user_namespace)};
    constexpr unsigned kCloneTree = 1;               // OPEN_TREE_CLONE
    constexpr unsigned kFromEmptyPath = 0x00000004;  // MOVE_MOUNT_F_EMPTY_PATH
    // Works on a detached clone of the source's mount, so the mapping does not touch the source
    // where it is already mounted. The clone shows up in the tree only when it is moved to its
    // place below.
    int tree =
        static_cast<int>(syscall(SYS_open_tree, AT_FDCWD, source.c_str(), kCloneTree | O_CLOEXEC));
    if (tree < 0 ||
        syscall(SYS_mount_setattr, tree, "", AT_EMPTY_PATH, &idmap, sizeof idmap) != 0) {
        // Saved before the closes, which could overwrite it.
        int error = errno;
        close(user_namespace);
        if (tree >= 0) {
            close(tree);
        }
        return std::string("an idmapped mount is refused here (") + std::strerror(error) + ")";
    }
    close(user_namespace);
    fs::create_directory(dir / name);
    if (syscall(SYS_move_mount, tree, "", AT_FDCWD, (dir / name).c_str(), kFromEmptyPath) != 0) {
        ADD_FAILURE() << "move_mount to " << dir / name << ": " << std::strerror(errno);
        close(tree);
        return "could not mount an idmapped tree";
    }
    close(tree);
    mounts_.push_back(dir / name);
    return "";
}

std::string FuseorTest::mount_ext4(const std::string &name, int reserved) {
    if (!is_root()) {
        return "an ext4 file system of the case's own needs root";
    }
    std::string mkfs = find_command("mkfs.ext4");
    if (mkfs.empty()) {
        return "mkfs.ext4 is not installed (e2fsprogs)";
    }
    int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        return std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
    }
    // Lies outside the test's directory, so the image is not part of its snapshots.
    std::string image = (aside() / (name + ".img")).string();
    // Inodes of 256 bytes keep times to the nanosecond.
    Outcome made = launch({.args = {"-q", "-F", "-m", std::to_string(reserved), "-b", "1024", "-I",
                                    "256", image, "4M"},
                           .executable = mkfs});
    if (made.status != 0) {
        close(control);
        ADD_FAILURE() << mkfs << " " << image << " ended with status " << made.status << ":\n"
                      << made.out << made.err;
        return "could not make an ext4 file system";
    }

    // The loop device lets itself go when the file system is unmounted, or when it is closed
    // here unmounted. Another process may take a free device first, so the next one is tried.
    int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    std::string device;
    int loop = -1;
    int error = 0;
    // Only EBUSY, a device taken by someone else since it was reported free, leads to another
    // attempt, up to 20 in all; other errors end the search.
    for (int attempt = 0; attempt < 20 && loop < 0; attempt++) {
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        if (number < 0) {
            error = errno;
            break;
        }
        device = "/dev/loop" + std::to_string(number);
        loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
        if (loop < 0) {
            error = errno;
            break;
        }
        struct loop_config config = {};
        // The loop device takes its own hold on the image, so image_fd can be closed once the
        // search is over.
        config.fd = static_cast<uint32_t>(image_fd);
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop, LOOP_CONFIGURE, &config) != 0) {
            error = errno;
            close(loop);
            loop = -1;
            if (error != EBUSY) {
                break;
            }
        }
    }
    close(image_fd);
    close(control);
    if (loop < 0) {
        // These errors mean that there are no loop devices to use here, as in a container, and
        // give a reason; others count as a failure of the test.
        if (error == ENOENT || error == ENXIO || error == EPERM || error == EACCES) {
            return "no usable loop device: " + device + ": " + std::strerror(error);
        }
        ADD_FAILURE() << "could not attach " << image << " to " << device << ": "
                      << std::strerror(error);
        return "no loop device";
    }
    fs::path mount_point = dir / name;
    fs::create_directory(mount_point);
    int mounted = mount(device.c_str(), mount_point.c_str(), "ext4", 0, nullptr);
    error = errno;
    // Closed only after the mount attempt: a mounted file system holds the device by itself, but
    // closed any earlier the device would let go of the image.
    close(loop);
    if (mounted != 0) {
        if (error == EPERM || error == EACCES) {
            return std::string("mounting ext4 is not permitted here (") + std::strerror(error) +
                   "; in a user namespace?)";
        }
        if (error == ENODEV) {
            return "the kernel has no ext4";
        }
        ADD_FAILURE() << "mount ext4 from " << device << ": " << std::strerror(error);
        return "could not mount an ext4 file system";
    }
    mounts_.push_back(mount_point);
    return "";
}

void FuseorTest::fill_up(const fs::path &filler) {
    // Some file systems keep room for what is cached until it is written out, or for a file
    // until it is closed, so the last blocks are taken after a sync and in a new opening.
    const std::string chunk = filled(0x33, 1024);
    for (int round = 0; round < 3; round++) {
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << filler;
        // Writes until the file system takes no more; the appended file keeps what the rounds
        // before had written.
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        fsync(fd);
        close(fd);
    }
}

// The directory was made for its owner alone. Now nobody can enter and read it but still not
// create files in it.
void FuseorTest::open_to_nobody() {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

void FuseorTest::make_existing_output(const std::string &name, const std::string &bytes) {
    write_file(dir / name, bytes);
    // A fixed time long past, so that a rewrite shows as a changed time. The odd nanoseconds also
    // reveal a copy that keeps whole seconds only.
    struct timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / name).c_str(), old, 0), 0);
}

fs::path FuseorTest::scratch_directory(const std::string &name) {
    fs::path made = aside() / name;
    fs::create_directories(made);
    return made;
}

// Starts a FUSE server over the backing directory and waits until its mount is in place. The first
// word of the command selects bindfs or the Python server, and the remaining words go to it as
// arguments.
std::string FuseorTest::mount_fuse(const std::string &name, const fs::path &backing,
                                   const std::vector<std::string> &command) {
    if (!is_root()) {
        return "a FUSE file system of the case's own needs root";
    }
    int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        return std::string("no FUSE: /dev/fuse: ") + std::strerror(errno);
    }
    close(device);
    fs::path mount_point = dir / name;
    Launch server;
    if (command.at(0) == "bindfs") {
        server.executable = find_command("bindfs");
        if (server.executable.empty()) {
            return "bindfs is not installed";
        }
        // Keeps bindfs in the foreground, so that the process started here is the server that
        // ended() watches and TearDown signals.
        server.args = {"-f"};
        server.args.insert(server.args.end(), command.begin() + 1, command.end());
        server.args.insert(server.args.end(), {backing.string(), mount_point.string()});
    } else {
        server.executable = "/usr/bin/python3";
        if (launch({.args = {"-c", "import fusepy"}, .executable = server.executable}).status !=
            0) {
            return "python3-fusepy is not installed";
        }
        server.args = {FUSEFS_PATH, backing.string(), mount_point.string()};
        server.args.insert(server.args.end(), command.begin() + 1, command.end());
    }
    fs::create_directory(mount_point);
    // A mounted file system has a device number of its own, so a change of this one shows that the
    // mount is up.
    dev_t unmounted = lstat_of(mount_point).st_dev;
    // Stored before the wait, so that TearDown ends the server even if the test stops early.
    fuse_servers_.push_back(std::make_unique<StartedRun>(dir, server));
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lstat_of(mount_point).st_dev == unmounted) {
        if (fuse_servers_.back()->ended() || std::chrono::steady_clock::now() > deadline) {
            // finish() reaps the server and collects what it said. The entry stays in the vector,
            // but without a pid, so TearDown's signal does nothing to it.
            Outcome ended = fuse_servers_.back()->finish();
            // As in a user namespace, where fusermount has no privilege to lend.
            const std::string said = ended.out + ended.err;
            if (said.find("Operation not permitted") != std::string::npos) {
                return "mounting a FUSE file system is not permitted here: " +
                       said.substr(0, said.find('\n'));
            }
            ADD_FAILURE() << server.executable << " did not mount " << mount_point << ":\n" << said;
            return "could not mount a FUSE file system";
        }
        std::this_thread::sleep_for(10ms);
    }
    mounts_.push_back(mount_point);
    return "";
}

// Tells only that the path exists, not that its writer is done. A symlink counts once its target
// exists, and the path is checked at least once even with a limit of zero.
bool wait_for_file(const fs::path &path, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::error_code ignored;
    while (!fs::exists(path, ignored)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}
