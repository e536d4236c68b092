"""Depth in metres: calibrations read from camera-info YAML, the numpy
deprojection against the C library's, and the plane scene as a plane."""
import ctypes
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvan
from quorvan import _library
from quorvan import _header as qv

from conftest import INSTALLED, load_handle_library

ROS_FILE = """\
image_width: 160
image_height: 120
camera_name: quorvan_1A2B3C
camera_matrix:
  rows: 3
  cols: 3
  data: [112.5, 0, 80.25, 0, 113.0, 58.75, 0, 0, 1]
distortion_model: plumb_bob
distortion_coefficients:
  rows: 1
  cols: 5
  data: [-0.21, 0.05, 0.001, -0.0005, 0.0]
rectification_matrix:
  rows: 3
  cols: 3
  data: [1, 0, 0,
         0, 1, 0,
         0, 0, 1]
projection_matrix:
  rows: 3
  cols: 4
  data: [112.5, 0, 80.25, 0, 0, 113.0, 58.75, 0, 0, 0, 1, 0]
depth_scale: 0.001   # a sensor in millimetres
"""


def _grab_in_child(scene, plane=None):
    """K and N of one frame of a simulated sensor showing scene, from a process of its own: the
    simulator reads QUORVAN_SIM_PLANE once, at the library's first call."""
    env = dict(os.environ, QUORVAN_SIM_SCENE=scene, QUORVAN_SIM_SENSORS="1")
    if plane:
        env["QUORVAN_SIM_PLANE"] = plane
    if not INSTALLED:
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(quorvan.__file__))
    code = ("import sys, numpy as np, quorvan\n"
            "with quorvan.Sensor() as s:\n"
            "    k, n = s.capture_kn()\n"
            "sys.stdout.buffer.write(np.stack([k, n]).astype('<u2').tobytes())\n")
    out = subprocess.run([sys.executable, "-c", code], env=env, stdout=subprocess.PIPE, check=True, timeout=30)
    k, n = np.frombuffer(out.stdout, dtype="<u2").reshape(2, 120, 160)
    return k, n


def _c_deproject(library, k, cal):
    """quorvan_deproject_k on k: one row per sample, NaN where no distance."""
    record = _library.IntrinsicsRecord(fx=cal.fx, fy=cal.fy, cx=cal.cx, cy=cal.cy, k1=cal.k1, k2=cal.k2, p1=cal.p1,
                                       p2=cal.p2, k3=cal.k3, depth_scale=cal.depth_scale, width=cal.width,
                                       height=cal.height,
                                       depth_model=qv.QUORVAN_DEPTH_RAY if cal.depth_model == "ray"
                                       else qv.QUORVAN_DEPTH_Z)
    k = np.ascontiguousarray(k, dtype=np.uint16)
    xyz = np.empty((k.size, 3), dtype=np.float32)
    valid = ctypes.c_uint32()
    result = library.quorvan_deproject_k(k.ctypes.data_as(_library._u16p), k.size, ctypes.byref(record),
                                         xyz.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), ctypes.byref(valid))
    assert result == qv.QUORVAN_OK
    return xyz, valid.value


@pytest.fixture(scope="module")
def handle_library():
    library, why = load_handle_library()
    if library is None:
        pytest.skip(why)
    return library


def test_the_defaults_are_the_c_librarys(handle_library):
    for kind, code in (("kn", qv.QUORVAN_IMAGE_KN), ("h", qv.QUORVAN_IMAGE_H)):
        record = _library.IntrinsicsRecord()
        assert handle_library.quorvan_default_intrinsics(code, ctypes.byref(record)) == qv.QUORVAN_OK
        ours = quorvan.default_intrinsics(kind)
        for field in ("fx", "fy", "cx", "cy", "depth_scale", "width", "height"):
            assert getattr(record, field) == pytest.approx(getattr(ours, field), rel=1e-12), (kind, field)
    assert quorvan.default_intrinsics("kn").scaled_to(320, 240) == quorvan.default_intrinsics("h")


def _ramp():
    rows, cols = np.mgrid[0:120, 0:160]
    return (100 + 8 * cols + rows).astype(np.uint16)


def _specials():
    rng = np.random.default_rng(7)
    k = rng.integers(0, 1600, size=(120, 160)).astype(np.uint16)
    k[::7, ::5] = 0
    k[3::11, ::3] = qv.QUORVAN_K_MAX
    return k


LENS = dict(k1=-0.21, k2=0.05, p1=0.001, p2=-0.0005, k3=-0.01)


@pytest.mark.parametrize("frame", ["ramp", "specials", "room", "plane 250:30"])
@pytest.mark.parametrize("camera", ["default", "lens", "z", "h"])
def test_numpy_and_c_give_the_same_points(handle_library, frame, camera):
    if frame == "ramp":
        k = _ramp()
    elif frame == "specials":
        k = _specials()
    else:
        scene, _, plane = frame.partition(" ")
        k, _ = _grab_in_child(scene, plane or None)
    cal = quorvan.default_intrinsics()
    if camera == "lens":
        cal = quorvan.Intrinsics(**{**cal.__dict__, **LENS})
    elif camera == "z":
        cal = quorvan.Intrinsics(**{**cal.__dict__, "depth_model": "z", "depth_scale": 0.002})
    elif camera == "h":
        cal = quorvan.default_intrinsics("h")
        k = np.repeat(np.repeat(k, 2, axis=0), 2, axis=1)
    c, valid = _c_deproject(handle_library, k, cal)
    py = quorvan.deproject(k, cal, keep_invalid=True)
    assert py.dtype == np.float32 and py.shape == c.shape
    np.testing.assert_array_equal(np.isnan(py), np.isnan(c))
    np.testing.assert_allclose(py, c, rtol=2e-6, atol=1e-6, equal_nan=True)
    assert valid == len(quorvan.deproject(k, cal)) == np.count_nonzero(~np.isnan(c[:, 0]))


def _fit_plane(points):
    """z = a x + b y + c by least squares; the RMS of the points' distances from that plane."""
    a = np.c_[points[:, 0], points[:, 1], np.ones(len(points))]
    (ax, by, c), *_ = np.linalg.lstsq(a, points[:, 2], rcond=None)
    rms = np.sqrt(np.mean((a @ (ax, by, c) - points[:, 2]) ** 2) / (1 + ax * ax + by * by))
    return ax, by, c, rms


@pytest.mark.parametrize("distance_cm, tilt_deg", [(200, 0), (250, 30), (420, -20), (80, 45)])
def test_the_plane_scene_deprojects_to_its_plane(distance_cm, tilt_deg):
    k, n = _grab_in_child("plane", "%g:%g" % (distance_cm, tilt_deg))
    frame = quorvan.Frame(index=0, time=0.0, wait=0.0, result=0, k=k, n=n)
    points = frame.points()
    with_n = frame.points(intensity=True)
    assert points.dtype == np.float32 and points.shape[1] == 3 and with_n.shape == (len(points), 4)
    assert np.array_equal(with_n[:, 3], n.reshape(-1)[(k.reshape(-1) > 0) & (k.reshape(-1) < 1500)])
    assert len(points) > 0.9 * k.size, "the target fills the view"
    ax, by, c, rms = _fit_plane(points.astype(np.float64))
    assert rms < 0.01, "RMS %.4f m off the plane" % rms
    assert c == pytest.approx(distance_cm / 100, abs=0.01)
    assert np.degrees(np.arctan(ax)) == pytest.approx(tilt_deg, abs=0.5)
    assert by == pytest.approx(0, abs=0.01)


def test_a_ros_calibration_file(tmp_path):
    path = tmp_path / "1A2B3C.yaml"
    path.write_text(ROS_FILE)
    cal = quorvan.load_calibration(str(path))
    assert (cal.fx, cal.fy, cal.cx, cal.cy) == (112.5, 113.0, 80.25, 58.75)
    assert cal.distortion == (-0.21, 0.05, 0.001, -0.0005, 0.0)
    assert (cal.depth_scale, cal.width, cal.height, cal.camera_name) == (0.001, 160, 120, "quorvan_1A2B3C")
    h = quorvan.load_calibration(str(path), kind="h")
    assert (h.fx, h.cx, h.width) == (225.0, 161.0, 320)
    # Made for the H image, read for K: the same optics at half the size.
    path.write_text(ROS_FILE.replace("160", "320").replace("120", "240"))
    assert quorvan.load_calibration(str(path)).width == 160


BAD_FILES = [
    ("no camera_matrix", lambda t: t.replace("camera_matrix:", "camera_matrx:"), "no camera_matrix"),
    ("a short matrix", lambda t: t.replace("data: [112.5, 0, 80.25, 0, 113.0, 58.75, 0, 0, 1]",
                                           "data: [112.5, 0, 80.25]"), "camera_matrix is not 3 x 3"),
    ("words for numbers", lambda t: t.replace("113.0, 58.75, 0, 0, 1]", "fy, 58.75, 0, 0, 1]"),
     "a list of other than numbers"),
    ("another lens model", lambda t: t.replace("plumb_bob", "equidistant"), "reads plumb_bob"),
    ("a focal length of 0", lambda t: t.replace("[112.5, 0, 80.25, 0, 113.0", "[0, 0, 80.25, 0, 113.0"),
     "focal lengths must be above 0"),
    ("no depth scale", lambda t: t.replace("depth_scale: 0.001", "depth_scale: -1"), "depth_scale must be above 0"),
    ("an unclosed list", lambda t: t.replace("0, 0, 1]\nprojection", "0, 0, 1\nprojection"), "closing ]"),
    ("no size", lambda t: t.replace("image_width: 160\n", ""), "image_width and image_height"),
    ("another aspect", lambda t: t.replace("image_width: 160", "image_width: 200"), "another aspect"),
    ("not text", lambda t: None, "not UTF-8"),
]


@pytest.mark.parametrize("name, spoil, words", BAD_FILES, ids=[b[0] for b in BAD_FILES])
def test_a_bad_file_is_named_and_the_defaults_used(tmp_path, name, spoil, words):
    path = tmp_path / "bad.yaml"
    text = spoil(ROS_FILE)
    if text is None:
        path.write_bytes(b"\xff\xfe\x00garbage")
    else:
        path.write_text(text)
    with pytest.raises(quorvan.CalibrationError, match=words) as error:
        quorvan.load_calibration(str(path))
    assert str(path) in str(error.value)
    said = []
    assert quorvan.calibration_for(path=str(path), warn=said.append) == quorvan.default_intrinsics()
    assert len(said) == 1 and words.split()[0] in said[0] and "default" in said[0]


def test_the_per_user_file_is_found_by_serial(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path))
    monkeypatch.setenv("APPDATA", str(tmp_path))
    said = []
    assert quorvan.calibration_for("1a2b3c", warn=said.append) == quorvan.default_intrinsics()
    assert said == [], "no file of one's own is no fault"
    folder = tmp_path / "quorvan" / "calibration"
    assert quorvan.calibration_folder() == str(folder)
    folder.mkdir(parents=True)
    (folder / "1A2B3C.yaml").write_text(ROS_FILE)
    assert quorvan.calibration_for("1a2b3c").fx == 112.5
    missing = tmp_path / "missing.yaml"
    assert quorvan.calibration_for("1A2B3C", path=str(missing), warn=said.append) == quorvan.default_intrinsics()
    assert "cannot be read" in said[0]
