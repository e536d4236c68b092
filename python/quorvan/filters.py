"""Depth filters of K images, the C library's (quorvan.h, Depth filters).

    from quorvan import filters
    k = filters.clip(k)                       # K outside [1, 1499] to 0
    k = filters.remove_flying_pixels(k)       # mixed returns at depth edges to 0
    k = filters.spatial(k)                    # edge-preserving smoothing
    smooth = filters.Temporal()               # keeps each sample's average
    k = smooth(k)                             # once per frame
    k = filters.fill_holes(k)                 # 0 from the nearest sample of the row

Each takes a 120 x 160 uint16 K image (clip and Temporal any uint16 array)
and gives a new array of the same shape; ``out=`` names an array to write
instead, which may be the input itself. A parameter left at None takes the
library's default (defaults()). Bad parameters raise ValueError, with the
library's refusal as the cause.
"""
import ctypes

import numpy as np

from . import _header as qv
from . import _library
from .errors import QuorvanError

KN_SHAPE = (qv.QUORVAN_KN_HEIGHT, qv.QUORVAN_KN_WIDTH)

FILL_MODES = {
    "nearest": qv.QUORVAN_FILL_NEAREST_IN_ROW,
    "farther": qv.QUORVAN_FILL_FARTHER_LEFT_UP,
    "nearer": qv.QUORVAN_FILL_NEARER_LEFT_UP,
}


def _lib():
    return _library.load_handle_library()


def defaults():
    """Every filter's default parameters, as a dict of dicts by filter: clip, flying, spatial, temporal,
    hole_fill (the mode as its word here: nearest, farther or nearer)."""
    p = _library.FilterParams()
    _call("quorvan_filter_defaults", ctypes.byref(p))
    out = {}
    for name, _ in _library.FilterParams._fields_:
        record = getattr(p, name)
        out[name] = {field: getattr(record, field) for field, _ in record._fields_}
    mode = out["hole_fill"]["mode"]
    out["hole_fill"]["mode"] = next(word for word, value in FILL_MODES.items() if value == mode)
    return out


def _call(name, *args):
    lib = _lib()
    result = getattr(lib, name)(*args)
    if result == qv.QUORVAN_ERROR_ARGUMENT:
        raise ValueError("%s refused its arguments" % name) from QuorvanError(
            "%s: %s" % (name, lib.result_text(result)), function=name, result=result)
    if result != qv.QUORVAN_OK:
        raise QuorvanError("%s failed: %s" % (name, lib.result_text(result)), function=name, result=result)


def _images(k, out, image):
    k = np.ascontiguousarray(k, dtype=np.uint16)
    if image and k.shape != KN_SHAPE:
        raise ValueError("a K image is %d x %d, not %s" % (KN_SHAPE + (k.shape,)))
    if k.size == 0:
        raise ValueError("an empty image")
    if out is None:
        out = np.empty_like(k)
    elif not (isinstance(out, np.ndarray) and out.dtype == np.uint16 and out.shape == k.shape and
              out.flags.c_contiguous and out.flags.writeable):
        raise ValueError("out must be a writable contiguous uint16 array of the shape %s" % (k.shape,))
    return k, out


def _u16(a):
    return a.ctypes.data_as(_library._u16p)


def _record(kind, name, given):
    """The record of one filter: the defaults with the given values over them."""
    full = _library.FilterParams()
    _call("quorvan_filter_defaults", ctypes.byref(full))
    record = kind.from_buffer_copy(getattr(full, name))
    for field, value in given.items():
        if value is not None:
            setattr(record, field, value)
    return record


def clip(k, min=None, max=None, out=None):  # pylint: disable=redefined-builtin
    """K outside [min, max] set to 0 (defaults 1 and 1499)."""
    k, out = _images(k, out, image=False)
    p = _record(_library.ClipParams, "clip", {"min": min, "max": max})
    _call("quorvan_filter_clip", _u16(k), _u16(out), k.size, ctypes.byref(p))
    return out


def remove_flying_pixels(k, threshold=None, min_agreeing=None, out=None):
    """Samples within threshold x K (default 0.05) of fewer than min_agreeing (default 3) of their 8
    neighbours set to 0."""
    k, out = _images(k, out, image=True)
    p = _record(_library.FlyingParams, "flying", {"threshold": threshold, "min_agreeing": min_agreeing})
    _call("quorvan_filter_flying_pixels", _u16(k), _u16(out), k.size, ctypes.byref(p))
    return out


def spatial(k, alpha=None, delta=None, iterations=None, out=None):
    """Edge-preserving smoothing across rows then columns: neighbours that differ by more than delta
    (default 20) are not blended; alpha (default 0.5) is a sample's own weight."""
    k, out = _images(k, out, image=True)
    p = _record(_library.SpatialParams, "spatial", {"alpha": alpha, "delta": delta, "iterations": iterations})
    _call("quorvan_filter_spatial", _u16(k), _u16(out), k.size, ctypes.byref(p))
    return out


def fill_holes(k, mode="nearest", out=None):
    """Samples at 0 filled: "nearest" (the nearest valid sample of the row, the farther K on a tie),
    "farther" or "nearer" (of the left and upper neighbours, as already filled)."""
    if mode not in FILL_MODES:
        raise ValueError("mode is one of %s, not %r" % (", ".join(FILL_MODES), mode))
    k, out = _images(k, out, image=True)
    p = _library.HoleFillParams(FILL_MODES[mode])
    _call("quorvan_filter_fill_holes", _u16(k), _u16(out), k.size, ctypes.byref(p))
    return out


class Temporal:
    """Temporal smoothing with persistence over a sequence of frames of one shape: each sample's
    exponential average (alpha, default 0.1), restarted by a change beyond delta (default 20), kept
    through up to persistence frames at 0 (default 3). Call it with each frame in turn."""

    def __init__(self, alpha=None, delta=None, persistence=None):
        self.params = _record(_library.TemporalParams, "temporal",
                              {"alpha": alpha, "delta": delta, "persistence": persistence})
        self._state = None
        self._shape = None
        # Refused parameters fail here rather than at the first frame.
        one = np.zeros(1, dtype=np.uint16)
        _call("quorvan_filter_temporal", _u16(one), _u16(one), 1, ctypes.byref(self.params),
              ctypes.byref(_library.TemporalState()))

    def reset(self):
        """Forgets every sample's history (a new scene, another sensor)."""
        self._state = None

    def __call__(self, k, out=None):
        k, out = _images(k, out, image=False)
        if self._state is None or self._shape != k.shape:
            self._state = (_library.TemporalState * k.size)()
            self._shape = k.shape
        _call("quorvan_filter_temporal", _u16(k), _u16(out), k.size, ctypes.byref(self.params), self._state)
        return out
