"""halofix.dask.fix against the tool's batch run on the same tree, side by side.

    python3 bench/dask_batch.py TOOL TREE REPETITIONS WORKERS...

For each number of workers: a LocalCluster of that many worker processes (one thread
each, worker-saturation 1.0) is started (its start-up timed apart), then, in turns,
REPETITIONS times each: the plan and every file through halofix.dask.fix into an empty
folder, and `TOOL -q -json -j WORKERS -o` into another. Prints the medians (wall time)
and the cost Dask adds per file. Needs the module on PYTHONPATH and Debian's
python3-distributed.
"""

import os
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
                engine, native = [], []
                for _ in range(repetitions):
                    out = os.path.join(work, "dask")

                    def run_dask():
                        records = halofix.dask.fix(client, halofix.plan([tree], out))
                        assert all(r["status"] == "saved" for r in records), records[:3]

                    engine.append(timed(run_dask))
                    shutil.rmtree(out)
                    native_out = os.path.join(work, "native")
                    command = [tool, "-q", "-json", "-j", str(workers), "-o", native_out, tree]
                    native.append(timed(lambda: subprocess.run(command, check=True, stdout=subprocess.DEVNULL)))
                    shutil.rmtree(native_out)
                e, n = statistics.median(engine), statistics.median(native)
                print(
                    f"dask, {workers} worker{'s' if workers > 1 else ''}: {e:.2f} s; tool -j {workers}: {n:.2f} s; "
                    f"ratio {e / n:.2f}; added {1000 * (e - n) / files:.2f} ms a file "
                    f"({files} files; cluster start {started:.1f} s, not counted)",
                    flush=True,
                )
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
