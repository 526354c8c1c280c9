// -shard's value: K/N, or the share that a Slurm job array or a Kubernetes Indexed Job gives
// this run through its environment, with every variable that is missing or wrong named.
#include "shard.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Environment = std::map<std::string, std::string>;

// One call of read_shard: the option's value, the variables it may look up, and the outcome.
// `fault` selects what is checked, so rows that expect a fault leave `expected` as {} and it is
// never compared.
struct ShardCase {
    const char* name;
    std::string value;
    Environment environment;
    std::string fault;  // empty: read as `expected`
    Shard expected;
};

// The variables sbatch --array=MIN-MAX sets in task ID.
Environment slurm_array(const std::string& id, const std::string& low, const std::string& high,
                        const std::string& count) {
    // The values are strings so that a row can pass text such as '-1' or ' 0' that must be refused
    // as a number. The step is fixed at 1; rows that need another step, or none, change it through
    // with().
    return {{"SLURM_ARRAY_TASK_ID", id}, {"SLURM_ARRAY_TASK_MIN", low}, {"SLURM_ARRAY_TASK_MAX", high},
            {"SLURM_ARRAY_TASK_COUNT", count}, {"SLURM_ARRAY_TASK_STEP", "1"}};
}

// Works on its own copy and returns it, so calls can wrap slurm_array() directly. A null value
// removes the variable, which is a different case from setting it to an empty string: the first
// must be reported as not set, the second as not a number.
Environment with(Environment environment, const std::string& name, const char* value) {
    if (value == nullptr) {
        environment.erase(name);
    } else {
        environment[name] = value;
    }
    return environment;
}

// Runs every row through read_shard with a lookup backed by the row's own map, so the real
// environment of the test process plays no part. Faults are compared as whole strings, so a change
// to the wording of a message must be made here too.
TEST(Shard, ValuesAndEnginesGiveTheirShareOrNameWhatIsWrong) {
    const std::string slurm = "-shard slurm: ";
    // A Slurm share is the task ID less the array's lowest ID: task 4 of array 1-4 gives index 3
    // of 4. That holds only for unbroken IDs, so the count must equal MAX - MIN + 1; array 1,3,4
    // spans 4 IDs but has 3 tasks and is refused. Array 0-6:2 also has too few tasks (4 for 7
    // IDs), yet the expected message is the one about its step. In K/N, leading zeros stay
    // decimal: 010 is ten, not octal eight.
    const ShardCase cases[] = {
        {"K/N", "3/8", {}, "", {3, 8}},
        {"K/N with leading zeros", "007/010", {}, "", {7, 10}},
        {"K/N, K = N", "8/8", {}, "invalid shard 8/8 (K/N with K < N)", {}},
        {"K/N, N too large", "0/1000000001", {}, "invalid shard 0/1000000001 (N is at most 1000000000)", {}},
        {"a Slurm array from 0", "slurm", slurm_array("2", "0", "3", "4"), "", {2, 4}},
        {"a Slurm array from 1: the first task", "slurm", slurm_array("1", "1", "4", "4"), "", {0, 4}},
        {"a Slurm array from 1: the last task", "slurm", slurm_array("4", "1", "4", "4"), "", {3, 4}},
        {"a Slurm array of one task", "slurm", slurm_array("5", "5", "5", "1"), "", {0, 1}},
        {"a Slurm array without a step variable", "slurm",
         with(slurm_array("2", "0", "3", "4"), "SLURM_ARRAY_TASK_STEP", nullptr), "", {2, 4}},
        {"not in a Slurm array", "slurm", {{"SLURM_JOB_ID", "12"}},
         slurm + "SLURM_ARRAY_TASK_ID is not set (not a task of a Slurm job array: sbatch --array=0-N)", {}},
        {"a Slurm bound missing", "slurm", with(slurm_array("2", "0", "3", "4"), "SLURM_ARRAY_TASK_COUNT", nullptr),
         slurm + "SLURM_ARRAY_TASK_COUNT is not set", {}},
        {"a Slurm task ID that is no number", "slurm", slurm_array("-1", "0", "3", "4"),
         slurm + "SLURM_ARRAY_TASK_ID is '-1', not a number", {}},
        {"a Slurm bound that is no number", "slurm", slurm_array("2", " 0", "3", "4"),
         slurm + "SLURM_ARRAY_TASK_MIN is ' 0', not a number", {}},
        {"an empty Slurm bound", "slurm", slurm_array("2", "0", "", "4"),
         slurm + "SLURM_ARRAY_TASK_MAX is '', not a number", {}},
        {"a Slurm array with a step (--array=0-6:2)", "slurm", with(slurm_array("2", "0", "6", "4"),
                                                                     "SLURM_ARRAY_TASK_STEP", "2"),
         slurm + "the array 0-6 has a step of 2 (SLURM_ARRAY_TASK_STEP), so its task IDs are no shares: submit it "
                 "as --array=0-6", {}},
        {"a Slurm array with gaps (--array=1,3,4)", "slurm", slurm_array("3", "1", "4", "3"),
         slurm + "the array 1-4 has 3 tasks (SLURM_ARRAY_TASK_COUNT), not 4: an array with gaps or a step cannot be "
                 "split by its task IDs; submit --array=1-4", {}},
        {"a Slurm task outside its array", "slurm", slurm_array("9", "0", "3", "4"),
         slurm + "SLURM_ARRAY_TASK_ID 9 is outside the array 0-3", {}},
        {"Slurm bounds the wrong way round", "slurm", slurm_array("3", "5", "3", "1"),
         slurm + "SLURM_ARRAY_TASK_MAX 3 is below SLURM_ARRAY_TASK_MIN 5", {}},
        {"a Kubernetes Indexed Job", "k8s/8", {{"JOB_COMPLETION_INDEX", "7"}}, "", {7, 8}},
        {"a Kubernetes index past N", "k8s/8", {{"JOB_COMPLETION_INDEX", "8"}},
         "-shard k8s/8: JOB_COMPLETION_INDEX 8 is not below 8: N must be the Job's completions", {}},
        {"not in an Indexed Job", "k8s/8", {},
         "-shard k8s/8: JOB_COMPLETION_INDEX is not set (not a pod of a Kubernetes Indexed Job)", {}},
        {"a Kubernetes index that is no number", "k8s/8", {{"JOB_COMPLETION_INDEX", "x"}},
         "-shard k8s/8: JOB_COMPLETION_INDEX is 'x', not a number", {}},
        {"k8s of no completions", "k8s/0", {{"JOB_COMPLETION_INDEX", "0"}},
         "invalid shard k8s/0 (k8s/N, N the Job's completions, from 1 to 1000000000)", {}},
        {"k8s without N", "k8s/", {{"JOB_COMPLETION_INDEX", "0"}},
         "invalid shard k8s/ (k8s/N, N the Job's completions, from 1 to 1000000000)", {}},
        {"k8s with K/N", "k8s/1/2", {{"JOB_COMPLETION_INDEX", "0"}},
         "invalid shard k8s/1/2 (k8s/N, N the Job's completions, from 1 to 1000000000)", {}},
        {"an engine's name in another case", "SLURM", slurm_array("2", "0", "3", "4"),
         "invalid shard SLURM (K/N with K < N)", {}},
    };
    for (const ShardCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A value no row expects, so a share that read_shard fails to fill in shows up as 99
        // instead of passing as 0.
        Shard shard{99, 99};
        // Stands in for getenv: null means not set, while an empty value comes back as a pointer
        // to "". The pointer refers to the string inside the row's map, which outlives the call.
        const std::string fault = read_shard(c.value, [&](const char* name) -> const char* {
            const auto found = c.environment.find(name);
            return found == c.environment.end() ? nullptr : found->second.c_str();
        }, shard);
        EXPECT_EQ(fault, c.fault);
        // The contents of `shard` after a fault are left unchecked.
        if (c.fault.empty()) {
            EXPECT_EQ(shard.index, c.expected.index);
            EXPECT_EQ(shard.count, c.expected.count);
        }
    }
}

}  // namespace
