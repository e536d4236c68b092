"""The depth filters through ctypes: numpy in and out, in place, the
defaults the C library states, its refusals as ValueError."""
import numpy as np
import pytest

from quorvan import filters

from conftest import load_handle_library

library, why = load_handle_library()
pytestmark = pytest.mark.skipif(library is None, reason=why or "")


def _plane(k=200, seed=1):
    rng = np.random.default_rng(seed)
    return (k + rng.integers(-6, 7, size=filters.KN_SHAPE)).astype(np.uint16)


def test_defaults():
    d = filters.defaults()
    assert d["clip"] == {"min": 1, "max": 1499}
    assert d["temporal"]["delta"] == 20 and d["temporal"]["persistence"] == 3
    assert d["temporal"]["alpha"] == pytest.approx(0.1)
    assert d["hole_fill"] == {"mode": "nearest"}


def test_each_filter_on_a_frame():
    k = _plane()
    k[:, 80] = 300                      # mixed returns between...
    k[:, 81:] += 200                    # ...a surface at 200 and one at 400
    k[10, :40] = 0                      # a hole at the row's start
    k[20, 5] = 1500                     # at the range
    clipped = filters.clip(k)
    assert clipped[20, 5] == 0 and clipped.dtype == np.uint16 and clipped.shape == k.shape
    flying = filters.remove_flying_pixels(clipped)
    assert not ((flying > 250) & (flying < 350)).any()
    smooth = filters.spatial(flying)
    assert smooth[:, :80][flying[:, :80] > 0].std() < flying[:, :80][flying[:, :80] > 0].std()
    filled = filters.fill_holes(smooth)
    assert (filled > 0).all()
    assert (filled[10, :40] == smooth[10, 40]).all()


def test_temporal_and_in_place():
    temporal = filters.Temporal()
    for frame in range(30):
        k = _plane(seed=frame)
        out = temporal(k, out=k)        # in place
    assert out is k
    assert k.astype(float).std() * 3 <= _plane(seed=99).astype(float).std()
    temporal.reset()
    assert (temporal(_plane(seed=3)) == _plane(seed=3)).all()


@pytest.mark.parametrize("call", [
    lambda k: filters.clip(k, min=10, max=5),
    lambda k: filters.remove_flying_pixels(k, threshold=0),
    lambda k: filters.spatial(k, iterations=6),
    lambda k: filters.fill_holes(k, mode="sideways"),
    lambda k: filters.spatial(k[:100]),
    lambda k: filters.clip(k, out=np.zeros(3, dtype=np.uint16)),
    lambda k: filters.Temporal(alpha=2.0),
])
def test_bad_arguments(call):
    with pytest.raises(ValueError):
        call(_plane())
