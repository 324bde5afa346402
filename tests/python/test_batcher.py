"""Batcher: release by size, by time and by force."""
from datetime import timedelta

import pytest

from vantorel_protocol.utils.batcher import Batcher


def batcher(batch_size=128, seconds=1.0, items=()):
    b = Batcher(batch_size=batch_size, max_interval=timedelta(seconds=seconds))
    b.add(list(items))
    return b


def drain(b, force):
    """Calls get() as the task's drain does; returns the sizes it saw."""
    sizes = []
    while True:
        batch = b.get(force=force)
        sizes.append(None if batch is None else len(batch))
        if not batch:
            return sizes


def test_new_batcher():
    b = batcher(seconds=60)
    assert (b.batch_size, b.max_interval, b.current_batch, b.last_flush_time) == (
        128,
        timedelta(seconds=60),
        [],
        None,
    )
    assert b.peek_last() is None
    assert b.get() is None  # starts the interval
    assert b.last_flush_time is not None
    assert batcher().get(force=True) == []


@pytest.mark.parametrize("size", [0, -1])
def test_batch_size_below_one_is_refused(size):
    with pytest.raises(ValueError, match="^batch_size must be greater than 0$"):
        Batcher(batch_size=size, max_interval=timedelta(seconds=1))


@pytest.mark.parametrize(
    "force, sizes, left",
    [(True, [128, 128, 44, 0], 0), (False, [128, 128, None], 44)],
)
def test_drain_of_300_items(force, sizes, left):
    b = batcher(seconds=60, items=range(300))
    assert drain(b, force) == sizes
    assert len(b.current_batch) == left
    assert b.current_batch == list(range(300 - left, 300))


def test_first_get_releases_a_full_batch():
    b = batcher(batch_size=2, seconds=60, items="abc")
    assert b.get() == ["a", "b"]
    assert b.current_batch == ["c"]


def test_release_by_time_counts_from_the_previous_release():
    b = batcher(seconds=1)
    assert b.get() is None
    b.last_flush_time -= 10  # the previous release was 10 s ago
    b.add(["late"])
    assert b.get() == ["late"]  # alone, though it was only just added
    assert b.get() is None  # the release restarted the interval


def test_zero_interval_releases_on_every_get():
    b = batcher(seconds=0)
    assert b.get() == []
    b.add([1])
    assert b.get() == [1]


def test_add_and_peek_last():
    b = batcher(seconds=60)
    b.add([])
    assert b.current_batch == [] and b.peek_last() is None
    b.add([1, 2])
    b.add([3])
    assert b.current_batch == [1, 2, 3] and b.peek_last() == 3
    assert b.current_batch == [1, 2, 3]  # peek removes nothing
    released = b.get(force=True)
    assert released == [1, 2, 3] and b.peek_last() is None
    released.append("mine")  # the released batch belongs to the caller
    assert b.current_batch == []
