#!/usr/bin/env python3
"""Merges the reports of a halofix job array (halofix-task.sbatch) into one.

    merge_reports.py --tasks N FOLDER

FOLDER holds task-K.jsonl (halofix -json: one record per file), task-K.status (the
task's exit status, written once halofix ended; 128 + N where a signal N stopped it) and
task-K.log for K in 0..N-1. A task without a status, or stopped by a signal, did not end. Writes
FOLDER/report.json, one JSON object:

    {"tasks": [{"task": K, "status": 0 | 1 | null, "finished": bool, "files": n,
                "saved": n, "unchanged": n, "up_to_date": n, "skipped": n, "failed": n,
                "report": "task-K.jsonl" | null, "problem": "..." | null}, ...],
     "files": [each record of the tasks' reports, with "task": K],
     "in_two_tasks": [{"output": ..., "tasks": [K, ...]}, ...],
     "totals": {"files": n, "done": n, "saved": n, "unchanged": n, "up_to_date": n,
                "skipped": n, "failed": n}}

and prints a summary. Exit status: 0 when every task ended with status 0; 1 when a task
did not end (killed, lost), failed, or left no report; 2 when one output is in the
reports of two tasks, which must never happen (the shards of one array are disjoint):
tasks with another -shard count or other options wrote into one folder.

A file done in an earlier submission and skipped now is "up to date"; "done" counts the
files whose output is in place now: saved, unchanged, up to date.
Only the standard library is used.
"""

import argparse
import collections
import json
import os
import signal
import sys

COUNTED = ("saved", "unchanged", "up_to_date", "skipped", "failed")


def kind_of(record):
    """The summary's column for a record: its status, with skipped split by why."""
    status = record.get("status")
    if status == "skipped" and record.get("message") == "up to date":
        return "up_to_date"
    return status if status in COUNTED else "failed"


def read_report(path):
    """The records of one report, and a problem (a last line cut short, a line that is no
    JSON) or None."""
    records, problem = [], None
    with open(path, "rb") as report:
        lines = report.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    elif lines:
        lines.pop()  # no newline: the task was stopped while writing it
        problem = "its last line was cut short (the task was stopped while writing it)"
    for number, line in enumerate(lines, 1):
        try:
            record = json.loads(line.decode("utf-8", "surrogateescape"))
        except ValueError:
            problem = f"line {number} is not JSON"
            continue
        records.append(record)
    return records, problem


def merge(folder, tasks):
    merged = {"tasks": [], "files": [], "in_two_tasks": [], "totals": dict.fromkeys(("files", "done") + COUNTED, 0)}
    first_task = {}  # output -> the tasks whose reports hold it
    for task in range(tasks):
        entry = {"task": task, "status": None, "finished": False, "files": 0, "report": None, "problem": None}
        entry.update(dict.fromkeys(COUNTED, 0))
        status_path = os.path.join(folder, f"task-{task}.status")
        report_path = os.path.join(folder, f"task-{task}.jsonl")
        try:
            with open(status_path) as status:
                entry["status"] = int(status.read().strip())
        except (OSError, ValueError):
            entry["problem"] = "it did not end (killed, out of time, or its node lost)"
        # 128 + N: halofix was ended by signal N (scancel, a time limit), part-way.
        if entry["status"] is not None and entry["status"] > 128:
            signal_number = entry["status"] - 128
            try:
                name = signal.Signals(signal_number).name
            except ValueError:
                name = f"signal {signal_number}"
            entry["problem"] = f"it did not end: halofix was stopped by {name}"
        entry["finished"] = entry["status"] is not None and entry["status"] <= 128
        try:
            records, problem = read_report(report_path)
            entry["report"] = os.path.basename(report_path)
        except OSError as error:
            records, problem = [], f"no report: {error.strerror}"
        if problem:
            entry["problem"] = f"{entry['problem']}; {problem}" if entry["problem"] else problem
        if entry["finished"] and entry["status"] != 0 and not entry["problem"]:
            log = os.path.join(folder, f"task-{task}.log")
            entry["problem"] = f"halofix ended with status {entry['status']} (see {os.path.basename(log)})"
        for record in records:
            record["task"] = task
            kind = kind_of(record)
            entry[kind] += 1
            entry["files"] += 1
            merged["files"].append(record)
            first_task.setdefault(record.get("output") or record.get("input"), []).append(task)
        merged["tasks"].append(entry)
    for output, owners in sorted(first_task.items()):
        if len(owners) > 1:
            merged["in_two_tasks"].append({"output": output, "tasks": owners})
    totals = merged["totals"]
    for entry in merged["tasks"]:
        for kind in COUNTED:
            totals[kind] += entry[kind]
        totals["files"] += entry["files"]
    totals["done"] = totals["saved"] + totals["unchanged"] + totals["up_to_date"]
    return merged


def summary_lines(merged, folder):
    totals = merged["totals"]
    lines = [
        f"halofix: {len(merged['tasks'])} tasks, {totals['files']} files: {totals['done']} done "
        f"({totals['saved']} saved, {totals['unchanged']} unchanged, {totals['up_to_date']} up to date from "
        f"an earlier run), {totals['failed']} failed, {totals['skipped']} skipped"
    ]
    for entry in merged["tasks"]:
        state = f"status {entry['status']}" if entry["finished"] else "did not end"
        line = (
            f"  task {entry['task']}: {entry['files']} files, {entry['saved']} saved, {entry['unchanged']} unchanged, "
            f"{entry['up_to_date']} up to date, {entry['failed']} failed, {entry['skipped']} skipped; {state}"
        )
        if entry["problem"]:
            line += f": {entry['problem']}"
        lines.append(line)
    warned = collections.Counter(text for record in merged["files"] for text in record.get("warnings") or [])
    if warned:
        shown = "; ".join(f"{text} ({count})" for text, count in warned.most_common(3))
        more = f"; and {len(warned) - 3} other warnings" if len(warned) > 3 else ""
        lines.append(f"  warnings: {shown}{more}")
    for record in merged["files"]:
        if record.get("status") == "failed":
            lines.append(f"  failed: {record.get('input')}: {record.get('message')} (task {record['task']})")
    for clash in merged["in_two_tasks"]:
        lines.append(
            f"ERROR: {clash['output']} is in the reports of tasks {', '.join(map(str, clash['tasks']))}: the "
            "shards of one array never overlap, so tasks with another -shard count or other options wrote "
            "into this folder; check the outputs"
        )
    unended = [str(entry["task"]) for entry in merged["tasks"] if not entry["finished"]]
    erring = [str(entry["task"]) for entry in merged["tasks"] if entry["finished"] and entry["status"] != 0]
    if merged["in_two_tasks"]:
        lines.append(f"halofix: {len(merged['in_two_tasks'])} files in two tasks' reports: see above")
    if unended:
        lines.append(
            f"halofix: tasks {', '.join(unended)} did not end: submit the same command again, which redoes only "
            "what is not done"
        )
    if erring:
        lines.append(
            f"halofix: tasks {', '.join(erring)} ended with errors ({totals['failed']} files failed: see above, "
            "and each task's log)"
        )
    if not (merged["in_two_tasks"] or unended or erring):
        lines.append("halofix: every task ended and every file is done")
    lines.append(f"report: {os.path.join(folder, 'report.json')}")
    return lines


def main():
    parser = argparse.ArgumentParser(description="Merges the reports of a halofix job array.")
    parser.add_argument("--tasks", type=int, required=True, help="the array's number of tasks")
    parser.add_argument("folder", help="the folder of the tasks' reports (REPORTS/ARRAY_ID)")
    arguments = parser.parse_args()
    if arguments.tasks < 1:
        parser.error("--tasks must be 1 or more")
    merged = merge(arguments.folder, arguments.tasks)
    report = os.path.join(arguments.folder, "report.json")
    temporary = report + ".part"
    with open(temporary, "w", encoding="utf-8", errors="surrogateescape") as out:
        json.dump(merged, out, indent=1, ensure_ascii=True)
        out.write("\n")
    os.replace(temporary, report)
    lines = summary_lines(merged, arguments.folder)
    print("\n".join(lines), flush=True)
    if merged["in_two_tasks"]:
        print("\n".join(line for line in lines if line.startswith("ERROR")), file=sys.stderr)
        return 2
    if any(not entry["finished"] or entry["status"] != 0 for entry in merged["tasks"]):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
