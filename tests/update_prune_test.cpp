// -update after a fresh copy of the tree or of its outputs, and why it redoes a file;
// -exclude's patterns; -prune, which removes only what this tool made. The real binary on
// trees the tests make.
#include "content_hash.h"
#include "expected.h"
#include "fixtures.h"
#include "json_reader.h"
#include "run_tool.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What became of each input, by its name, from -json's records.
std::map<std::string, std::string> statuses_of(const std::string& out) {
    std::map<std::string, std::string> statuses;
    for (const std::string& line : lines_of(out)) {
        const JsonValue record = parse_json(line);
        statuses[record["input"].text] = record["status"].text;
    }
    return statuses;
}

// Every file under the folder with its bytes, by its path in it; the state file by name
// only, since it holds identities that differ from run to run.
std::map<std::string, std::string> contents(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = std::filesystem::relative(entry.path(), folder).string();
        if (entry.is_directory()) {
            files[name + "/"] = "";
        } else {
            files[name] = name == ".halofix-state" ? "" : read_file(entry.path().string());
        }
    }
    return files;
}

timespec mtime_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mtim;
}

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

class TreeRuns : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.file("art/ui/deep"));
        std::filesystem::create_directories(dir.file("art/fx"));
        write_rgba_png(dir.file("art/a.png"), random_rgba(24, 16, 1), 24, 16);
        write_rgba_png(dir.file("art/b.png"), random_rgba(10, 10, 2), 10, 10);
        write_rgba_png(dir.file("art/ui/button.png"), random_rgba(12, 9, 3), 12, 9);
        write_rgba_png(dir.file("art/ui/deep/icon.png"), random_rgba(8, 8, 4), 8, 8);
        write_stb_fixture(dir.file("art/fx/spark.tga"), StbFormat::tga, random_rgba(12, 8, 5), 12, 8, 4);
    }
    RunResult run(std::vector<std::string> args, const std::string& where = "") {
        args.insert(args.begin(), {"-j", "1"});
        return run_halofix(args, run_in(where.empty() ? dir.path() : dir.file(where)));
    }
    static std::string totals_of(const RunResult& result) { return lines_of(result.out).back(); }

    TempDir dir;
};

// A fresh checkout of the tree elsewhere, an output folder copied or restored from an
// archive: every identity differs, the bytes do not, so nothing is done again, and the
// records take the new identities.
TEST_F(TreeRuns, UpdateSurvivesACopyOfTheTreeOrOfItsOutputs) {
    ASSERT_EQ(run({"-q", "-update", "-o", "out", "art"}).exit_status, 0);
    const std::map<std::string, std::string> made = contents(dir.file("out"));
    std::vector<std::string> outputs;
    for (const auto& [name, bytes] : made) {
        if (name.ends_with(".png")) {
            outputs.push_back(name);
        }
    }
    ASSERT_EQ(outputs.size(), 5u);

    // The tree copied elsewhere (new inodes and times), run from there into the same folder.
    std::filesystem::create_directories(dir.file("clone"));
    std::filesystem::copy(dir.file("art"), dir.file("clone/art"), std::filesystem::copy_options::recursive);
    RunResult result = run({"-json", "-update", "-o", "../out", "art"}, "clone");
    EXPECT_EQ(result.exit_status, 0) << result.err;
    for (const auto& [input, status] : statuses_of(result.out)) {
        EXPECT_EQ(status, "skipped") << input;
    }
    EXPECT_NE(read_file(dir.file("out/.halofix-state")).find(std::filesystem::canonical(dir.file("clone/art")).string()),
              std::string::npos)
        << "the records did not take the copy's identities";

    // The output folder copied (as cp -a or a cache restored from a tar makes it: new
    // inodes), then the original tree again.
    std::filesystem::copy(dir.file("out"), dir.file("restored"), std::filesystem::copy_options::recursive);
    std::map<std::string, timespec> times;
    for (const std::string& name : outputs) {
        times[name] = mtime_of(dir.file("restored/" + name));
    }
    result = run({"-update", "-o", "restored", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, banner + "0 files saved, 0 failed, 5 skipped\n");
    for (const std::string& name : outputs) {
        EXPECT_TRUE(same_time(mtime_of(dir.file("restored/" + name)), times[name])) << name << " was rewritten";
    }
    EXPECT_EQ(contents(dir.file("restored")), made);
}

// Why files are done again, counted on the totals line; nothing of it when all is up to date.
TEST_F(TreeRuns, UpdateSaysWhyItRedoesFiles) {
    ASSERT_EQ(run({"-q", "-update", "-o", "out", "art"}).exit_status, 0);
    // The same name holding other bytes; a new file; an output changed, another deleted.
    write_rgba_png(dir.file("art/a.png"), random_rgba(24, 16, 77), 24, 16);
    write_rgba_png(dir.file("art/new.png"), random_rgba(6, 6, 78), 6, 6);
    write_file(dir.file("out/b.png"), "not what was made");
    std::filesystem::remove(dir.file("out/ui/button.png"));
    RunResult result = run({"-update", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(totals_of(result),
              "4 files saved, 0 failed, 2 skipped; not up to date: 1 new, 1 input changed, 2 output missing or changed");
    // A file that takes another's output name (spark.png where spark.tga made it) is an input changed.
    std::filesystem::remove(dir.file("art/fx/spark.tga"));
    write_rgba_png(dir.file("art/fx/spark.png"), random_rgba(12, 8, 55), 12, 8);
    result = run({"-update", "-o", "out", "art"});
    EXPECT_EQ(totals_of(result), "1 file saved, 0 failed, 5 skipped; not up to date: 1 input changed");
    result = run({"-update", "-premul", "-o", "out", "art"});
    EXPECT_EQ(totals_of(result), "6 files saved, 0 failed; not up to date: 6 options changed");
    result = run({"-update", "-premul", "-o", "out", "art"});
    EXPECT_EQ(totals_of(result), "0 files saved, 0 failed, 6 skipped");
    EXPECT_EQ(run({"-q", "-update", "-premul", "-o", "out", "art"}).out, "");
}

struct ExcludeCase {
    const char* name;
    std::vector<std::string> patterns;
    std::set<std::string> done;  // the inputs processed
};

// A pattern matches the path under the named folder; '*' and '?' stay within a folder,
// '**' spans any depth, and a folder that matches takes everything in it.
TEST_F(TreeRuns, ExcludeLeavesFilesOutAsIfTheyWereNotThere) {
    const std::string a = "art/a.png", b = "art/b.png", button = "art/ui/button.png",
                      icon = "art/ui/deep/icon.png", spark = "art/fx/spark.tga";
    const ExcludeCase cases[] = {
        {"a name at the top", {"a.png"}, {b, button, icon, spark}},
        {"* stays in its folder", {"*.png"}, {button, icon, spark}},
        {"** at any depth", {"**/*.png"}, {spark}},
        {"a folder", {"ui"}, {a, b, spark}},
        {"a folder's contents", {"ui/**"}, {a, b, spark}},
        {"a folder at any depth", {"**/deep"}, {a, b, button, spark}},
        {"a set and a ?", {"[ab].png", "f?/*.tga"}, {button, icon}},
        {"a negated set", {"[!a].png"}, {a, button, icon, spark}},
        {"a leading ./ and a doubled slash", {"./ui//button.png"}, {a, b, icon, spark}},
    };
    for (const ExcludeCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args;
        for (const std::string& pattern : c.patterns) {
            args.insert(args.end(), {"-exclude", pattern});
        }
        args.insert(args.end(), {"-json", "-check", "-o", "out", "art"});
        const RunResult result = run(args);
        EXPECT_EQ(result.exit_status, 1) << result.err;
        std::set<std::string> done;
        for (const auto& [input, status] : statuses_of(result.out)) {
            done.insert(input);
        }
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(result.err.find("matched no file"), std::string::npos) << result.err;
    }

    // With -base the paths are the base's; named files and lists are matched as named.
    write_file(dir.file("list"), "art/a.png\nart/ui/button.png\nart/fx/spark.tga\n");
    RunResult result = run({"-exclude", "art/ui/**", "-json", "-check", "-base", ".", "-o", "out", "art"});
    EXPECT_EQ(statuses_of(result.out).size(), 3u) << result.out;
    result = run({"-exclude", "art/fx/*", "-json", "-check", "-files-from", "list", "-o", "out", "art/b.png"});
    EXPECT_EQ(statuses_of(result.out), (std::map<std::string, std::string>{
                                           {a, "would change"}, {b, "would change"}, {button, "would change"}}));
    // In place too; an excluded file is neither done nor counted.
    std::filesystem::copy(dir.file("art"), dir.file("copy"), std::filesystem::copy_options::recursive);
    result = run({"-exclude", "**/button.png", "-inplace", "copy"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(totals_of(result), "3 files saved, 0 failed");
    EXPECT_EQ(read_file(dir.file("copy/ui/button.png")), read_file(dir.file("art/ui/button.png")));

    // A pattern that matches nothing is a warning (not with -q), not an error.
    result = run({"-exclude", "nothing/**", "-exclude", "b.png", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("Warning: -exclude nothing/** matched no file\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("-exclude b.png"), std::string::npos) << result.out;
    EXPECT_EQ(totals_of(result), "4 files saved, 0 failed");
    EXPECT_EQ(run({"-q", "-exclude", "nothing/**", "-o", "out", "art"}).out, "");
}

// A folder renamed in the tree, then -update -prune: the output folder is what a clean run
// into an empty folder makes, the same files with the same bytes. -check only says so.
TEST_F(TreeRuns, PruneLeavesTheOutputsAsACleanRunWould) {
    ASSERT_EQ(run({"-q", "-update", "-o", "out", "art"}).exit_status, 0);
    std::filesystem::rename(dir.file("art/ui"), dir.file("art/menu"));
    RunResult result = run({"-check", "-update", "-prune", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    const std::vector<std::string> lines = lines_of(result.out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "out/ui/button.png would be pruned: its input is gone"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "out/ui/deep/icon.png would be pruned: its input is gone"), 1);
    EXPECT_EQ(lines.back(), "2 files would change, 0 unchanged, 0 failed, 3 skipped, 2 would be pruned; not up to date: 2 new");
    EXPECT_TRUE(file_exists(dir.file("out/ui/button.png")));

    result = run({"-json", "-update", "-prune", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(statuses_of(result.out)[dir.file("art/ui/button.png")], "pruned");
    ASSERT_EQ(run({"-q", "-update", "-o", "clean", "art"}).exit_status, 0);
    EXPECT_EQ(contents(dir.file("out")), contents(dir.file("clean")));
    // Excluded inputs make no outputs either.
    ASSERT_EQ(run({"-q", "-update", "-prune", "-exclude", "menu", "-o", "out", "art"}).exit_status, 0);
    ASSERT_EQ(run({"-q", "-update", "-exclude", "menu", "-o", "clean2", "art"}).exit_status, 0);
    EXPECT_EQ(contents(dir.file("out")), contents(dir.file("clean2")));
}

// The line of `state` whose record is for `key`, given the record key `new_key` instead,
// with its checksum made again: a record as a tampered or foreign state file could hold.
std::string record_moved_to(const std::string& state, const std::string& key, const std::string& new_key) {
    for (const std::string& line : lines_of(state)) {
        if (line.rfind(key + "\t", 0) == 0) {
            std::string moved = new_key + line.substr(key.size());
            moved.erase(moved.rfind('\t'));
            char checksum[24];
            std::snprintf(checksum, sizeof checksum, "%016llx", static_cast<unsigned long long>(text_checksum(moved)));
            return moved + "\t" + checksum + "\n";
        }
    }
    ADD_FAILURE() << "no record for " << key;
    return "";
}

// -prune removes only a regular file, inside the folder, reached without a link, that
// is still the one it made: never a file it did not make, whatever the state file says.
TEST_F(TreeRuns, PruneNeverRemovesWhatItDidNotMake) {
    ASSERT_EQ(run({"-q", "-update", "-o", "out", "art"}).exit_status, 0);
    const std::string made = read_file(dir.file("out/a.png"));
    // Files beside it that hold the very bytes of an output, so that only the path guards them.
    std::filesystem::create_directories(dir.file("victims"));
    write_file(dir.file("victims/a.png"), made);
    write_file(dir.file("out/mine.png"), made);  // never recorded
    std::filesystem::create_directory_symlink(dir.file("victims"), dir.file("out/link"));
    std::string state = read_file(dir.file("out/.halofix-state"));
    for (const std::string& key : std::vector<std::string>{"../victims/a.png", dir.file("victims/a.png"), "link/a.png",
                                                            "./a.png", "fx//../a.png"}) {
        state += record_moved_to(state, "a.png", key);
    }
    write_file(dir.file("out/.halofix-state"), state);
    // b.png holds other bytes now: not the file that was made.
    write_file(dir.file("out/b.png"), "edited by hand");
    std::filesystem::remove_all(dir.file("art"));
    std::filesystem::create_directories(dir.file("art"));

    const RunResult result = run({"-prune", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_NE(result.out.find("Warning: out/b.png: not pruned: it is no longer the file this tool made\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(lines_of(result.out).back(), "0 files saved, 0 failed, 4 pruned");
    EXPECT_EQ(read_file(dir.file("victims/a.png")), made);
    EXPECT_EQ(read_file(dir.file("out/mine.png")), made);
    EXPECT_EQ(read_file(dir.file("out/b.png")), "edited by hand");
    EXPECT_FALSE(file_exists(dir.file("out/a.png")));
    EXPECT_FALSE(file_exists(dir.file("out/ui")));  // emptied, so removed
    // The state forgets what it pruned and what it no longer owns.
    EXPECT_EQ(read_file(dir.file("out/.halofix-state")), "halofix-state\t2\n");
}

// Shards of one tree prune only their own share: another shard's outputs are claimed.
TEST_F(TreeRuns, PruneInAShardLeavesTheOtherShardsOutputs) {
    ASSERT_EQ(run({"-q", "-update", "-o", "out", "art"}).exit_status, 0);
    for (const std::string shard : {"0/2", "1/2"}) {
        const RunResult result = run({"-shard", shard, "-update", "-prune", "-o", "out", "art"});
        EXPECT_EQ(result.exit_status, 0) << result.err;
        EXPECT_EQ(result.out.find("pruned"), std::string::npos) << result.out;
    }
    std::filesystem::remove_all(dir.file("art/ui"));
    std::size_t pruned = 0;
    for (const std::string shard : {"0/2", "1/2"}) {
        const RunResult result = run({"-shard", shard, "-update", "-prune", "-o", "out", "art"});
        for (const std::string& line : lines_of(result.out)) {
            pruned += line.find(" pruned: its input is gone") != std::string::npos ? 1 : 0;
        }
    }
    EXPECT_EQ(pruned, 2u);
    EXPECT_FALSE(file_exists(dir.file("out/ui")));
}

// -stamp moves only when an output changed (saved, or pruned) or the stamp is missing:
// what a build makes from the outputs depends on it.
TEST_F(TreeRuns, StampMovesOnlyWhenAnOutputChanged) {
    const timespec long_ago{1000000000, 0};
    const auto age = [&] {
        const timespec times[2] = {long_ago, long_ago};
        ASSERT_EQ(utimensat(AT_FDCWD, dir.file("stamp").c_str(), times, 0), 0);
    };
    const auto moved = [&] { return !same_time(mtime_of(dir.file("stamp")), long_ago); };
    ASSERT_EQ(run({"-q", "-update", "-prune", "-stamp", "stamp", "-o", "out", "art"}).exit_status, 0);
    EXPECT_TRUE(file_exists(dir.file("stamp")));
    age();
    const std::vector<std::string> again = {"-q", "-update", "-prune", "-stamp", "stamp", "-o", "out", "art"};
    EXPECT_EQ(run(again).exit_status, 0);
    EXPECT_FALSE(moved()) << "nothing changed";
    EXPECT_EQ(run({"-q", "-stamp", "stamp", "-o", "out", "art"}).exit_status, 0);
    EXPECT_FALSE(moved()) << "every output unchanged";
    write_rgba_png(dir.file("art/b.png"), random_rgba(10, 10, 99), 10, 10);
    EXPECT_EQ(run({"-q", "-check", "-stamp", "stamp", "-o", "out", "art"}).exit_status, 1);
    EXPECT_FALSE(moved()) << "-check writes nothing";
    EXPECT_EQ(run(again).exit_status, 0);
    EXPECT_TRUE(moved()) << "an output saved";
    age();
    std::filesystem::remove(dir.file("art/a.png"));
    EXPECT_EQ(run(again).exit_status, 0);
    EXPECT_TRUE(moved()) << "an output pruned";
    std::filesystem::remove(dir.file("stamp"));
    EXPECT_EQ(run(again).exit_status, 0);
    EXPECT_TRUE(file_exists(dir.file("stamp"))) << "a missing stamp is made";
    const RunResult result = run({"-q", "-update", "-stamp", "no-folder/stamp", "-o", "out", "art"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, "Error: cannot touch the stamp no-folder/stamp: No such file or directory\n");
}

// A run that cannot read every input prunes nothing: an unreadable folder's outputs are
// not taken for those of inputs that are gone.
TEST_F(TreeRuns, PruneRemovesNothingWhenAnInputCouldNotBeRead) {
    ASSERT_EQ(run({"-q", "-update", "-prune", "-o", "out", "art"}).exit_status, 0);
    const std::string before = read_file(dir.file("out/.halofix-state"));
    for (const bool named_missing : {false, true}) {
        SCOPED_TRACE(named_missing ? "a named input missing" : "a folder that cannot be read");
        std::vector<std::string> args{"-update", "-prune", "-o", "out", "art"};
        if (named_missing) {
            args.push_back("gone.png");
        } else {
            std::filesystem::permissions(dir.file("art/ui"), std::filesystem::perms::none);
        }
        RunOptions options = run_in(dir.path());
        options.as_unprivileged_user = !named_missing && geteuid() == 0;  // root reads any folder
        if (options.as_unprivileged_user) {
            ASSERT_EQ(chown(dir.path().c_str(), unprivileged_uid(), unprivileged_gid()), 0);
            for (const auto& entry : std::filesystem::recursive_directory_iterator(
                     dir.path(), std::filesystem::directory_options::skip_permission_denied)) {
                ASSERT_EQ(lchown(entry.path().c_str(), unprivileged_uid(), unprivileged_gid()), 0);
            }
        }
        const RunResult result = run_halofix(args, options);
        EXPECT_EQ(result.exit_status, 1);
        EXPECT_NE(result.out.find("Warning: -prune removed nothing, as not every input could be read\n"),
                  std::string::npos)
            << result.out;
        EXPECT_TRUE(file_exists(dir.file("out/ui/button.png")));
        EXPECT_TRUE(file_exists(dir.file("out/ui/deep/icon.png")));
        std::filesystem::permissions(dir.file("art/ui"), std::filesystem::perms::owner_all);
    }
}

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

// The new options' bad uses: usage errors (status 2 with -check), before anything is touched.
TEST_F(TreeRuns, PruneAndExcludeRefuseWhatCannotWork) {
    const UsageCase cases[] = {
        {"-prune in place", {"-prune", "-inplace", "art"}, "Error: -prune needs -o DIR\n"},
        {"-prune alone", {"-prune", "art/a.png", "x.png"}, "Error: -prune needs -o DIR\n"},
        {"-exclude in a single run", {"-exclude", "*.png", "art/a.png", "x.png"},
         "Error: -exclude needs -o DIR or -inplace\n"},
        {"-exclude empty", {"-exclude", "", "-o", "out", "art"}, "Error: -exclude needs a pattern\n"},
        {"-exclude without a value", {"-o", "out", "-exclude"}, "Error: -exclude needs a value\n"},
        {"-prune among the names", {"-o", "out", "art", "-prune"}, "Error: options go before the file names: -prune\n"},
        {"-stamp in a single run", {"-stamp", "s", "art/a.png", "x.png"}, "Error: -stamp needs -o DIR or -inplace\n"},
        {"-stamp empty", {"-stamp", "", "-o", "out", "art"}, "Error: -stamp needs a file name\n"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool check : {false, true}) {
            std::vector<std::string> args = c.args;
            if (check) {
                args.insert(args.begin(), "-check");
            }
            const RunResult result = run(args);
            EXPECT_EQ(result.exit_status, check ? 2 : 1);
            EXPECT_EQ(result.err, c.err);
        }
        EXPECT_FALSE(file_exists(dir.file("out"))) << c.name;
        EXPECT_FALSE(file_exists(dir.file("x.png"))) << c.name;
    }
}

}  // namespace
