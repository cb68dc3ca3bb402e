"""The tiles' results taken in batches as their tasks finish, on a real LocalCluster of worker
processes: every task yielded once, in batches; a batch fetched together gives each task's own
result, as one fetch each would, and a task that failed its own error beside the others."""

import time

import pytest

np = pytest.importorskip("numpy")
distributed = pytest.importorskip("distributed")

from rillward_cli.area.workers import cluster  # noqa: E402
from rillward_cli.area.workers.batch_results import batch_results  # noqa: E402


def tile_like(k, delay):
    """A result shaped as a tile's: figures, arrays and texts."""
    time.sleep(delay)
    if k == 3:
        raise ValueError(f"tile {k} cannot be read")
    return {"tile": f"{k}_0", "status": "done", "graph": {"feature": np.arange(k, dtype=np.int64),
                                                           "v_found_message": np.array([f"at {k}"] * k, dtype=object)}}


@pytest.fixture(scope="module")
def client():
    c, local = cluster.start(workers=2)  # the check's own local cluster
    try:
        yield c
    finally:
        cluster.stop(c, local)


def same(a, b):
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b)
    return a == b


def test_every_task_yielded_once_in_batches(client):
    futures = {client.submit(tile_like, k, 0.05 * (k % 3), pure=False): k for k in range(8)}
    watch = cluster.Watch(client, 30)
    batches = list(cluster.completed(dict(futures), watch, batches=True))
    assert all(isinstance(b, list) and b for b in batches)
    assert sorted(futures[f] for b in batches for f in b) == list(range(8))
    # Batches come as they finish: none holds a task that was not done when it came.
    assert all(f.done() for b in batches for f in b)


def test_a_batch_gives_what_one_fetch_each_gives(client):
    futures = [client.submit(tile_like, k, 0.0, pure=False) for k in range(6)]
    distributed.wait(futures)
    got = batch_results(client, futures)
    assert list(got) == futures
    for k, f in enumerate(futures):
        gave, value = got[f]
        if k == 3:  # its own error, the others still given
            assert not gave and isinstance(value, ValueError) and str(value) == "tile 3 cannot be read"
            with pytest.raises(ValueError, match="tile 3 cannot be read"):
                f.result()
        else:
            assert gave and same(value, f.result())
