"""halofix.dask.fix against the tool's batch run on the same tree, side by side.

    python3 bench/dask_batch.py TOOL TREE REPETITIONS WORKERS...

For each number of workers: a LocalCluster of that many worker processes (one thread
each, worker-saturation 1.0) is started (its start-up timed apart), then, in turns,
REPETITIONS times each: the plan and every file through halofix.dask.fix into an empty
folder, one file a task and 32 files a task, and `TOOL -q -json -j WORKERS -o` into
another. Prints the medians of wall time
and of CPU time (user + system: for Dask, of this process, which holds the client and
the scheduler, and of the workers; for the tool, of its process), and the cost Dask
adds per file. CPU time moves less than wall time on a loaded machine. Needs the module on PYTHONPATH and Debian's
python3-distributed.
"""

import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import dask
import distributed

import halofix
import halofix.dask


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def cpu_seconds(who=resource.RUSAGE_SELF):
    usage = resource.getrusage(who)
    return usage.ru_utime + usage.ru_stime


def main():
    tool, tree, repetitions = sys.argv[1], sys.argv[2], int(sys.argv[3])
    work = tempfile.mkdtemp()
    files = sum(len(names) for _, _, names in os.walk(tree))
    try:
        for workers in map(int, sys.argv[4:]):
            settings = {"distributed.scheduler.worker-saturation": 1.0}
            start = time.perf_counter()
            with dask.config.set(settings), distributed.LocalCluster(
                n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
            ) as cluster, distributed.Client(cluster) as client:
                client.wait_for_workers(workers)
                started = time.perf_counter() - start
                runs = {1: ([], []), 32: ([], [])}  # files a task: wall and CPU times
                native, native_cpu = [], []

                def everyone_cpu():  # this process (client and scheduler) and the workers
                    return cpu_seconds() + sum(client.run(cpu_seconds).values())

                for _ in range(repetitions):
                    out = os.path.join(work, "dask")
                    for per_task, (walls, cpus) in runs.items():

                        def run_dask():
                            files = halofix.plan([tree], out)
                            records = halofix.dask.fix(client, files, files_per_task=per_task)
                            assert all(r["status"] == "saved" for r in records), records[:3]

                        before = everyone_cpu()
                        walls.append(timed(run_dask))
                        cpus.append(everyone_cpu() - before)
                        shutil.rmtree(out)
                    native_out = os.path.join(work, "native")
                    command = [tool, "-q", "-json", "-j", str(workers), "-o", native_out, tree]
                    before = cpu_seconds(resource.RUSAGE_CHILDREN)
                    native.append(timed(lambda: subprocess.run(command, check=True, stdout=subprocess.DEVNULL)))
                    native_cpu.append(cpu_seconds(resource.RUSAGE_CHILDREN) - before)
                    shutil.rmtree(native_out)
                n, nc = statistics.median(native), statistics.median(native_cpu)
                print(
                    f"tool -j {workers}: wall {n:.2f} s, CPU {nc:.2f} s ({files} files; a cluster of {workers} "
                    f"worker{'s' if workers > 1 else ''} started in {started:.1f} s, not counted)",
                    flush=True,
                )
                for per_task, (walls, cpus) in runs.items():
                    e, ec = statistics.median(walls), statistics.median(cpus)
                    print(
                        f"  dask, {workers} worker{'s' if workers > 1 else ''}, {per_task} file{'s' if per_task > 1 else ''} "
                        f"a task: wall {e:.2f} s, CPU {ec:.2f} s; ratio wall {e / n:.2f}, CPU {ec / nc:.2f}; "
                        f"added {1000 * (e - n) / files:.2f} ms wall, {1000 * (ec - nc) / files:.2f} ms CPU a file",
                        flush=True,
                    )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
