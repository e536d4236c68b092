"""python3 -m quorvan.calibrate on the simulated sensor: the checkerboard scene gives back the simulator's
camera (sim/README.md, Camera model), the file it writes is one the package reads, and too few views are
refused with nothing written."""
import math
import os
import subprocess
import sys

import pytest

import quorvan

from conftest import INSTALLED

pytest.importorskip("cv2")


def _calibrate(tmp_path, scene, *args):
    env = dict(os.environ, QUORVAN_SIM_SCENE=scene, QUORVAN_SIM_SENSORS="1")
    if not INSTALLED:
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(quorvan.__file__))
    out = tmp_path / "cal.yaml"
    run = subprocess.run([sys.executable, "-m", "quorvan.calibrate", "-o", str(out), *args], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    return run, out


@pytest.mark.timeout(90)
@pytest.mark.parametrize("image, width", [("n", 160), ("h", 320)])
def test_the_checkerboard_gives_back_the_simulators_camera(tmp_path, image, width):
    run, out = _calibrate(tmp_path, "checkerboard", "--image", image, "--frames", "24")
    assert run.returncode == 0, run.stderr
    # The documented pinhole: 72 x 56 degrees, sample centres at whole numbers.
    height = width * 3 // 4
    fx, fy = width / 2 / math.tan(math.radians(36)), height / 2 / math.tan(math.radians(28))
    cal = quorvan.load_calibration(str(out), kind=image.replace("n", "kn"))
    assert (cal.width, cal.height, cal.depth_scale, cal.depth_model) == (width, height, 0.01, "ray")
    assert cal.fx == pytest.approx(fx, rel=0.01) and cal.fy == pytest.approx(fy, rel=0.01)
    assert cal.cx == pytest.approx((width - 1) / 2, abs=0.5 * width / 160)
    assert cal.cy == pytest.approx((height - 1) / 2, abs=0.5 * width / 160)
    rms = float(run.stdout.split("RMS reprojection error: ")[1].split()[0])
    assert rms < 0.5, run.stdout
    assert "fx %.3f" % cal.fx in run.stdout


@pytest.mark.timeout(60)
def test_too_few_views_are_refused_and_nothing_written(tmp_path):
    run, out = _calibrate(tmp_path, "ramp", "--frames", "4")
    assert run.returncode == 1
    assert "found whole in 0 of 4 images; calibrating needs at least 6 views" in run.stderr
    assert not out.exists()
