// -shard: which share of a batch's files this run takes, given as K/N or read from the
// engine that started it (a Slurm job array, a Kubernetes Indexed Job).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

struct Shard {
    std::uint64_t index = 0;  // 0 <= index < count
    std::uint64_t count = 1;
};

// The most shares a tree may be split into.
inline constexpr std::uint64_t max_shards = 1000000000;

// Reads -shard's value into `shard`:
// - "K/N": share K of N, both decimal digits, K < N <= max_shards;
// - "slurm": the task of a Slurm job array among the array's tasks, from
//   SLURM_ARRAY_TASK_ID, _MIN, _MAX and _COUNT (and _STEP where set): share ID - MIN of
//   MAX - MIN + 1. An array with a step or gaps has no even split by index, and is refused;
// - "k8s/N": the pod of a Kubernetes Indexed Job, share JOB_COMPLETION_INDEX of N (the
//   Job's completions, which the pod cannot see).
// `variable` looks up an environment variable (nullptr when unset): getenv for the tool.
// Returns what is wrong, as the rest of a line "Error: ...", or "".
[[nodiscard]] std::string read_shard(const std::string& text, const std::function<const char*(const char*)>& variable,
                                     Shard& shard);
