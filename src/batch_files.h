// The files of a batch run: what the INPUT arguments name, found and named before any
// file is written.
#pragma once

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
    std::string shard_key;  // the output path relative to DIR in -o mode, else the input path
    std::string error;      // set when this file is refused by itself (a named non-.png in place)
    std::uint64_t input_bytes = 0;
};

struct BatchPlan {
    std::vector<BatchFile> files;  // each input file once, sorted by input path, bytewise
    std::string error;             // set when the run must not start; a sentence for "Error: ..."
};

// Finds the files: a named file is taken whatever its name (in place: an error of its own
// unless it ends in .png); a named folder is walked for files with an image extension
// (.png only in place), skipping names that start with "." and not following links to
// folders (nor entering the output folder). A file reached twice is taken once. In -o
// mode a file's output is DIR joined with its path inside the named folder, or with its
// own name for a named file, the extension replaced by .png. Refuses the whole run when
// an INPUT does not exist, when two inputs would be saved as one output, or when an
// output is one of the inputs.
[[nodiscard]] BatchPlan plan_batch(const std::vector<std::string>& inputs, BatchMode mode,
                                   const std::string& output_folder);

// Whether two names are the same with ASCII letters compared without case; every other
// byte must be equal.
[[nodiscard]] bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

// A 64-bit FNV-1a hash of the bytes: the same on every machine and run.
[[nodiscard]] std::uint64_t stable_hash(std::string_view text);

// Keeps only the files whose shard key hashes to `index` modulo `count`.
void keep_shard(std::vector<BatchFile>& files, std::uint64_t index, std::uint64_t count);
