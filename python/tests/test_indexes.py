"""FlatIndex and PQIndex: results equal to the search program's (through its results hashes), to the
module's exact scores, at every thread count and after save / load; every bad argument or file raises."""

import json
import os
import pickle
import subprocess
import threading

import numpy as np
import pytest

import ostrel_simd
from conftest import bits

METRICS = ["l2", "dot", "cosine"]
SIMILARITY = {"l2": False, "dot": True, "cosine": True}
# The search program's settings for the shared data set, and the same for the indexes.
DIM, SUBSPACES, RERANK, K = 32, 8, 40, 10
TRAINING = dict(sample=1500, iterations=4, seed=7)


def fnv1a64(data, h=0xCBF29CE484222325):
    for byte in data:
        h = ((h ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def ids_hash(ids):
    """The program's hash_ids: the shape (rows, k) as int32, then every id as little-endian int32."""
    return f"{fnv1a64(ids.astype('<i4').tobytes(), fnv1a64(np.array(ids.shape, '<i4').tobytes())):016x}"


def keys_hash(distances, metric):
    """The program's hash_score_bits of the exact keys (smaller is better: the negated similarity)."""
    keys = -distances if SIMILARITY[metric] else distances
    return f"{fnv1a64(keys.astype('<f4').tobytes()):016x}"


def write_fvecs(path, x):
    rows = np.empty((x.shape[0], x.shape[1] + 1), "<f4")
    rows[:, 0] = np.array([x.shape[1]], "<i4").view("<f4")[0]
    rows[:, 1:] = x
    rows.tofile(path)


def run_program(work, base, queries, *options):
    """The --json report of ostrel-search on base and queries written as .fvecs into work (the test is
    skipped where this build has no search program)."""
    program = os.environ.get("OSTREL_SEARCH_PROGRAM")
    if not program:
        pytest.skip("ostrel-search is not part of this build (OSTREL_SIMD_BUILD_EXAMPLES off)")
    write_fvecs(work / "base.fvecs", base)
    write_fvecs(work / "query.fvecs", queries)
    subprocess.run([program, "--base", str(work / "base.fvecs"), "--query", str(work / "query.fvecs"), *options,
                    "--quiet", "--json", str(work / "run.json")], check=True, stdout=subprocess.DEVNULL)
    return json.loads((work / "run.json").read_text())


def clustered(rng, count, dim, centres, spread):
    """count float32 vectors around `centres` random centres (scaled by `spread`), unit noise, and the centres."""
    middles = rng.standard_normal((centres, dim)).astype(np.float32) * spread
    return (middles[rng.integers(0, centres, count)] + rng.standard_normal((count, dim))).astype(np.float32), middles


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    base, centres = clustered(rng, 3000, DIM, 20, 4)
    queries = (centres[rng.integers(0, 20, 60)] + rng.standard_normal((60, DIM))).astype(np.float32)
    return base, queries


@pytest.fixture(scope="module")
def program_run(data, tmp_path_factory):
    """Each metric's report (--json) of one ostrel-search run on the data set."""
    runs = {}
    for metric in METRICS:
        runs[metric] = run_program(tmp_path_factory.mktemp(metric), *data, "--metric", metric, "--subspaces",
                                   str(SUBSPACES), "--rerank", str(RERANK), "--train", str(TRAINING["sample"]),
                                   "--iterations", str(TRAINING["iterations"]), "--seed", str(TRAINING["seed"]),
                                   "--threads", "2")
    return runs


def results_hash(rows):
    """The program's results_hash: every path's name, ids hash and (exact path) scores hash, in order."""
    h = 0xCBF29CE484222325
    for name, ids, scores in rows:
        h = fnv1a64(name.encode(), h)
        for value in (ids, scores) if scores else (ids,):
            h = fnv1a64(int(value, 16).to_bytes(8, "little"), h)
    return f"{h:016x}"


@pytest.mark.parametrize("metric", METRICS)
def test_results_hash_equals_the_programs(data, program_run, metric):
    """Every path of ostrel-search from the index classes: FlatIndex for the exact path, PQIndex's two
    scans with and without rerank; each path's hash, and the results hash over all of them."""
    base, queries = data
    flat = ostrel_simd.FlatIndex(DIM, metric, threads=3)
    flat.add(base[:1000])
    flat.add(base[1000:])  # ids continue across calls
    distances, ids = flat.search(queries, K)
    assert distances.dtype == np.float32 and ids.dtype == np.int64 and ids.shape == (60, K)
    rows = [("exact", ids_hash(ids), keys_hash(distances, metric))]
    pq = ostrel_simd.PQIndex(DIM, SUBSPACES, metric, threads=2, **TRAINING)
    pq.train(base)
    pq.add(base)
    for scan, name in (("assemble", "pq assemble"), ("bulk", "pq bulk u16")):
        rows.append((name, ids_hash(pq.search(queries, K, scan=scan)[1]), None))
        rows.append((f"{name} + rerank {RERANK}", ids_hash(pq.search(queries, K, scan=scan, rerank=RERANK)[1]), None))
    program = program_run[metric]
    assert rows == [(p["name"], p["ids_hash"], p.get("scores_hash")) for p in program["paths"]]
    assert results_hash(rows) == program["results_hash"]


@pytest.mark.parametrize("metric", METRICS)
def test_flat_scores_are_the_modules_exact_scores(metric):
    """Distances are l2sq_many / dot_many's bits (cosine: the dot over the root of both squared
    magnitudes), ranked by score with ties to the smaller id."""
    rng = np.random.default_rng(1)
    x = rng.standard_normal((300, 20)).astype(np.float32)
    x[100] = x[7]  # a tie: the smaller id ranks first
    q = np.vstack([x[7], rng.standard_normal((4, 20)).astype(np.float32)])
    index = ostrel_simd.FlatIndex(20, metric)
    index.add(x)
    distances, ids = index.search(q, 300)
    if metric == "l2":
        scores = ostrel_simd.l2sq_many(q, x)
    else:
        scores = ostrel_simd.dot_many(q, x)
        if metric == "cosine":
            mq = np.diag(ostrel_simd.dot_many(q, q)).astype(np.float32)
            mx = np.diag(ostrel_simd.dot_many(x, x)).astype(np.float32)
            scores = -(-scores / np.sqrt(mq[:, None] * mx[None, :]))
    keys = -scores if SIMILARITY[metric] else scores
    want = np.lexsort((np.broadcast_to(np.arange(300), keys.shape), keys), axis=-1)
    np.testing.assert_array_equal(ids, want)
    np.testing.assert_array_equal(bits(distances), bits(np.take_along_axis(scores, want, axis=1)))
    assert list(ids[0, :2]) == [7, 100]


@pytest.mark.parametrize("make", [
    lambda: ostrel_simd.FlatIndex(DIM, "cosine"),
    lambda: ostrel_simd.PQIndex(DIM, SUBSPACES, "dot", **TRAINING),
], ids=["flat", "pq"])
def test_same_results_at_every_thread_count_after_load_and_pickling(data, tmp_path, make):
    base, queries = data
    index = make()
    index.threads = 1
    if isinstance(index, ostrel_simd.PQIndex):
        index.train(base)
    index.add(base)
    first = index.search(queries, K)
    for threads in (2, 7, None):
        index.threads = threads
        for got, want in zip(index.search(queries, K), first):
            np.testing.assert_array_equal(bits(got) if got.dtype == np.float32 else got,
                                          bits(want) if want.dtype == np.float32 else want)
    path = tmp_path / "index.ostrel"
    index.save(path)
    loaded = type(index).load(str(path), threads=3)
    assert (loaded.dim, loaded.metric, loaded.ntotal, len(loaded)) == (index.dim, index.metric, 3000, 3000)
    unpickled = pickle.loads(pickle.dumps(index))  # the file's bytes, through the same checks
    for copy in (loaded, unpickled):
        for got, want in zip(copy.search(queries, K), first):
            assert got.tobytes() == want.tobytes()
    assert os.listdir(tmp_path) == ["index.ostrel"]  # written through a temporary name, which is gone


def test_fewer_vectors_than_k_and_empty_index():
    index = ostrel_simd.FlatIndex(4)
    d, i = index.search(np.zeros((2, 4), np.float32), 3)
    assert (i == -1).all() and np.isnan(d).all()
    index.add(np.eye(4, dtype=np.float32)[:2])
    d, i = index.search(np.zeros((1, 4), np.float32), 3)
    assert list(i[0]) == [0, 1, -1] and list(d[0, :2]) == [1.0, 1.0] and np.isnan(d[0, 2])
    assert index.search(np.zeros((0, 4), np.float32), 3)[1].shape == (0, 3)


def test_queries_in_any_layout():
    rng = np.random.default_rng(2)
    x = rng.standard_normal((50, 8)).astype(np.float32)
    index = ostrel_simd.FlatIndex(8, "dot")
    index.add(np.asfortranarray(x))
    q = np.asfortranarray(x[::5])
    assert index.search(q, 4)[1].tobytes() == index.search(np.ascontiguousarray(q), 4)[1].tobytes()


def test_searches_share_the_index_while_another_thread_adds(data):
    """Searches on many Python threads at once, and adds between them, neither crash nor mix results."""
    base, queries = data
    index = ostrel_simd.FlatIndex(DIM, threads=2)
    index.add(base[:1000])
    want = index.search(queries, K)[1]
    errors = []

    def search():
        for _ in range(5):
            got = index.search(queries, K)[1]
            if not ((got == want).all() or (got < 3000).all()):
                errors.append(got)

    workers = [threading.Thread(target=search) for _ in range(4)]
    for w in workers:
        w.start()
    index.add(base[1000:])
    for w in workers:
        w.join()
    assert not errors and index.ntotal == 3000


F8 = np.ones((300, 8), np.float32)
NAN_ROW = F8.copy()
NAN_ROW[3, 5] = np.nan


def pq():
    index = ostrel_simd.PQIndex(8, 4, seed=1)
    index.train(F8)
    return index


@pytest.mark.parametrize("call, error, message", [
    (lambda: ostrel_simd.FlatIndex(0), ValueError, "dim must be 1 to 65536, got 0"),
    (lambda: ostrel_simd.FlatIndex(8, "hamming"), ValueError, "metric: 'hamming' needs dtype='b1' (packed bits), got dtype='f32'"),
    (lambda: ostrel_simd.FlatIndex(8, threads=0), ValueError, "threads: expected 1 to 1024"),
    (lambda: ostrel_simd.FlatIndex(8, threads=2.0), TypeError, "threads: expected an int or None, got float"),
    (lambda: ostrel_simd.FlatIndex(8).add(F8.astype(np.float64)), TypeError, "x.astype(numpy.float32)"),
    (lambda: ostrel_simd.FlatIndex(8).add([[1.0] * 8]), TypeError, "x: expected a numpy.ndarray of float32, got list"),
    (lambda: ostrel_simd.FlatIndex(8).add(F8[0]), ValueError, "x.reshape(1, -1)"),
    (lambda: ostrel_simd.FlatIndex(8).add(F8[:, :7]), ValueError, "expected 8 columns (the index's dim), got shape (300, 7)"),
    (lambda: ostrel_simd.FlatIndex(8).add(NAN_ROW), ValueError, "x: row 3, column 5 is nan"),
    (lambda: ostrel_simd.FlatIndex(8).search(F8, 0), ValueError, "k: expected at least 1, got 0"),
    (lambda: ostrel_simd.FlatIndex(8).search(F8[:, :4], 1), ValueError, "q: expected 8 columns"),
    (lambda: ostrel_simd.FlatIndex(8, threads=1).search(F8, 2**31 - 1), MemoryError,
     "search: the results of 300 queries x k 2147483647 need 18.0 TB, more than the"),
    (lambda: ostrel_simd.FlatIndex(8).save(7), TypeError, "expected str, bytes or os.PathLike"),
    (lambda: ostrel_simd.PQIndex(8, 3), ValueError, "subspaces 3 does not divide dim 8"),
    (lambda: ostrel_simd.PQIndex(8, 4, iterations=0), ValueError, "iterations must be 1 to 1000"),
    (lambda: ostrel_simd.PQIndex(8, 4).add(F8), ValueError, "not trained; call train first"),
    (lambda: ostrel_simd.PQIndex(8, 4).search(F8, 1), ValueError, "not trained"),
    (lambda: ostrel_simd.PQIndex(8, 4).train(F8[:255]), ValueError, "at least 256 training vectors"),
    (lambda: pq().search(F8, 10, rerank=5), ValueError, "rerank 5 is below k 10"),
    (lambda: pq().search(F8, 1, scan="gather"), ValueError, "scan: expected 'bulk' or 'assemble', got 'gather'"),
    (lambda: pq().search(F8, 1, rerank=-1), ValueError, "rerank: expected 0 (none) or at least k"),
])
def test_bad_arguments_raise_naming_them(call, error, message):
    with pytest.raises(error) as e:
        call()
    assert message in str(e.value)


def test_train_after_add_is_refused():
    index = pq()
    index.add(F8)
    with pytest.raises(ValueError, match="already holds vectors"):
        index.train(F8)


def test_refused_files(tmp_path):
    flat = ostrel_simd.FlatIndex(8)
    flat.add(F8)
    path = tmp_path / "flat.ostrel"
    flat.save(path)
    truncated = tmp_path / "truncated.ostrel"
    truncated.write_bytes(path.read_bytes()[:-10])
    cases = [
        (lambda: ostrel_simd.FlatIndex.load(tmp_path / "missing"), "missing"),
        (lambda: ostrel_simd.PQIndex.load(path), "not a PQ index"),
        (lambda: ostrel_simd.FlatIndex.load(truncated), "truncated.ostrel"),
        (lambda: flat.save(tmp_path / "no" / "such" / "dir"), "cannot create"),
    ]
    for call, message in cases:
        with pytest.raises(OSError) as e:
            call()
        assert message in str(e.value)
    assert sorted(os.listdir(tmp_path)) == ["flat.ostrel", "truncated.ostrel"]


def test_attributes_and_repr():
    index = pq()
    assert (index.dim, index.subspaces, index.metric, index.is_trained, index.ntotal) == (8, 4, "l2", True, 0)
    assert repr(index) == "ostrel_simd.PQIndex(dim=8, metric='l2', ntotal=0)"
    assert ostrel_simd.FlatIndex(8).threads >= 1
    assert ostrel_simd.__version__.count(".") == 2
