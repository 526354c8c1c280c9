"""A batch on a Dask cluster: the files of halofix.plan, each done by
halofix.process_batch_file on a worker, one record per file like the tool's -json.

    from distributed import Client
    import halofix
from halofix import PlannedFile
    import halofix.dask

    with Client("tcp://scheduler:8786") as client:        # or Client(LocalCluster(...))
        files = halofix.plan(["art"], "/shared/out", exclude=["**/wip"])
        records = halofix.dask.fix(client, files, radius=8, files_per_task=32)
    failed = [r for r in records if r["status"] == "failed"]

Each file is one task, and Dask does the rest: it spreads the tasks over the workers, and
when a worker process dies in the middle of a file (killed, out of memory) its nanny
starts a new one and the scheduler runs the task again. A file leaves no half-written
output whatever the moment (it is written as a hidden temporary file, .halofix-*, renamed
into place), so a file is done again at most, never left broken; a temporary file of a
killed process stays behind, hidden. Dask's own setting bounds the retries:
`distributed.scheduler.allowed-failures` (3 by default) is how many workers may die on one
task before it is given up; such a file's record is "failed", its message Dask's
KilledWorker with the cause, and the other files finish. halofix retries nothing itself.
Dask counts a death against every task the worker holds, queued ones too: with
`distributed.scheduler.worker-saturation` at 1.0 (1.1 by default) a worker holds only
the files it is working on, so that a file that kills its worker does not take a file
queued behind it down with it.

The workers need the halofix package and the files: a shared folder seen at the same
path by the client and every worker.
"""

from __future__ import annotations

from typing import Iterable, Literal

import halofix
from halofix import PlannedFile


def fix(
    client,
    files: Iterable[halofix.PlannedFile],
    *,
    premul: bool = False,
    radius: int | Literal["all"] | None = None,
    fill: Literal["mean", "smooth"] = "mean",
    compress: Literal["fast", "default", "small"] = "default",
    strip: bool = False,
    files_per_task: int = 1,
) -> list[dict]:
    """Does every planned file on the workers of `client` (a distributed.Client) and returns
    their records in the plan's order, each as halofix.process_batch_file gives it, or for
    a task Dask gave up on: status "failed" and the cause as message.

    Options are process_file's, checked here before any task is sent. Files whose plan
    entry already says they fail or are skipped become records without a task.

    files_per_task: how many files one task does, one after the other. Dask costs about
    10 ms of CPU a task (measured: bench/dask_batch.py), more than a small sprite's whole
    work, so for trees of small files give 16 to 64. A task that Dask gives up on (its
    workers died) then fails all its files, each record naming the task's size; a task
    run again after its worker died does its files again (those already done come back
    "unchanged").
    """
    import distributed  # only where Dask is used: halofix itself does not need it

    files = list(files)
    halofix._options(premul, radius, fill, compress, strip)  # a bad option fails here, once
    if isinstance(files_per_task, bool) or not isinstance(files_per_task, int) or files_per_task < 1:
        raise ValueError(f"files_per_task must be an int from 1, got {files_per_task!r}")
    options = {"premul": premul, "radius": radius, "fill": fill, "compress": compress, "strip": strip}
    records: list[dict | None] = [None] * len(files)
    work = []
    for i, file in enumerate(files):
        if file.error is None and file.skipped is None:
            work.append(i)
        else:
            records[i] = halofix.process_batch_file(file)
    groups = [work[at : at + files_per_task] for at in range(0, len(work), files_per_task)]
    futures = client.map(
        _fix_group,
        [[(files[i].input, files[i].output) for i in group] for group in groups],
        options=options,
        pure=False,  # files are to be done each time they are asked for, never taken from a cache
    )
    by_key = {future.key: group for group, future in zip(groups, futures)}
    try:
        # Each result is fetched as soon as its task ends, in the background and in
        # batches: one left in a worker's memory would be lost with the worker, and Dask
        # would do the files again to get it back.
        for future, result in distributed.as_completed(futures, with_results=True, raise_errors=False):
            group = by_key[future.key]
            if future.status == "error":
                cause = _cause_of(future.exception(), len(group))
                for i in group:
                    records[i] = halofix._record_of_plan(PlannedFile(files[i].input, files[i].output, cause))
            elif future.status == "cancelled":
                raise RuntimeError(f"the task of {files[group[0]].input} was cancelled: the cluster went away")
            else:
                for i, record in zip(group, result):
                    records[i] = record
            future.release()
    finally:
        client.cancel(futures)
    return records


def _cause_of(failure: BaseException, files: int) -> str:
    """A task's failure as a record's message. Dask's KilledWorker carries (task, the last
    worker, allowed failures) and says little in its text: it is spelt out."""
    name = type(failure).__name__
    if name == "KilledWorker" and len(failure.args) >= 3:
        _, worker, allowed = failure.args[:3]
        address = getattr(worker, "address", worker)
        what = "this file" if files == 1 else f"the task of {files} files that holds this one"
        return (
            f"KilledWorker: the worker process died each time it ran {what} ({allowed + 1} times; "
            f"distributed.scheduler.allowed-failures is {allowed}), the last one {address}: see the workers' logs"
        )
    return f"{name}: {failure}"


def _fix_group(pairs: list, options: dict) -> list:
    # halofix.process_batch_file looked up on each call (not bound at import), so that a
    # worker sees the package as it is where it runs.
    return [halofix.process_batch_file(input, output, **options) for input, output in pairs]
