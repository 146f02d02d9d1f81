// Full disks and the file systems under the output: file size limits, full devices and full file
// systems of the case's own, file systems without unnamed files, locks, reservations or /proc
// (as FUSE has none of some), shown by the kernel refusing those calls, and FUSE file systems that
// interrupt, refuse or fail what the run asks of them.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <ostream>
#include <thread>

#include "harness.h"

namespace {

class FileSystems : public FuseorTest {};

TEST_F(FileSystems, FileSizeLimitIsReportedNotFatal) {
    struct Case {
        const char *name;
        rlim_t limit;
        std::string output;
        std::string existing;  // empty: no file at the output path
        std::string out;
        int status;
        bool soft_only = false;   // under an unlimited hard limit
        bool write_only = false;  // run by another user who may write the output but not read it
    };
    const Case cases[] = {
        {"new output over the limit", 1024, "out.bin", "", "err out.bin\n", 255},
        {"existing output over a soft limit", 1024, "old.bin", filled(0x80, 10), "err old.bin\n",
         255, true},
        {"existing output one byte over the limit", kImageSize - 1, "old.bin",
         filled(0x80, 3 * kImageSize), "err old.bin\n", 255},
        {"empty output over the limit", 1024, "old.bin", std::string(), "err old.bin\n", 255},
        {"short output over the limit", 1024, "old.bin", filled(0x80, 10), "err old.bin\n", 255},
        {"long output over the limit", 1024, "old.bin", filled(0x80, 3 * kImageSize),
         "err old.bin\n", 255},
        // Which could not be put back after a write that the limit stopped halfway.
        {"write-only output over the limit", 1024, "old.bin", filled(0x80, 10), "err old.bin\n",
         255, false, true},
        {"new output at the limit", kImageSize, "out.bin", "", "", 0},
        {"long output at the limit", kImageSize, "old.bin", filled(0x80, 3 * kImageSize), "", 0},
    };
    open_to_nobody();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write_only && !missing_nobody().empty()) {
            std::cout << "not run: " << missing_nobody() << "\n";
            continue;
        }
        fs::remove(dir / "out.bin");
        bool exists = c.output == "old.bin";
        if (exists) {
            make_existing_output("old.bin", c.existing);
        }
        auto before = snapshot(dir);
        // Looked at readable, so that a case run by a user other than root may read it too.
        if (c.write_only) {
            ASSERT_EQ(chmod((dir / "old.bin").c_str(), 0222), 0);
        }
        Outcome outcome = launch({.args = {c.output, "low.bin"},
                                  .file_size_limit = c.limit,
                                  .soft_limit_only = c.soft_only,
                                  .unprivileged = c.write_only});
        if (c.write_only) {
            ASSERT_EQ(chmod((dir / "old.bin").c_str(), 0644), 0);
        }
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(dir / c.output), low));
        } else {
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

TEST_F(FileSystems, FullDeviceIsReported) {
    // Root's runs get a node of the case's own, which no faulty run can take from the system.
    std::string device = "/dev/full";
    if (is_root()) {
        device = (dir / "full").string();
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) {
            GTEST_SKIP() << "cannot make a device node of the case's own: " << std::strerror(errno);
        }
    }
    int probe = open(device.c_str(), O_WRONLY | O_CLOEXEC);
    if (probe < 0) {
        GTEST_SKIP() << "cannot open " << device
                     << " (a file system mounted nodev?): " << std::strerror(errno);
    }
    close(probe);
    Outcome outcome = fuseor({device, "low.bin"});
    EXPECT_EQ(outcome.out, "err " + device + "\n");
    EXPECT_EQ(outcome.status, 255);
}

// An existing output on the full disk: its size, a hole punched in it, and whether it fits: all of
// its blocks where the image goes are there already, though it may be shorter than an image.
struct Existing {
    size_t size;
    off_t hole_from = 0;
    off_t hole_to = 0;
    bool fits = false;
};

struct Disk {
    const char *name;
    bool ext4;  // else a tmpfs
    std::vector<Existing> existing;
};

void PrintTo(const Disk &disk, std::ostream *out) {
    *out << disk.name;
}

class FullDisk : public FuseorTest, public testing::WithParamInterface<Disk> {
  protected:
    // Makes the output anew, writable by others than its owner, who may not put its time back,
    // and with an old time. An output that fits is made again on the full disk in blocks it had.
    void make(const std::string &output, const Existing &existing) {
        int fd = open((dir / output).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        ASSERT_GE(fd, 0);
        size_t written = existing.hole_to > 0 && existing.hole_from > 0
                             ? static_cast<size_t>(existing.hole_from)
                             : existing.size;
        ASSERT_EQ(write(fd, filled(0x80, written).data(), written), static_cast<ssize_t>(written));
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(existing.size)), 0);
        if (existing.hole_from == 0 && existing.hole_to > 0) {
            ASSERT_EQ(
                fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, existing.hole_to), 0);
        }
        ASSERT_EQ(fchmod(fd, 0666), 0);
        close(fd);
        struct timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / output).c_str(), old, 0), 0);
    }
};

TEST_P(FullDisk, IsReportedAndChangesNothing) {
    const Disk &disk = GetParam();
    const std::string name = disk.name;
    SKIP_IF_MISSING(disk.ext4 ? mount_ext4(name) : mount_tmpfs(name, "size=64k"));
    open_to_nobody();
    ASSERT_EQ(chmod((dir / name).c_str(), 0777), 0);
    std::vector<std::pair<std::string, Existing>> outputs = {{name + "/new.bin", {.size = 0}}};
    for (const Existing &existing : disk.existing) {
        outputs.push_back({name + "/old" + std::to_string(outputs.size()) + ".bin", existing});
        make(outputs.back().first, existing);
    }
    // An image already whole needs no room: it is rewritten even on the full disk.
    outputs.push_back({name + "/whole.bin", {.size = kImageSize, .fits = true}});
    make(outputs.back().first, outputs.back().second);
    fill_up(dir / name / "filler");

    struct Runner {
        const char *name;
        bool unprivileged;
        std::vector<Refusal> refusals;
    };
    const Runner runners[] = {
        {"the owner", false, {}},
        {"another user", true, {}},
        {"without reservations", false, kNoReservations},
        {"without fallocate at all", false, {{SYS_fallocate, ENOSYS}}},
        // An output that fits asks for no reservation, which could only fail it.
        {"where reservations fail", false, {{SYS_fallocate, EIO}}},
    };
    const std::string no_nobody = missing_nobody();
    for (const Runner &runner : runners) {
        if (runner.unprivileged && !no_nobody.empty()) {
            std::cout << "not run by " << runner.name << ": " << no_nobody << "\n";
            continue;
        }
        for (const auto &[output, existing] : outputs) {
            SCOPED_TRACE(output + ", run by " + runner.name);
            if (existing.fits) {
                make(output, existing);
            }
            auto before = snapshot(dir);
            // The snapshot read the file, which a failed run leaves with that access time too.
            struct stat was = {};
            const bool made = lstat((dir / output).c_str(), &was) == 0;
            Outcome outcome = launch({.args = {output, "low.bin", "high.bin"},
                                      .unprivileged = runner.unprivileged,
                                      .refusals = runner.refusals});
            if (made && !existing.fits) {
                const struct timespec accessed = lstat_of(dir / output).st_atim;
                EXPECT_EQ(accessed.tv_sec, was.st_atim.tv_sec) << "the access time moved";
                EXPECT_EQ(accessed.tv_nsec, was.st_atim.tv_nsec) << "the access time moved";
            }
            if (existing.fits) {
                EXPECT_EQ(outcome.out, "");
                EXPECT_EQ(outcome.status, 0);
                EXPECT_TRUE(same_bytes(read_file(dir / output), filled(0xff)));
            } else {
                EXPECT_EQ(outcome.out, "err " + output + "\n");
                EXPECT_EQ(outcome.status, 255);
                EXPECT_EQ(snapshot(dir), before);
            }
        }
    }
}

// ext4 with 1 KiB blocks, like most file systems, moves the modification time when it fails to
// reserve space, even for a writer who may not put it back, and a write that runs out of space
// changes the blocks it already had. A short output still fits where its last block, or page,
// has room for the rest of the image.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, FullDisk,
    testing::Values(Disk{.name = "tmpfs",
                         .ext4 = false,
                         .existing = {{.size = 0},
                                      {.size = 2 * kImageSize, .hole_to = kImageSize},
                                      {.size = 10, .fits = true}}},
                    Disk{.name = "ext4",
                         .ext4 = true,
                         .existing = {{.size = 0},
                                      {.size = 1024},
                                      {.size = 3000},
                                      {.size = 2 * kImageSize, .hole_to = kImageSize},
                                      {.size = 2 * kImageSize, .hole_to = 1024},
                                      {.size = 3072, .fits = false},
                                      {.size = 2 * kImageSize,
                                       .hole_from = kImageSize,
                                       .hole_to = 2 * kImageSize,
                                       .fits = true}}}),
    [](const testing::TestParamInfo<Disk> &named) { return std::string(named.param.name); });

TEST_F(FileSystems, RootsReserveCountsOnlyWhereAReservationConfirmsIt) {
    SKIP_IF_MISSING(missing_nobody());
    SKIP_IF_MISSING(mount_ext4("ext4", 10));
    open_to_nobody();
    ASSERT_EQ(chmod((dir / "ext4").c_str(), 0777), 0);
    for (const char *output : {"ext4/others.bin", "ext4/roots.bin", "ext4/set-user-id.bin"}) {
        make_existing_output(output, "");
        ASSERT_EQ(chmod((dir / output).c_str(), 0666), 0);
    }
    // Another user fills the disk, which leaves root's reserve.
    // ext4 lets a large write stop short of the last blocks, which small appends then take.
    launch({.args = {"-c",
                     "cat /dev/zero > ext4/filler 2>/dev/null; sync; i=0; while [ $i -lt 4000 ] && "
                     "head -c 1024 /dev/zero 2>/dev/null >> ext4/filler; do i=$((i + 1)); done"},
            .unprivileged = true,
            .executable = "/bin/sh"});
    struct statvfs disk = {};
    ASSERT_EQ(statvfs((dir / "ext4").c_str(), &disk), 0);
    ASSERT_EQ(disk.f_bavail, 0u) << "the disk did not fill";
    ASSERT_GE(disk.f_bfree, 16u) << "root's reserve is gone";

    SCOPED_TRACE("another user may not take root's reserve: nothing changes");
    auto before = snapshot(dir);
    Outcome refused = launch({.args = {"ext4/others.bin", "low.bin"}, .unprivileged = true});
    EXPECT_EQ(refused.out, "err ext4/others.bin\n");
    EXPECT_EQ(refused.status, 255);
    EXPECT_EQ(snapshot(dir), before);

    SCOPED_TRACE("root may, where the reservation succeeds");
    Outcome rewritten = fuseor({"ext4/roots.bin", "low.bin"});
    EXPECT_EQ(rewritten.out, "");
    EXPECT_EQ(rewritten.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "ext4/roots.bin"), low));
    // Root is the effective user, as in a program set-user-ID root.
    Outcome set_user_id =
        launch({.args = {"ext4/set-user-id.bin", "low.bin"}, .real_user_nobody = true});
    EXPECT_EQ(set_user_id.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "ext4/set-user-id.bin"), low));

    SCOPED_TRACE("and not where the file system cannot confirm it");
    make_existing_output("ext4/unconfirmed.bin", "");
    before = snapshot(dir);
    Outcome unconfirmed =
        launch({.args = {"ext4/unconfirmed.bin", "low.bin"}, .refusals = kNoReservations});
    EXPECT_EQ(unconfirmed.out, "err ext4/unconfirmed.bin\n");
    EXPECT_EQ(unconfirmed.status, 255);
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(FileSystems, RootsReserveIsEnoughToItsLastBlock) {
    // The file system reports no room for others, and exactly the blocks an empty output needs,
    // or one fewer, for root; the reservation is the file system's own.
    if (!is_root()) {
        GTEST_SKIP() << "root's reserve is root's";
    }
    SKIP_IF_MISSING(missing_supervisor());
    struct statfs disk = {};
    ASSERT_EQ(statfs(dir.c_str(), &disk), 0);
    const uint64_t block = disk.f_frsize > 0 ? static_cast<uint64_t>(disk.f_frsize)
                                             : static_cast<uint64_t>(disk.f_bsize);
    const uint64_t needed = (kImageSize + block - 1) / block;
    for (uint64_t free : {needed, needed - 1}) {
        SCOPED_TRACE(std::to_string(free) + " blocks of " + std::to_string(block) +
                     " free for root, " + std::to_string(needed) + " needed");
        make_existing_output("out.bin", "");
        auto before = snapshot(dir);
        Outcome outcome = launch({.args = {"out.bin", "low.bin"},
                                  .supervised = {SYS_fstatfs},
                                  .answer = statfs_with_free_blocks(0, free)});
        const bool fits = free == needed;
        EXPECT_EQ(outcome.out, fits ? "" : "err out.bin\n");
        EXPECT_EQ(outcome.status, fits ? 0 : 255);
        if (fits) {
            EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), low));
        } else {
            EXPECT_EQ(snapshot(dir), before);
        }
    }
}

struct Lack {
    const char *name;
    std::vector<Refusal> refusals;
    bool needs_root;  // linking by the descriptor itself takes a privilege
};

void PrintTo(const Lack &lack, std::ostream *out) {
    *out << lack.name;
}

class Fallbacks : public FuseorTest, public testing::WithParamInterface<Lack> {
  protected:
    void SetUp() override {
        if (GetParam().needs_root && !is_root()) {
            GTEST_SKIP() << "linking an unnamed file by its descriptor alone needs root";
        }
        FuseorTest::SetUp();
    }
};

TEST_P(Fallbacks, WorkWithout) {
    const Lack &c = GetParam();
    const std::string decoy = (scratch_directory("decoys") / "decoy").string();
    write_file(decoy, "");
    auto fuseor_without = [&](std::vector<std::string> args) {
        return launch({.args = std::move(args), .refusals = c.refusals, .decoy = decoy});
    };
    fs::remove(dir / "out.bin");
    auto before = snapshot(dir);
    Outcome failed = fuseor_without({"out.bin", "low.bin", "short.bin"});
    EXPECT_EQ(failed.out, "err short.bin read 100\n");
    EXPECT_EQ(snapshot(dir), before);

    Outcome created = fuseor_without({"out.bin", "low.bin", "high.bin"});
    EXPECT_EQ(created.out, "");
    EXPECT_EQ(created.status, 0);
    EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | 0644);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), filled(0xff)));
    EXPECT_EQ(snapshot(dir).size(), before.size() + 1) << "a private file was left behind";
    EXPECT_EQ(read_file(decoy), "") << "the image went to an inherited descriptor";

    Outcome updated = fuseor_without({"out.bin", "noise.bin"});
    EXPECT_EQ(updated.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), noise));

    SCOPED_TRACE("an output in another directory, and one through a link");
    fs::create_symlink("../out.bin", dir / "sub/link.bin");
    for (const char *output : {"sub/deep.bin", "sub/link.bin"}) {
        SCOPED_TRACE(output);
        const fs::path written = dir / (output == std::string("sub/deep.bin") ? output : "out.bin");
        write_file(written, noise);
        Outcome reached = fuseor_without({output, "low.bin"});
        EXPECT_EQ(reached.status, 0);
        EXPECT_TRUE(same_bytes(read_file(written), low));
    }
    fs::remove(dir / "sub/link.bin");
    fs::remove(dir / "sub/deep.bin");

    SCOPED_TRACE("an empty output, which needs room");
    write_file(dir / "out.bin", "");
    Outcome filled_in = fuseor_without({"out.bin", "high.bin"});
    EXPECT_EQ(filled_in.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), high));

    SCOPED_TRACE("a new output over the file size limit is reported, never the end by a signal");
    fs::remove(dir / "out.bin");
    before = snapshot(dir);
    Outcome limited = launch({.args = {"out.bin", "low.bin"},
                              .file_size_limit = 1024,
                              .refusals = c.refusals,
                              .decoy = decoy});
    EXPECT_EQ(limited.out, "err out.bin\n");
    EXPECT_EQ(limited.status, 255);
    EXPECT_EQ(snapshot(dir), before);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Fallbacks,
    testing::Values(
        Lack{"unnamed_files", kNoUnnamedFiles, false}, Lack{"reservations", kNoReservations, false},
        Lack{"fallocate", {{SYS_fallocate, ENOSYS}}, false},
        Lack{"links_by_descriptor", kNoEmptyPathLinks, false}, Lack{"proc", kNoProc, true},
        // Filters, as container runtimes and service managers install, that refuse one way of
        // making an output.
        Lack{"unnamed_files_filtered",
             {{SYS_openat, EPERM, 2, O_TMPFILE & ~O_DIRECTORY},
              {SYS_open, EPERM, 1, O_TMPFILE & ~O_DIRECTORY}},
             false},
        Lack{"unnamed_files_filtered_ENOSYS",
             {{SYS_openat, ENOSYS, 2, O_TMPFILE & ~O_DIRECTORY},
              {SYS_open, ENOSYS, 1, O_TMPFILE & ~O_DIRECTORY}},
             false},
        // Linked through /proc: a private file would meet the failing rename.
        Lack{"links_by_descriptor_filtered",
             {{SYS_linkat, EPERM, 4, AT_EMPTY_PATH}, {SYS_renameat2, EIO}},
             false},
        Lack{"links_of_unnamed_files_filtered",
             {{SYS_linkat, ENOSYS, 4, AT_EMPTY_PATH}, {SYS_linkat, EPERM, 4, AT_SYMLINK_FOLLOW}},
             false},
        // The question whether the directory may be written, refused in its turn where a file
        // system has no unnamed files: by profiles written before faccessat2 was, with EPERM,
        // and by those that know neither call, with ENOSYS, where the C library asks faccessat.
        Lack{"directory_check_filtered",
             {kNoUnnamedFiles[0], kNoUnnamedFiles[1], {SYS_faccessat2, EPERM}},
             false},
        Lack{"directory_check_filtered_ENOSYS",
             {kNoUnnamedFiles[0],
              kNoUnnamedFiles[1],
              {SYS_faccessat2, ENOSYS},
              {SYS_faccessat, ENOSYS}},
             false},
        Lack{"directory_check_filtered_unnamed_files_ENOSYS",
             {{SYS_openat, ENOSYS, 2, O_TMPFILE & ~O_DIRECTORY},
              {SYS_open, ENOSYS, 1, O_TMPFILE & ~O_DIRECTORY},
              {SYS_faccessat2, EPERM}},
             false},
        // The output's directory opened without following links: kernels before 5.6, and filters
        // that refuse it. The way is then walked a directory at a time.
        Lack{"openat2", {{SYS_openat2, ENOSYS}}, false},
        Lack{"openat2_filtered", {{SYS_openat2, EPERM}}, false},
        // Kernels before 4.11, and filters that refuse it.
        Lack{"statx", {{SYS_statx, ENOSYS}}, false},
        Lack{"statx_filtered", {{SYS_statx, EPERM}}, false},
        // Asked of every output that is not exactly an image long.
        Lack{"seals_filtered", {{SYS_fcntl, EPERM, 1, F_GET_SEALS, true}}, false},
        Lack{"seals_filtered_ENOSYS", {{SYS_fcntl, ENOSYS, 1, F_GET_SEALS, true}}, false}),
    [](const testing::TestParamInfo<Lack> &named) { return std::string(named.param.name); });

TEST_F(FileSystems, PrivateFileTakesTheOutputsNameAsTheFileSystemAllows) {
    // Without unnamed files, by what the file system refuses next.
    const Refusal no_rename_flags = {SYS_renameat2, EINVAL};
    struct Case {
        const char *name;
        std::vector<Refusal> refusals;
        int status;
        // Landlock lets the private file be made and refuses to open it for writing: its empty
        // name must not stay.
        bool landlock = false;
        bool unprivileged = false;
    };
    const Case cases[] = {
        {"renamed in one step, where names cannot be removed", {{SYS_unlinkat, EPERM}}, 0},
        {"linked, without rename flags", {no_rename_flags}, 0},
        {"linked, without rename flags (EOPNOTSUPP)", {{SYS_renameat2, EOPNOTSUPP}}, 0},
        {"linked, without renameat2", {{SYS_renameat2, ENOSYS}}, 0},
        {"linked, where a filter refuses renameat2", {{SYS_renameat2, EPERM}}, 0},
        {"created, without hard links", {no_rename_flags, {SYS_linkat, EPERM}}, 0},
        {"created, without hard links (EOPNOTSUPP)",
         {no_rename_flags, {SYS_linkat, EOPNOTSUPP}},
         0},
        {"created, without linkat", {no_rename_flags, {SYS_linkat, ENOSYS}}, 0},
        {"a link that fails otherwise is a failure", {no_rename_flags, {SYS_linkat, EIO}}, 255},
        {"a link that fails otherwise, without renameat2",
         {{SYS_renameat2, ENOSYS}, {SYS_linkat, EIO}},
         255},
        {"a link that fails otherwise, without rename flags (EOPNOTSUPP)",
         {{SYS_renameat2, EOPNOTSUPP}, {SYS_linkat, EIO}},
         255},
        {"a private file that Landlock lets be made, not written", {}, 255, true},
        {"a private file that Landlock lets be made, not written, as another user",
         {},
         255,
         true,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.landlock && !missing_landlock(LANDLOCK_ACCESS_FS_WRITE_FILE).empty()) {
            std::cout << c.name << ": not tried, "
                      << missing_landlock(LANDLOCK_ACCESS_FS_WRITE_FILE) << "\n";
            continue;
        }
        if (c.unprivileged && !missing_nobody().empty()) {
            std::cout << c.name << ": not tried, " << missing_nobody() << "\n";
            continue;
        }
        if (c.unprivileged) {
            open_to_nobody();
            fs::permissions(dir / "sub", fs::perms::all);
        }
        std::vector<Refusal> refusals = kNoUnnamedFiles;
        refusals.insert(refusals.end(), c.refusals.begin(), c.refusals.end());
        fs::remove(dir / "sub/out.bin");
        Outcome outcome = launch({.args = {"sub/out.bin", "low.bin", "high.bin"},
                                  .unprivileged = c.unprivileged,
                                  .refusals = refusals,
                                  .landlock = c.landlock ? LANDLOCK_ACCESS_FS_WRITE_FILE : 0});
        EXPECT_EQ(outcome.out, c.status == 0 ? "" : "err sub/out.bin\n");
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(dir / "sub/out.bin"), filled(0xff)));
        }
        EXPECT_EQ(snapshot(dir / "sub").size(), c.status == 0 ? 1u : 0u)
            << "a private file was left behind";
    }

    SCOPED_TRACE("a rename a filter refuses takes the link, not a second file");
    // Room for the private file alone: a file created in place after it would run out.
    const fs::path backing = scratch_directory("fuse-room");
    SKIP_IF_MISSING(mount_fuse("fuse-room", backing, {"fusefs", "--room", "5000"}));
    Outcome outcome = launch({.args = {"fuse-room/out.bin", "low.bin", "high.bin"},
                              .refusals = {{SYS_renameat2, EPERM}}});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(same_bytes(read_file(backing / "out.bin"), filled(0xff)));
    EXPECT_EQ(snapshot(backing).size(), 1u) << "a private file was left behind";
}

// FUSE file systems have no unnamed files: a new output there is made under a private name and
// moved into place by a link, or created as cp creates it where there are no hard links.
struct FuseKind {
    const char *name;
    std::vector<std::string> command;
};
const FuseKind kFuseKinds[] = {
    {"bindfs", {"bindfs"}},
    {"passthrough", {"fusefs"}},
    {"passthrough without hard links", {"fusefs", "--no-links"}},
    {"passthrough that takes writes in pieces", {"fusefs", "--short-writes"}},
};

TEST_F(FileSystems, OutputsOnFuse) {
    for (const FuseKind &kind : kFuseKinds) {
        SCOPED_TRACE(kind.name);
        const std::string mount = std::string("fuse-") + std::to_string(&kind - kFuseKinds);
        const fs::path backing = scratch_directory(mount);
        SKIP_IF_MISSING(mount_fuse(mount, backing, kind.command));

        auto before = snapshot(backing);
        Outcome failed = fuseor({mount + "/new.bin", "low.bin", "short.bin"});
        EXPECT_EQ(failed.out, "err short.bin read 100\n");
        EXPECT_EQ(snapshot(backing), before);

        Outcome created = fuseor({mount + "/new.bin", "low.bin", "high.bin"});
        EXPECT_EQ(created.out, "");
        EXPECT_EQ(created.status, 0);
        EXPECT_EQ(lstat_of(backing / "new.bin").st_mode, S_IFREG | 0644);
        EXPECT_TRUE(same_bytes(read_file(backing / "new.bin"), filled(0xff)));
        EXPECT_EQ(snapshot(backing).size(), before.size() + 1) << "a private file was left behind";

        write_file(backing / "old.bin", filled(0x80, 9000));
        Outcome updated = fuseor({mount + "/old.bin", "noise.bin"});
        EXPECT_EQ(updated.status, 0);
        EXPECT_TRUE(same_bytes(read_file(backing / "old.bin"), noise));

        SCOPED_TRACE("what appears meanwhile is left as it is");
        HeldRun run = hold({.args = {mount + "/appearing.bin", "low.bin", "fifo"}});
        ASSERT_TRUE(run.held());
        write_file(backing / "appearing.bin", long_image);
        auto appeared = snapshot(backing);
        run.feed(noise);
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, "err " + mount + "/appearing.bin\n");
        EXPECT_EQ(outcome.status, 255);
        EXPECT_EQ(snapshot(backing), appeared);
    }
}

TEST_F(FileSystems, SignalDuringACommitOnFuseEndsTheRunOnceItIsDone) {
    // The passthrough holds the run's first write until the case lets it go, so that the signal
    // comes while the output is half made.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (bool existing : {true, false}) {
            SCOPED_TRACE(std::string(strsignal(signal)) +
                         (existing ? ", existing output" : ", new output"));
            const std::string mount =
                "fuse-" + std::to_string(signal) + (existing ? "-old" : "-new");
            const fs::path backing = scratch_directory(mount);
            const fs::path marker = scratch_directory(mount + "-marker") / "held";
            SKIP_IF_MISSING(
                mount_fuse(mount, backing, {"fusefs", "--hold", "write", "--marker", marker}));
            if (existing) {
                write_file(backing / "out.bin", filled(0x80, 9000));
            }
            StartedRun run = start({.args = {mount + "/out.bin", "noise.bin"}});
            ASSERT_TRUE(wait_for_file(marker, 10s)) << "the run never wrote";
            if (!existing) {
                // The private file, named so that its maker can be told.
                const std::string prefix = ".fuseor-" + std::to_string(run.pid()) + "-";
                std::vector<std::string> names;
                for (const fs::directory_entry &entry : fs::directory_iterator(backing)) {
                    names.push_back(entry.path().filename().string());
                }
                ASSERT_EQ(names.size(), 1u);
                EXPECT_EQ(names[0].substr(0, prefix.size()), prefix);
            }
            run.signal_run(signal);
            fs::remove(marker);
            Outcome outcome = run.finish();
            EXPECT_EQ(outcome.status, 1000 + signal);
            EXPECT_TRUE(same_bytes(read_file(backing / "out.bin"), noise));
            EXPECT_EQ(snapshot(backing).size(), 1u) << "a private file was left behind";
        }
    }
}

TEST_F(FileSystems, PlantedFileIsJudgedWhereItWasFoundWhileALinkOnItsPathTurns) {
    // Another user's S/out in their sticky S, and their link S/sw on the way to it, which they
    // turn while the passthrough holds the run's call: the file that is written is the one that
    // was judged, in the directory where it was found, which the run holds.
    if (!is_root()) {
        GTEST_SKIP() << "files of another user need root";
    }
    SKIP_IF_MISSING(missing_nobody());
    struct Case {
        const char *name;
        std::vector<std::string> hold;  // the call held
        const char *before;             // S/sw's target at the start
        const char *after;              // and once the call is held
        bool written;                   // own/out, the run's own file, takes the image
    };
    const Case cases[] = {
        {"turned once another's file was opened", {"--hold", "open"}, ".", "../bd", false},
        {"turned once the run's own file was looked at",
         {"--hold", "getattr", "--hold-path", "/own/out"},
         "../own",
         ".",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mount = "fuse-" + std::to_string(&c - cases);
        const fs::path backing = scratch_directory(mount);
        const fs::path marker = scratch_directory(mount + "-marker") / "held";
        fs::create_directories(backing / "S");
        ASSERT_EQ(chmod((backing / "S").c_str(), 01770), 0);
        fs::create_directories(backing / "bd");
        fs::create_directories(backing / "own");
        for (const char *theirs : {"S/out", "bd/out"}) {
            write_file(backing / theirs, noise);
        }
        write_file(backing / "own/out", high);
        fs::create_symlink(c.before, backing / "S/sw");
        for (const char *theirs : {"S/out", "bd", "bd/out", "S/sw"}) {
            ASSERT_EQ(lchown((backing / theirs).c_str(), kNobody, kNobody), 0);
        }
        std::vector<std::string> command = {"fusefs", "--marker", marker.string()};
        command.insert(command.end(), c.hold.begin(), c.hold.end());
        SKIP_IF_MISSING(mount_fuse(mount, backing, command));
        const std::string output = mount + "/S/sw/out";
        StartedRun run = start({.args = {output, "low.bin"}});
        for (int tries = 0; tries < 2000 && !fs::exists(marker) && !run.ended(); tries++) {
            std::this_thread::sleep_for(5ms);
        }
        if (fs::exists(marker)) {
            fs::remove(backing / "S/sw");
            fs::create_symlink(c.after, backing / "S/sw");
            ASSERT_EQ(lchown((backing / "S/sw").c_str(), kNobody, kNobody), 0);
            fs::remove(marker);
        }
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, c.written ? "" : "err " + output + "\n");
        EXPECT_EQ(outcome.status, c.written ? 0 : 255);
        EXPECT_TRUE(same_bytes(read_file(backing / "S/out"), noise));
        EXPECT_TRUE(same_bytes(read_file(backing / "own/out"), c.written ? low : high));
    }
}

TEST_F(FileSystems, FuseRefusalsAreReportedAsTheOutputs) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string input;
        bool existing;
        std::optional<std::string> left{};  // what is at the output's name afterwards
    };
    const Case cases[] = {
        // The image is at the output's name then, beside a second copy no later run knows of.
        {"a private name that cannot be removed", {"--no-unlink"}, "low.bin", false},
        // Without default_permissions the kernel asks the file system, which refuses.
        {"a directory where the file system refuses to create",
         {"--no-writes"},
         "missing.bin",
         false},
        // As a network file system reports a write-back that failed.
        {"a new output whose close fails", {"--fail-flush"}, "low.bin", false},
        {"an existing output whose close fails", {"--fail-flush"}, "low.bin", true},
        // Without hard links the output is created at its name once the private file is made and
        // removed: here the file system fails that second file.
        {"a new output created in place whose close fails",
         {"--no-links", "--fail-flush-after", "1"},
         "low.bin",
         false},
        // A write that takes nothing is a failure, not a reason to write again.
        {"a new output where writes take nothing", {"--zero-writes"}, "low.bin", false},
        {"an existing output where writes take nothing",
         {"--zero-writes"},
         "low.bin",
         true,
         long_image},
        // The private file takes 4096 bytes of the room, the created output the rest of it.
        {"a new output created in place whose write runs out of room",
         {"--no-links", "--room", "5000"},
         "low.bin",
         false,
         ""},
    };
    // Standard output open on a file of the mount, as /dev/stdout.
    struct Stream {
        const char *name;
        const char *option;
        std::optional<std::string> log{};  // what the file holds afterwards
    };
    const Stream streams[] = {
        {"a descriptor on FUSE whose close fails", "--fail-flush"},
        // Where the image would end cannot be checked against a file size limit.
        {"a descriptor on FUSE that cannot tell where it stands", "--nonseekable",
         "err /dev/stdout\n"},
    };
    for (const Stream &stream : streams) {
        SCOPED_TRACE(stream.name);
        const std::string mount = std::string("fuse") + stream.option;
        const fs::path backing = scratch_directory(mount);
        SKIP_IF_MISSING(mount_fuse(mount, backing, {"fusefs", stream.option}));
        int log = open((dir / mount / "log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(log, 0);
        Outcome outcome = launch({.args = {"/dev/stdout", "low.bin"}, .stdout_fd = log});
        close(log);
        EXPECT_EQ(outcome.status, 255);
        if (stream.log) {
            EXPECT_EQ(read_file(backing / "log"), *stream.log);
        }
    }
    {
        SCOPED_TRACE("a link on the way that the file system reads as nothing");
        const fs::path backing = scratch_directory("fuse-empty-links");
        fs::create_directory(backing / "d");
        fs::create_symlink("d", backing / "gone");
        SKIP_IF_MISSING(mount_fuse("fuse-empty-links", backing, {"fusefs", "--empty-links"}));
        Outcome outcome = fuseor({"fuse-empty-links/gone/new.bin", "low.bin"});
        EXPECT_EQ(outcome.out, "err fuse-empty-links/gone/new.bin\n");
        EXPECT_EQ(outcome.status, 255);
        EXPECT_EQ(snapshot(backing).size(), 2u) << "an output was made where the link is";
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mount = "fuse-" + std::to_string(&c - cases);
        const fs::path backing = scratch_directory(mount);
        if (c.existing) {
            write_file(backing / "new.bin", long_image);
        }
        std::vector<std::string> command = {"fusefs"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        SKIP_IF_MISSING(mount_fuse(mount, backing, command));
        Outcome outcome = fuseor({mount + "/new.bin", c.input});
        EXPECT_EQ(outcome.out, "err " + mount + "/new.bin\n");
        EXPECT_EQ(outcome.status, 255);
        if (c.left) {
            EXPECT_TRUE(same_bytes(read_file(backing / "new.bin"), *c.left))
                << "part of an image was left";
            EXPECT_EQ(snapshot(backing).size(), 1u) << "a private file was left behind";
        }
    }
}

TEST_F(FileSystems, InterruptedReadsAndWritesOnFuseAreTakenUpAgain) {
    // The passthrough fails the first read, or the first write, of every open file with EINTR,
    // which the kernel hands to the caller as it is.
    for (const char *option : {"--interrupted-reads", "--interrupted-writes"}) {
        SCOPED_TRACE(option);
        const std::string mount = std::string("fuse") + option;
        const fs::path backing = scratch_directory(mount);
        write_file(backing / "noise.bin", noise);
        write_file(backing / "old.bin", filled(0x80, 9000));
        SKIP_IF_MISSING(mount_fuse(mount, backing, {"fusefs", option}));
        // New, under a private name, and existing, rewritten in place.
        for (const std::string name : {"new.bin", "old.bin"}) {
            SCOPED_TRACE(name);
            Outcome outcome = fuseor({mount + "/" + name, "low.bin", mount + "/noise.bin"});
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.status, 0);
            EXPECT_TRUE(same_bytes(read_file(backing / name), or_images({low, noise})));
        }
        EXPECT_EQ(snapshot(backing).size(), 3u) << "a private file was left behind";
    }
}

TEST_F(FileSystems, PrivateNamesThatAnotherProcessHasAreLeftToIt) {
    // The passthrough answers the first creates of private names as if another process had made
    // them, and logs every unlink it is asked for.
    struct Case {
        const char *name;
        int taken;
        int status;
        int made = 0;  // names another process made just before the run, which stay its own
        bool closed_input = false;  // in the mount, with standard input closed
        // The create makes the name and fails, as where a sandbox lets files be made but not
        // opened for writing; the run's own file is removed, and another's that took the name
        // meanwhile (of this kind, fusefs.py --private-name-refused) stays.
        const char *refused = nullptr;
        size_t left = 0;  // files left where the run fails
    };
    const Case cases[] = {
        {"once: the run takes another name", 1, 0},
        {"once, with standard input closed: the next file may take its number", 1, 0, 0, true},
        {"made there by another process: the run takes another name", 0, 0, 1},
        {"every time: the run gives up", 1000, 255},
        {"made, then refused: the run's own empty file is removed", 0, 255, 0, false, "own"},
        {"made, then refused, and another's file with bytes is there", 0, 255, 0, false, "bytes",
         1},
        {"made, then refused, and another's name of an empty file is there", 0, 255, 0, false,
         "link", 2},
        {"made, then refused, and another user's empty file is there", 0, 255, 0, false, "owner",
         1},
        {"made, then refused, and another's FIFO is there", 0, 255, 0, false, "fifo", 1},
        // Followed, the link would show an empty file of the run's own with one link.
        {"made, then refused, and another's link to an empty file of the run's is there", 0, 255, 0,
         false, "symlink", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mount = "fuse-" + std::to_string(&c - cases);
        const fs::path backing = scratch_directory(mount);
        const fs::path log = scratch_directory(mount + "-log") / "unlinks";
        std::vector<std::string> command = {"fusefs",
                                            "--private-name-taken",
                                            std::to_string(c.taken),
                                            "--private-name-made",
                                            std::to_string(c.made),
                                            "--unlink-log",
                                            log.string()};
        if (c.refused != nullptr) {
            command.insert(command.end(), {"--private-name-refused", c.refused});
        }
        SKIP_IF_MISSING(mount_fuse(mount, backing, command));
        const std::string output = c.closed_input ? "new.bin" : mount + "/new.bin";
        const std::string inputs = c.closed_input ? "../" : "";
        Outcome outcome =
            launch({.args = {output, inputs + "low.bin", inputs + "high.bin"},
                    .closed = c.closed_input ? std::vector<int>{0} : std::vector<int>{},
                    .cwd = c.closed_input ? mount : ""});
        EXPECT_EQ(outcome.out, c.status == 0 ? "" : "err " + output + "\n");
        EXPECT_EQ(outcome.status, c.status);
        if (c.status == 0) {
            EXPECT_TRUE(same_bytes(read_file(backing / "new.bin"), filled(0xff)));
            EXPECT_EQ(snapshot(backing).size(), 1u + c.made) << "a private file was left behind";
            for (const auto &entry : fs::directory_iterator(backing)) {
                if (entry.path().filename() != "new.bin") {
                    EXPECT_EQ(read_file(entry.path()), "theirs") << "another's file was written";
                }
            }
        } else {
            EXPECT_EQ(snapshot(backing).size(), c.left) << "a file was left behind, or removed";
        }
        // A run that made its private file removes that name, once, and no other.
        const bool made_its_own = c.status == 0 || (c.refused != nullptr && c.left == 0);
        const std::string unlinks = read_file(log);
        EXPECT_EQ(std::count(unlinks.begin(), unlinks.end(), '\n'), made_its_own ? 1 : 0)
            << unlinks;
    }
}

TEST_F(FileSystems, NewOutputWhereNoFileCanBeMadeIsReportedBeforeAnyInput) {
    // A tmpfs whose inodes are all used has no unnamed file to give either.
    SKIP_IF_MISSING(mount_tmpfs("tmpfs", "size=64k,nr_inodes=8"));
    int made = 0;
    for (;; made++) {
        const fs::path taken = dir / "tmpfs" / ("taken" + std::to_string(made));
        int fd = open(taken.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
            break;
        }
        close(fd);
        ASSERT_LT(made, 100) << "the inodes do not run out";
    }
    auto before = snapshot(dir);
    // The FIFO blocks a run that went on to read its inputs.
    Outcome outcome = fuseor({"tmpfs/new.bin", "low.bin", "fifo"});
    EXPECT_EQ(outcome.out, "err tmpfs/new.bin\n");
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(snapshot(dir), before);

    SCOPED_TRACE("an immutable directory, whose unnamed files a filter may refuse too");
    // EPERM to the unnamed file and to the question alike: the directory's own answer.
    SKIP_IF_MISSING(mount_tmpfs("immutable", "size=64k"));
    int held = open((dir / "immutable").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    int flags = 0;
    ASSERT_EQ(ioctl(held, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
    flags |= FS_IMMUTABLE_FL;
    ASSERT_EQ(ioctl(held, FS_IOC_SETFLAGS, &flags), 0) << std::strerror(errno);
    close(held);
    const std::vector<Refusal> unnamed_files_filtered = {
        {SYS_openat, EPERM, 2, O_TMPFILE & ~O_DIRECTORY},
        {SYS_open, EPERM, 1, O_TMPFILE & ~O_DIRECTORY}};
    before = snapshot(dir);
    for (const std::vector<Refusal> &refusals : {std::vector<Refusal>{}, unnamed_files_filtered}) {
        Outcome refused =
            launch({.args = {"immutable/new.bin", "low.bin", "fifo"}, .refusals = refusals});
        EXPECT_EQ(refused.out, "err immutable/new.bin\n");
        EXPECT_EQ(refused.status, 255);
        EXPECT_EQ(snapshot(dir), before);
    }
}

TEST_F(FileSystems, OutputWhoseCloseFailsIsReported) {
    if (!FUSEOR_STATIC) {
        GTEST_SKIP() << "sanitizer builds link dynamically, and their loader cannot close files";
    }
    // Every close of the run fails; the inputs' are not looked at.
    const Refusal close_fails = {SYS_close, EIO};
    struct Case {
        const char *name;
        std::vector<Refusal> refusals;
        bool existing;
        bool left;  // the image is at the output's name all the same
    };
    std::vector<Refusal> private_name = kNoUnnamedFiles;
    private_name.push_back(close_fails);
    const Case cases[] = {
        {"a new output, already linked", {close_fails}, false, true},
        {"an existing output, already rewritten", {close_fails}, true, true},
        {"a new output under a private name, which is removed", private_name, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "sub/out.bin");
        if (c.existing) {
            make_existing_output("sub/out.bin", long_image);
        }
        Outcome outcome =
            launch({.args = {"sub/out.bin", "low.bin", "high.bin"}, .refusals = c.refusals});
        EXPECT_EQ(outcome.out, "err sub/out.bin\n");
        EXPECT_EQ(outcome.status, 255);
        if (c.left) {
            EXPECT_TRUE(same_bytes(read_file(dir / "sub/out.bin"), filled(0xff)));
        }
        EXPECT_EQ(snapshot(dir / "sub").size(), c.left ? 1u : 0u) << "a private file was left";
    }
}

TEST_F(FileSystems, RoomThatNothingCountsIsLeftToTheWriteAndALookThatFailsRefuses) {
    // Where the file system keeps no count of its room, or a filter refuses the look, an empty
    // output is written as a redirection would write it; where the look fails, it is refused
    // unchanged. An output that needs no room is rewritten either way.
    struct Case {
        const char *name;
        const char *ramfs_or_tmpfs_options;  // the output on a file system of the case's own
        std::vector<Refusal> refusals;
        bool written;
    };
    const Case cases[] = {
        {"fstatfs fails", nullptr, {{SYS_fstatfs, EIO}}, false},
        {"a filter refuses fstatfs", nullptr, {{SYS_fstatfs, EPERM}}, true},
        {"a filter refuses fstatfs as missing", nullptr, {{SYS_fstatfs, ENOSYS}}, true},
        {"ramfs", "ramfs", {}, true},
        {"tmpfs without a limit", "size=0", {}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string at = "sub";
        if (c.ramfs_or_tmpfs_options != nullptr) {
            at = "memory-" + std::to_string(&c - cases);
            SKIP_IF_MISSING(c.ramfs_or_tmpfs_options == std::string("ramfs")
                                ? mount_ramfs(at)
                                : mount_tmpfs(at, c.ramfs_or_tmpfs_options));
        }
        const std::string output = at + "/empty.out";
        make_existing_output(output, "");
        auto before = snapshot(dir);
        Outcome outcome = launch({.args = {output, "low.bin"}, .refusals = c.refusals});
        EXPECT_EQ(outcome.out, c.written ? "" : "err " + output + "\n");
        EXPECT_EQ(outcome.status, c.written ? 0 : 255);
        if (c.written) {
            EXPECT_TRUE(same_bytes(read_file(dir / output), low));
        } else {
            EXPECT_EQ(snapshot(dir), before);
        }

        make_existing_output(at + "/whole.out", noise);
        Outcome rewritten =
            launch({.args = {at + "/whole.out", "low.bin"}, .refusals = c.refusals});
        EXPECT_EQ(rewritten.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / at / "whole.out"), low));
    }
}

TEST_F(FileSystems, OnlyALongerOutputIsCutAndACutThatIsRefusedChangesNothing) {
    // Where a file cannot be cut, only an output longer than the image needs it, and the run asks
    // before the first byte; a cut that fails once the image is in is put back, times included.
    struct Way {
        const char *name;
        std::vector<Refusal> refusals;
        uint64_t landlock = 0;
        bool unprivileged = false;
    };
    const Way ways[] = {
        {"a filter refuses cuts", {{SYS_ftruncate, EPERM}}},
        {"Landlock refuses cuts", {}, LANDLOCK_ACCESS_FS_TRUNCATE},
        // A write-only output, which could not be put back after a refused cut.
        {"Landlock refuses cuts, run by another user", {}, LANDLOCK_ACCESS_FS_TRUNCATE, true},
        {"the cut to the image's size fails", {{SYS_ftruncate, EIO, 1, kImageSize, true}}},
    };
    open_to_nobody();
    for (const Way &way : ways) {
        const std::string missing = (way.landlock != 0 ? missing_landlock(way.landlock) : "") +
                                    (way.unprivileged ? missing_nobody() : "");
        if (!missing.empty()) {
            std::cout << "not run: " << way.name << ": " << missing << "\n";
            continue;
        }
        for (size_t size : {size_t{10}, kImageSize, kImageSize + 1, 3 * kImageSize}) {
            SCOPED_TRACE(std::string(way.name) + ", " + std::to_string(size) + " bytes");
            make_existing_output("old.bin", filled(0x80, size));
            ASSERT_EQ(chmod((dir / "old.bin").c_str(), 0666), 0);
            auto before = snapshot(dir);
            // Looked at readable, so that a case run by a user other than root may read it too.
            ASSERT_EQ(chmod((dir / "old.bin").c_str(), way.unprivileged ? 0222 : 0666), 0);
            Outcome outcome = launch({.args = {"old.bin", "low.bin"},
                                      .unprivileged = way.unprivileged,
                                      .refusals = way.refusals,
                                      .landlock = way.landlock});
            ASSERT_EQ(chmod((dir / "old.bin").c_str(), 0666), 0);
            const bool cut = size > kImageSize;
            EXPECT_EQ(outcome.out, cut ? "err old.bin\n" : "");
            EXPECT_EQ(outcome.status, cut ? 255 : 0);
            if (cut) {
                EXPECT_EQ(snapshot(dir), before);
            } else {
                EXPECT_TRUE(same_bytes(read_file(dir / "old.bin"), low));
            }
        }
    }

    SCOPED_TRACE("what another writer adds while the run reads its inputs is kept");
    make_existing_output("old.bin", long_image);
    ASSERT_EQ(chmod((dir / "old.bin").c_str(), 0644), 0);
    HeldRun run = hold({.args = {"old.bin", "low.bin", "fifo"},
                        .refusals = {{SYS_ftruncate, EIO, 1, kImageSize, true}}});
    ASSERT_TRUE(run.held());
    int other = open((dir / "old.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(write(other, noise.data(), noise.size()), static_cast<ssize_t>(noise.size()));
    close(other);
    run.feed(high);
    Outcome added = run.finish();
    EXPECT_EQ(added.status, 255);
    EXPECT_TRUE(same_bytes(read_file(dir / "old.bin"), long_image + noise));

    SCOPED_TRACE("a write-only output cannot be put back: it is left as by an I/O error");
    SKIP_IF_MISSING(missing_nobody());
    make_existing_output("old.bin", long_image);
    ASSERT_EQ(chmod((dir / "old.bin").c_str(), 0222), 0);
    Outcome outcome = launch({.args = {"old.bin", "low.bin"},
                              .unprivileged = true,
                              .refusals = {{SYS_ftruncate, EIO, 1, kImageSize, true}}});
    EXPECT_EQ(outcome.status, 255);
    ASSERT_EQ(chmod((dir / "old.bin").c_str(), 0644), 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "old.bin"), low + long_image.substr(kImageSize)));
}

TEST_F(FileSystems, OutputLengthenedBeneathAFuseMountIsCut) {
    // Another client, here the directory beneath, lengthens the output while the mount still
    // caches its old size.
    const fs::path backing = scratch_directory("beneath");
    SKIP_IF_MISSING(mount_fuse("cached", backing, {"bindfs", "-o", "attr_timeout=600"}));
    ASSERT_EQ(fuseor({"cached/out.bin", "noise.bin"}).status, 0);
    ASSERT_EQ(lstat_of(dir / "cached/out.bin").st_size, kImageSize);
    ASSERT_EQ(truncate((backing / "out.bin").c_str(), 9000), 0);
    ASSERT_EQ(lstat_of(dir / "cached/out.bin").st_size, kImageSize) << "the mount caches no size";
    Outcome outcome = fuseor({"cached/out.bin", "low.bin"});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(same_bytes(read_file(backing / "out.bin"), low));

    SCOPED_TRACE("reached through a link");
    fs::create_symlink("out.bin", backing / "link.bin");
    ASSERT_EQ(truncate((backing / "out.bin").c_str(), 9000), 0);
    ASSERT_EQ(lstat_of(dir / "cached/out.bin").st_size, kImageSize) << "the mount caches no size";
    Outcome linked = fuseor({"cached/link.bin", "high.bin"});
    EXPECT_EQ(linked.status, 0);
    EXPECT_TRUE(same_bytes(read_file(backing / "out.bin"), high));
}

TEST_F(FileSystems, OutputLengthenedBeneathAFuseMountWhileTheRunWaitsIsCut) {
    const fs::path backing = scratch_directory("beneath");
    SKIP_IF_MISSING(mount_fuse("cached", backing, {"bindfs", "-o", "attr_timeout=600"}));
    ASSERT_EQ(fuseor({"cached/out.bin", "noise.bin"}).status, 0);
    int tool = open((dir / "cached/out.bin").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(tool, 0);
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(tool, F_OFD_SETLK, &whole), 0);
    StartedRun run = start({.args = {"cached/out.bin", "low.bin"}});
    ASSERT_TRUE(wait_for_lock_waiter(dir / "cached/out.bin", 10s));
    ASSERT_EQ(truncate((backing / "out.bin").c_str(), 9000), 0);
    ASSERT_EQ(lstat_of(dir / "cached/out.bin").st_size, kImageSize) << "the mount caches no size";
    close(tool);
    EXPECT_EQ(run.finish().status, 0);
    EXPECT_TRUE(same_bytes(read_file(backing / "out.bin"), low));
}

TEST_F(FileSystems, ReservationRefusedDespiteRoomKeepsTheOutputsTime) {
    // The file system reports room, then refuses to reserve it; the output keeps its time, and
    // after a wait for its lock the time its holder left.
    const std::vector<Refusal> no_room = {{SYS_fallocate, ENOSPC}};
    const struct timespec held_time = {2000000000, 5};
    for (bool waits : {false, true}) {
        SCOPED_TRACE(waits ? "after a wait for the lock" : "at once");
        make_existing_output("sparse.bin", "");
        ASSERT_EQ(truncate((dir / "sparse.bin").c_str(), 2 * kImageSize), 0);
        struct timespec old[2] = {{1000000000, 123456789}, {1000000000, 123456789}};
        ASSERT_EQ(utimensat(AT_FDCWD, (dir / "sparse.bin").c_str(), old, 0), 0);
        int holder = open((dir / "sparse.bin").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        if (lseek(holder, 0, SEEK_HOLE) != 0) {
            close(holder);
            GTEST_SKIP() << "the case's file system shows no holes";
        }
        struct flock whole = {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (waits) {
            ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &whole), 0);
        }
        StartedRun run = start({.args = {"sparse.bin", "low.bin"}, .refusals = no_room});
        if (waits) {
            ASSERT_TRUE(wait_for_lock_waiter(dir / "sparse.bin", 10s));
            struct timespec times[2] = {{0, UTIME_OMIT}, held_time};
            ASSERT_EQ(futimens(holder, times), 0);
        }
        close(holder);
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, "err sparse.bin\n");
        EXPECT_EQ(outcome.status, 255);
        struct stat after = lstat_of(dir / "sparse.bin");
        EXPECT_EQ(after.st_size, static_cast<off_t>(2 * kImageSize));
        EXPECT_EQ(after.st_mtim.tv_sec, waits ? held_time.tv_sec : old[1].tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, waits ? held_time.tv_nsec : old[1].tv_nsec);
    }
}

TEST_F(FileSystems, RewriteRefusedAtItsFirstByteGetsBothTimesBack) {
    // The write that fails at the first byte leaves the old bytes, and the run puts back both
    // times as it found them (after a wait for the lock, as the run that held it left them), to
    // the nanosecond: the read of the old bytes may have moved the access time, and the cut that
    // a longer output's rewrite asks first moves the modification time. A write-only output,
    // whose old bytes cannot be read, gets its times back as well, since no byte changed.
    const std::vector<Refusal> no_write = {{SYS_pwrite64, ENOSPC}};
    const struct timespec found[2] = {{1000000000, 111111111}, {1100000000, 222222222}};
    const struct timespec held[2] = {{1200000000, 333333333}, {1300000000, 444444444}};
    struct Case {
        const char *name;
        size_t size;
        bool waits = false;
        bool write_only = false;
    };
    const Case cases[] = {
        {"a short output, which needs room", 100},
        {"a short output, after a wait for the lock", 100, true},
        {"a longer output, whose cut is asked first", 3 * kImageSize},
        {"a longer write-only output", 3 * kImageSize, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.write_only && !missing_nobody().empty()) {
            std::cout << "not run: " << missing_nobody() << "\n";
            continue;
        }
        const fs::path output = dir / "acc.bin";
        const std::string old = filled(0x80, c.size);
        write_file(output, old);
        if (c.write_only) {
            open_to_nobody();
            ASSERT_EQ(chmod(output.c_str(), 0222), 0);
            if (is_root()) {
                ASSERT_EQ(chown(output.c_str(), kNobody, kNobody), 0);
            }
        }
        ASSERT_EQ(utimensat(AT_FDCWD, output.c_str(), found, 0), 0);
        int holder = -1;
        if (c.waits) {
            holder = open(output.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(holder, 0);
            struct flock whole = {};
            whole.l_type = F_WRLCK;
            whole.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &whole), 0);
        }
        StartedRun run = start(
            {.args = {"acc.bin", "low.bin"}, .unprivileged = c.write_only, .refusals = no_write});
        if (c.waits) {
            ASSERT_TRUE(wait_for_lock_waiter(output, 10s));
            ASSERT_EQ(futimens(holder, held), 0);
            close(holder);
        }
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, "err acc.bin\n");
        EXPECT_EQ(outcome.status, 255);
        // The times first: a read moves the access time.
        const struct stat after = lstat_of(output);
        const struct timespec *expected = c.waits ? held : found;
        EXPECT_EQ(after.st_atim.tv_sec, expected[0].tv_sec);
        EXPECT_EQ(after.st_atim.tv_nsec, expected[0].tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_sec, expected[1].tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, expected[1].tv_nsec);
        ASSERT_EQ(chmod(output.c_str(), 0644), 0);
        EXPECT_TRUE(same_bytes(read_file(output), old));
        std::filesystem::remove(output);
    }
}

TEST_F(FileSystems, ExactlyTheRoomNeededIsEnough) {
    SKIP_IF_MISSING(missing_nobody());
    SKIP_IF_MISSING(mount_tmpfs("tmpfs", "size=64k"));
    open_to_nobody();
    struct Case {
        std::string output;
        bool unprivileged;
        off_t data_at;  // where its data lies; none when 0
        size_t data = kImageSize;
    };
    const Case cases[] = {
        {"tmpfs/root.bin", false, 0},
        {"tmpfs/nobody.bin", true, 0},
        // Only the hole within the image's bytes needs room, not the one up to the data past it,
        // however many blocks the file has there.
        {"tmpfs/holed.bin", false, 2 * kImageSize},
        {"tmpfs/long-holed.bin", false, 2 * kImageSize, 3 * kImageSize},
    };
    // One page kept aside for each run, let go once the rest is full.
    for (const Case &c : cases) {
        make_existing_output(c.output, "");
        if (c.data_at > 0) {
            int fd = open((dir / c.output).c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, filled(0x80, c.data).data(), c.data, c.data_at),
                      static_cast<ssize_t>(c.data));
            close(fd);
        }
        ASSERT_EQ(chmod((dir / c.output).c_str(), 0666), 0);
        write_file(dir / (c.output + ".spare"), filled(0x44));
    }
    fill_up(dir / "tmpfs/filler");
    for (const Case &c : cases) {
        const std::string &output = c.output;
        SCOPED_TRACE(output);
        fs::remove(dir / (output + ".spare"));
        Outcome outcome = launch({.args = {output, "low.bin"}, .unprivileged = c.unprivileged});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / output), low));
    }
}

TEST_F(FileSystems, RoomIsCountedInTheFileSystemsOwnBlocks) {
    // A short output needs 7 more blocks of 512 bytes, which a count in the preferred size of
    // 4096 would take for none.
    int mounts_made = 0;
    struct Case {
        const char *blocks;  // block size, preferred size, free blocks
        bool fits;
        std::vector<std::string> options{};
        size_t size = 100;
        bool no_block_count = false;
    };
    const Case cases[] = {
        {"512,4096,4", false},
        {"512,4096,7", true},
        // A file system that fills in no size of block, or counts no blocks, keeps no count of
        // its room: the write says whether the image fits.
        {"0,0,1000", true},
        {"", true, {"--statfs-unanswered"}},
        // A short file's last block has room for the rest of the image, unless the file has no
        // block: its bytes are in the inode. One that shows fewer blocks than its bytes fill
        // needs the blocks it lacks.
        {"4096,4096,0", true},
        {"4096,4096,0", false, {"--file-blocks", "0"}},
        {"512,4096,5", false, {"--file-blocks", "2"}, 3000},
        {"512,4096,6", true, {"--file-blocks", "2"}, 3000},
        // The blocks a file shows are units of 512 bytes whatever the file system's own size,
        // and one of those only partly held is missing whole.
        {"1024,1024,2", false, {"--file-blocks", "2"}, 3000},
        {"1024,1024,3", true, {"--file-blocks", "2"}, 3000},
        {"4096,4096,0", false, {"--file-blocks", "1"}},
        {"4096,4096,1", true, {"--file-blocks", "7"}},
        // A whole image that shows no blocks (compressed, or not yet written out) needs none.
        {"4096,4096,0", true, {"--file-blocks", "0"}, kImageSize},
        // A file system that keeps no count of a file's blocks leaves them out of statx: the
        // holes alone count, and a short file's last block has room for the rest.
        {"4096,4096,0", true, {}, 100, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> command = {"fusefs"};
        if (*c.blocks != '\0') {
            command.insert(command.end(), {"--blocks", c.blocks});
        }
        command.insert(command.end(), c.options.begin(), c.options.end());
        std::string name;
        for (const std::string &word : command) {
            name += word + " ";
        }
        SCOPED_TRACE(name + std::to_string(c.size) + " bytes" +
                     (c.no_block_count ? ", no count of blocks" : ""));
        const std::string mount = "fuse-" + std::to_string(mounts_made++);
        const fs::path backing = scratch_directory(mount);
        write_file(backing / "old.bin", filled(0x80, c.size));
        SKIP_IF_MISSING(mount_fuse(mount, backing, command));
        auto before = snapshot(backing);
        Outcome outcome = c.no_block_count ? launch({.args = {mount + "/old.bin", "low.bin"},
                                                     .supervised = {SYS_statx},
                                                     .answer = statx_without_blocks()})
                                           : fuseor({mount + "/old.bin", "low.bin"});
        EXPECT_EQ(outcome.out, c.fits ? "" : "err " + mount + "/old.bin\n");
        EXPECT_EQ(outcome.status, c.fits ? 0 : 255);
        if (c.fits) {
            EXPECT_TRUE(same_bytes(read_file(backing / "old.bin"), low));
        } else {
            EXPECT_EQ(snapshot(backing), before);
        }
    }
}

TEST_F(FileSystems, RewriteThatFailsOnFuseIsPutBackAsItWas) {
    // File systems that take part of the image and then run out of room, whatever they reported
    // beforehand: the run puts back the bytes, the size and both times, as readers of the mount
    // and of the disk beneath see them. A write-only output cannot be put back, nor one where
    // the putting back fails too: it keeps the new time, as an output that changed.
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::string old;
        bool sparse = false;  // `old` is a hole
        bool unprivileged = false;
        bool left_changed = false;
    };
    const Case cases[] = {
        {"more room reported than there is, free above total",
         {"--blocks", "4096,4096,1099511627776,1000", "--end", "2048"},
         filled(0x80, 100)},
        {"blocks of 1 MiB over a smaller allocation",
         {"--blocks", "1048576,1048576,1", "--end", "2048"},
         filled(0x80, 100)},
        // Without an answer to SEEK_HOLE, a sparse file shows as data.
        {"a sparse output on a server that does not answer SEEK_HOLE",
         {"--end", "1000"},
         std::string(kImageSize, '\0'),
         true},
        {"a write-only output",
         {"--default-permissions", "--end", "2048"},
         filled(0x80, 100),
         false,
         true,
         true},
        {"a disk that takes no byte more",
         {"--room", "2048"},
         filled(0x80, 100),
         false,
         false,
         true},
        {"a server that reads in pieces",
         {"--short-reads", "--end", "3500"},
         long_image.substr(0, 3000)},
    };
    const struct timespec old_times[2] = {{1000000000, 0}, {1100000000, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.unprivileged && !missing_nobody().empty()) {
            std::cout << "not run: " << missing_nobody() << "\n";
            continue;
        }
        const std::string mount = "fuse-" + std::to_string(&c - cases);
        const fs::path backing = scratch_directory(mount);
        const fs::path old = backing / "old.bin";
        write_file(old, c.sparse ? "" : c.old);
        ASSERT_EQ(truncate(old.c_str(), static_cast<off_t>(c.old.size())), 0);
        ASSERT_EQ(chmod(old.c_str(), c.unprivileged ? 0222 : 0644), 0);
        // The run's own, so that it could set the old times: it must not, with part of the new
        // image in.
        if (c.unprivileged && is_root()) {
            ASSERT_EQ(chown(old.c_str(), kNobody, kNobody), 0);
        }
        ASSERT_EQ(utimensat(AT_FDCWD, old.c_str(), old_times, 0), 0);
        std::vector<std::string> command = {"fusefs"};
        command.insert(command.end(), c.options.begin(), c.options.end());
        SKIP_IF_MISSING(mount_fuse(mount, backing, command));
        open_to_nobody();
        Outcome outcome =
            launch({.args = {mount + "/old.bin", "low.bin"}, .unprivileged = c.unprivileged});
        EXPECT_EQ(outcome.out, "err " + mount + "/old.bin\n");
        EXPECT_EQ(outcome.status, 255);
        // The times first: a read moves the access time.
        const struct stat after = lstat_of(old);
        if (c.left_changed) {
            EXPECT_EQ(after.st_size, 2048) << "left as the failed write left it";
            EXPECT_NE(after.st_mtim.tv_sec, old_times[1].tv_sec);
            continue;
        }
        EXPECT_EQ(after.st_atim.tv_sec, old_times[0].tv_sec);
        EXPECT_EQ(after.st_mtim.tv_sec, old_times[1].tv_sec);
        EXPECT_TRUE(same_bytes(read_file(old), c.old)) << "on the disk";
        EXPECT_TRUE(same_bytes(read_file(dir / mount / "old.bin"), c.old)) << "through the mount";
    }
}

TEST_F(FileSystems, FullDiskUnderFuseChangesNothing) {
    SKIP_IF_MISSING(mount_tmpfs("small", "size=64k"));
    make_existing_output("small/old.bin", "");
    fill_up(dir / "small/filler");
    SKIP_IF_MISSING(mount_fuse("fuse", dir / "small", {"fusefs"}));
    for (const std::string output : {"fuse/old.bin", "fuse/new.bin"}) {
        SCOPED_TRACE(output);
        auto before = snapshot(dir / "small");
        Outcome outcome = fuseor({output, "low.bin"});
        EXPECT_EQ(outcome.out, "err " + output + "\n");
        EXPECT_EQ(outcome.status, 255);
        EXPECT_EQ(snapshot(dir / "small"), before);
    }
}

}  // namespace
