/*
 * Turns the value of -shard into a share index and count, from the text itself or from the
 * variables of a Slurm array or a Kubernetes Job. read_shard picks the form by the text, and
 * parse_number does the strict number reading for all of them. Each form writes `shard` only after
 * its last check, so on an error the caller's value is unchanged, and a success always leaves
 * index < count.
 */
#include "shard.h"

#include <optional>
#include <string_view>

namespace {

// Decimal digits only, at most 10 of them past leading zeros (so that any value fits).
std::optional<std::uint64_t> parse_number(std::string_view text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Leading zeros do not count towards the limit: "007" is 7, and a text of zeros only finds no
    // other digit and gives 0.
    const std::size_t digits = text.find_first_not_of('0');
    if (digits != std::string_view::npos && text.size() - digits > 10) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// "K/N" into `shard`; what is wrong, or "".
std::string read_fraction(const std::string& text, Shard& shard) {
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) {
        return "invalid shard " + text + " (K/N with K < N)";
    }
    const std::string_view count_text = std::string_view(text).substr(slash + 1);
    const std::optional<std::uint64_t> index = parse_number(std::string_view(text).substr(0, slash));
    const std::optional<std::uint64_t> count = parse_number(count_text);
    // Tells a count that is too large from one that is malformed. A count of 11 digits or more
    // makes parse_number give nothing, just as "x" does, but only the former should get the
    // message about the limit.
    const bool digits = !count_text.empty() && count_text.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits && (!count || *count > max_shards)) {
        return "invalid shard " + text + " (N is at most " + std::to_string(max_shards) + ")";
    }
    // This also refuses "0/0", as 0 is not below 0, so a count of zero never gets through.
    if (!index || !count || *index >= *count) {
        return "invalid shard " + text + " (K/N with K < N)";
    }
    shard = {*index, *count};
    return "";
}

}  // namespace

std::string read_shard(const std::string& text, const std::function<const char*(const char*)>& variable,
                       Shard& shard) {
    // The engine's variables, each required and a plain number.
    std::string fault;
    // Leaves the reason for a failure in `fault`, which the callers below put after their own
    // label; it must be read before another call to number() can replace it.
    const auto number = [&](const char* name) -> std::optional<std::uint64_t> {
        const char* value = variable(name);
        if (value == nullptr) {
            fault = name + std::string(" is not set");
            return std::nullopt;
        }
        const std::optional<std::uint64_t> parsed = parse_number(value);
        if (!parsed) {
            fault = name + std::string(" is '") + value + "', not a number";
        }
        return parsed;
    };
    if (text == "slurm") {
        const std::string label = "-shard slurm: ";
        const std::optional<std::uint64_t> id = number("SLURM_ARRAY_TASK_ID");
        // Only an unset ID suggests a run outside a job array and gets the hint; an ID that is set
        // but not a number falls to the next check, which reports `fault` alone.
        if (!id && variable("SLURM_ARRAY_TASK_ID") == nullptr) {
            return label + fault + " (not a task of a Slurm job array: sbatch --array=0-N)";
        }
        std::optional<std::uint64_t> low;
        std::optional<std::uint64_t> high;
        std::optional<std::uint64_t> tasks;
        // The chain stops at the first variable that fails, so `fault` names that one, and past
        // this point all four values are present.
        if (!id || !(low = number("SLURM_ARRAY_TASK_MIN")) || !(high = number("SLURM_ARRAY_TASK_MAX")) ||
            !(tasks = number("SLURM_ARRAY_TASK_COUNT"))) {
            return label + fault;
        }
        const std::string array = std::to_string(*low) + "-" + std::to_string(*high);
        // Looked at before the task count, so that a stepped array is told about its step and not
        // just about a count that does not fit.
        if (const char* step = variable("SLURM_ARRAY_TASK_STEP"); step != nullptr && std::string_view(step) != "1") {
            return label + "the array " + array + " has a step of " + step +
                   " (SLURM_ARRAY_TASK_STEP), so its task IDs are no shares: submit it as --array=" + array;
        }
        // Must come before the subtractions below: the values are unsigned, and high - low would
        // wrap round to a huge number.
        if (*high < *low) {
            return label + "SLURM_ARRAY_TASK_MAX " + std::to_string(*high) + " is below SLURM_ARRAY_TASK_MIN " +
                   std::to_string(*low);
        }
        // An array 0,2,5 has 3 tasks where 0 to 5 needs 6: ID 5 would be share 5 of 3.
        if (*tasks != *high - *low + 1) {
            return label + "the array " + array + " has " + std::to_string(*tasks) +
                   " tasks (SLURM_ARRAY_TASK_COUNT), not " + std::to_string(*high - *low + 1) +
                   ": an array with gaps or a step cannot be split by its task IDs; submit --array=" + array;
        }
        if (*id < *low || *id > *high) {
            return label + "SLURM_ARRAY_TASK_ID " + std::to_string(*id) + " is outside the array " + array;
        }
        if (*tasks > max_shards) {
            return label + "the array has " + std::to_string(*tasks) + " tasks; at most " +
                   std::to_string(max_shards);
        }
        // For an array 5-8, task 7 takes share 2 of 4.
        shard = {*id - *low, *tasks};
        return "";
    }
    if (text.rfind("k8s/", 0) == 0) {
        const std::optional<std::uint64_t> count = parse_number(std::string_view(text).substr(4));
        if (!count || *count == 0 || *count > max_shards) {
            return "invalid shard " + text + " (k8s/N, N the Job's completions, from 1 to " +
                   std::to_string(max_shards) + ")";
        }
        const std::string label = "-shard " + text + ": ";
        const std::optional<std::uint64_t> index = number("JOB_COMPLETION_INDEX");
        if (!index) {
            // The variable is looked up again because `fault` covers both an unset index and one
            // that is not a number, and the hint fits only the former.
            return label + fault +
                   (variable("JOB_COMPLETION_INDEX") == nullptr ? " (not a pod of a Kubernetes Indexed Job)" : "");
        }
        if (*index >= *count) {
            return label + "JOB_COMPLETION_INDEX " + std::to_string(*index) + " is not below " +
                   std::to_string(*count) + ": N must be the Job's completions";
        }
        shard = {*index, *count};
        return "";
    }
    // Any other text is read as K/N, so a misspelt engine name gets the K/N message.
    return read_fraction(text, shard);
}
