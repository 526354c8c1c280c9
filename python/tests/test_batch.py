# Batch mode's plan and its run of one file, from Python: the tool's own walk, names,
# exclusions and refusals, and records that are the tool's -json lines.
import json
import os
import subprocess
import threading

import numpy as np
import pytest
from PIL import Image

import halofix

TOOL = os.environ.get("HALOFIX_BINARY")


def sprite(path, side, seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, size=(side, side, 4), dtype=np.uint8)
    yy, xx = np.mgrid[0:side, 0:side]
    a[..., 3] = np.where(np.hypot(yy - side / 2, xx - side / 3) < side / 3, 200, 0).astype(np.uint8)
    path.parent.mkdir(parents=True, exist_ok=True)
    Image.fromarray(a, "RGBA").save(path)


def tool_records(*args, cwd):
    if TOOL is None:
        pytest.skip("HALOFIX_BINARY not set")
    # One worker: the records come in the plan's order.
    done = subprocess.run([TOOL, "-q", "-json", "-j", "1", *map(str, args)], capture_output=True, cwd=cwd)
    return [json.loads(line) for line in done.stdout.splitlines()]


@pytest.fixture
def tree(tmp_path):
    for i, name in enumerate(["art/a.png", "art/ui/b.tga", "art/ui/wip/c.png", "art/fx/d.png", "other/a.png"]):
        sprite(tmp_path / name, 8 + 4 * i, i)
    (tmp_path / "art/ui/broken.png").write_bytes(b"\x89PNG\r\n\x1a\n nothing")
    (tmp_path / "art/readme.txt").write_text("not an image")
    os.mkfifo(tmp_path / "art/pipe.png")
    return tmp_path


# Each case: the tool's arguments after -o DIR, and plan()'s for the same run.
PLANS = [
    ("a folder", ["art"], {}),
    ("a folder and a missing file", ["art", "gone.png"], {}),
    ("excluded files and folders", ["art"], {"exclude": ["**/wip", "*.png"]}),
    ("the same name from two folders, apart by -base", ["art/a.png", "other/a.png"], {"base": "."}),
]


@pytest.mark.parametrize("name,inputs,keywords", PLANS, ids=[case[0] for case in PLANS])
def test_the_plan_is_the_tools_and_each_record_its_json_line(tree, monkeypatch, name, inputs, keywords):
    monkeypatch.chdir(tree)
    arguments = []
    for pattern in keywords.get("exclude", []):
        arguments += ["-exclude", pattern]
    if "base" in keywords:
        arguments += ["-base", keywords["base"]]
    expected = tool_records(*arguments, "-o", "by-tool", *inputs, cwd=tree)
    files = halofix.plan(inputs, "by-module", **keywords)
    assert [(f.input, f.output and f.output.replace("by-module", "by-tool", 1)) for f in files] == [
        (r["input"], r["output"]) for r in expected
    ]
    records = [halofix.process_batch_file(f) for f in files]
    for record, wanted in zip(records, expected):
        by_tool = wanted["output"]
        if by_tool is not None:
            wanted["output"] = by_tool.replace("by-tool", "by-module", 1)
            wanted["message"] = wanted["message"].replace("by-tool", "by-module")
        assert record == wanted
        if record["status"] == "saved":
            assert (tree / record["output"]).read_bytes() == (tree / by_tool).read_bytes()
    # Done again, the outputs are left as they are.
    again = [halofix.process_batch_file(f) for f in files]
    assert [r["status"] for r in again] == [
        "unchanged" if r["status"] == "saved" else r["status"] for r in records
    ]


def test_the_plan_refuses_what_the_tool_refuses_and_warns_of_unused_patterns(tree, monkeypatch):
    monkeypatch.chdir(tree)
    with pytest.raises(halofix.Error) as caught:
        halofix.plan(["art/a.png", "other/a.png"], "out")
    assert caught.value.status == halofix.Status.INVALID_ARGUMENT
    assert str(caught.value) == "art/a.png and other/a.png would both be saved as out/a.png"
    assert caught.value.filename == "out"
    with pytest.raises(halofix.Error, match="would be saved as art/a.png, which is the input art/a.png"):
        halofix.plan(["art/a.png"], "art")
    with pytest.raises(halofix.Error, match="the base folder nowhere is not a folder"):
        halofix.plan(["art"], "out", base="nowhere")
    with pytest.warns(UserWarning, match="-exclude nothing-here matched no file"):
        halofix.plan(["art"], "out", exclude=["nothing-here"])
    with pytest.raises(TypeError, match="a list of paths"):
        halofix.plan("art", "out")
    with pytest.raises(ValueError, match="radius applies to dilate only"):
        halofix.process_batch_file("art/a.png", "out/a.png", premul=True, radius=2)
    assert not (tree / "out").exists()


def test_names_that_are_not_utf8_keep_their_bytes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sprite(tmp_path / os.fsdecode(b"art/caf\xe9.png"), 8, 1)
    (file,) = halofix.plan(["art"], "out")
    assert os.fsencode(file.output) == b"out/caf\xe9.png"
    assert halofix.process_batch_file(file)["status"] == "saved"
    assert os.path.exists(os.fsencode(file.output))


def test_the_plan_and_a_files_run_release_the_gil(tmp_path):
    # While a call works in another thread, this one keeps running Python: it could not,
    # were the GIL held for the whole call.
    for i in range(3000):
        (tmp_path / "many" / str(i % 30)).mkdir(parents=True, exist_ok=True)
        (tmp_path / "many" / str(i % 30) / f"{i}.png").write_bytes(b"")
    sprite(tmp_path / "big.png", 1500, 7)
    calls = [
        lambda: halofix.plan([tmp_path / "many"], tmp_path / "out"),
        lambda: halofix.process_batch_file(tmp_path / "big.png", tmp_path / "out/big.png", compress="small"),
    ]
    for call in calls:
        counted = 0
        worker = threading.Thread(target=call)
        worker.start()
        while worker.is_alive():
            counted += 1
        worker.join()
        assert counted > 100
