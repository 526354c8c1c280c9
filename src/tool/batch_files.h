// The files of a batch run: what the INPUT arguments name, found and named before any
// file is written.
#pragma once

#include "output_file.h"
#include "path_pattern.h"
#include "process_file.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class BatchMode {
    output_folder,  // -o DIR: each file saved into DIR as a .png
    in_place,       // -inplace: each .png file replaced by its processed version
};

struct BatchFile {
    std::string input;      // as named, or a named folder joined with the path inside it
    std::string output;     // where the processed file is saved
    std::string shard_key;  // what -shard hashes: the same whatever the spelling of the INPUT
    std::string input_key;  // -o: the input's path that names the output (under the named folder or the base,
                            // or a named file's own name), the same wherever the tree stands
    std::string error;      // set when this entry fails by itself, before any reading
    std::string skipped;    // set for a special file (FIFO, socket, device) found in a folder: why it is passed over
    std::uint64_t input_bytes = 0;
    std::string input_id;   // which path it is, however spelt: its folder as the kernel resolves it, and its name
    FileStamp input_stamp;  // the file the path led to when it was found (links followed)
};

struct BatchPlan {
    std::vector<BatchFile> files;  // sorted by input path, bytewise
    std::string error;             // set when the run must not start; a sentence for "Error: ..."
    // Whether every INPUT was found and every folder met was read whole: otherwise files
    // may exist that the plan does not hold (what -prune must know).
    bool complete = true;
};

// Finds the files. A named file is taken whatever its name; a named folder is walked
// (through descriptors, so no path length limits the walk, and without recursion, so no
// depth does) for files with an image extension (.png only in place), links to files
// included, skipping names that start with "." and not entering links to folders nor the
// output folder. A FIFO, socket or device there with an image's name is an entry that is
// `skipped`. A folder that cannot be read or entered, and an INPUT that does not exist,
// become entries with an error of their own, so that the others go on. Two INPUT paths
// are the same only when they reach the same entry of the same folder as the kernel
// resolves them (links and ".." included); outputs are named from the paths as given.
// - In -o mode every path found gets its own output: DIR joined with its path inside the
//   named folder, or with its own name for a named file, the extension replaced by .png.
//   Only the very same path reached twice (a folder named twice, a file named and also
//   inside a named folder) is taken once, where it was first reached. Refuses the whole
//   run when two entries would be saved as one output (or one inside the other), or an
//   output is one of the inputs.
// - In place a file reached under several paths is taken once, and an entry whose file
//   (after every link) does not end in .png is an error of its own: no other file is
//   ever written.
// - With a `base` folder (-o only), every output is named by the input's path relative
//   to `base` instead: DIR joined with that path, the extension replaced, so that files
//   of one name in different folders land apart. The path is taken as written (".."
//   removed with the component before it), or failing that as the kernel resolves its
//   folder; an input under neither is an error of its own ("not under the folder BASE").
// - A file or folder that `excludes` matches is left out as if it were not there (a
//   folder is not entered): matched by its path under the base where one is given and
//   the path is under it, else by its path under the named folder, or as named.
[[nodiscard]] BatchPlan plan_batch(const std::vector<std::string>& inputs, BatchMode mode,
                                   const std::string& output_folder, const std::string& base = {},
                                   PathPatterns* excludes = nullptr);

// A 64-bit FNV-1a hash of the bytes: the same on every machine and run.
[[nodiscard]] std::uint64_t stable_hash(std::string_view text);

// Keeps only the files whose shard key hashes to `index` modulo `count`.
void keep_shard(std::vector<BatchFile>& files, std::uint64_t index, std::uint64_t count);

// Reads the names in a list of files (-files-from): one a line, or with `nul_separated`
// each ended by a NUL byte, as `git diff -z` and `find -print0` write them; empty names
// are passed over, and nothing else is changed (no blanks trimmed). `path` "-" is
// standard input. Returns what went wrong, as a sentence for "Error: ...", or "".
[[nodiscard]] std::string read_name_list(const std::string& path, bool nul_separated, std::vector<std::string>& names);

