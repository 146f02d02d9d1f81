// The command's contract: the usage line, the merge, the messages and statuses, and that a failing
// run changes nothing.

#include <elf.h>

#include <cstring>
#include <thread>

#include "harness.h"

namespace {

// Runs the tool as a separate process through the shared harness and compares its standard output,
// standard error, exit status and the files left behind with expected values. The tests are mainly
// tables of cases: each case gets a clean output or a snapshot of the directory, then one run,
// then the checks. The first argument of a run is the output and the later ones are inputs, merged
// by bitwise OR over an image of 4096 bytes. The last test starts no run and reads the
// executable's own headers instead.
class Contract : public FuseorTest {};

// The number given to usage() counts the program name as well: no arguments give 1, a lone output
// gives 2. Asking for the usage line is no failure, so the status is 0.
TEST_F(Contract, UsageMessage) {
    struct Case {
        const char *name;
        Launch how;
        std::string out;
    };
    const Case cases[] = {
        {"no arguments", {}, usage(1, kFuseor)},
        {"only an output", {.args = {"out.bin"}}, usage(2, kFuseor)},
        {"program name as invoked",
         {.args = {"out.bin"}, .program_name = "fuse-merge"},
         usage(2, "fuse-merge")},
        {"empty program name", {.program_name = ""}, usage(1, "fuseor")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before each run, so that a stray out.bin, created before the tool notices that it
        // has no inputs, would show as a difference.
        auto before = snapshot(dir);
        Outcome outcome = launch(c.how);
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

TEST_F(Contract, UsageWithEmptyArgumentVector) {
    Outcome outcome = launch({.empty_vector = true});
    // Linux 5.18 and later hand the program a vector holding one empty name; older kernels
    // hand it an empty vector. Both show the tool's own name.
    EXPECT_TRUE(outcome.out == usage(1, "fuseor") || outcome.out == usage(0, "fuseor"))
        << outcome.out;
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.status, 0);
}

TEST_F(Contract, MergesInputs) {
    struct Case {
        const char *name;
        std::vector<std::string> inputs;
        std::string merged;
    };
    // Expected bytes follow from OR: 0x0f | 0xf0 is 0xff. In the last case low and high already
    // set every bit between them, so the result is 0xff whatever the other two inputs hold.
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
        {"an input through a symlink", {"link.bin"}, noise},
        {"many inputs", {"low.bin", "long.bin", "noise.bin", "high.bin"}, filled(0xff)},
    };
    // The relative target is resolved from the link's own directory, so it reaches the noise.bin
    // beside it.
    fs::create_symlink("noise.bin", dir / "link.bin");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"out.bin"};
        args.insert(args.end(), c.inputs.begin(), c.inputs.end());
        // Without this, a run that wrote nothing could pass on the file left by the case before.
        // Removing a file that is not there is no error, which covers the first round.
        fs::remove(dir / "out.bin");
        Outcome outcome = fuseor(args);
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.status, 0);
        EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), c.merged));
    }
}

TEST_F(Contract, OutputOfOneCharacterIsAPathLikeAnyOther) {
    EXPECT_EQ(fuseor({"o", "low.bin"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "o"), low));
    // The first "o" is the output and the second an input. The file holds 0x0f from the run above,
    // and 0x0f | 0xf0 gives 0xff; had the output been emptied before it was read, the result would
    // be 0xf0.
    EXPECT_EQ(fuseor({"o", "o", "high.bin"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "o"), filled(0xff)));
}

TEST_F(Contract, OutputGivenAsInputAccumulates) {
    make_existing_output("fuses.bin", filled(0x01));
    write_file(dir / "two.bin", filled(0x02));
    write_file(dir / "four.bin", filled(0x04));
    // The first run gives 0x01 | 0x02 = 0x03, and the second 0x03 | 0x04 = 0x07. The second builds
    // on the file the first left, so a failure stops the test here. The output stands first among
    // the inputs in one run and last in the other.
    ASSERT_EQ(fuseor({"fuses.bin", "fuses.bin", "two.bin"}).status, 0);
    ASSERT_EQ(fuseor({"fuses.bin", "four.bin", "fuses.bin"}).status, 0);
    EXPECT_TRUE(same_bytes(read_file(dir / "fuses.bin"), filled(0x07)));
}

TEST_F(Contract, GathersInputFromPipeInPieces) {
    struct Case {
        const char *name;
        std::vector<size_t> pieces;
        std::string out;
        int status;
        bool writer_stays = false;  // the writer keeps the pipe open: the image is enough
    };
    // The pieces are lengths cut one after another from a single stream: 1000 + 3000 + 96 makes
    // exactly 4096. A message reports the total gathered, not the last piece, so 1000 + 2000 gives
    // "read 3000".
    const Case cases[] = {
        {"whole image in three pieces", {1000, 3000, 96}, "", 0},
        {"all but one byte, then that byte", {4095, 1}, "", 0},
        {"longer input arriving in pieces", {1000, 8000}, "", 0},
        {"an image, from a writer that stays", {4096}, "", 0, true},
        {"pipe closed early", {1000, 2000}, "err fifo read 3000\n", 255},
        {"pipe closed one byte early", {4095}, "err fifo read 4095\n", 255},
    };
    std::mt19937 random(9000);
    // One image and 5000 bytes more, enough for the longest case (1000 + 8000). The tail must
    // leave no trace in the result, which is compared with noise alone merged with low.
    const std::string stream = noise + random_bytes(random, 5000);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(dir / "out.bin");
        HeldRun run = hold({.args = {"out.bin", "low.bin", "fifo"}});
        ASSERT_TRUE(run.held());
        size_t offset = 0;
        for (size_t piece : c.pieces) {
            // Gives the run time to take each piece by itself. Written back to back, the pieces
            // could gather in the pipe and arrive in one read, and short reads would go untested.
            std::this_thread::sleep_for(50ms);
            run.write(stream.substr(offset, piece));
            offset += piece;
        }
        // This has to come before finish(): the output must appear while the writer still has the
        // pipe open, which a run that reads on to the end of the file would not manage.
        if (c.writer_stays) {
            EXPECT_TRUE(wait_for_file(dir / "out.bin", 5s)) << "the run waits for more input";
        }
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

TEST_F(Contract, FailingRunChangesNothingOnDisk) {
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string out;
    };
    // If the tool created a file through this link, made.bin would appear in the snapshot.
    fs::create_symlink("made.bin", dir / "dangling.bin");
    // The FIFO after each failure would block the run if it were opened.
    const Case cases[] = {
        {"short input", {"out.bin", "low.bin", "short.bin", "fifo"}, "err short.bin read 100\n"},
        {"empty input", {"out.bin", "empty.bin", "fifo"}, "err empty.bin read 0\n"},
        {"missing input after a valid one",
         {"out.bin", "low.bin", "missing.bin", "fifo"},
         "err missing.bin\n"},
        // The message names the path as given, and then spans two lines.
        {"missing input whose name holds a newline",
         {"out.bin", "low.bin", "two\nlines.bin", "fifo"},
         "err two\nlines.bin\n"},
        {"input is a directory", {"out.bin", "sub", "fifo"}, "err sub read 0\n"},
        {"first failing input is the one reported",
         {"out.bin", "noise.bin", "empty.bin", "missing.bin"},
         "err empty.bin read 0\n"},
        {"output in a missing directory", {"none/out.bin", "fifo"}, "err none/out.bin\n"},
        {"output is a directory", {"sub", "fifo"}, "err sub\n"},
        {"output is a directory with a bad input", {"sub/", "missing.bin"}, "err sub/\n"},
        {"output names a directory that is missing", {"new/", "fifo"}, "err new/\n"},
        {"output is a symlink to nothing", {"dangling.bin", "fifo"}, "err dangling.bin\n"},
        {"output path is empty", {"", "fifo"}, "err \n"},
        {"output is a descriptor open only for reading",
         {"/dev/stdin", "fifo"},
         "err /dev/stdin\n"},
    };
    // The order matters, since the output made in the second round stays. The first round shows
    // that a failure leaves no new out.bin, the second that it leaves the old one as it was.
    for (bool output_exists : {false, true}) {
        if (output_exists) {
            make_existing_output("out.bin", noise);
        }
        // The cases also fix the order of the checks: "sub/" with missing.bin reports the output,
        // so a bad output is found before a bad input is.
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

TEST_F(Contract, RandomRunsMatchIndependentMerge) {
    // A pool of inputs, some short, one longer and one missing, drawn with repeats.
    struct Input {
        std::string name;
        std::optional<std::string> bytes;  // nullopt: the file does not exist
    };
    // A fixed seed makes each execution of the test draw the same sequence, so a failing run can
    // be repeated.
    std::mt19937 random(20261222);
    std::vector<Input> pool;
    for (int i = 0; i < 6; i++) {
        pool.push_back({"image" + std::to_string(i) + ".bin", random_bytes(random, kImageSize)});
    }
    // Must stay at index 6, right after the six full images: the draw below takes random() % 7 to
    // mean an input that is long enough. Inputs that make a run fail belong after it.
    pool.push_back({"longer.bin", random_bytes(random, kImageSize + 1)});
    pool.push_back({"shorter.bin", random_bytes(random, kImageSize - 1)});
    // Between 0 and 63 bytes, so it may be empty; the expected message takes the real size from
    // the pool.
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
        // One to eight inputs. A quarter of the draws use the whole pool of ten, three of which
        // are bad, so an input is bad about 7.5% of the time, and even a run of eight succeeds a
        // little more often than not.
        size_t count = 1 + random() % 8;
        for (size_t i = 0; i < count; i++) {
            // Mostly full images, so that many runs succeed.
            const Input &input = pool[random() % 4 == 0 ? random() % pool.size() : random() % 7];
            args.push_back(input.name);
            // The first bad input decides the message. Later ones still go on the command line, to
            // show that they do not change it.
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
        // An empty expected message stands for success, as each failure prints something.
        if (expected_out.empty()) {
            EXPECT_EQ(outcome.status, 0);
            EXPECT_TRUE(same_bytes(read_file(dir / "out.bin"), or_images(images)));
        } else {
            EXPECT_EQ(outcome.status, 255);
            EXPECT_FALSE(fs::exists(dir / "out.bin"));
        }
    }
}

TEST_F(Contract, FiftyThousandInputs) {
    std::vector<std::string> args = {"out.bin"};
    // About 900 kB of names and pointers, which fits the usual Linux limit for arguments, but far
    // more files than a process may usually hold open at once. An image merged with itself is
    // unchanged, so the result is noise.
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
    // The copy below reads a whole header, so a shorter file has to stop the test first.
    ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof header);
    ASSERT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
    // The Elf64 structures fit only this class; in a 32-bit file the fields used below lie
    // elsewhere.
    ASSERT_EQ(header.e_ident[EI_CLASS], ELFCLASS64);
    for (int i = 0; i < header.e_phnum; i++) {
        Elf64_Phdr segment;
        // Entries are stepped by the size the file states. With a table at 64 and entries of 56
        // bytes, entry 2 starts at 64 + 2 * 56 = 176.
        size_t at = header.e_phoff + static_cast<size_t>(i) * header.e_phentsize;
        ASSERT_LE(at + sizeof segment, elf.size());
        std::memcpy(&segment, elf.data() + at, sizeof segment);
        // A program interpreter is the dynamic loader's path. The check for a dynamic section
        // below is stricter: it also turns down a static position-independent executable, which
        // has that section but no interpreter.
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_INTERP))
            << "has a program interpreter";
        EXPECT_NE(segment.p_type, static_cast<Elf64_Word>(PT_DYNAMIC)) << "has a dynamic section";
    }
}

}  // namespace
