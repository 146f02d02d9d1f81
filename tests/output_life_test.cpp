// The output's life: a new output appears only when complete, an existing one is updated in place
// and locked, one that appears meanwhile is not replaced, symlinks are written through, and the
// output's permissions are those of a new file or kept.

#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include "harness.h"

namespace {

class OutputLife : public FuseorTest {};

TEST_F(OutputLife, UnwritableOutputIsReportedBeforeAnyInput) {
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    make_existing_output("readonly.bin", noise);
    fs::permissions(dir / "readonly.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directory(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const std::pair<const char *, std::string> cases[] = {
        {"read-only file", "readonly.bin"},
        {"new file in a directory the user may not write", "locked/new.bin"},
    };
    for (const auto &[name, output] : cases) {
        SCOPED_TRACE(name);
        auto before = snapshot(dir);
        Outcome outcome = launch({.args = {output, "fifo"}, .unprivileged = true});
        EXPECT_EQ(outcome.out, "err " + output + "\n");
        EXPECT_EQ(outcome.status, 255);
        EXPECT_EQ(snapshot(dir), before);
    }
}

TEST_F(OutputLife, OutputOnReadOnlyFileSystemIsReportedBeforeAnyInput) {
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    SKIP_IF_MISSING(mount_tmpfs("ro", "size=64k"));
    write_file(dir / "ro/old.bin", noise);
    ASSERT_EQ(mount("none", (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const std::pair<const char *, std::string> cases[] = {
        {"existing file on a read-only file system", "ro/old.bin"},
        {"new file on a read-only file system", "ro/new.bin"},
    };
    for (const auto &[name, output] : cases) {
        SCOPED_TRACE(name);
        auto before = snapshot(dir);
        Outcome outcome = launch({.args = {output, "fifo"}, .unprivileged = true});
        EXPECT_EQ(outcome.out, "err " + output + "\n");
        EXPECT_EQ(outcome.status, 255);
        EXPECT_EQ(snapshot(dir), before);
    }
}

TEST_F(OutputLife, NewOutputAppearsOnlyWhenComplete) {
    SCOPED_TRACE("while the run reads, nothing is at the path; then the whole image is");
    auto before = snapshot(dir);
    HeldRun run = hold({.args = {"out.bin", "low.bin", "fifo"}, .umask = 027});
    ASSERT_TRUE(run.held());
    EXPECT_EQ(snapshot(dir), before);
    run.feed(noise);
    Outcome outcome = run.finish();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | 0640);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), or_images({low, noise})));

    SCOPED_TRACE("a run killed while it reads leaves nothing");
    fs::remove(dir / "out.bin");
    HeldRun killed = hold({.args = {"out.bin", "low.bin", "fifo"}});
    ASSERT_TRUE(killed.held());
    killed.signal_run(SIGTERM);
    EXPECT_EQ(killed.finish().status, 1000 + SIGTERM);
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(OutputLife, OutputThatAppearsMeanwhileIsUpdatedNeverRemoved) {
    struct Case {
        const char *name;
        std::string fed;
        std::string out;
        int status;
        std::string left;  // what the file that appeared holds afterwards
    };
    const Case cases[] = {
        {"the run updates what appeared", noise, "", 0, or_images({low, noise})},
        {"a failing run leaves what appeared", filled(0x55, 100), "err fifo read 100\n", 255,
         long_image},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.bin");
        HeldRun run = hold({.args = {"out.bin", "low.bin", "fifo"}});
        ASSERT_TRUE(run.held());
        // Another run finishing first, or a user moving a file into place.
        write_file(dir / "other.bin", long_image);
        fs::rename(dir / "other.bin", dir / "out.bin");
        struct stat appeared = lstat_of(dir / "out.bin");
        run.feed(c.fed);
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(lstat_of(dir / "out.bin").st_ino, appeared.st_ino);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), c.left));
    }
}

TEST_F(OutputLife, UpdatesExistingOutputInPlace) {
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

TEST_F(OutputLife, WritesWriteOnlyOutputAsUnprivilegedUser) {
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    make_existing_output("out.bin", noise);
    ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0222), 0);
    if (is_root()) {
        ASSERT_EQ(chown((dir / "out.bin").c_str(), kNobody, kNobody), 0);
    }
    Outcome outcome = launch({.args = {"out.bin", "high.bin"}, .unprivileged = true});
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    if (!is_root()) {
        ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0644), 0);
    }
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), high));
}

TEST_F(OutputLife, RunsOnOneOutputTakeTurns) {
    make_existing_output("acc.bin", filled(0x01));
    ASSERT_EQ(mkfifo((dir / "second.fifo").c_str(), 0644), 0);
    HeldRun first = hold({.args = {"acc.bin", "acc.bin", "fifo"}});
    ASSERT_TRUE(first.held());
    // The first run has read acc.bin and holds it, so the second must wait before reading it.
    HeldRun second = hold({.args = {"acc.bin", "acc.bin", "second.fifo"}}, "second.fifo", 300ms);
    EXPECT_FALSE(second.held()) << "the second run read acc.bin while the first one held it";
    first.feed(filled(0x02));
    EXPECT_EQ(first.finish().status, 0);
    ASSERT_TRUE(second.wait(10s));
    second.feed(filled(0x04));
    EXPECT_EQ(second.finish().status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "acc.bin"), filled(0x07)));
}

TEST_F(OutputLife, WritesThroughSymlinks) {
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
        HeldRun run = hold({.args = {"current.bin", "low.bin", "fifo"}});
        ASSERT_TRUE(run.held());
        fs::remove(dir / "current.bin");
        fs::create_symlink("victim.bin", dir / "current.bin");
        auto victim = snapshot(dir)["victim.bin"];
        run.feed(c.fed);
        EXPECT_EQ(run.finish().status, c.status);
        EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), c.real));
        EXPECT_EQ(snapshot(dir)["victim.bin"], victim);
    }
}

TEST_F(OutputLife, NewOutputPermissionsFollowUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
    for (const Case &c : cases) {
        SCOPED_TRACE("umask " + std::to_string(c.umask));
        fs::remove(dir / "out.bin");
        Outcome outcome = launch({.args = {"out.bin", "low.bin"}, .umask = c.umask});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | c.mode);
    }
}

}  // namespace
