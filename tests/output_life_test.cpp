// The output's life: a new output appears only when complete, an existing one is updated in place
// and locked, one that appears meanwhile is not replaced, symlinks are written through, and the
// output's permissions are those of a new file or kept.

#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

// Reads `fd` into `buffer` until it is full or at its end; the number of bytes read.
size_t read_all_of(int fd, std::string &buffer) {
    // Counts the bytes stored so far. A result below the buffer's size means that the end of the
    // data or a read error came first, and the two look alike to the caller. To notice surplus
    // data, pass a buffer larger than what is expected: the FIFO case below passes 4097 bytes and
    // expects 4096.
    size_t got = 0;
    // The test for a full buffer stands before the read, so read() is not asked for zero bytes,
    // whose result of 0 would look like the end. Each read continues at `got`, because a FIFO may
    // hand over the image in several pieces.
    for (ssize_t more;
         got < buffer.size() && (more = read(fd, buffer.data() + got, buffer.size() - got)) > 0;) {
        got += static_cast<size_t>(more);
    }
    return got;
}

// Adds to the common fixture the check shared by the two tests of outputs that cannot be written.
// Its callers first make sure that nobody can be used here and call open_to_nobody(). Without
// that, a run could fail because it cannot reach the case's files at all, and the expected message
// would prove nothing about the output itself.
class OutputLife : public FuseorTest {
  protected:
    // Each output, run as nobody with a FIFO input that nobody writes, is refused before that
    // input is opened, and nothing changes.
    void expect_refused_before_any_input(
        const std::vector<std::pair<const char *, std::string>> &cases) {
        // The FIFO is what proves the order. Opening it for reading blocks while it has no writer,
        // so a run that got as far as its input would hang in launch() and never report the
        // output. Returning with the output's error therefore shows that the output was judged
        // first.
        for (const auto &[name, output] : cases) {
            SCOPED_TRACE(name);
            // Taken anew for each output, so that a change made by one run is reported under that
            // case's name and not again under the next one.
            auto before = snapshot(dir);
            // Runs as nobody because root passes over permission bits: for root, a file of mode
            // 0444 is writable, and the permission cases would not be refused.
            Outcome outcome = launch({.args = {output, "fifo"}, .unprivileged = true});
            EXPECT_EQ(outcome.out, "err " + output + "\n");
            EXPECT_EQ(outcome.status, 255);
            EXPECT_EQ(snapshot(dir), before);
        }
    }
};

// Two refusals come from permission bits and are checked as nobody. The third comes from a failing
// system call, which stops any user, so that run keeps the tests' own user.
TEST_F(OutputLife, UnwritableOutputIsReportedBeforeAnyInput) {
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    make_existing_output("readonly.bin", noise);
    fs::permissions(dir / "readonly.bin",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directory(dir / "locked");
    // Mode 0555: the search bits stay, so the run can reach names inside the directory, and only
    // making an entry there is forbidden. Without them the path lookup itself would fail, which is
    // another error than the one meant here.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                        fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"read-only file", "readonly.bin"},
        {"new file in a directory the user may not write", "locked/new.bin"},
    };
    expect_refused_before_any_input(cases);

    SCOPED_TRACE("an output that its file system cannot describe is no new output");
    make_existing_output("out.bin", noise);
    auto before = snapshot(dir);
    // Every statx of the run fails with EIO. Only an error that says the name is absent may lead
    // to making a new file. A run that took any failure as absence would go on to open the FIFO
    // and hang there, or leave a changed directory behind.
    Outcome outcome = launch({.args = {"out.bin", "fifo"}, .refusals = {{SYS_statx, EIO}}});
    EXPECT_EQ(outcome.out, "err out.bin\n");
    EXPECT_EQ(outcome.status, 255);
    EXPECT_EQ(snapshot(dir), before);
}

TEST_F(OutputLife, OutputOnReadOnlyFileSystemIsReportedBeforeAnyInput) {
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    SKIP_IF_MISSING(mount_tmpfs("ro", "size=64k"));
    // The file has to be there before the remount on the next line, since nothing can be created
    // afterwards. That gives one existing and one new output on the same read-only file system.
    write_file(dir / "ro/old.bin", noise);
    // MS_REMOUNT changes the flags of the mount already at this path, and the kernel ignores the
    // source and type given with it. The size set by mount_tmpfs() and old.bin both stay.
    ASSERT_EQ(mount("none", (dir / "ro").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"existing file on a read-only file system", "ro/old.bin"},
        {"new file on a read-only file system", "ro/new.bin"},
    };
    expect_refused_before_any_input(cases);
}

// The hold divides the run in two: everything before the input is read, when the directory must be
// untouched, and everything after feed(), when the output must be whole. The umask of 027 also
// makes the mode tell something, as 0666 without those bits is 0640.
TEST_F(OutputLife, NewOutputAppearsOnlyWhenComplete) {
    SCOPED_TRACE("while the run reads, nothing is at the path; then the whole image is");
    auto before = snapshot(dir);
    HeldRun run = hold({.args = {"out.bin", "low.bin", "fifo"}, .umask = 027});
    ASSERT_TRUE(run.held());
    // Compares the whole directory and not only out.bin, so a temporary file under any other name
    // would show here as well.
    EXPECT_EQ(snapshot(dir), before);
    run.feed(noise);
    Outcome outcome = run.finish();
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | 0640);
    EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), or_images({low, noise})));

    SCOPED_TRACE("a run killed while it reads leaves nothing");
    fs::remove(dir / "out.bin");
    // The earlier snapshot serves again because out.bin has just been removed. This run differs
    // from the first in being ended by a signal before its input is complete, so neither a partial
    // output nor a private file may remain.
    HeldRun killed = hold({.args = {"out.bin", "low.bin", "fifo"}});
    ASSERT_TRUE(killed.held());
    killed.signal_run(SIGTERM);
    // finish() gives 1000 plus the signal's number when a signal ended the run. SIGTERM is 15, so
    // 1015 is expected here, which no exit status could be, as those end at 255.
    EXPECT_EQ(killed.finish().status, 1000 + SIGTERM);
    EXPECT_EQ(snapshot(dir), before);
}

// The ways a new output is made, by what the kernel or the file system refuses.
struct NewOutputWay {
    // Goes into each failure's trace. It names the way the refusals are meant to lead to; the
    // tests using the table check what the output looks like and do not observe which way the run
    // took.
    const char *name;
    // Takes away the ways listed before this one, so that the run has to fall back. An empty list
    // leaves the choice to the kernel and file system the tests run on.
    std::vector<Refusal> refusals;
};
// Tests of new outputs loop over this table, so a guarantee has to hold however the file is made.
// The last entry copies both elements of kNoUnnamedFiles by index and adds the refusals of
// renameat2 and linkat. If that list gains an element, it has to be copied here too, or the run
// could still make an unnamed file. The header defines the list ahead of this array, so it is
// initialised first.
const NewOutputWay kNewOutputWays[] = {
    {"unnamed file linked by its descriptor", {}},
    {"unnamed file linked through /proc", kNoEmptyPathLinks},
    {"private name", kNoUnnamedFiles},
    // Where there are neither rename flags nor hard links.
    {"created in place",
     {kNoUnnamedFiles[0], kNoUnnamedFiles[1], {SYS_renameat2, EINVAL}, {SYS_linkat, EPERM}}},
};

// While the run is held, its output directory is renamed and a link to another directory takes its
// name. An output made by walking the path again would land in sub/victim. One made relative to
// the directory opened at the start follows the rename and lands in sub/old.
TEST_F(OutputLife, NewOutputLandsInTheDirectoryOpenedAtTheStart) {
    fs::create_directory(dir / "sub/victim");
    const std::string decoy = (scratch_directory("decoys") / "decoy").string();
    // The decoy is empty and is inherited on descriptors 3 to 20. If a link were made through a
    // wrong descriptor number, the image or the new name would involve this file, and the checks
    // below look at its content and at the link count.
    write_file(decoy, "");
    for (const NewOutputWay &way : kNewOutputWays) {
        SCOPED_TRACE(way.name);
        // Clears the directory the previous way's output landed in, since the rename below needs
        // the name sub/old free of a filled directory. The first time round there is nothing to
        // remove, which remove_all() accepts.
        fs::remove_all(dir / "sub/old");
        fs::create_directory(dir / "sub/out");
        // The descriptors a run inherits are a trap for a link made through the wrong number.
        HeldRun run = hold({.args = {"sub/out/new.bin", "low.bin", "fifo"},
                            .refusals = way.refusals,
                            .decoy = decoy});
        ASSERT_TRUE(run.held());
        // Happens only after held() has been asserted. By then the run waits at its input, after
        // the point where it settled its output directory. Renaming earlier would test an ordinary
        // path through a link instead.
        fs::rename(dir / "sub/out", dir / "sub/old");
        fs::create_directory_symlink("victim", dir / "sub/out");
        run.feed(noise);
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "sub/old/new.bin"), or_images({low, noise})));
        // A count of 2 would mean that the file still has a second name, such as a private one
        // that was linked to the final name and not removed.
        EXPECT_EQ(lstat_of(dir / "sub/old/new.bin").st_nlink, 1u);
        EXPECT_TRUE(fs::is_empty(dir / "sub/victim"));
        EXPECT_EQ(read_file(decoy), "") << "the image went to an inherited descriptor";
        // Exactly one entry, the output itself, may be in the directory. This also finds a private
        // file that is separate from the output, which the link count above cannot show.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir / "sub/old"), fs::directory_iterator()),
                  1)
            << "a private file was left behind";
        // remove() takes away the link and not the directory it points to, so sub/victim remains
        // for the next way, and the name sub/out is free again.
        fs::remove(dir / "sub/out");
    }
}

// Runs each of the 4 ways against each of the 11 things that may turn up at the name, 44 runs in
// all, and every time the thing must stay as it was put there. The run succeeds in one case alone:
// a regular file that already holds exactly its own image, since the result asked for is then in
// place.
TEST_F(OutputLife, WhatAppearsAtANewOutputIsNeverFollowedNorWritten) {
    const std::string image = or_images({low, noise});
    write_file(dir / "victim.bin", long_image);
    write_file(dir / "twin.bin", image);
    enum Appearing { kFile, kSymlink, kDirectory, kFifo, kFifoWithWriter };
    std::string last_byte_changed = image;
    // Flips one bit of the last byte. low.bin's 0x0f sets the lower four bits of every merged
    // byte, so a last byte of 0x3f, for example, becomes 0x3e. A comparison that stops early, or
    // that compares sizes alone, would take this file for the run's own image.
    last_byte_changed.back() = static_cast<char>(last_byte_changed.back() ^ 1);
    struct Case {
        const char *name;
        Appearing kind;
        std::string content;  // a file's bytes, or a symlink's target
        std::string out;
        int status;
    };
    const std::string failed = "err sub/out.bin\n";
    // The sizes stand on both sides of the image's 4096 bytes: 4097 for the image and one more
    // byte, 4095 for the image cut short. The symlinks fail even where their target holds the
    // right bytes, because the name itself must be the regular file. Link targets are relative to
    // sub/, hence the leading dots.
    const Case cases[] = {
        {"another image", kFile, long_image, failed, 255},
        {"exactly the run's image", kFile, image, "", 0},
        {"the run's image and more", kFile, image + "x", failed, 255},
        {"the run's image cut short", kFile, image.substr(0, kImageSize - 1), failed, 255},
        {"a symlink to exactly the run's image", kSymlink, "../twin.bin", failed, 255},
        {"a symlink to another file", kSymlink, "../victim.bin", failed, 255},
        {"a symlink to nothing", kSymlink, "../made.bin", failed, 255},
        {"the run's image with its last byte changed", kFile, last_byte_changed, failed, 255},
        {"a directory", kDirectory, "", failed, 255},
        // Never opened so as to wait for a writer.
        {"a FIFO", kFifo, "", failed, 255},
        {"a FIFO holding the run's image, its writer still there", kFifoWithWriter, image, failed,
         255},
    };
    for (const NewOutputWay &way : kNewOutputWays) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + c.name);
            // The case before may have left a file, a link, a directory or a FIFO here.
            // remove_all() handles all of them, and for a link it removes the link without
            // touching the target.
            fs::remove_all(dir / "sub/out.bin");
            HeldRun run =
                hold({.args = {"sub/out.bin", "low.bin", "fifo"}, .refusals = way.refusals});
            ASSERT_TRUE(run.held());
            // Another run finishing first, or a user or an attacker putting something there.
            if (c.kind == kFile) {
                // Written under another name and renamed into place, so the file appears whole in
                // one step, as the output of a second run would. The rename also leaves no
                // appearing.bin behind to confuse the snapshots.
                write_file(dir / "appearing.bin", c.content);
                fs::rename(dir / "appearing.bin", dir / "sub/out.bin");
            } else if (c.kind == kSymlink) {
                fs::create_symlink(c.content, dir / "sub/out.bin");
            } else if (c.kind == kDirectory) {
                fs::create_directory(dir / "sub/out.bin");
            } else {
                ASSERT_EQ(mkfifo((dir / "sub/out.bin").c_str(), 0644), 0);
            }
            // Stays open until the run has finished. A FIFO loses its bytes once its last
            // descriptor is closed, so closing early would leave the run an empty FIFO and not one
            // that holds its image.
            int writer = -1;
            if (c.kind == kFifoWithWriter) {
                // Opened for reading and writing because a non-blocking open for writing alone
                // fails with ENXIO while there is no reader. The 4096 bytes fit into the pipe's
                // buffer, so the write on the next line completes without anyone reading.
                writer = open((dir / "sub/out.bin").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                ASSERT_EQ(write(writer, c.content.data(), c.content.size()),
                          static_cast<ssize_t>(c.content.size()));
            }
            // Everything but the time of the output's directory, where a private file comes and
            // goes.
            auto unchanged = [this] {
                auto entries = snapshot(dir);
                entries.erase("sub");
                return entries;
            };
            // Taken after the thing was put there and before the run goes on, so it holds exactly
            // what must survive. The comparison at the end also shows that the link to nothing was
            // not followed, as ../made.bin would be a new entry.
            auto appeared = unchanged();
            run.feed(noise);
            Outcome outcome = run.finish();
            if (writer >= 0) {
                close(writer);
            }
            EXPECT_EQ(outcome.out, c.out);
            EXPECT_EQ(outcome.status, c.status);
            EXPECT_EQ(unchanged(), appeared);
        }
    }

    SCOPED_TRACE("exactly the run's image, where the unnamed file cannot be linked at all");
    // Joins the refusals of both ways to link an unnamed file, by its descriptor alone and through
    // /proc. The file at the name holds the right image, yet the run must fail: here linkat
    // reports ENOENT, which does not say that the output is already there.
    std::vector<Refusal> no_links = kNoEmptyPathLinks;
    no_links.insert(no_links.end(), kNoProc.begin(), kNoProc.end());
    fs::remove_all(dir / "sub/out.bin");
    HeldRun unlinked = hold({.args = {"sub/out.bin", "low.bin", "fifo"}, .refusals = no_links});
    ASSERT_TRUE(unlinked.held());
    write_file(dir / "sub/out.bin", image);
    unlinked.feed(noise);
    Outcome failed_link = unlinked.finish();
    EXPECT_EQ(failed_link.out, failed);
    EXPECT_EQ(failed_link.status, 255);

    SCOPED_TRACE("exactly the run's image, in a file the run may only read");
    // A skip returns from the test's body, so this part has to stay last. Everything above has
    // then been checked even on a machine where nobody cannot be used.
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    // Mode 0777 lets nobody make entries in sub. The only obstacle left for the run is then the
    // file that appears there.
    fs::permissions(dir / "sub", fs::perms::all);
    for (const NewOutputWay &way : kNewOutputWays) {
        SCOPED_TRACE(way.name);
        fs::remove_all(dir / "sub/out.bin");
        HeldRun run = hold({.args = {"sub/out.bin", "low.bin", "fifo"},
                            .unprivileged = true,
                            .refusals = way.refusals});
        ASSERT_TRUE(run.held());
        write_file(dir / "appearing.bin", image);
        // Mode 0444 is set before the rename, so the run never meets the file while it is
        // writable. Comparing needs no more than reading, so success is expected; a run that
        // opened the file for writing in order to compare it would fail.
        fs::permissions(dir / "appearing.bin",
                        fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        fs::rename(dir / "appearing.bin", dir / "sub/out.bin");
        run.feed(noise);
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
    }
}

// Takes the names built from the run's process id and the numbers 0 to 99 while the run is held. A
// run that made its private name from those alone would find the first hundred taken. It must
// still finish, and the file under number 0 must keep its content.
TEST_F(OutputLife, PrivateNameIsNoneThatAnotherProcessCouldForesee) {
    // Another process that knows the run's number takes the names it would try in turn.
    HeldRun run = hold({.args = {"sub/out.bin", "low.bin", "fifo"}, .refusals = kNoUnnamedFiles});
    ASSERT_TRUE(run.held());
    const std::string prefix = ".fuseor-" + std::to_string(run.pid()) + "-";
    for (int attempt = 0; attempt < 100; attempt++) {
        write_file(dir / "sub" / (prefix + std::to_string(attempt)), "theirs");
    }
    run.feed(noise);
    Outcome outcome = run.finish();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "sub/out.bin"), or_images({low, noise})));
    EXPECT_EQ(read_file(dir / "sub" / (prefix + "0")), "theirs");
}

// The run starts with the signals blocked, receives one while it waits, and must still end by
// itself. A run that unblocked everything when done with its own critical steps would be killed by
// the pending SIGTERM and give 1015 in place of 0.
TEST_F(OutputLife, SignalsTheCallerBlockedStayBlocked) {
    // A termination that comes while the run waits stays pending, and is discarded at the end.
    struct Case {
        const char *name;
        std::string output;
        std::vector<Refusal> refusals;
    };
    const Case cases[] = {
        {"new output", "out.bin", {}},
        {"existing output", "old.bin", {}},
        {"new output under a private name", "out.bin", kNoUnnamedFiles},
        {"standard output", "/dev/stdout", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both outputs are put back to their starting state for every case: out.bin absent, so
        // that it is a new output, and old.bin longer than an image, so that updating it involves
        // a cut.
        fs::remove(dir / "out.bin");
        write_file(dir / "old.bin", long_image);
        HeldRun run = hold({.args = {c.output, "low.bin", "fifo"},
                            .blocked = {SIGTERM, SIGHUP},
                            .refusals = c.refusals});
        ASSERT_TRUE(run.held());
        run.signal_run(SIGTERM);
        run.feed(noise);
        Outcome outcome = run.finish();
        EXPECT_EQ(outcome.status, 0);
        const std::string image = or_images({low, noise});
        // For /dev/stdout the image is in the captured output and no file is read. The other cases
        // read the file named in the case's directory.
        EXPECT_TRUE(
            same_bytes(c.output == "/dev/stdout" ? outcome.out : read_file(dir / c.output), image));
    }
    SCOPED_TRACE("a run that fails after the signal came: its message neither delivers it");
    HeldRun failing = hold({.args = {"old.bin", "low.bin", "fifo"}, .blocked = {SIGTERM}});
    ASSERT_TRUE(failing.held());
    failing.signal_run(SIGTERM);
    // Ten bytes and then the end of the FIFO make an input too short to be an image, which is
    // where the 10 in the expected message comes from. The signal is already pending at this
    // point, so the error path is tested with it.
    failing.feed(filled(0x55, 10));
    Outcome outcome = failing.finish();
    EXPECT_EQ(outcome.out, "err fifo read 10\n");
    EXPECT_EQ(outcome.status, 255) << "1000 + " << SIGTERM << " is death by SIGTERM";
}

// The sizes cover an output that must grow (0 and 10 bytes), one that fits (4096) and one that
// must be cut (12288). The old bytes are 0x80, a bit that low.bin's 0x0f lacks, so anything left
// of the old content shows.
TEST_F(OutputLife, UpdatesExistingOutputInPlace) {
    const size_t sizes[] = {0, 10, kImageSize, 3 * kImageSize};
    for (size_t size : sizes) {
        SCOPED_TRACE("existing output of " + std::to_string(size) + " bytes");
        make_existing_output("out.bin", filled(0x80, size));
        // Under the run's default umask of 022 a newly made file would have mode 0644. Finding
        // 0604 afterwards therefore shows that the old file's mode was kept.
        ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0604), 0);
        fs::remove(dir / "link.bin");
        // The second name tells an update from a replacement. If the run renamed a new file over
        // out.bin, link.bin would keep the old 0x80 bytes, the inode number would change and the
        // link count would drop to 1. The link is removed first because creating it fails where
        // the name exists.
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

// With mode 0222 the output can be written and not read, so a run that opened it for both would
// fail with EACCES. The second output names the same file through a link, which must not bring in
// a need to read either.
TEST_F(OutputLife, WritesWriteOnlyOutputAsUnprivilegedUser) {
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    fs::create_symlink("out.bin", dir / "link.bin");
    for (const std::string output : {"out.bin", "link.bin"}) {
        SCOPED_TRACE(output);
        make_existing_output("out.bin", noise);
        ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0222), 0);
        if (is_root()) {
            ASSERT_EQ(chown((dir / "out.bin").c_str(), kNobody, kNobody), 0);
        }
        Outcome outcome = launch({.args = {output, "high.bin"}, .unprivileged = true});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
        // Without root, the tests' own user is bound by the mode as well and could not read the
        // result back. Root needs no change, as permission bits do not stop it from reading.
        if (!is_root()) {
            ASSERT_EQ(chmod((dir / "out.bin").c_str(), 0644), 0);
        }
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), high));
    }
}

// Mode 0303 on sub allows making and reaching names and forbids reading the directory. An ordinary
// open of it for reading fails with EACCES, so the run has to get hold of its output's directory
// without asking for that right.
TEST_F(OutputLife, MakesNewOutputInADirectoryItMayNotReadAsUnprivilegedUser) {
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    fs::permissions(dir / "sub", fs::perms::owner_write | fs::perms::owner_exec |
                                     fs::perms::others_write | fs::perms::others_exec);
    if (is_root()) {
        ASSERT_EQ(chown((dir / "sub").c_str(), kNobody, kNobody), 0);
    }
    // Reached through a link on the way too, which walks the path a directory at a time.
    fs::create_symlink(".", dir / "here");
    // The second path goes through `here`, a link to the directory it lies in, so both outputs
    // land in the same sub. The link makes the run resolve the path step by step, and no step may
    // need to read a directory.
    for (const std::string output : {"sub/new.bin", "here/sub/walked.bin"}) {
        SCOPED_TRACE(output);
        Outcome outcome = launch({.args = {output, "high.bin"}, .unprivileged = true});
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.status, 0);
    }
    fs::permissions(dir / "sub", fs::perms::owner_all);
    EXPECT_TRUE(same_bytes(read_file(dir / "sub/new.bin"), high));
    EXPECT_TRUE(same_bytes(read_file(dir / "sub/walked.bin"), high));
}

// Each run reads acc.bin, merges one more bit and writes it back, so a missed turn loses a bit for
// good. In order the bytes go from 0x01 to 0x03, 0x07 and 0x0f. If the second run had read the
// file before the first one wrote it, 0x02 would be missing from the end result.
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
    // The second run got the lock after waiting and has read acc.bin too: it still holds it.
    ASSERT_EQ(mkfifo((dir / "third.fifo").c_str(), 0644), 0);
    // Shows that a lock obtained by waiting keeps others out as well as one obtained at once. A
    // run that waited for the lock and then let it go before reading would let the third run in
    // here.
    HeldRun third = hold({.args = {"acc.bin", "acc.bin", "third.fifo"}}, "third.fifo", 300ms);
    EXPECT_FALSE(third.held()) << "the third run read acc.bin while the second one held it";
    second.feed(filled(0x04));
    EXPECT_EQ(second.finish().status, 0);
    ASSERT_TRUE(third.wait(10s));
    third.feed(filled(0x08));
    EXPECT_EQ(third.finish().status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "acc.bin"), filled(0x0f)));
}

// Separates three answers to a failed lock. A conflict leads to waiting, a file system or filter
// without locks leads to going on unlocked, and any other failure refuses the output. The last two
// rows fix the order: once a conflict was reported, locks do exist, so a failing wait refuses the
// output even with ENOLCK.
TEST_F(OutputLife, LockErrorsAreWaitedForGoneWithoutOrReported) {
    // POSIX lets a conflict be reported as EACCES or EAGAIN: either way the run waits its turn. A
    // file system without locks goes unlocked; one whose lock fails cannot promise turns.
    const Refusal eacces = {SYS_fcntl, EACCES, 1, F_OFD_SETLK, true};
    const Refusal eagain = {SYS_fcntl, EAGAIN, 1, F_OFD_SETLK, true};
    struct Case {
        const char *name;
        std::vector<Refusal> refusals;
        bool refused;
    };
    const Case cases[] = {
        {"a conflict reported as EACCES", {eacces}, false},
        {"a conflict reported as EAGAIN", {eagain}, false},
        {"no locks: ENOLCK", no_locks(ENOLCK), false},
        {"no locks: EINVAL", no_locks(EINVAL), false},
        {"no locks: EOPNOTSUPP", no_locks(EOPNOTSUPP), false},
        {"locks a filter refuses: ENOSYS", no_locks(ENOSYS), false},
        {"locks a filter refuses: EPERM", no_locks(EPERM), false},
        {"a lock that fails", no_locks(EIO), true},
        {"a wait that fails", {eagain, {SYS_fcntl, EIO, 1, F_OFD_SETLKW, true}}, true},
        {"a wait that finds no locks", {eagain, {SYS_fcntl, ENOLCK, 1, F_OFD_SETLKW, true}}, true},
    };
    for (const Case &c : cases) {
        // An empty output needs room, a long one a cut.
        for (size_t size : {size_t{0}, 3 * kImageSize}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(size) + " bytes");
            make_existing_output("acc.bin", filled(0x80, size));
            auto before = snapshot(dir);
            Outcome outcome = launch(
                {.args = {"acc.bin", c.refused ? "fifo" : "low.bin"}, .refusals = c.refusals});
            EXPECT_EQ(outcome.out, c.refused ? "err acc.bin\n" : "");
            EXPECT_EQ(outcome.status, c.refused ? 255 : 0);
            if (c.refused) {
                EXPECT_EQ(snapshot(dir), before);
            } else {
                EXPECT_TRUE(same_bytes(read_file(dir / "acc.bin"), low));
            }
        }
    }
}

TEST_F(OutputLife, ToolThatTakesTheSameLockTakesTurnsWithTheRun) {
    // A record lock of the open file over any bytes of the file, or past its end: the run's lock
    // over the whole file takes turns with it.
    struct Range {
        const char *name;
        off_t start;
        off_t length;  // 0: to the end of the file, however long
    };
    // Against a file of 4096 bytes the three ranges are the whole of it, its byte 4095 alone, and
    // everything from 8192 on, where the file has no bytes yet. A run that locked only the image's
    // 4096 bytes would pass the first two and miss the third.
    const Range ranges[] = {
        {"the image's bytes", 0, kImageSize},
        {"the image's last byte", kImageSize - 1, 1},
        {"past the end of the file", 2 * kImageSize, 0},
    };
    for (const Range &range : ranges) {
        SCOPED_TRACE(range.name);
        make_existing_output("acc.bin", filled(0x01));
        // Appending matters: the six bytes written later go after the image and make the file 4102
        // bytes long. Writing is all the access that a write lock requires.
        int tool = open((dir / "acc.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(tool, 0);
        // Zeroing the structure is part of the call's contract, since open file description locks
        // fail with EINVAL unless l_pid is 0.
        struct flock held = {};
        held.l_type = F_WRLCK;
        held.l_whence = SEEK_SET;
        held.l_start = range.start;
        held.l_len = range.length;
        ASSERT_EQ(fcntl(tool, F_OFD_SETLK, &held), 0);
        // Started and not held at a FIFO, because this run is expected to stop at the lock, before
        // it reads any input.
        StartedRun run = start({.args = {"acc.bin", "acc.bin", "high.bin"}});
        // Once the run waits for the lock, the tool changes the file.
        EXPECT_TRUE(wait_for_lock_waiter(dir / "acc.bin", 5s));
        // The file grows while the run waits, so what the run knew of its size before the lock is
        // out of date. It has to look again afterwards: the result must be 4096 bytes of 0x01 |
        // 0xf0 = 0xf1, with the six appended bytes cut off.
        ASSERT_EQ(write(tool, "longer", 6), 6);
        // Closing the only descriptor of this open file releases its lock, and that is what lets
        // the run go on. finish() before this line would wait forever.
        close(tool);
        EXPECT_EQ(run.finish().status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "acc.bin"), filled(0xf1)));
    }
}

// On Linux, flock() locks and record locks on a local file do not see each other, so the run's
// record lock succeeds while the wrapper's lock is held. A run that used flock() itself would wait
// here for a lock that is released only after it ends.
TEST_F(OutputLife, FlockOfTheOutputByAWrapperDoesNotStopTheRun) {
    make_existing_output("acc.bin", filled(0x01));
    // As `flock acc.bin fuseor acc.bin acc.bin high.bin` holds it around the run.
    int held = open((dir / "acc.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Outcome outcome = fuseor({"acc.bin", "acc.bin", "high.bin"});
    close(held);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "acc.bin"), filled(0xf1)));
}

// Follows the output through links of many kinds. Each part resets real.bin first, then checks
// both where the image landed and that the other possible targets kept their bytes. real.bin,
// current.bin and linked-dir from the early parts are used again further down, so they must not be
// removed in between.
TEST_F(OutputLife, WritesThroughSymlinks) {
    SCOPED_TRACE("symlink to an existing image");
    make_existing_output("real.bin", noise);
    fs::create_symlink("real.bin", dir / "current.bin");
    EXPECT_EQ(fuseor({"current.bin", "high.bin"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "current.bin"));
    EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), high));

    SCOPED_TRACE("a FIFO reached by a link waits for its reader, as a FIFO named alone does");
    ASSERT_EQ(mkfifo((dir / "out.fifo").c_str(), 0644), 0);
    fs::create_symlink("out.fifo", dir / "fifo.link");
    StartedRun waiting = start({.args = {"fifo.link", "high.bin"}});
    // Checks over 20 spells of 10 ms, about 200 ms, that the run does not give up or finish. With
    // a link in front, an open that did not wait would fail at once for lack of a reader.
    ASSERT_TRUE(waiting.keeps_waiting()) << "for the FIFO's reader";
    int reader = open((dir / "out.fifo").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    // One byte more than an image, so that read_all_of() keeps reading until the run closes its
    // end. A buffer of exactly 4096 bytes would be full before a surplus byte could be noticed.
    std::string received(kImageSize + 1, '\0');
    EXPECT_EQ(read_all_of(reader, received), kImageSize);
    close(reader);
    EXPECT_EQ(waiting.finish().status, 0);
    received.resize(kImageSize);
    EXPECT_TRUE(same_bytes(received, high));

    SCOPED_TRACE("a new output in a directory reached by a link");
    fs::create_directory_symlink("sub", dir / "linked-dir");
    EXPECT_EQ(fuseor({"linked-dir/new.bin", "low.bin"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "sub/new.bin"), low));

    SCOPED_TRACE("chains of links, through other directories, as long as the kernel follows");
    fs::create_directory(dir / "chain");
    // Link 0 names the file and link N names link N-1, so opening link N follows N+1 links. The
    // kernel's limit is 40 for one path, which makes chain/39 the last that works and chain/40 the
    // first that fails.
    fs::create_symlink(dir / "real.bin", dir / "chain/0");
    for (int link = 1; link <= 41; link++) {
        // Relative, absolute, and through a directory of their own.
        const std::string before = std::to_string(link - 1);
        // The three forms of target take turns by the remainder of the number: link 3 holds the
        // bare name 2, link 4 an absolute path to 3, and link 5 goes through ../chain to 4. A walk
        // that resolves targets against the wrong directory breaks at one of them.
        const fs::path target = link % 3 == 0   ? fs::path(before)
                                : link % 3 == 1 ? dir / "chain" / before
                                                : fs::path("../chain") / before;
        fs::create_symlink(target, dir / "chain" / std::to_string(link));
    }
    for (int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links");
        write_file(dir / "real.bin", noise);
        const std::string output = "chain/" + std::to_string(links - 1);
        // At 41 links the input is the FIFO, so a run that followed one link too many would block
        // and not report the output. At 40 the image must arrive in real.bin.
        Outcome outcome = fuseor({output, links == 40 ? "low.bin" : "fifo"});
        EXPECT_EQ(outcome.out, links == 40 ? "" : "err " + output + "\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), links == 40 ? low : noise));
    }
    // A directory listing would follow the longest chain too.
    fs::remove_all(dir / "chain");

    SCOPED_TRACE("links on the way and links at the end count together");
    fs::create_directory(dir / "ways");
    auto named = [](char kind, int link) {
        char name[16];
        snprintf(name, sizeof name, "%c%d", kind, link);
        return std::string(name);
    };
    // Makes d0 to d19, each naming the one before and d0 naming sub, so that ways/d19 passes 20
    // links before the last part of the path is reached.
    for (int link = 0; link < 20; link++) {
        fs::create_directory_symlink(link == 0 ? "../sub" : named('d', link - 1),
                                     dir / "ways" / named('d', link));
    }
    for (int link = 0; link <= 20; link++) {
        fs::create_symlink(link == 0 ? "../real.bin" : named('e', link - 1),
                           dir / "sub" / named('e', link));
    }
    for (int links : {40, 41}) {
        SCOPED_TRACE(std::to_string(links) + " links, 20 of them on the way");
        write_file(dir / "real.bin", noise);
        // links - 21 picks the link at the end. For 40 it is e19, which adds 20 links to the 20 on
        // the way; for 41 it is e20, which adds 21. A count that began again at the last part of
        // the path would see only 21 and accept the second one.
        const std::string output = "ways/d19/" + named('e', links - 21);
        Outcome outcome = fuseor({output, links == 40 ? "low.bin" : "fifo"});
        EXPECT_EQ(outcome.out, links == 40 ? "" : "err " + output + "\n");
        EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), links == 40 ? low : noise));
    }
    fs::remove_all(dir / "ways");
    for (int link = 0; link <= 20; link++) {
        fs::remove(dir / "sub" / named('e', link));
    }

    SCOPED_TRACE("links with long targets, up to the longest a link may have");
    for (size_t length : {size_t{70}, size_t{4095}}) {
        SCOPED_TRACE(std::to_string(length) + " bytes");
        std::string target = "real.bin";
        // Pads the name in front with slashes, which path lookup treats as one, and then turns the
        // first two characters into a dot and a slash, so that the target is relative. For 70
        // bytes that is a dot, 61 slashes and the 8 characters of real.bin. 4095 is PATH_MAX
        // without its terminating zero, so a buffer of a fixed smaller size would cut the name.
        target.insert(0, length - target.size(), '/');
        target.replace(0, 2, "./");
        fs::remove(dir / "long.link");
        fs::create_symlink(target, dir / "long.link");
        write_file(dir / "real.bin", noise);
        EXPECT_EQ(fuseor({"long.link", "low.bin"}).status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"), low));
    }

    SCOPED_TRACE(
        "links in /proc, followed by the kernel, and links where a filter refuses fstatfs, "
        "which then tells nothing of /proc; any other failure of it refuses");
    // O_PATH gives a handle on the directory that can serve as a step in a path and cannot be
    // read. As descriptor 5 of the run, it makes /dev/fd/5/new.bin another name for sub/new.bin.
    int sub = open((dir / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sub, 0);
    // A file with no path: its link in /proc names nothing that could be walked.
    int memory = memfd_create("fuseor-test", MFD_CLOEXEC);
    ASSERT_GE(memory, 0);
    // Error 0 stands for no refusal. EPERM and ENOSYS are what a filter answers, and the run must
    // go on without the knowledge; EIO is a real failure and refuses all six outputs, even those
    // that do not lead through /proc.
    for (int error : {0, EPERM, ENOSYS, EIO}) {
        std::vector<Refusal> refusals;
        if (error != 0) {
            refusals = {{SYS_fstatfs, error}};
        }
        for (const std::string output :
             {"current.bin", "linked-dir/new.bin", ".//linked-dir/new.bin",
              "/proc/self/cwd/real.bin", "/dev/fd/5/new.bin", "/dev/fd/../fd/6"}) {
            SCOPED_TRACE(output + (error != 0 ? " without fstatfs: " + std::to_string(error) : ""));
            // All three places where an image could land are put back before each run: real.bin,
            // sub/new.bin and the memory file. The checks below then show the one that changed and
            // the two that did not.
            write_file(dir / "real.bin", noise);
            fs::remove(dir / "sub/new.bin");
            ASSERT_EQ(pwrite(memory, noise.data(), noise.size(), 0),
                      static_cast<ssize_t>(noise.size()));
            // Refused before the input that nobody writes is opened.
            const bool refused = error == EIO;
            Outcome outcome = launch({.args = {output, refused ? "fifo" : "low.bin"},
                                      .refusals = refusals,
                                      .descriptors = {{5, sub}, {6, memory}}});
            EXPECT_EQ(outcome.out, refused ? "err " + output + "\n" : "");
            EXPECT_EQ(outcome.status, refused ? 255 : 0);
            // The output's ending tells where its image belongs: in sub/new.bin, in the memory
            // file of descriptor 6, or else in real.bin. The path /dev/fd/../fd/6 works because
            // /dev/fd leads into /proc/self/fd, and the step back from there is /proc/self.
            const bool made = output.ends_with("new.bin");
            const bool in_memory = output.ends_with("/6");
            EXPECT_EQ(fs::exists(dir / "sub/new.bin"), made && !refused);
            if (made && !refused) {
                EXPECT_TRUE(same_bytes(read_file(dir / "sub/new.bin"), low));
            }
            EXPECT_TRUE(same_bytes(read_file(dir / "real.bin"),
                                   made || in_memory || refused ? noise : low));
            std::string held(kImageSize, '\0');
            ASSERT_EQ(pread(memory, held.data(), held.size(), 0),
                      static_cast<ssize_t>(held.size()));
            EXPECT_TRUE(same_bytes(held, in_memory && !refused ? low : noise));
        }
    }
    close(memory);
    close(sub);

    // In these cases the link changes while the run is held. The image belongs in the file the
    // link named when the run opened its output, and the new target must not change at all,
    // whether the run succeeds or fails.
    struct Case {
        const char *name;
        std::string fed;
        int status;
        std::string real;  // what the file the link named at the start holds afterwards
    };
    // The first case gives 0x0f merged with the noise and no trace of the old 0xf0 bytes, since
    // the output is not among the inputs. The second feeds 10 bytes, too few for an image, so
    // real.bin must still hold its old 0xf0 bytes.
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

// Each case builds its own small tree, runs once and checks the result, the files and whether the
// output was opened at all. An entry is refused when it lies in a sticky directory that others may
// write and belongs neither to the run's user nor to the directory's owner. Where an owner cannot
// be told for certain, refusal is expected too.
TEST_F(OutputLife, ExistingOutputPlantedInAStickyDirectoryIsRefused) {
    // Where Debian's kernels refuse `>` (fs.protected_regular = 2, fs.protected_fifos = 1,
    // fs.protected_symlinks = 1), whatever this kernel is set to.
    if (!is_root()) {
        GTEST_SKIP() << "files of another user need root";
    }
    SKIP_IF_MISSING(missing_nobody());
    open_to_nobody();
    // Neither root nor nobody, so that it differs from both users a run may have and from 65534,
    // the id that unmapped owners read as.
    constexpr uid_t kOther = 4242;
    // What the output path ends in, all in drop/, the directory under test, unless named.
    enum Entry {
        kFile,         // drop/out.bin, a file of `owner`
        kFifo,         // drop/out.fifo, a FIFO of `owner` with a reader of the case's waiting
        kDevice,       // drop/out.dev, a device of `owner` that discards what it is given
        kLink,         // drop/link, a link of `owner` to a file of the run's user elsewhere
        kChain,        // a link of the run's user to drop/link
        kLinkInto,     // a link of the run's user to drop/out.bin
        kLinkOut,      // drop/mine, a link of the run's user to a file of `owner` elsewhere
        kOpened,       // drop/out.bin, a file of `owner` that the run is given open, named through
                       // /proc by a longer path
        kOnTheWay,     // drop/evil/out.bin, where drop/evil is a link of `owner` to a directory of
                       // `owner` elsewhere that holds a file of `owner`
        kNewOnTheWay,  // drop/evil/new.bin, the same way to a new output
        kIntoTheWay,   // a link of the run's user to drop/evil/out.bin, the same way again
    };
    // The defaults describe root running on an entry of nobody's in a directory of root's, with
    // nothing restricted and success expected. A case states only what differs. Designated
    // initialisers must follow the order of declaration, so the place of a new field decides where
    // it can be named in the table.
    struct Case {
        const char *name;
        mode_t drop_mode;
        Entry entry;
        uid_t drop_owner = 0;
        uid_t owner = kNobody;
        bool as_nobody = false;  // else as root
        bool refused = false;
        bool real_user_nobody = false;  // as root, but set-user-ID from nobody
        bool locked = false;            // another process holds the output locked
        // As nobody in a namespace of its own, where root, kOther and a file's owner that the
        // namespace does not map all read as one overflow id.
        UserNamespace user_namespace = UserNamespace::kNone;
        bool named_alone = false;  // the run works in the file's directory and names it alone
        rlim_t open_files_limit = RLIM_INFINITY;  // 4: no descriptor beside the file's directory
        // Reached through an idmapped mount of the case's directory that maps root alone, where
        // every other owner reads as the overflow id, even in the machine's first namespace.
        bool idmapped = false;
        // System calls refused, as a filter or an older kernel refuses them.
        std::vector<Refusal> refusals{};
        // What /proc/sys/kernel/overflowuid reads for the run, as where the kernel is set
        // otherwise: an owner that reads as 65534 is then someone in particular.
        const char *overflow = nullptr;
        // What /proc/self/mountinfo reads for the run, as where it lists other mounts alone.
        const char *mountinfo = nullptr;
        // /proc/self/mountinfo cannot be opened: a file of root's that no one may read.
        bool no_mountinfo = false;
        // /proc/sys/kernel/overflowuid cannot be opened either.
        bool no_overflow = false;
    };
    // As before Linux 6.8, where a mount is told idmapped by /proc/self/mountinfo alone.
    const std::vector<Refusal> no_statmount = {{457, ENOSYS}};
    // As a filter that refuses fstatfs: whether a link lies in /proc is told otherwise.
    const std::vector<Refusal> no_statfs = {{SYS_fstatfs, EPERM}};
    // The rows come in pairs that differ in one point, which shows what decides. Mode 01770
    // refuses a regular file, yet lets a FIFO, a device or a link pass, while 01777 refuses them
    // all. Mode 01755 passes, as only the owner can write there. When adding a refused row, keep
    // its accepted neighbour, or a run that refuses everything would pass.
    const Case cases[] = {
        {.name = "another's file, sticky and world-writable",
         .drop_mode = 01777,
         .entry = kFile,
         .refused = true},
        {.name = "another's file, sticky and group-writable",
         .drop_mode = 01770,
         .entry = kFile,
         .refused = true},
        {.name = "another's file, sticky and writable by others alone",
         .drop_mode = 01707,
         .entry = kFile,
         .refused = true},
        {.name = "another's file, sticky, only its owner writes",
         .drop_mode = 01755,
         .entry = kFile},
        {.name = "another's file, not sticky", .drop_mode = 0777, .entry = kFile},
        {.name = "the directory owner's file",
         .drop_mode = 01777,
         .entry = kFile,
         .drop_owner = kNobody},
        {.name = "the run's user's own file",
         .drop_mode = 01777,
         .entry = kFile,
         .as_nobody = true},
        {.name = "another's file, for an unprivileged run",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kOther,
         .as_nobody = true,
         .refused = true},
        {.name = "another's file, for a run set-user-ID root from that user",
         .drop_mode = 01777,
         .entry = kFile,
         .refused = true,
         .real_user_nobody = true},
        {.name = "another's file that another process holds locked",
         .drop_mode = 01777,
         .entry = kFile,
         .refused = true,
         .locked = true},
        {.name = "another's file, in a namespace that maps the run's user alone",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsTheRunsUser},
        {.name = "the run's user's own file, in a namespace that maps it alone",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kNobody,
         .as_nobody = true,
         .user_namespace = UserNamespace::kMapsTheRunsUser},
        // The kernel's default then stands for the owners the namespace does not map.
        {.name = "another's file, in a namespace that maps the run's user alone, where the "
                 "overflow id cannot be read",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsTheRunsUser,
         .no_overflow = true},
        {.name = "another's file, in a namespace that maps no one",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsNoOne},
        {.name = "another's file named alone, in a namespace that maps no one",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsNoOne,
         .named_alone = true},
        // Taken as the run's own, it would be opened by its path: not so.
        {.name = "another's file in a plain directory, with no descriptor beside it, in a "
                 "namespace that maps no one",
         .drop_mode = 0777,
         .entry = kFile,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsNoOne,
         .open_files_limit = 4},
        // Its owner reads as the overflow id there, as everyone's does.
        {.name = "the run's user's own file, in a namespace that maps no one",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kNobody,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsNoOne},
        {.name = "the run's user's own file, in a namespace that maps no one, where the overflow "
                 "id is another",
         .drop_mode = 01777,
         .entry = kFile,
         .owner = kNobody,
         .as_nobody = true,
         .user_namespace = UserNamespace::kMapsNoOne,
         .overflow = "4242\n"},
        {.name = "the run's user's own file in a plain directory, in a namespace that maps no one",
         .drop_mode = 0777,
         .entry = kFile,
         .owner = kNobody,
         .as_nobody = true,
         .user_namespace = UserNamespace::kMapsNoOne},
        {.name = "another's FIFO, sticky and world-writable",
         .drop_mode = 01777,
         .entry = kFifo,
         .refused = true},
        {.name = "another's FIFO, sticky and writable by others alone",
         .drop_mode = 01707,
         .entry = kFifo,
         .refused = true},
        {.name = "another's FIFO, sticky and group-writable", .drop_mode = 01770, .entry = kFifo},
        {.name = "another's device, sticky and world-writable",
         .drop_mode = 01777,
         .entry = kDevice,
         .refused = true},
        {.name = "another's device, sticky and group-writable",
         .drop_mode = 01770,
         .entry = kDevice},
        {.name = "another's link, sticky and world-writable",
         .drop_mode = 01777,
         .entry = kLink,
         .refused = true},
        {.name = "another's link, for an unprivileged run",
         .drop_mode = 01777,
         .entry = kLink,
         .owner = kOther,
         .as_nobody = true,
         .refused = true},
        {.name = "another's link, in a namespace that maps the run's user alone",
         .drop_mode = 01777,
         .entry = kLink,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsTheRunsUser},
        {.name = "another's link, sticky and group-writable", .drop_mode = 01770, .entry = kLink},
        {.name = "another's link, not sticky", .drop_mode = 0777, .entry = kLink},
        {.name = "the directory owner's link",
         .drop_mode = 01777,
         .entry = kLink,
         .drop_owner = kNobody},
        {.name = "another's link at the end of a chain",
         .drop_mode = 01777,
         .entry = kChain,
         .refused = true},
        {.name = "a link to another's file there",
         .drop_mode = 01777,
         .entry = kLinkInto,
         .refused = true},
        {.name = "a link to the run's user's file there",
         .drop_mode = 01777,
         .entry = kLinkInto,
         .drop_owner = kOther,
         .owner = 0},
        {.name = "another's file there that the run was given open",
         .drop_mode = 01777,
         .entry = kOpened},
        {.name = "a link of the run's user there to another's file elsewhere",
         .drop_mode = 01777,
         .entry = kLinkOut,
         .drop_owner = kOther},
        // Debian's kernels judge every link on the way, not only the last.
        {.name = "another's link on the way, sticky and world-writable",
         .drop_mode = 01777,
         .entry = kOnTheWay,
         .refused = true},
        {.name = "another's link on the way to a new output",
         .drop_mode = 01777,
         .entry = kNewOnTheWay,
         .refused = true},
        {.name = "another's link on the way to a link's target",
         .drop_mode = 01777,
         .entry = kIntoTheWay,
         .refused = true},
        {.name = "another's link on the way to a link's target, where a filter refuses fstatfs",
         .drop_mode = 01777,
         .entry = kIntoTheWay,
         .refused = true,
         .refusals = no_statfs},
        {.name = "another's link on the way, for an unprivileged run",
         .drop_mode = 01777,
         .entry = kOnTheWay,
         .owner = kOther,
         .as_nobody = true,
         .refused = true},
        {.name = "another's link on the way, in a namespace that maps no one",
         .drop_mode = 01777,
         .entry = kOnTheWay,
         .drop_owner = kOther,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsNoOne},
        {.name = "the directory owner's link on the way",
         .drop_mode = 01777,
         .entry = kOnTheWay,
         .drop_owner = kNobody},
        {.name = "another's link on the way, not sticky", .drop_mode = 0777, .entry = kOnTheWay},
        // Owners that the mount does not map all read as the overflow id, nobody's.
        {.name = "a link and its directory of owners an idmapped mount does not map",
         .drop_mode = 01777,
         .entry = kLink,
         .drop_owner = kOther,
         .refused = true,
         .idmapped = true},
        {.name = "a link of an owner an idmapped mount does not map, for nobody's run",
         .drop_mode = 01777,
         .entry = kLink,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .idmapped = true},
        {.name = "a link on the way of owners an idmapped mount does not map",
         .drop_mode = 01777,
         .entry = kOnTheWay,
         .drop_owner = kOther,
         .refused = true,
         .idmapped = true},
        {.name = "a link and its directory of owners an idmapped mount does not map, without "
                 "statmount",
         .drop_mode = 01777,
         .entry = kLink,
         .drop_owner = kOther,
         .refused = true,
         .idmapped = true,
         .refusals = no_statmount},
        {.name = "a link and its directory of owners an idmapped mount does not map, without "
                 "statmount, where mountinfo lists other mounts alone",
         .drop_mode = 01777,
         .entry = kLink,
         .drop_owner = kOther,
         .refused = true,
         .idmapped = true,
         .refusals = no_statmount,
         .mountinfo = "4294967296 1 0:1 / / rw - tmpfs tmpfs rw\n"},
        {.name = "a link of an owner an idmapped mount does not map, for nobody's run, without "
                 "statmount or mountinfo",
         .drop_mode = 01777,
         .entry = kLink,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .idmapped = true,
         .refusals = no_statmount,
         .no_mountinfo = true},
        {.name = "a link and its directory of owners an idmapped mount does not map, where the "
                 "overflow id is another",
         .drop_mode = 01777,
         .entry = kLink,
         .drop_owner = kOther,
         .idmapped = true,
         .overflow = "4242\n"},
        {.name = "the directory owner's link, nobody's, without statmount",
         .drop_mode = 01777,
         .entry = kLink,
         .drop_owner = kNobody,
         .refusals = no_statmount},
        {.name = "nobody's own file for nobody's run, without statmount",
         .drop_mode = 01777,
         .entry = kFile,
         .as_nobody = true,
         .refusals = no_statmount},
        // A look that fails tells nothing: the mount may be idmapped, the namespace the run's own.
        {.name = "the directory owner's file, nobody's, where its mount cannot be looked at",
         .drop_mode = 01777,
         .entry = kFile,
         .drop_owner = kNobody,
         .refused = true,
         .refusals = {{SYS_statx, EIO, 2, AT_SYMLINK_NOFOLLOW, true}}},
        {.name = "the directory owner's file, in a namespace that maps the run's user alone, "
                 "where the run's namespace cannot be looked at",
         .drop_mode = 01777,
         .entry = kFile,
         .drop_owner = kOther,
         .owner = kOther,
         .as_nobody = true,
         .refused = true,
         .user_namespace = UserNamespace::kMapsTheRunsUser,
         .refusals = {{SYS_statx, EIO, 2, AT_STATX_FORCE_SYNC, true}}},
        {.name = "the run's user's link on an idmapped mount",
         .drop_mode = 01777,
         .entry = kLink,
         .drop_owner = kOther,
         .owner = 0,
         .idmapped = true},
    };
    // Asked once for the whole table. Cases that need a namespace are left out one at a time with
    // a printed reason, so the others still run where namespaces are not available.
    const std::string no_namespaces = missing_user_namespaces();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.user_namespace != UserNamespace::kNone && !no_namespaces.empty()) {
            std::cout << "not tried here (" << no_namespaces << "): " << c.name << "\n";
            continue;
        }
        // The effective user, which is root for the set-user-ID case as well. Files that must not
        // be the reason for a refusal are given to this user below.
        const uid_t run_user = c.as_nobody ? kNobody : 0;
        // The case's index in the table names its directory, so no case meets another's files. The
        // subtraction relies on `c` being a reference into `cases`; with a copy the result would
        // mean nothing.
        const fs::path here = dir / std::to_string(&c - cases);
        fs::create_directories(here / "elsewhere");
        fs::permissions(here / "elsewhere", fs::perms::all);
        fs::create_directory(here / "drop");
        ASSERT_EQ(chown((here / "drop").c_str(), c.drop_owner, 0), 0);
        // mkdir applies the umask to the mode it is given, so the exact bits, the sticky one among
        // them, are set here afterwards.
        ASSERT_EQ(chmod((here / "drop").c_str(), c.drop_mode), 0);
        // Gives an entry its owner without following it, and opens regular files, FIFOs and
        // devices to everyone with mode 0666. A refusal can then come only from who owns what, not
        // from missing permission. Links are left out of the chmod because it would change the
        // mode of their target.
        auto owned = [](const fs::path &path, uid_t owner) {
            ASSERT_EQ(lchown(path.c_str(), owner, 0), 0);
            struct stat status = lstat_of(path);
            if (!S_ISLNK(status.st_mode)) {
                ASSERT_EQ(chmod(path.c_str(), 0666), 0);
            }
        };
        auto file = [&](const fs::path &path, uid_t owner) {
            make_existing_output(path.lexically_relative(dir), noise);
            owned(path, owner);
        };
        int reader = -1;
        int given = -1;
        // `output` is the path the run is given, and `written` is the file whose bytes show the
        // result. They are the same for a plain file and differ for links. `written` stays empty
        // where there is no file to read back, as for a FIFO or a device, and later steps test for
        // that.
        fs::path output, written;
        switch (c.entry) {
            case kFile:
                output = written = here / "drop/out.bin";
                file(written, c.owner);
                break;
            case kOpened:
                written = here / "drop/out.bin";
                file(written, c.owner);
                // The descriptor was opened by the case, so the run receives access that somebody
                // already had. Naming it through /proc is accepted although the same file named by
                // its path in drop/ is refused.
                given = open(written.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(given, 0);
                output = "/dev/fd/../fd/5";
                break;
            case kFifo:
                output = here / "drop/out.fifo";
                ASSERT_EQ(mkfifo(output.c_str(), 0666), 0);
                owned(output, c.owner);
                // Non-blocking, so that opening it does not wait for a writer. With this reader in
                // place the run's own open for writing does not wait either, and the 4096 bytes
                // stay in the pipe until the case reads them after the run.
                reader = open(output.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                ASSERT_GE(reader, 0);
                break;
            case kDevice:
                output = here / "drop/out.dev";
                ASSERT_EQ(mknod(output.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
                owned(output, c.owner);
                break;
            case kLink:
            case kChain:
                // The target lies outside the sticky directory and, but for the idmapped cases,
                // belongs to the run's user. Only the link's own owner can then be the reason for
                // a refusal.
                written = here / "elsewhere/target.bin";
                // Through a mount that maps root alone, only root's files may be written.
                file(written, c.idmapped ? 0 : run_user);
                fs::create_symlink("../elsewhere/target.bin", here / "drop/link");
                owned(here / "drop/link", c.owner);
                output = here / "drop/link";
                if (c.entry == kChain) {
                    output = here / "chain";
                    fs::create_symlink("drop/link", output);
                    owned(output, run_user);
                }
                break;
            case kLinkInto:
                written = here / "drop/out.bin";
                file(written, c.owner);
                output = here / "into";
                fs::create_symlink("drop/out.bin", output);
                owned(output, run_user);
                break;
            case kLinkOut:
                // The reverse of the case before: the link in the sticky directory is the run's
                // user's own, and the file of another owner lies in a directory of mode 0777
                // without the sticky bit. Neither gives a reason to refuse.
                written = here / "elsewhere/theirs.bin";
                file(written, c.owner);
                output = here / "drop/mine";
                fs::create_symlink("../elsewhere/theirs.bin", output);
                owned(output, run_user);
                break;
            case kOnTheWay:
            case kNewOnTheWay:
            case kIntoTheWay: {
                // Through a mount that maps root alone, only root's files may be written.
                const uid_t theirs = c.idmapped ? 0 : c.owner;
                fs::create_directory(here / "elsewhere/theirs");
                ASSERT_EQ(chown((here / "elsewhere/theirs").c_str(), theirs, 0), 0);
                // The target directory is open to all and not sticky, so nothing in it gives cause
                // to refuse. What is judged is drop/evil, a link in the middle of the path, which
                // a check of the last part alone would miss.
                ASSERT_EQ(chmod((here / "elsewhere/theirs").c_str(), 0777), 0);
                fs::create_directory_symlink("../elsewhere/theirs", here / "drop/evil");
                owned(here / "drop/evil", c.owner);
                written = here / "elsewhere/theirs/out.bin";
                file(written, theirs);
                output = here / "drop/evil/out.bin";
                if (c.entry == kNewOnTheWay) {
                    // Watched in its directory, where it would be made.
                    written.clear();
                    output = here / "drop/evil/new.bin";
                } else if (c.entry == kIntoTheWay) {
                    output = here / "into";
                    fs::create_symlink("drop/evil/out.bin", output);
                    owned(output, run_user);
                }
                break;
            }
        }
        if (c.idmapped) {
            const std::string mapped = std::to_string(&c - cases) + "-idmapped";
            if (const std::string why = mount_idmapped(mapped, here); !why.empty()) {
                std::cout << "not tried here (" << why << "): " << c.name << "\n";
                continue;
            }
            // Puts the same place under the mount: 7/drop/link becomes 7-idmapped/drop/link for
            // the case with index 7. `written` keeps its path outside the mount, since both paths
            // lead to the same file.
            output = dir / mapped / output.lexically_relative(here);
        }
        const std::string path = c.entry == kOpened ? output.string()
                                 : c.named_alone    ? output.filename().string()
                                                    : output.lexically_relative(dir).string();
        if (c.entry == kDevice) {
            // A file system mounted without device support refuses every open of a device. The run
            // would then fail for that reason, so the case is left out. The probe comes before the
            // watch is set and is not counted as an open by the run.
            int probe = open(output.c_str(), O_WRONLY | O_CLOEXEC);
            if (probe < 0) {
                std::cout << "not tried here (devices refused: " << std::strerror(errno)
                          << "): " << c.name << "\n";
                continue;
            }
            close(probe);
        }
        std::vector<std::pair<std::string, std::string>> bound;
        if (c.overflow != nullptr || c.no_overflow) {
            write_file(here / "overflowuid", c.no_overflow ? "" : c.overflow);
            // Mode 0 keeps out an unprivileged run only, as root reads such a file regardless. The
            // cases that use no_overflow or no_mountinfo therefore have as_nobody set.
            ASSERT_EQ(chmod((here / "overflowuid").c_str(), c.no_overflow ? 0 : 0444), 0);
            bound.emplace_back(here / "overflowuid", "/proc/sys/kernel/overflowuid");
        }
        if (c.mountinfo != nullptr || c.no_mountinfo) {
            write_file(here / "mountinfo", c.no_mountinfo ? "" : c.mountinfo);
            ASSERT_EQ(chmod((here / "mountinfo").c_str(), c.no_mountinfo ? 0 : 0444), 0);
            bound.emplace_back(here / "mountinfo", "/proc/self/mountinfo");
        }
        auto before = snapshot(dir);
        // A refused output is refused before the input that nobody writes is opened.
        const std::string input = c.named_alone ? dir / (c.refused ? "fifo" : "low.bin")
                                  : c.refused   ? "fifo"
                                                : "low.bin";
        Launch how = {.args = {path, input},
                      .unprivileged = c.as_nobody,
                      .open_files_limit = c.open_files_limit,
                      .real_user_nobody = c.real_user_nobody,
                      .user_namespace = c.user_namespace};
        int holder = -1;
        if (c.locked) {
            // Refused at once, not once the holder is done.
            holder = open(written.c_str(), O_RDONLY | O_CLOEXEC);
            struct flock whole = {};
            whole.l_type = F_RDLCK;
            whole.l_whence = SEEK_SET;
            ASSERT_EQ(fcntl(holder, F_OFD_SETLK, &whole), 0);
        }
        if (given >= 0) {
            how.descriptors = {{5, given}};
        }
        how.refusals = c.refusals;
        how.bound = bound;
        if (c.named_alone) {
            how.cwd = output.parent_path().lexically_relative(dir);
        }
        // A refused file is never opened: a lease on it is not broken, nor is a FIFO's reader
        // woken, and a watcher sees no open.
        int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watcher, 0);
        // Picks what an open would touch: the file itself, the directory where a new output would
        // be made (its watch also reports opens of the entries in it), or else the FIFO or device.
        // The case's own opens all come before the watch is added, so an event can only stem from
        // the run.
        const fs::path watched = !written.empty()          ? written
                                 : c.entry == kNewOnTheWay ? here / "elsewhere/theirs"
                                                           : output;
        ASSERT_GE(inotify_add_watch(watcher, watched.c_str(), IN_OPEN), 0);
        Outcome outcome = launch(how);
        // Large enough for one event with the longest name. The kernel refuses a read into a
        // buffer too small for the next event, and that failure would look like no event at all.
        // With no event waiting, the non-blocking read fails and `opened` is false.
        char event[sizeof(struct inotify_event) + NAME_MAX + 1];
        const bool opened = read(watcher, event, sizeof event) > 0;
        close(watcher);
        if (given >= 0) {
            close(given);
        }
        if (holder >= 0) {
            close(holder);
        }
        char got[kImageSize + 1];
        // Once the run has ended, a FIFO that nobody wrote gives 0 bytes at most. A full image
        // gives 4096, and the one byte of spare room lets a surplus show in the comparison of
        // sizes.
        ssize_t read_back = reader >= 0 ? read(reader, got, sizeof got) : -1;
        if (c.refused) {
            EXPECT_EQ(outcome.out, "err " + path + "\n");
            EXPECT_EQ(outcome.status, 255);
            EXPECT_EQ(snapshot(dir), before);
            EXPECT_LE(read_back, 0) << "the image went to the FIFO";
            EXPECT_FALSE(opened) << watched << " was opened";
        } else {
            EXPECT_EQ(outcome.out, "");
            EXPECT_EQ(outcome.status, 0);
            if (reader >= 0) {
                ASSERT_GE(read_back, 0);
                EXPECT_TRUE(same_bytes(std::string(got, static_cast<size_t>(read_back)), low));
            } else if (c.entry != kDevice) {
                EXPECT_TRUE(same_bytes(read_file(written), low));
            }
        }
        if (reader >= 0) {
            close(reader);
        }
    }
}

TEST_F(OutputLife, AnotherUsersOutputWhoseDirectoryCannotBeLookedAtIsRefused) {
    // Whether it was planted cannot be told; the run's user's own file needs no look.
    if (!is_root()) {
        GTEST_SKIP() << "files of another user need root";
    }
    SKIP_IF_MISSING(missing_nobody());
    // Refuses newfstatat only where its first argument is AT_FDCWD, the look at names relative to
    // the working directory. AT_FDCWD is -100, and the cast gives the 32-bit pattern that the
    // filter compares. Looks through an open descriptor still work.
    const std::vector<Refusal> no_look = {
        {SYS_newfstatat, EIO, 0, static_cast<uint32_t>(AT_FDCWD), true}};
    make_existing_output("theirs.bin", noise);
    ASSERT_EQ(chown((dir / "theirs.bin").c_str(), kNobody, kNobody), 0);
    fs::create_symlink("noise.bin", dir / "their-link");
    ASSERT_EQ(lchown((dir / "their-link").c_str(), kNobody, kNobody), 0);
    make_existing_output("mine.bin", noise);
    struct Case {
        std::string output;
        bool refused;
    };
    // For their-link the link is nobody's while its target is not given away, so the link's owner
    // decides. mine.bin belongs to root, the run's user, and must be accepted without any look at
    // the directory.
    for (const Case &c :
         {Case{"theirs.bin", true}, Case{"their-link", true}, Case{"mine.bin", false}}) {
        SCOPED_TRACE(c.output);
        auto before = snapshot(dir);
        Outcome outcome =
            launch({.args = {c.output, c.refused ? "fifo" : "low.bin"}, .refusals = no_look});
        EXPECT_EQ(outcome.out, c.refused ? "err " + c.output + "\n" : "");
        EXPECT_EQ(outcome.status, c.refused ? 255 : 0);
        if (c.refused) {
            EXPECT_EQ(snapshot(dir), before);
        } else {
            EXPECT_TRUE(same_bytes(read_file(dir / c.output), low));
        }
    }
    SCOPED_TRACE("looked at, the working directory is no sticky one");
    // The same file is accepted once the directory can be looked at, which shows that the refusal
    // above came from the failed look and not from the file's owner.
    Outcome looked_at = fuseor({"theirs.bin", "high.bin"});
    EXPECT_EQ(looked_at.status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "theirs.bin"), high));
}

// The supervisor holds the run at the moment of opening its output and lets the case swap the file
// first, so the race comes out the same way each time. The run has already looked at the old file,
// and what it does must depend on the one it then opened.
TEST_F(OutputLife, FileTurnedBetweenTheLookAndTheOpenIsJudgedAsItWasOpened) {
    // Another process puts something at the name just after the run has looked at it: the file
    // opened is the one that counts, and it is judged anew, in the directory where it was found.
    SKIP_IF_MISSING(missing_supervisor());
    const bool root = is_root() && missing_nobody().empty();
    struct Case {
        const char *name;
        std::string output;  // relative to dir/race, which holds out.bin
        rlim_t open_files;   // 4 leaves no descriptor beside the directory: the open is by path
        std::string turned;  // what the turn puts at race/out.bin, by a rename over it
        bool taken;          // taken, and the image written into what the turn put there
    };
    // The longer file appears twice with different outcomes. Opened in its held directory it can
    // be judged anew, and it is accepted and cut from 5000 bytes to 4096. Opened by path, with
    // descriptors 0 to 3 only, a file other than the one looked at is refused.
    const std::vector<Case> cases = {
        {"a symbolic link, to a file the run may write", "race/out.bin", RLIM_INFINITY, "link",
         false},
        {"another file of the run's user, longer than an image", "race/out.bin", RLIM_INFINITY,
         "longer", true},
        {"a FIFO, which a regular output's open does not wait for", "race/out.bin", RLIM_INFINITY,
         "fifo", false},
        {"another file, opened by its path", "./race/out.bin", 4, "longer", false},
        {"a symbolic link, opened by its path", "./race/out.bin", 4, "link", false},
        {"another user's file in a sticky directory that all may write", "race/out.bin",
         RLIM_INFINITY, "theirs", false},
        // Judged by what its descriptor shows, not by what the name shows a moment later.
        {"another user's file, and the run's own file back at the name once it is opened",
         "race/out.bin", RLIM_INFINITY, "theirs, then back", false},
    };
    for (const Case &c : cases) {
        const bool theirs = c.turned.starts_with("theirs");
        if (theirs && !root) {
            std::cout << "not tried: " << c.name << " (files of another user need root)\n";
            continue;
        }
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "race");
        fs::create_directory(dir / "race");
        make_existing_output("race/out.bin", noise);
        make_existing_output("victim.bin", noise);
        make_existing_output("race/longer.bin", long_image);
        if (c.turned == "link") {
            fs::create_symlink("../victim.bin", dir / "race/link");
        } else if (c.turned == "fifo") {
            ASSERT_EQ(mkfifo((dir / "race/fifo").c_str(), 0644), 0);
        } else if (theirs) {
            ASSERT_EQ(chmod((dir / "race").c_str(), 01777), 0);
            make_existing_output("race/theirs", noise);
            // Not the overflow id, whose mount would be looked at by name.
            ASSERT_EQ(chown((dir / "race/theirs").c_str(), 4242, 4242), 0);
        }
        const std::string from = c.turned == "longer" ? "longer.bin" : theirs ? "theirs" : c.turned;
        std::map<std::string, std::string> turned;
        bool turned_once = false;
        // A turn is matched by the path in the call. With a descriptor for the directory the run
        // opens the bare name out.bin, while with only four descriptors it opens the whole path as
        // given. If the run changes how it names the file, these strings have to change with it.
        std::vector<Turn> turns = {{SYS_openat, c.open_files == 4 ? c.output : "out.bin", [&] {
                                        turned_once = true;
                                        if (c.turned == "theirs, then back") {
                                            fs::rename(dir / "race/out.bin", dir / "race/mine");
                                        }
                                        fs::rename(dir / "race" / from, dir / "race/out.bin");
                                        // Taken right after the swap and before the kernel carries
                                        // out the open. It therefore holds the state a refusing
                                        // run must leave behind.
                                        turned = snapshot(dir);
                                    }}};
        if (c.turned == "theirs, then back") {
            // At a look by name, which only a run that looks at the name again makes.
            for (long look : {SYS_statx, SYS_newfstatat}) {
                turns.push_back({look, "out.bin", [&] {
                                     // Both kinds of look share this action, so it tests whether
                                     // the first file still waits under `mine` before it swaps
                                     // back. Without that, a second look would try to move files
                                     // that are no longer there.
                                     if (fs::exists(dir / "race/mine")) {
                                         fs::rename(dir / "race/out.bin", dir / "race/theirs");
                                         fs::rename(dir / "race/mine", dir / "race/out.bin");
                                     }
                                 }});
            }
        }
        // Each call that a turn names has to be in `supervised`, as only those are handed to the
        // case. The lambdas refer to local variables of this loop, which stay alive because
        // launch() returns only when the run has ended.
        Launch how = {.args = {c.output, "low.bin", "high.bin"},
                      .open_files_limit = c.open_files,
                      .supervised = {SYS_openat, SYS_statx, SYS_newfstatat},
                      .answer = turning_at(std::move(turns))};
        Outcome outcome = launch(how);
        // Without this, a refusal for some other reason before the open would pass as the expected
        // result, with nothing having been swapped.
        ASSERT_TRUE(turned_once) << "the run never opened the output";
        EXPECT_EQ(outcome.out, c.taken ? "" : "err " + c.output + "\n");
        EXPECT_EQ(outcome.status, c.taken ? 0 : 255);
        auto after = snapshot(dir);
        // An accepted run may change the output alone, to 0x0f | 0xf0 = 0xff. Its entry is taken
        // out of both snapshots, and the rest, victim.bin included, must be equal. For a refused
        // run nothing is taken out, so the file put there must be untouched too.
        if (c.taken) {
            EXPECT_TRUE(same_bytes(read_file(dir / "race/out.bin"), filled(0xff)));
            after.erase("race/out.bin");
            turned.erase("race/out.bin");
        }
        EXPECT_EQ(after, turned);
    }
}

// The kernel checks file access by the effective user, here root, while access() asks for the real
// user, here nobody. Mode 0755 on root's directory makes the two differ: a run that tested its
// right to write with access() would refuse an output it can make.
TEST_F(OutputLife, EffectiveUserDecidesWhereANewOutputMayBeMade) {
    // A program set-user-ID root may make its output where only root may write, under a private
    // name too.
    if (!is_root()) {
        GTEST_SKIP() << "a run set-user-ID root needs root";
    }
    SKIP_IF_MISSING(missing_nobody());
    fs::permissions(dir / "sub", fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    for (const NewOutputWay &way : kNewOutputWays) {
        SCOPED_TRACE(way.name);
        fs::remove(dir / "sub/out.bin");
        Outcome outcome = launch({.args = {"sub/out.bin", "low.bin"},
                                  .refusals = way.refusals,
                                  .real_user_nobody = true});
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "sub/out.bin"), low));
    }
}

// The mode expected is 0666 without the umask's bits, as for any file a shell creates: 0666 & ~027
// is 0640. The ways differ in when the final mode is set, so a private file made with 0600 and
// never adjusted would pass with umask 077 and fail with the other three.
TEST_F(OutputLife, NewOutputPermissionsFollowUmask) {
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const Case cases[] = {{022, 0644}, {077, 0600}, {0, 0666}, {027, 0640}};
    for (const NewOutputWay &way : kNewOutputWays) {
        for (const Case &c : cases) {
            // The umask appears in decimal in the trace: 022 is shown as 18, 077 as 63 and 027 as
            // 23.
            SCOPED_TRACE(std::string(way.name) + ", umask " + std::to_string(c.umask));
            fs::remove(dir / "out.bin");
            Outcome outcome = launch(
                {.args = {"out.bin", "low.bin"}, .umask = c.umask, .refusals = way.refusals});
            EXPECT_EQ(outcome.status, 0);
            // Compares the whole mode with the file type included, so a stray set-user-ID,
            // set-group-ID or sticky bit fails the case as well.
            EXPECT_EQ(lstat_of(dir / "out.bin").st_mode, S_IFREG | c.mode);
        }
    }
}

}  // namespace
