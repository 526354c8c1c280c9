// What happens at the output path: nothing but a complete PNG ever replaces a file. The
// runs are made as an unprivileged user (nobody) when the tests run as root, since root
// may write over read-only files.
#include "expected.h"
#include "fixtures.h"
#include "png_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

class OutputFile : public testing::Test {
protected:
    void SetUp() override {
        write_rgba_png(dir.file("in.png"), random_rgba(4, 4, 3), 4, 4);
        chmod(dir.file("in.png").c_str(), 0644);
    }
    // Gives a file the test made to the user that the runs are made as.
    static void hand_over(const std::string& path) {
        if (geteuid() == 0) {
            ASSERT_EQ(lchown(path.c_str(), unprivileged_uid(), unprivileged_gid()), 0) << path;
        }
    }
    void make_file(const std::string& name, const std::string& bytes, mode_t mode) {
        write_file(dir.file(name), bytes);
        hand_over(dir.file(name));
        chmod(dir.file(name).c_str(), mode);
    }
    RunResult run(const std::string& output, RunOptions options = {}) {
        options.working_dir = dir.path();
        options.as_unprivileged_user = true;
        return run_halofix({"in.png", output}, options);
    }
    static mode_t mode_of(const std::string& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }
    static void expect_saved(const RunResult& result, const std::string& output) {
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out, banner + "in.png processed (dilate) and saved as " + output + "\n");
        EXPECT_EQ(result.err, "");
    }

    TempDir dir;
};

TEST_F(OutputFile, NewFileGetsTheUsualModeUnderTheUmask) {
    for (const int mask : {022, 027, 077, 002}) {
        RunOptions options;
        options.umask_bits = mask;
        const RunResult result = run("new.png", options);
        expect_saved(result, "new.png");
        EXPECT_EQ(mode_of(dir.file("new.png")), static_cast<mode_t>(0666 & ~mask)) << "umask " << mask;
        unlink(dir.file("new.png").c_str());
    }
    EXPECT_EQ(list_folder(dir.path()), "in.png");
}

TEST_F(OutputFile, ReplacedFileKeepsItsModeAndLinksKeepTheirTarget) {
    make_file("old.png", "old", 0604);
    make_file("private.png", "private", 0600);
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0777), 0);
    hand_over(dir.file("sub"));
    make_file("sub/target.png", "target", 0640);
    ASSERT_EQ(symlink("sub/target.png", dir.file("link.png").c_str()), 0);
    ASSERT_EQ(symlink("link.png", dir.file("link_to_link.png").c_str()), 0);
    ASSERT_EQ(symlink("sub/not-yet.png", dir.file("dangling.png").c_str()), 0);

    for (const auto& [name, mode] : {std::pair<std::string, mode_t>{"old.png", 0604}, {"private.png", 0600}}) {
        SCOPED_TRACE(name);
        expect_saved(run(name), name);
        EXPECT_EQ(mode_of(dir.file(name)), mode);
        EXPECT_NO_THROW(read_png(dir.file(name)));
    }
    const std::pair<std::string, std::string> links[] = {
        {"link.png", "sub/target.png"}, {"link_to_link.png", "sub/target.png"}, {"dangling.png", "sub/not-yet.png"}};
    for (const auto& [link, target] : links) {
        SCOPED_TRACE(link);
        write_file(dir.file("sub/target.png"), "target");
        expect_saved(run(link), link);
        struct stat info {};
        ASSERT_EQ(lstat(dir.file(link).c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
        EXPECT_NO_THROW(read_png(dir.file(target)));
    }
    EXPECT_EQ(mode_of(dir.file("sub/target.png")), 0640u);
    EXPECT_EQ(list_folder(dir.path()), "dangling.png in.png link.png link_to_link.png old.png private.png sub");
    EXPECT_EQ(list_folder(dir.file("sub")), "not-yet.png target.png");
}

TEST_F(OutputFile, DevicesAndPipesAreWrittenDirectly) {
    expect_saved(run("/dev/null"), "/dev/null");

    ASSERT_EQ(mkfifo(dir.file("pipe").c_str(), 0666), 0);
    hand_over(dir.file("pipe"));
    auto reader = std::async(std::launch::async, [this] { return read_file(dir.file("pipe")); });
    expect_saved(run("pipe"), "pipe");
    const std::string piped = reader.get();
    EXPECT_EQ(piped.substr(1, 3), "PNG");
    EXPECT_EQ(list_folder(dir.path()), "in.png pipe");
}

struct FailureCase {
    const char* name;
    std::string input;
    std::string output;
    long long file_size_limit_bytes;
    std::string expected_err;  // empty: the save error or a libpng error, whichever sees the failure first
};

TEST_F(OutputFile, FailedSavesLeaveThePathAsItWas) {
    make_file("readonly.png", "read-only", 0444);
    make_file("existing.png", "existing", 0666);
    ASSERT_EQ(mkdir(dir.file("folder.png").c_str(), 0777), 0);
    // A noisy image compresses badly, so a small limit is hit in the middle of the image data.
    write_rgba_png(dir.file("noisy.png"), random_rgba(300, 300, 4), 300, 300);

    const FailureCase cases[] = {
        {"read-only file", "in.png", "readonly.png", -1, "Error saving image to file readonly.png\n"},
        {"a folder", "in.png", "folder.png", -1, "Error saving image to file folder.png\n"},
        {"full device, seen only at close", "in.png", "/dev/full", -1, "Error saving image to file /dev/full\n"},
        {"full device, seen while writing", "noisy.png", "/dev/full", -1, "libpng ERROR: Write Error\n"},
        {"disk fills up at the end", "in.png", "existing.png", 100, ""},
        {"disk fills up mid-file", "noisy.png", "existing.png", 20000, "libpng ERROR: Write Error\n"},
        {"disk fills up, new file", "noisy.png", "new.png", 20000, "libpng ERROR: Write Error\n"},
    };
    for (const std::string level : {"default", "fast", "small"}) {
        for (const FailureCase& c : cases) {
            SCOPED_TRACE(level + ": " + c.name);
            RunOptions options;
            options.working_dir = dir.path();
            options.as_unprivileged_user = true;
            options.file_size_limit_bytes = c.file_size_limit_bytes;
            const RunResult result = run_halofix({"-compress", level, c.input, c.output}, options);
            EXPECT_EQ(result.exit_status, 1);
            EXPECT_EQ(result.out, banner);
            const std::string save_error = "Error saving image to file " + c.output + "\n";
            if (level != "default") {
                EXPECT_EQ(result.err, save_error);  // the new writers report every failure so
            } else if (c.expected_err.empty()) {
                EXPECT_TRUE(result.err == save_error || result.err == "libpng ERROR: Write Error\n") << result.err;
            } else {
                EXPECT_EQ(result.err, c.expected_err);
            }
        }
    }
    EXPECT_EQ(read_file(dir.file("readonly.png")), "read-only");
    EXPECT_EQ(read_file(dir.file("existing.png")), "existing");
    EXPECT_EQ(list_folder(dir.path()), "existing.png folder.png in.png noisy.png readonly.png");
    EXPECT_EQ(list_folder(dir.file("folder.png")), "");
}

// A run killed while it writes leaves the old output whole, and at most its hidden
// temporary file beside it.
TEST_F(OutputFile, KillingARunMidWriteKeepsTheOldOutput) {
    write_rgba_png(dir.file("noisy.png"), random_rgba(2000, 1500, 5), 2000, 1500);
    make_file("out.png", "old output", 0644);
    const int pid = spawn_halofix({"noisy.png", "out.png"}, dir.path());
    const std::string temp = wait_for_temporary_file(dir.path(), 1);
    ASSERT_FALSE(temp.empty()) << "the run never started writing";
    ASSERT_EQ(signal_and_wait(pid, SIGKILL), SIGKILL) << "the run finished before it was killed";
    EXPECT_EQ(read_file(dir.file("out.png")), "old output");
    EXPECT_EQ(list_folder(dir.path()), temp + " in.png noisy.png out.png");
}

// A pipe reached through a path, as process substitution (>(cat > out.png)) gives one:
// the link's text is "pipe:[N]", which names no file, so the path itself is opened.
TEST_F(OutputFile, PipesReachedThroughFdLinksAreWrittenDirectly) {
    for (const std::string folder : {"/dev/fd/", "/proc/self/fd/"}) {
        SCOPED_TRACE(folder);
        int ends[2] = {-1, -1};
        ASSERT_EQ(pipe(ends), 0);  // inherited by the run, which writes a small PNG into the pipe's buffer
        const std::string output = folder + std::to_string(ends[1]);
        // As the pipe's owner: nobody may open another user's pipe through /proc.
        const RunResult result = run_halofix({"in.png", output}, run_in(dir.path()));
        close(ends[1]);
        std::string piped;
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(ends[0], chunk, sizeof chunk)) > 0) {
            piped.append(chunk, static_cast<std::size_t>(got));
        }
        close(ends[0]);
        expect_saved(result, output);
        write_file(dir.file("piped.png"), piped);
        EXPECT_EQ(read_png(dir.file("piped.png")).width, 4u);
        unlink(dir.file("piped.png").c_str());
        EXPECT_EQ(list_folder(dir.path()), "in.png");
    }
}

// Links in /proc report a size of 64 whatever their length: the whole target is read.
TEST_F(OutputFile, AFileReachedThroughALongProcLinkIsReplaced) {
    const std::string folder = dir.file(std::string(120, 'f'));
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    hand_over(folder);
    make_file(std::string(120, 'f') + "/out.png", "old output", 0644);
    const int fd = open((folder + "/out.png").c_str(), O_RDONLY);  // inherited by the run
    ASSERT_GE(fd, 0);
    const std::string output = "/proc/self/fd/" + std::to_string(fd);
    const RunResult result = run(output);
    close(fd);
    expect_saved(result, output);
    EXPECT_EQ(read_png(folder + "/out.png").width, 4u);
    EXPECT_EQ(list_folder(folder), "out.png");
}

struct InPlaceCase {
    const char* name;
    mode_t folder_mode;
    bool hard_link;
    bool owned_by_test;  // and only writable by the run's user through its mode
};

// Where a temporary file and a rename cannot work, or would change more than the content,
// the existing file is written in place: same inode, links, owner and mode.
TEST_F(OutputFile, WritesInPlaceWhereRenamingWouldNotKeepTheFile) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand files to another user";
    }
    const InPlaceCase cases[] = {
        {"folder the user may not write", 0555, false, false},
        {"second hard link", 0777, true, false},
        {"another user's file", 0777, false, true},
    };
    for (const InPlaceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir.file("out");
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        hand_over(folder);
        write_file(folder + "/out.png", std::string(5000, 'x'));
        chmod((folder + "/out.png").c_str(), 0646);
        if (!c.owned_by_test) {
            hand_over(folder + "/out.png");
        }
        if (c.hard_link) {
            ASSERT_EQ(link((folder + "/out.png").c_str(), (folder + "/other-name.png").c_str()), 0);
        }
        chmod(folder.c_str(), c.folder_mode);
        struct stat before {};
        ASSERT_EQ(stat((folder + "/out.png").c_str(), &before), 0);

        expect_saved(run("out/out.png"), "out/out.png");
        struct stat after {};
        ASSERT_EQ(stat((folder + "/out.png").c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(read_png(folder + "/out.png").width, 4u);  // the old, longer bytes are gone
        if (c.hard_link) {
            EXPECT_EQ(read_file(folder + "/other-name.png"), read_file(folder + "/out.png"));
        }
        EXPECT_EQ(list_folder(folder), c.hard_link ? "other-name.png out.png" : "out.png");
        chmod(folder.c_str(), 0777);
        std::filesystem::remove_all(folder);
    }
}

// A file mounted on its own, as container volumes of one file are: renaming over a mount
// point fails, so the complete bytes are copied into it.
TEST_F(OutputFile, ABindMountedFileIsWrittenThrough) {
    if (geteuid() != 0 || system("unshare -m true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs root and mount namespaces";
    }
    write_file(dir.file("volume.png"), "old volume");
    write_file(dir.file("out.png"), "mount point");
    RunOptions options;
    options.working_dir = dir.path();
    options.wrapper = {"unshare", "-m", "sh", "-c", "mount --bind volume.png out.png && exec \"$0\" \"$@\""};
    const RunResult result = run_halofix({"in.png", "out.png"}, options);
    expect_saved(result, "out.png");
    EXPECT_EQ(read_png(dir.file("volume.png")).width, 4u);
    EXPECT_EQ(read_file(dir.file("out.png")), "mount point");
    EXPECT_EQ(list_folder(dir.path()), "in.png out.png volume.png");
}

// The signals that end a run in a terminal or a job system remove the temporary file and
// then end the process by the same signal, so that the caller sees what ended it.
TEST_F(OutputFile, SignalsMidWriteRemoveTheTemporaryFile) {
    write_rgba_png(dir.file("noisy.png"), random_rgba(2000, 1500, 5), 2000, 1500);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGALRM, SIGUSR1, SIGPIPE}) {
        SCOPED_TRACE(strsignal(signal_number));
        make_file("out.png", "old output", 0644);
        const int pid = spawn_halofix({"noisy.png", "out.png"}, dir.path());
        const bool writing = !wait_for_temporary_file(dir.path(), 1).empty();
        ASSERT_TRUE(writing) << "the run never started writing";
        ASSERT_EQ(signal_and_wait(pid, signal_number), signal_number) << "the run finished before the signal";
        EXPECT_EQ(read_file(dir.file("out.png")), "old output");
        EXPECT_EQ(list_folder(dir.path()), "in.png noisy.png out.png");
    }
}

// The new levels write the file only once it is compressed: a signal during compression
// finds an empty temporary file, which goes as well.
TEST_F(OutputFile, ASignalWhileCompressingRemovesTheTemporaryFile) {
    write_rgba_png(dir.file("noisy.png"), random_rgba(1500, 1000, 6), 1500, 1000);
    make_file("out.png", "old output", 0644);
    const int pid = spawn_halofix({"-compress", "small", "noisy.png", "out.png"}, dir.path());
    const bool started = !wait_for_temporary_file(dir.path(), 0).empty();
    ASSERT_TRUE(started) << "the run never opened its temporary file";
    ASSERT_EQ(signal_and_wait(pid, SIGTERM), SIGTERM) << "the run finished before the signal";
    EXPECT_EQ(read_file(dir.file("out.png")), "old output");
    EXPECT_EQ(list_folder(dir.path()), "in.png noisy.png out.png");
}

// A file-size limit as `ulimit -f` sets it, with SIGXFSZ left to end the run.
TEST_F(OutputFile, AFileSizeLimitEndsTheRunBySigxfszWithoutATemporaryFile) {
    write_rgba_png(dir.file("noisy.png"), random_rgba(300, 300, 4), 300, 300);
    make_file("out.png", "old output", 0644);
    RunOptions options;
    options.file_size_limit_bytes = 20000;
    options.ignore_sigxfsz = false;
    options.working_dir = dir.path();
    options.as_unprivileged_user = true;
    for (const std::string level : {"default", "fast", "small"}) {
        SCOPED_TRACE(level);
        const RunResult result = run_halofix({"-compress", level, "noisy.png", "out.png"}, options);
        EXPECT_EQ(result.signal, SIGXFSZ);
        EXPECT_EQ(read_file(dir.file("out.png")), "old output");
        EXPECT_EQ(list_folder(dir.path()), "in.png noisy.png out.png");
    }
}

// A tmpfs of `kib` KiB at `folder`, in a mount namespace of this test process's own, so
// that nothing outside sees it. False where mounting is not allowed.
bool mount_small_tmpfs(const std::string& folder, int kib) {
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    const std::string size = "size=" + std::to_string(kib) + "k,mode=0777";
    return mount("tmpfs", folder.c_str(), "tmpfs", 0, size.c_str()) == 0;
}

// Fills the file system of `folder` with one file, then frees `free_bytes` of it again.
void fill_leaving(const std::string& folder, long free_bytes) {
    const std::string filler = folder + "/.filler";
    const int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(1 << 16, '\0');
    off_t size = 0;
    for (ssize_t written = 0; (written = write(fd, block.data(), block.size())) > 0;) {
        size += written;
    }
    ASSERT_EQ(ftruncate(fd, std::max<off_t>(0, size - free_bytes)), 0);
    close(fd);
}

struct FullDiskCase {
    const char* name;
    bool hard_link;        // the file has a second name, so it is written in place
    bool closed_folder;    // a folder the run's user may not write: in place too
    bool batch;            // -inplace on the folder, else a single run onto the file
    long free_bytes;       // left on the disk before the run
};

// A disk that fills up while a file is rewritten leaves the file as it was, byte for byte,
// on every route, and says that nothing was saved; with room enough the same run works.
TEST_F(OutputFile, AFullDiskLeavesARewrittenFileAsItWas) {
    const std::string mount_point = dir.file("disk");
    ASSERT_EQ(mkdir(mount_point.c_str(), 0777), 0);
    if (!mount_small_tmpfs(mount_point, 1024)) {
        GTEST_SKIP() << "needs root and mount namespaces";
    }
    // A palette file of noise: small as it is, and about four times larger as RGBA.
    write_png_fixture(dir.file("palette.png"), PngKind::palette4_trns, 400, 400, 9);
    const std::string original = read_file(dir.file("palette.png"));
    const FullDiskCase cases[] = {
        {"hard link, disk full", true, false, false, 0},
        {"hard link, a little room", true, false, false, 60000},
        {"hard link, batch", true, false, true, 60000},
        {"closed folder, almost the room needed", false, true, false, 250000},
        {"closed folder, batch", false, true, true, 100000},
        {"renamed into place, disk full", false, false, false, 0},
        {"renamed into place, room for half", false, false, true, 250000},
    };
    for (const FullDiskCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = mount_point + "/art";
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        write_file(folder + "/a.png", original);
        hand_over(folder + "/a.png");
        hand_over(folder);
        if (c.hard_link) {
            ASSERT_EQ(link((folder + "/a.png").c_str(), (folder + "/b.png").c_str()), 0);
        }
        write_file(mount_point + "/in.png", original);
        fill_leaving(mount_point, c.free_bytes);
        chmod(folder.c_str(), c.closed_folder ? 0555 : 0777);

        RunOptions options = run_in(mount_point);
        options.as_unprivileged_user = true;
        // A single run may not write onto its input, so it reads a copy under another name
        // and writes the file (its second name, with a hard link).
        const std::string output = c.hard_link ? "art/b.png" : "art/a.png";
        const std::vector<std::string> args =
            c.batch ? std::vector<std::string>{"-inplace", "art"} : std::vector<std::string>{"in.png", output};
        const RunResult result = run_halofix(args, options);
        if (c.batch) {
            EXPECT_NE(result.err.find("Error: art/a.png: cannot save art/a.png: No space left on device\n"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(result.out, banner + "0 files saved, 1 failed\n");
        } else {
            EXPECT_TRUE(result.err == "Error saving image to file " + output + "\n" ||
                        result.err == "libpng ERROR: Write Error\n")
                << result.err;
        }
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_TRUE(read_file(folder + "/a.png") == original) << "the file changed";
        if (c.hard_link) {
            EXPECT_TRUE(read_file(folder + "/b.png") == original) << "its second name changed";
        }
        EXPECT_EQ(list_folder(folder), c.hard_link ? "a.png b.png" : "a.png");

        unlink((mount_point + "/.filler").c_str());
        const RunResult with_room = run_halofix(args, options);  // the same run saves
        EXPECT_EQ(with_room.exit_status, 0) << with_room.err;
        unlink((mount_point + "/in.png").c_str());
        EXPECT_EQ(read_png(folder + "/a.png").width, 400u);
        chmod(folder.c_str(), 0777);
        std::filesystem::remove_all(folder);
    }
}

// A POSIX ACL as the kernel stores it (system.posix_acl_access): owner rw, the named user
// nobody rw, owning group r, mask rw, others none.
std::string acl_with_named_user(unsigned uid) {
    std::string acl = little_endian(2, 4);  // the format's version
    const auto entry = [&](unsigned tag, unsigned permissions, std::uint32_t id) {
        acl += little_endian(tag, 2) + little_endian(permissions, 2) + little_endian(id, 4);
    };
    constexpr std::uint32_t no_id = 0xffffffffu;
    entry(0x01, 6, no_id);  // the owner
    entry(0x02, 6, uid);    // a named user
    entry(0x04, 4, no_id);  // the owning group
    entry(0x10, 6, no_id);  // the mask
    entry(0x20, 0, no_id);  // others
    return acl;
}

std::string attribute(const std::string& path, const std::string& name) {
    std::string value(4096, '\0');
    const ssize_t size = getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
    return size < 0 ? "(none)" : value;
}

bool set_attribute(const std::string& path, const std::string& name, const std::string& value) {
    return setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0;
}

// A replaced file keeps its ACL (a named user's entry, and the owning group's narrower
// rights under the mask) and its extended attributes, carried over to the new file.
// trusted.* exist only for a privileged run: others can neither see nor set them.
TEST_F(OutputFile, ReplacedFileKeepsItsAclAndExtendedAttributes) {
    make_file("out.png", "old output", 0660);
    const std::string acl = acl_with_named_user(65534);
    if (!set_attribute(dir.file("out.png"), "system.posix_acl_access", acl) ||
        !set_attribute(dir.file("out.png"), "user.origin", "painted by hand")) {
        GTEST_SKIP() << "the file system keeps no ACLs or user attributes";
    }
    const bool trusted = set_attribute(dir.file("out.png"), "trusted.build", "42");  // root only
    struct stat before {};
    ASSERT_EQ(stat(dir.file("out.png").c_str(), &before), 0);

    for (const bool as_user : {false, true}) {
        SCOPED_TRACE(as_user ? "as a user" : "as root");
        RunOptions options = run_in(dir.path());
        options.as_unprivileged_user = as_user;
        expect_saved(run_halofix({"in.png", "out.png"}, options), "out.png");
        struct stat after {};
        ASSERT_EQ(stat(dir.file("out.png").c_str(), &after), 0);
        EXPECT_EQ(read_png(dir.file("out.png")).width, 4u);
        EXPECT_EQ(attribute(dir.file("out.png"), "system.posix_acl_access"), acl);
        EXPECT_EQ(attribute(dir.file("out.png"), "user.origin"), "painted by hand");
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (trusted && !as_user) {
            EXPECT_EQ(attribute(dir.file("out.png"), "trusted.build"), "42");
        }
        EXPECT_EQ(list_folder(dir.path()), "in.png out.png");
    }
}

// A folder's default ACL gives new files entries of their own; a file that had none must
// not gain them by being replaced, nor any other widening.
TEST_F(OutputFile, AFolderDefaultAclDoesNotWidenAReplacedFile) {
    make_file("out.png", "old output", 0600);
    std::string default_acl = acl_with_named_user(65534);
    default_acl.replace(4 + 8 * 4 + 2, 2, little_endian(4, 2));  // others may read new files
    if (!set_attribute(dir.path(), "system.posix_acl_default", default_acl)) {
        GTEST_SKIP() << "the file system keeps no ACLs";
    }
    for (const std::string level : {"default", "fast"}) {
        SCOPED_TRACE(level);
        RunOptions options = run_in(dir.path());
        options.as_unprivileged_user = true;
        const RunResult result = run_halofix({"-compress", level, "in.png", "out.png"}, options);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(attribute(dir.file("out.png"), "system.posix_acl_access"), "(none)");
        EXPECT_EQ(mode_of(dir.file("out.png")), 0600u);
    }
}

// Where a write in place fails part-way and the old bytes cannot be written back either
// (here a file-size limit below the file's old size stops both), the message says the
// file is damaged: never "cannot save", which would claim it was left as it was.
TEST_F(OutputFile, AFileThatCouldNotBeRestoredIsReportedDamaged) {
    write_rgba_png(dir.file("noisy.png"), random_rgba(300, 300, 4), 300, 300);
    make_file("out.png", std::string(1 << 20, 'x'), 0644);
    ASSERT_EQ(link(dir.file("out.png").c_str(), dir.file("other-name.png").c_str()), 0);
    RunOptions options = run_in(dir.path());
    options.as_unprivileged_user = true;
    options.file_size_limit_bytes = 20000;
    const RunResult result = run_halofix({"noisy.png", "out.png"}, options);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, banner);
    EXPECT_EQ(result.err, "Error: out.png is damaged: writing it stopped part-way (File too large) and its old "
                          "content could not be put back (File too large)\n");
}

}  // namespace
