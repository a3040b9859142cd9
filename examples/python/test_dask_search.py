"""The Dask example when workers die: a worker killed mid-run costs time, not the answer (the results
still equal the single-process run, bit for bit); a shard that cannot be rebuilt is named, with the
workers lost, and the run exits with 1."""

import importlib.util
import os
import signal
import sys

import pytest

pytest.importorskip("distributed", reason="Dask distributed is missing (Debian python3-distributed)")
import cloudpickle  # noqa: E402  (a dependency of distributed)
import dask  # noqa: E402

found = importlib.util.spec_from_file_location("dask_search", os.path.join(os.path.dirname(__file__), "dask_search.py"))
dask_search = importlib.util.module_from_spec(found)
sys.modules["dask_search"] = dask_search
found.loader.exec_module(dask_search)
cloudpickle.register_pickle_by_value(dask_search)  # the workers cannot import it by name

SMALL = ["--base", "3000", "--queries", "24", "--dim", "16", "--subspaces", "4", "--shards", "4", "--batch", "6",
         "--workers", "2", "--min-pq-recall", "0.3"]


def kill_a_shard_holder(client, shards):
    """SIGKILL for the worker process that holds the first shard, once the shards are loaded."""
    client.gather(shards)
    holder = client.who_has(shards[:1])[shards[0].key][0]
    pid = client.run(os.getpid, workers=[holder])[holder]
    os.kill(pid, signal.SIGKILL)


def test_killed_worker_costs_time_not_the_answer(capsys):
    assert dask_search.main(SMALL, after_first_batch=kill_a_shard_holder) == 0
    out = capsys.readouterr().out
    assert out.count("ids and score bits identical") == 2, out
    assert "workers lost during the run: tcp://127.0.0.1:" in out, out


def test_shard_that_cannot_be_rebuilt_is_named(capsys, monkeypatch):
    load = dask_search.load_shard

    def load_or_die(base_path, codes_path, a, b):
        if a == 750:  # shard 1: its worker dies while loading it
            os._exit(1)
        return load(base_path, codes_path, a, b)

    monkeypatch.setattr(dask_search, "load_shard", load_or_die)
    with dask.config.set({"distributed.scheduler.allowed-failures": 0}):
        assert dask_search.main(SMALL) == 1
    err = capsys.readouterr().err
    # The task named first is whichever one the dying worker was running: shard 1's load, or a
    # scoring task queued behind it; shard 1 is named among the shards held by no worker.
    assert " lost for good: KilledWorker: " in err, err
    assert "error: shards held by no worker: " in err and "shard 1 (rows 750..1499)" in err, err
    assert "; workers lost: tcp://127.0.0.1:" in err, err
