"""Depth in metres and points in space: calibrations and the deprojection.

    import quorvan
    cal = quorvan.calibration_for("1A2B3C")   # the per-user file, else the defaults
    points = quorvan.deproject(frame.k, cal)  # N x 3 float32, metres; invalid samples left out
    cloud = frame.points(intensity=True)      # N x 4: x, y, z and N

K is in the sensor's depth units; ``depth_scale`` (metres per K unit) turns it
into metres. The sensor reports neither that scale nor its optics: both come
from a calibration, a camera-info YAML file (docs/depth.md), or else the
defaults: the simulated sensor's pinhole camera and 0.01 m per K unit. K = 0
is no return or too near, K = 1500 at or beyond the range: neither gives a
point.

The deprojection runs in numpy and needs no library; it gives the same points
as the C library's quorvan_deproject_k (the tests compare the two).
"""
import math
import os
import sys
from dataclasses import dataclass, replace
from typing import Optional

import numpy as np

from . import _header as qv

__all__ = ["Intrinsics", "CalibrationError", "default_intrinsics", "load_calibration", "calibration_for",
           "calibration_folder", "calibration_path", "deproject", "DEFAULT_DEPTH_SCALE"]

DEFAULT_DEPTH_SCALE = 0.01
"""Metres per K unit until a calibration says otherwise: the simulator's centimetres."""

# The simulated sensor's field of view: the tangents of its half angles (sim/README.md).
_TAN_HALF_WIDTH = 0.7265
_TAN_HALF_HEIGHT = 0.5317
_UNDISTORT_STEPS = 20
_SIZES = {"kn": (qv.QUORVAN_KN_WIDTH, qv.QUORVAN_KN_HEIGHT), "h": (qv.QUORVAN_H_WIDTH, qv.QUORVAN_H_HEIGHT)}


class CalibrationError(ValueError):
    """A calibration file that cannot be read or makes no camera; the message names the file and why."""


@dataclass(frozen=True)
class Intrinsics:
    """A camera (pinhole with the plumb_bob distortion, pixel centres at whole
    numbers, x right, y down, z forward) and its depth scale.

    ``depth_model`` is "ray" when K is the distance along each sample's ray
    (this sensor), "z" when it is the depth along the optical axis.
    ``source`` says where the values came from: "defaults" or a file.
    """

    fx: float
    fy: float
    cx: float
    cy: float
    width: int
    height: int
    k1: float = 0.0
    k2: float = 0.0
    p1: float = 0.0
    p2: float = 0.0
    k3: float = 0.0
    depth_scale: float = DEFAULT_DEPTH_SCALE
    depth_model: str = "ray"
    camera_name: str = ""
    source: str = "defaults"

    @property
    def distortion(self):
        return (self.k1, self.k2, self.p1, self.p2, self.k3)

    def scaled_to(self, width, height):
        """The same optics for an image of another size (H from K/N, or back): focal lengths times the
        ratio, principal point (c + 0.5) times the ratio minus 0.5; the distortion is unchanged."""
        sx, sy = width / self.width, height / self.height
        return replace(self, fx=self.fx * sx, fy=self.fy * sy, cx=(self.cx + 0.5) * sx - 0.5,
                       cy=(self.cy + 0.5) * sy - 0.5, width=width, height=height)

    def check(self):
        """Raises CalibrationError when these values make no camera (what quorvan_deproject_k refuses)."""
        numbers = (self.fx, self.fy, self.cx, self.cy, self.depth_scale) + self.distortion
        if not all(isinstance(v, (int, float)) and math.isfinite(v) for v in numbers):
            raise CalibrationError("%s: a number is not finite" % self.source)
        if self.fx <= 0 or self.fy <= 0:
            raise CalibrationError("%s: the focal lengths must be above 0, not %g and %g"
                                   % (self.source, self.fx, self.fy))
        if self.depth_scale <= 0:
            raise CalibrationError("%s: depth_scale must be above 0 (metres per K unit), not %g"
                                   % (self.source, self.depth_scale))
        if not (1 <= self.width <= 4096 and 1 <= self.height <= 4096):
            raise CalibrationError("%s: the image size %d x %d is not 1 to 4096 each"
                                   % (self.source, self.width, self.height))
        if self.depth_model not in ("ray", "z"):
            raise CalibrationError("%s: depth_model is ray or z, not %r" % (self.source, self.depth_model))
        return self


def default_intrinsics(kind="kn"):
    """The simulated sensor's camera for the K and N images ("kn") or the H image ("h"), K along the ray,
    0.01 m per K unit: the values of the C library's quorvan_default_intrinsics."""
    if kind not in _SIZES:
        raise ValueError("kind is 'kn' or 'h', not %r" % (kind,))
    w, h = _SIZES[kind]
    return Intrinsics(fx=w / (2 * _TAN_HALF_WIDTH), fy=h / (2 * _TAN_HALF_HEIGHT), cx=w / 2 - 0.5, cy=h / 2 - 0.5,
                      width=w, height=h)


# The camera-info YAML of robotics drivers, the subset they write: "key: value"
# lines, one level of indented mappings (rows, cols, data), flow lists that may
# run over several lines, comments and a %YAML directive.
def _parse_yaml(text, source):
    top, current, pending = {}, None, None

    def scalar(value, line):
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            return value[1:-1]
        if value.startswith("["):
            items = [v.strip() for v in value[1:-1].split(",") if v.strip()]
            try:
                return [float(v) for v in items]
            except ValueError:
                raise CalibrationError("%s, line %d: a list of other than numbers: %s"
                                       % (source, line, value)) from None
        for kind in (int, float):
            try:
                return kind(value)
            except ValueError:
                pass
        return value

    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].rstrip()
        if pending is not None:
            target, key, value, first = pending
            if line and line[0] not in " \t" and ":" in line:
                raise CalibrationError("%s, line %d: a list without its closing ]" % (source, first))
            value += " " + line.strip()
            if value.endswith("]"):
                target[key] = scalar(value, first)
                pending = None
            else:
                pending = (target, key, value, first)
            continue
        if not line.strip() or line.lstrip().startswith("%") or line.strip() == "---":
            continue
        indented = line[0] in " \t"
        key, colon, value = line.strip().partition(":")
        key, value = key.strip(), value.replace("!!opencv-matrix", "").strip()
        if not colon or not key:
            raise CalibrationError("%s, line %d: expected 'key: value', not %r" % (source, number, raw.strip()))
        if indented and current is None:
            raise CalibrationError("%s, line %d: an indented line outside a mapping" % (source, number))
        if not indented:
            current = None
        target = current if indented else top
        if not value and not indented:
            current = top[key] = {}
        elif value.startswith("[") and not value.endswith("]"):
            pending = (target, key, value, number)
        else:
            target[key] = scalar(value, number)
    if pending is not None:
        raise CalibrationError("%s, line %d: a list without its closing ]" % (source, pending[3]))
    return top


def _matrix(doc, key, rows, cols, source, required=True):
    m = doc.get(key)
    if m is None:
        if required:
            raise CalibrationError("%s: no %s" % (source, key))
        return None
    if not isinstance(m, dict) or not isinstance(m.get("data"), list):
        raise CalibrationError("%s: %s is no mapping of rows, cols and data" % (source, key))
    data = m["data"]
    if m.get("rows", rows) != rows or m.get("cols", cols) != cols or len(data) != rows * cols:
        raise CalibrationError("%s: %s is not %d x %d (%d values)" % (source, key, rows, cols, len(data)))
    return data


def _parse_calibration(text, source):
    doc = _parse_yaml(text, source)
    try:
        width, height = int(doc["image_width"]), int(doc["image_height"])
    except (KeyError, TypeError, ValueError):
        raise CalibrationError("%s: image_width and image_height are required whole numbers" % source) from None
    k = _matrix(doc, "camera_matrix", 3, 3, source)
    model = doc.get("distortion_model", "plumb_bob")
    if model != "plumb_bob":
        raise CalibrationError("%s: distortion_model %r; this library reads plumb_bob" % (source, model))
    d = doc.get("distortion_coefficients")
    if d is None:
        coefficients = [0.0] * 5
    else:
        coefficients = (d.get("data") if isinstance(d, dict) else None)
        if not isinstance(coefficients, list) or len(coefficients) not in (4, 5):
            raise CalibrationError("%s: distortion_coefficients hold 5 values (k1, k2, p1, p2, k3)" % source)
        coefficients = list(coefficients) + [0.0] * (5 - len(coefficients))
    _matrix(doc, "rectification_matrix", 3, 3, source, required=False)
    _matrix(doc, "projection_matrix", 3, 4, source, required=False)
    scale = doc.get("depth_scale", DEFAULT_DEPTH_SCALE)
    if not isinstance(scale, (int, float)):
        raise CalibrationError("%s: depth_scale is a number of metres per K unit, not %r" % (source, scale))
    depth_model = doc.get("depth_model", "ray")
    return Intrinsics(fx=float(k[0]), fy=float(k[4]), cx=float(k[2]), cy=float(k[5]), width=width, height=height,
                      k1=coefficients[0], k2=coefficients[1], p1=coefficients[2], p2=coefficients[3],
                      k3=coefficients[4], depth_scale=float(scale), depth_model=str(depth_model),
                      camera_name=str(doc.get("camera_name", "")), source=source).check()


def load_calibration(path, kind="kn"):
    """The calibration in a camera-info YAML file, for the images of ``kind`` ("kn" or "h"; a file made
    for the other size is scaled to it). CalibrationError names the file and what is wrong."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise CalibrationError("%s: cannot be read: %s" % (path, e.strerror or e)) from None
    except UnicodeDecodeError:
        raise CalibrationError("%s: is not UTF-8 text" % path) from None
    cal = _parse_calibration(text, str(path))
    w, h = _SIZES[kind] if kind in _SIZES else (None, None)
    if w is None:
        raise ValueError("kind is 'kn' or 'h', not %r" % (kind,))
    if (cal.width, cal.height) != (w, h):
        if cal.width * h != cal.height * w:
            raise CalibrationError("%s: the image size %d x %d has another aspect than %d x %d"
                                   % (path, cal.width, cal.height, w, h))
        cal = cal.scaled_to(w, h)
    return cal


def calibration_folder():
    """The per-user folder of calibrations: %APPDATA%\\quorvan\\calibration on Windows, else
    $XDG_CONFIG_HOME/quorvan/calibration (~/.config/quorvan/calibration when it is unset)."""
    if sys.platform == "win32":
        base = os.environ.get("APPDATA") or os.path.join(os.path.expanduser("~"), "AppData", "Roaming")
    else:
        base = os.environ.get("XDG_CONFIG_HOME") or os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "quorvan", "calibration")


def calibration_path(serial):
    """Where the calibration of the sensor with that serial number is looked for: <folder>/<SERIAL>.yaml."""
    return os.path.join(calibration_folder(), "%s.yaml" % str(serial).upper())


def calibration_for(serial=None, kind="kn", path=None, warn=None):
    """The calibration to use: the file ``path`` when given, else the sensor's own file in the
    per-user folder, else the defaults. A missing or bad file never raises: its message goes to
    ``warn`` (a callable; by default standard error; a missing per-user file is not worth a
    message) and the defaults are used."""
    if warn is None:
        def warn(text):
            print("quorvan: " + text, file=sys.stderr)
    if path is None and serial:
        candidate = calibration_path(serial)
        if not os.path.exists(candidate):
            return default_intrinsics(kind)
        path = candidate
    if path is None:
        return default_intrinsics(kind)
    try:
        return load_calibration(path, kind)
    except CalibrationError as e:
        warn("%s; using the default calibration (the simulated sensor's camera, 0.01 m per K unit)" % e)
        return default_intrinsics(kind)


def _rays(cal):
    """The undistorted normalised coordinates (x, y) of every sample, float64, shape (height, width)."""
    cols = np.arange(cal.width, dtype=np.float64)
    rows = np.arange(cal.height, dtype=np.float64)
    xd = np.broadcast_to((cols - cal.cx) / cal.fx, (cal.height, cal.width))
    yd = np.broadcast_to(((rows - cal.cy) / cal.fy)[:, None], (cal.height, cal.width))
    if not any(cal.distortion):
        return np.array(xd), np.array(yd)
    x, y = np.array(xd), np.array(yd)
    active = np.ones(x.shape, dtype=bool)
    for _ in range(_UNDISTORT_STEPS):
        r2 = x * x + y * y
        radial = 1.0 + ((cal.k3 * r2 + cal.k2) * r2 + cal.k1) * r2
        dx = 2.0 * cal.p1 * x * y + cal.p2 * (r2 + 2.0 * x * x)
        dy = cal.p1 * (r2 + 2.0 * y * y) + 2.0 * cal.p2 * x * y
        # Where the model folds over it has no inverse: the last estimate stands, as in the C library.
        active &= radial > 1e-6
        safe = np.where(active, radial, 1.0)
        x = np.where(active, (xd - dx) / safe, x)
        y = np.where(active, (yd - dy) / safe, y)
    return x, y


def deproject(k, intrinsics=None, intensity=None, keep_invalid=False):
    """Points in metres from a K image (height x width, or flat), as float32.

    Without ``keep_invalid``: an N x 3 array (x, y, z) of the samples that are a distance, in the
    image's order; with ``intensity`` (an N image of the same size) N x 4, the intensity as the
    fourth column. With ``keep_invalid``: one row per sample, NaN for K = 0 and K >= 1500, the
    layout of quorvan_deproject_k."""
    cal = (intrinsics or default_intrinsics("kn")).check()
    k = np.asarray(k)
    if k.size != cal.width * cal.height:
        raise ValueError("the K image has %d samples; the calibration's image %d x %d"
                         % (k.size, cal.width, cal.height))
    k = k.reshape(cal.height, cal.width)
    x, y = _rays(cal)
    distance = k.astype(np.float64) * cal.depth_scale
    z = distance / np.sqrt(x * x + y * y + 1.0) if cal.depth_model == "ray" else distance
    points = np.stack([x * z, y * z, z], axis=-1).reshape(-1, 3).astype(np.float32)
    valid = ((k != 0) & (k < qv.QUORVAN_K_MAX)).reshape(-1)
    if intensity is not None:
        n = np.asarray(intensity)
        if n.size != k.size:
            raise ValueError("the N image has %d samples, the K image %d" % (n.size, k.size))
        points = np.concatenate([points, n.reshape(-1, 1).astype(np.float32)], axis=1)
    if keep_invalid:
        points[~valid, :3] = np.nan
        return points
    return points[valid]
