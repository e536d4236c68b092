#!/usr/bin/env python3
"""Point clouds from the built tool, read by readers nobody here wrote: the
plane scene recorded, converted with --format ply, read back with Open3D and
with numpy, and fitted with a plane at the distance and tilt the simulator was
given; the calibration that convert finds or is given; the same planes from
capture --write ply, and the calibration it is given.

    ply_checks.py --tool build/linux/bin/quorvan plane|calibration|capture
    ply_checks.py --tool build/w/bin/quorvan.exe --wine wine --dll build/w/simulated/Quorvandll.dll \
                  --handle-dll build/w/simulated/quorvan.dll plane|calibration|capture

Exit status 77 (skipped) when Open3D is not installed, after the numpy checks
passed.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

SKIPPED = 77


class Failure(Exception):
    pass


WINE = None  # the emulator, when the tool is quorvan.exe


def run(tool, args, env=None, status=0):
    """Runs the tool in the work folder (the current one): every path it is given is relative to it."""
    full = {k: v for k, v in os.environ.items() if not k.startswith("QUORVAN_SIM_")}
    full.update({"QUORVAN_SIM_STATE": "off", "QUORVAN_SIM_CLOCK": "virtual"})
    full.update(env or {})
    command = [tool] + args
    if WINE:
        full.setdefault("WINEDEBUG", "-all")
        command = [WINE] + command
    p = subprocess.run(command, env=full, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
    p.stdout, p.stderr = p.stdout.replace("\r\n", "\n"), p.stderr.replace("\r\n", "\n")
    if p.returncode != status:
        raise Failure("%s: exit status %d, not %d\n%s%s" % (" ".join(args), p.returncode, status, p.stdout,
                                                            p.stderr))
    return p


def read_ply(path):
    """The vertices of a binary little-endian PLY of x, y, z float and intensity uchar, with numpy."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode("ascii").splitlines()
    if header[:2] != ["ply", "format binary_little_endian 1.0"]:
        raise Failure("%s: header starts %r" % (path, header[:2]))
    count = int(next(line for line in header if line.startswith("element vertex ")).split()[2])
    properties = [line.split()[1:] for line in header if line.startswith("property ")]
    if properties != [["float", "x"], ["float", "y"], ["float", "z"], ["uchar", "intensity"]]:
        raise Failure("%s: properties %r" % (path, properties))
    vertex = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("intensity", "u1")])
    if len(data) - end != count * vertex.itemsize:
        raise Failure("%s: %d bytes of vertices for %d vertices" % (path, len(data) - end, count))
    return np.frombuffer(data, dtype=vertex, offset=end)


def fit_plane(points):
    """z = a x + b y + c by least squares, and the RMS distance of the points from it."""
    a = np.c_[points[:, 0], points[:, 1], np.ones(len(points))]
    (ax, by, c), *_ = np.linalg.lstsq(a, points[:, 2], rcond=None)
    rms = np.sqrt(np.mean((a @ (ax, by, c) - points[:, 2]) ** 2) / (1 + ax * ax + by * by))
    return ax, by, c, rms


def expect_plane(points, distance_m, tilt_deg, what):
    ax, by, c, rms = fit_plane(np.asarray(points, dtype=np.float64))
    tilt = np.degrees(np.arctan(ax))
    print("%s: %d points, plane at %.4f m, tilt %.2f deg, RMS %.4f m" % (what, len(points), c, tilt, rms))
    if rms >= 0.01:
        raise Failure("%s: RMS %.4f m off the fitted plane" % (what, rms))
    if abs(c - distance_m) >= 0.01 or abs(tilt - tilt_deg) >= 0.5 or abs(by) >= 0.01:
        raise Failure("%s: the plane is at %.4f m, tilted %.2f deg (%.4f across), not %.2f m and %g deg"
                      % (what, c, tilt, by, distance_m, tilt_deg))


def open3d_points(path):
    import open3d  # noqa: F401 (imported here: its absence skips only its part)
    cloud = open3d.io.read_point_cloud(path, format="ply")
    return np.asarray(cloud.points)


def record_plane(tool, work, distance_cm, tilt_deg, name):
    recording = name + ".qvr"
    run(tool, ["record", "-n", "2", "-o", recording],
        env={"QUORVAN_SIM_SCENE": "plane", "QUORVAN_SIM_PLANE": "%g:%g" % (distance_cm, tilt_deg)})
    return recording


def scenario_plane(tool, work):
    """Open3D and numpy read the tool's PLY files of planes as those planes."""
    have_open3d = True
    try:
        import open3d  # noqa: F401
    except ImportError:
        have_open3d = False
    for distance_cm, tilt_deg in ((200, 0), (250, 30), (420, -20), (90, 45)):
        name = "plane_%d_%d" % (distance_cm, tilt_deg)
        recording = record_plane(tool, work, distance_cm, tilt_deg, name)
        out = name
        p = run(tool, ["convert", recording, "-o", out, "--format", "ply"],
                env={"XDG_CONFIG_HOME": os.path.join(work, "no-config"), "APPDATA": "no-config"})
        if "wrote 2 files" not in p.stdout or "calibration: defaults" not in p.stdout:
            raise Failure("convert said: " + p.stdout + p.stderr)
        ply = os.path.join(out, "k_0001.ply")
        vertices = read_ply(ply)
        xyz = np.c_[vertices["x"], vertices["y"], vertices["z"]]
        if len(xyz) < 0.9 * 160 * 120 or not np.all(np.isfinite(xyz)):
            raise Failure("%s: %d points, or some not numbers" % (ply, len(xyz)))
        if not 0 < vertices["intensity"].mean() < 255:
            raise Failure("%s: intensity all %d" % (ply, vertices["intensity"][0]))
        expect_plane(xyz, distance_cm / 100, tilt_deg, "numpy " + name)
        if have_open3d:
            points = open3d_points(ply)
            if len(points) != len(xyz) or not np.allclose(points, xyz, atol=1e-6):
                raise Failure("%s: Open3D reads %d points, numpy %d, or others" % (ply, len(points), len(xyz)))
            expect_plane(points, distance_cm / 100, tilt_deg, "Open3D " + name)
    if not have_open3d:
        print("SKIP: Open3D is not installed (Debian: python3-open3d); the numpy reader's checks passed")
        return SKIPPED
    return 0


def scenario_capture(tool, work):
    """capture --write ply of the plane scene: one PLY per frame beside the rest, read as the plane set, the
    calibration named in capture.json and in the PLY, and a calibration given with --calibration."""
    import json
    have_open3d = True
    try:
        import open3d  # noqa: F401
    except ImportError:
        have_open3d = False
    no_config = {"XDG_CONFIG_HOME": os.path.join(work, "no-config"), "APPDATA": "no-config"}
    for distance_cm, tilt_deg, kind, write in ((200, 0, "kn", "ply"), (250, 30, "k", "all,ply"),
                                               (420, -20, "kn", "samples,ply"), (90, 45, "kn", "ply")):
        name = "capture_%d_%d" % (distance_cm, tilt_deg)
        env = dict(no_config, QUORVAN_SIM_SCENE="plane", QUORVAN_SIM_PLANE="%g:%g" % (distance_cm, tilt_deg))
        p = run(tool, ["capture", "-n", "2", "-k", kind, "--write", write, "-o", name], env=env)
        if "calibration: defaults" not in p.stdout or p.stderr:
            raise Failure("capture said: " + p.stdout + p.stderr)
        with open(os.path.join(name, "capture.json")) as f:
            summary = json.load(f)
        if summary["calibration"] != "defaults" or summary["outputs"] != write:
            raise Failure("%s: capture.json says %r, %r" % (name, summary.get("calibration"), summary["outputs"]))
        for i in (0, 1):
            ply = os.path.join(name, "k_%04d.ply" % i)
            with open(ply, "rb") as f:
                if b"comment calibration: defaults\n" not in f.read(400):
                    raise Failure("%s: the header does not name the calibration" % ply)
            vertices = read_ply(ply)
            xyz = np.c_[vertices["x"], vertices["y"], vertices["z"]]
            if len(xyz) < 0.9 * 160 * 120 or not np.all(np.isfinite(xyz)):
                raise Failure("%s: %d points, or some not numbers" % (ply, len(xyz)))
            # K alone has no intensity to give.
            mean = vertices["intensity"].mean()
            if (kind == "kn" and not 0 < mean < 255) or (kind == "k" and mean != 0):
                raise Failure("%s: intensity mean %g for --kind %s" % (ply, mean, kind))
            expect_plane(xyz, distance_cm / 100, tilt_deg, "numpy %s %d" % (name, i))
            if have_open3d:
                points = open3d_points(ply)
                if len(points) != len(xyz) or not np.allclose(points, xyz, atol=1e-6):
                    raise Failure("%s: Open3D reads %d points, numpy %d, or others" % (ply, len(points), len(xyz)))
                expect_plane(points, distance_cm / 100, tilt_deg, "Open3D %s %d" % (name, i))
    # A given calibration with twice the depth scale: the plane twice as far, and capture.json names the file.
    with open("given.yaml", "w") as f:
        f.write(CALIBRATION)
    env = dict(no_config, QUORVAN_SIM_SCENE="plane", QUORVAN_SIM_PLANE="200:0")
    p = run(tool, ["capture", "-n", "1", "--write", "ply", "--calibration", "given.yaml", "-o", "given"], env=env)
    with open(os.path.join("given", "capture.json")) as f:
        said = json.load(f)["calibration"]
    if said != "given.yaml" or "calibration: given.yaml" not in p.stdout:
        raise Failure("a given calibration: capture.json says %r, stdout %r" % (said, p.stdout))
    vertices = read_ply(os.path.join("given", "k_0000.ply"))
    expect_plane(np.c_[vertices["x"], vertices["y"], vertices["z"]], 4.0, 0, "given")
    if not have_open3d:
        print("SKIP: Open3D is not installed (Debian: python3-open3d); the numpy reader's checks passed")
        return SKIPPED
    return 0


CALIBRATION = """\
image_width: 320
image_height: 240
camera_name: quorvan_1A2B3C
camera_matrix:
  rows: 3
  cols: 3
  data: [220.2340, 0, 159.5,
         0, 225.6912, 119.5,
         0, 0, 1]
distortion_model: plumb_bob
distortion_coefficients:
  rows: 1
  cols: 5
  data: [0, 0, 0, 0, 0]
depth_scale: 0.02
"""


def scenario_calibration(tool, work):
    """--calibration FILE, the user's own file by serial, and a bad file (a warning and the defaults)."""
    recording = record_plane(tool, work, 200, 0, "flat")
    config = os.path.join(work, "config")
    folder = os.path.join(config, "quorvan", "calibration")
    os.makedirs(folder)
    given = "given.yaml"
    with open(given, "w") as f:
        f.write(CALIBRATION)
    # The default camera, given for the H image, and twice the depth scale: the plane twice as far.
    cases = [
        ("given", ["--calibration", given], 4.0, "calibration: " + given, None),
        ("bad", ["--calibration", "missing.yaml"], 2.0, "calibration: defaults",
         "missing.yaml: cannot be read; using the default calibration"),
    ]
    for name, args, distance, said, warning in cases:
        out = name
        p = run(tool, ["convert", recording, "-o", out, "--format", "ply"] + args, env={"XDG_CONFIG_HOME": config})
        if said not in p.stdout or (warning and warning not in p.stderr) or (not warning and p.stderr):
            raise Failure("%s: convert said %r, warned %r" % (name, p.stdout, p.stderr))
        vertices = read_ply(os.path.join(out, "k_0000.ply"))
        expect_plane(np.c_[vertices["x"], vertices["y"], vertices["z"]], distance, 0, name)
    if WINE:
        # The user's folder under Wine is the prefix's own %APPDATA%: the Linux run covers the search.
        return 0
    # The recorded sensor's own file, by its serial number.
    with open(os.path.join(folder, "1A2B3C.yaml"), "w") as f:
        f.write(CALIBRATION.replace("depth_scale: 0.02", "depth_scale: 0.005"))
    p = run(tool, ["convert", recording, "-o", os.path.join(work, "own"), "--format", "ply"],
            env={"XDG_CONFIG_HOME": config})
    if os.path.join(folder, "1A2B3C.yaml") not in p.stdout:
        raise Failure("the sensor's own file was not used: " + p.stdout)
    vertices = read_ply(os.path.join(work, "own", "k_0000.ply"))
    expect_plane(np.c_[vertices["x"], vertices["y"], vertices["z"]], 1.0, 0, "own")
    # A broken own file: the defaults, and a warning that names it.
    with open(os.path.join(folder, "1A2B3C.yaml"), "w") as f:
        f.write(CALIBRATION.replace("0, 0, 1]", "0, 0, 1"))
    p = run(tool, ["convert", recording, "-o", os.path.join(work, "broken"), "--format", "ply"],
            env={"XDG_CONFIG_HOME": config})
    if "1A2B3C.yaml, line 7: a list without its closing ]" not in p.stderr or "calibration: defaults" not in p.stdout:
        raise Failure("a broken own file: " + p.stdout + p.stderr)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--wine", help="run quorvan.exe under this emulator, beside --dll and --handle-dll")
    parser.add_argument("--dll", help="the simulated-sensor Quorvandll.dll")
    parser.add_argument("--handle-dll", help="the simulated-sensor quorvan.dll")
    parser.add_argument("scenario", choices=["plane", "calibration", "capture"])
    options = parser.parse_args()
    global WINE
    WINE = options.wine
    with tempfile.TemporaryDirectory(prefix="quorvan-ply-") as work:
        os.chdir(work)
        tool = os.path.abspath(options.tool)
        if WINE:
            for f in (options.tool, options.dll, options.handle_dll):
                shutil.copy(f, work)
            tool = os.path.join(work, os.path.basename(options.tool))
        try:
            status = globals()["scenario_" + options.scenario](tool, work)
        except Failure as e:
            print("FAIL: %s" % e)
            return 1
    print("ok" if status == 0 else "skipped")
    return status


if __name__ == "__main__":
    sys.exit(main())
