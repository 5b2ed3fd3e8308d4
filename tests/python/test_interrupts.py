"""Long calls under signals, interpreter exit and thread limits, each in a
child process: a crash there must fail the test, not the test run."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from stopped_children import default_signals

ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}

# Two million VINs (the cover list over and over) and what each call does
# with them. A call prints "go" just before it starts.
SETUP = """
    import sys, time
    import _tessarik
    cover = _tessarik.cover_vins()
    vins = (cover * (2_000_000 // len(cover) + 1))[:2_000_000]
"""
ARROW_SETUP = SETUP + """
    import pyarrow as pa
    table = pa.table({"vin": vins})
"""

CALLS = {
    "decode_batch": (SETUP, "_tessarik.decode_batch(vins)"),
    "decode_batch_json": (SETUP, "_tessarik.decode_batch_json(vins, full=True)"),
    "to_parquet": (ARROW_SETUP, "_tessarik.decode_stream(table).to_parquet(sys.argv[1])"),
    "to_pandas": (ARROW_SETUP, "_tessarik.decode_stream(table).to_pandas()"),
    "generate": (SETUP, "_tessarik.generate(10_000_000, seed=1)"),
    "seeded": (SETUP, "_tessarik.seeded()"),
    "pairwise": (SETUP, "_tessarik.pairwise()"),
}


def interrupt_script(setup, call):
    return textwrap.dedent(setup) + textwrap.dedent(f"""
        print("go", flush=True)
        try:
            {call}
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        # The pool serves the next call.
        print(len(_tessarik.decode_batch(cover)) == len(cover), flush=True)
    """)


@pytest.mark.parametrize("name", list(CALLS))
def test_ctrl_c_stops_a_long_call_promptly_and_leaves_the_module_usable(tmp_path, name):
    setup, call = CALLS[name]
    dst = tmp_path / "out.parquet"
    proc = subprocess.Popen([sys.executable, "-c", interrupt_script(setup, call), str(dst)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV,
                            preexec_fn=default_signals)
    try:
        assert proc.stdout.readline() == "go\n", proc.communicate()
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    if lines[0] == "finished":
        pytest.skip(f"{name} finished within a second here; nothing to interrupt")
    word, at = lines[0].split()
    assert word == "interrupted"
    delay = float(at) - sent
    print(f"{name}: KeyboardInterrupt {delay * 1000:.0f} ms after SIGINT")
    assert delay < 2.0  # the aim is 0.5 s; a loaded machine may lag
    assert lines[1] == "True"
    # A cancelled to_parquet leaves nothing behind.
    assert list(tmp_path.iterdir()) == []


EXIT_SCRIPT = """
    import sys, threading, time
    import _tessarik
    vins = _tessarik.cover_vins() * 500
    if sys.argv[1] == "stream":
        import pyarrow as pa
        table = pa.table({"vin": vins})

    def work():
        while True:
            if sys.argv[1] == "batch":
                _tessarik.decode_batch(vins)
            else:
                pa.table(_tessarik.decode_stream(table))

    threading.Thread(target=work, daemon=True).start()
    time.sleep(0.3)
"""


@pytest.mark.parametrize("kind", ["batch", "stream"])
def test_exit_while_a_daemon_thread_decodes_does_not_crash(kind):
    pytest.importorskip("pyarrow")
    script = textwrap.dedent(EXIT_SCRIPT)
    for run in range(20):
        proc = subprocess.run([sys.executable, "-c", script, kind], capture_output=True, text=True,
                              env=ENV, timeout=120)
        assert proc.returncode == 0, f"run {run}: status {proc.returncode}\n{proc.stderr}"


# A daemon thread reads or writes a decode stream while the interpreter
# exits: the exit must wait for the batch in flight and stop the stream at
# its next batch, before Arrow's and Parquet's statics are destroyed.
STREAM_EXIT_SCRIPT = """
    import sys, threading, time
    import pyarrow as pa, pyarrow.parquet as pq
    import _tessarik
    shape, src, dst, pause = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
    table = pa.table({"vin": _tessarik.cover_vins() * 200})

    def work():
        while True:
            if shape == "parquet source":
                pa.table(_tessarik.decode_stream(src, batch_size=4096))
            elif shape == "to_parquet":
                _tessarik.decode_stream(table).to_parquet(dst)
            else:
                for batch in pa.RecordBatchReader.from_stream(_tessarik.decode_stream(table)):
                    pass

    threading.Thread(target=work, daemon=True).start()
    time.sleep(pause)
    print("exiting", time.monotonic(), flush=True)
"""
STREAM_SHAPES = ["parquet source", "to_parquet", "record batch reader"]


def _stream_exit(tmp_path, shape, pause, env=ENV):
    import pyarrow as pa
    import pyarrow.parquet as pq
    import _tessarik
    src = tmp_path / "vins.parquet"
    if not src.exists():
        pq.write_table(pa.table({"vin": _tessarik.cover_vins() * 200}), src)
    dst = tmp_path / "out" / "decoded.parquet"
    dst.parent.mkdir(exist_ok=True)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(STREAM_EXIT_SCRIPT), shape, str(src),
                           str(dst), str(pause)], capture_output=True, text=True, env=env, timeout=120)
    return proc, time.monotonic(), dst.parent


# Each test hook holds a daemon thread inside stream work for 1.5 s while
# the interpreter exits after 0.5 s. The batch hook holds the first batch
# read: the exit waits for it, then stops the stream there (a write removes
# its temporary file). The release hook holds the release of a reader, which
# pyarrow runs with the interpreter lock given up inside a destructor: were
# the thread let back to take the lock once finalizing began, CPython would
# unwind it through that destructor and abort the process.
HELD = ([("TESSARIK_TEST_HOLD_BATCH", shape) for shape in STREAM_SHAPES]
        + [("TESSARIK_TEST_HOLD_RELEASE", shape) for shape in ("parquet source", "record batch reader")])


@pytest.mark.parametrize("hook, shape", HELD)
def test_exit_waits_for_stream_work_held_in_flight(tmp_path, hook, shape):
    pytest.importorskip("pyarrow")
    proc, ended, out_dir = _stream_exit(tmp_path, shape, 0.5, {**ENV, hook: "1500"})
    assert proc.returncode == 0, f"status {proc.returncode}\n{proc.stderr}"
    assert proc.stderr == ""
    exiting = float(proc.stdout.split()[1])
    assert ended - exiting > 0.8  # it waited for the held work
    assert list(out_dir.iterdir()) == []


def test_exit_functions_registered_later_still_stream(tmp_path):
    """Exit functions a program registers after the import run before the
    streams stop: one that joins its stream thread, another that writes."""
    pytest.importorskip("pyarrow")
    script = textwrap.dedent("""
        import atexit, sys, threading
        import pyarrow as pa
        import _tessarik
        table = pa.table({"vin": _tessarik.cover_vins() * 20})
        stop = threading.Event()
        rows = []

        def work():
            while not stop.is_set():
                rows.append(pa.table(_tessarik.decode_stream(table)).num_rows)

        worker = threading.Thread(target=work, daemon=True)
        def finish():
            stop.set()
            worker.join()
            n = _tessarik.decode_stream(table).to_parquet(sys.argv[1])
            print("joined", len(rows) > 0, n == table.num_rows, flush=True)
        atexit.register(finish)
        worker.start()
        while not rows:
            pass
    """)
    dst = tmp_path / "last.parquet"
    proc = subprocess.run([sys.executable, "-c", script, str(dst)], capture_output=True, text=True,
                          env=ENV, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["joined", "True", "True"]
    assert dst.exists()


@pytest.mark.parametrize("shape", STREAM_SHAPES)
def test_exit_while_a_daemon_thread_streams_does_not_crash(tmp_path, shape):
    pytest.importorskip("pyarrow")
    for run in range(30):
        proc, _, _ = _stream_exit(tmp_path, shape, 0.3)
        assert proc.returncode == 0, f"run {run}: status {proc.returncode}\n{proc.stderr}"


def test_a_pool_short_of_threads_still_decodes_and_says_so_once():
    script = textwrap.dedent("""
        import os, resource, _tessarik
        vins = _tessarik.cover_vins()
        # Room for the process as it is, not for a thousand thread stacks.
        with open("/proc/self/status") as status:
            size = next(int(l.split()[1]) for l in status if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))
        runs = [[r["vin"] for r in _tessarik.decode_batch(vins)] for _ in range(3)]
        print(all(run == vins for run in runs))
    """)
    env = {**ENV, "TESSARIK_NUM_THREADS": "1000"}
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["True"]
    warnings = [line for line in proc.stderr.splitlines() if "worker threads" in line]
    assert len(warnings) == 1, proc.stderr
    assert warnings[0].startswith("tessarik: only ") and " of 1000 worker threads could be started (" in warnings[0]
