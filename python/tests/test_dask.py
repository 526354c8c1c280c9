# halofix.dask on a real Dask cluster: a LocalCluster of two worker processes, each with
# its nanny, started once for these tests and closed after them. The same bytes as the
# tool's batch run; a worker killed in the middle of a file is restarted and the file done
# again, whole; a file whose workers die twice is reported failed with the cause while the
# rest finish (Dask's own allowed-failures, set to 1 here); the module's errors cross from
# the workers whole. About 40 s, most of it the workers' restarts.
import os
import pathlib
import signal
import subprocess
import threading
import time

import dask
import distributed
import numpy as np
import pytest
from PIL import Image

import halofix
import halofix.dask

TOOL = os.environ.get("HALOFIX_BINARY")


class KillOnFile(distributed.WorkerPlugin):
    """In every worker process, present and restarted: the first `kills` times a file
    named in `kills` is done, the process is killed (SIGKILL) part-way, `delay` seconds
    into the file. The count is kept on disk, which outlives the process."""

    name = "kill-on-file"

    def __init__(self, folder, kills, delay):
        self.folder, self.kills, self.delay = str(folder), kills, delay

    def setup(self, worker):
        real = halofix.process_batch_file

        def dying(input, output=None, **options):
            name = os.path.basename(os.fspath(input))
            if name in self.kills:
                count = pathlib.Path(self.folder, name + ".deaths")
                deaths = int(count.read_text()) if count.exists() else 0
                if deaths < self.kills[name]:
                    count.write_text(str(deaths + 1))
                    threading.Timer(self.delay, os.kill, (os.getpid(), signal.SIGKILL)).start()
            return real(input, output, **options)

        halofix.process_batch_file = dying


def sprite(path, side, seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, size=(side, side, 4), dtype=np.uint8)
    yy, xx = np.mgrid[0:side, 0:side]
    a[..., 3] = np.where(np.hypot(yy - side / 2, xx - side / 3) < side / 3, 180, 0).astype(np.uint8)
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(a, "RGBA").save(path)


def make_tree(folder, big):
    for i in range(16):
        sprite(folder / ("ui", "fx", "")[i % 3] / f"s{i}.png", 12 + 5 * i, i)
    for name in big:
        sprite(folder / "big" / name, 1400, len(name))
    (folder / "broken.png").write_bytes(b"\x89PNG\r\n\x1a\n nothing")
    return folder


def outputs(folder):
    """Every file under the folder with its bytes; hidden ones (a killed process's
    temporary file) apart."""
    files, hidden = {}, []
    for path in sorted(pathlib.Path(folder).rglob("*")):
        if path.is_file():
            if path.name.startswith("."):
                hidden.append(path.name)
            else:
                files[str(path.relative_to(folder))] = path.read_bytes()
    return files, hidden


def reference(tree, tmp_path):
    if TOOL is None:
        pytest.skip("HALOFIX_BINARY not set")
    subprocess.run([TOOL, "-q", "-compress", "small", "-o", tmp_path / "by-tool", tree], capture_output=True)
    return outputs(tmp_path / "by-tool")[0]


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    # The workers are new processes: they find the package where this one did.
    here = os.path.dirname(os.path.dirname(halofix.__file__))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))
    marks = tmp_path_factory.mktemp("deaths")
    # A worker takes only the tasks it runs (worker-saturation 1.0): a task queued on a
    # worker that dies counts that death against the task too.
    settings = {"distributed.scheduler.allowed-failures": 1, "distributed.scheduler.worker-saturation": 1.0}
    with dask.config.set(settings):
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=50
        ) as cluster, distributed.Client(cluster) as client:
            client.register_worker_plugin(KillOnFile(marks, {"once.png": 1, "twice.png": 2}, 0.3))
            yield client


def check_run(client, tree, tmp_path, files_per_task=1):
    out = tmp_path / "by-dask"
    files = halofix.plan([tree], out)
    records = halofix.dask.fix(client, files, compress="small", files_per_task=files_per_task)
    assert [r["input"] for r in records] == [f.input for f in files]  # each file once, in order
    by_name = {os.path.relpath(r["input"], tree): r for r in records}
    assert by_name["broken.png"]["status"] == "failed"
    assert by_name["broken.png"]["message"] == "damaged or unsupported image data"
    made, hidden = outputs(out)
    wanted = reference(tree, tmp_path)
    for name, bytes_made in made.items():
        assert bytes_made == wanted[name], name  # whole, and the tool's very bytes
    return by_name, made, wanted, hidden


@pytest.mark.parametrize("files_per_task", [1, 5])
def test_a_batch_on_two_workers_writes_the_tools_bytes(client, tmp_path, files_per_task):
    tree = make_tree(tmp_path / "art", ["plain.png"])
    by_name, made, wanted, hidden = check_run(client, tree, tmp_path, files_per_task)
    assert made == wanted and hidden == []
    assert all(r["status"] == "saved" for name, r in by_name.items() if name != "broken.png")
    assert by_name["big/plain.png"]["width"] == 1400 and by_name["big/plain.png"]["pixels_filled"] > 0


def test_a_worker_killed_part_way_is_restarted_and_its_file_done_again_whole(client, tmp_path):
    tree = make_tree(tmp_path / "art", ["once.png"])
    by_name, made, wanted, hidden = check_run(client, tree, tmp_path)
    assert made == wanted  # every file there, the killed one too
    assert all(r["status"] in ("saved", "unchanged") for name, r in by_name.items() if name != "broken.png")
    # The killed attempt's temporary file, at most: hidden, never an output.
    assert all(name.startswith(".halofix-") for name in hidden)


def test_a_file_whose_workers_die_twice_fails_with_the_cause_and_the_rest_finish(client, tmp_path):
    tree = make_tree(tmp_path / "art", ["twice.png"])
    by_name, made, wanted, hidden = check_run(client, tree, tmp_path)
    record = by_name["big/twice.png"]
    assert record["status"] == "failed"
    assert record["message"].startswith(
        "KilledWorker: the worker process died each time it ran this file (2 times; "
        "distributed.scheduler.allowed-failures is 1), the last one tcp://127.0.0.1:"
    ), record["message"]
    assert "big/twice.png" not in made
    assert [name for name, r in by_name.items() if r["status"] == "failed"] == ["big/twice.png", "broken.png"]
    assert {name: wanted[name] for name in made} == made and len(made) == len(wanted) - 1
    assert all(r["status"] == "saved" for name, r in by_name.items() if name not in ("broken.png", "big/twice.png"))


def test_files_per_task_must_be_a_count(client, tmp_path):
    for wrong in (0, 1.5, True):
        with pytest.raises(ValueError, match="files_per_task must be an int from 1"):
            halofix.dask.fix(client, [], files_per_task=wrong)


def test_errors_cross_from_a_worker_whole(client, tmp_path):
    future = client.submit(halofix.process_file, str(tmp_path / "gone.png"), str(tmp_path / "out.png"))
    error = future.exception()
    assert type(error) is halofix.Error
    assert error.status == halofix.Status.CANNOT_OPEN
    assert error.cause == "No such file or directory"
    assert error.filename == str(tmp_path / "gone.png")
