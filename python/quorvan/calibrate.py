"""Calibrating the sensor's camera from views of a printed checkerboard.

    python3 -m quorvan.calibrate                      # live, from the default sensor
    python3 -m quorvan.calibrate --serial 1A2B3C      # one sensor of several
    python3 -m quorvan.calibrate --recording board.qvr -o 1A2B3C.yaml

Takes N images (or H with --image h) of a checkerboard held in different poses,
finds the inner corners (OpenCV, on an image enlarged 4 times: the sensor's
squares are only a few samples wide), runs OpenCV's calibrateCamera and writes
the camera-info YAML that the tool and the package read (docs/depth.md), by
default the sensor's own file in the per-user folder, where they find it. It
prints the focal lengths, the principal point and the RMS reprojection error.
Fewer views with the whole board found than --min-views is a refusal, with
nothing written. The depth scale is not measured here: the file says the
scale given (--depth-scale, 0.01 m per K unit by default).

The simulated sensor's ``checkerboard`` scene (QUORVAN_SIM_SCENE=checkerboard)
shows a board of 7 x 5 inner corners and squares of 7 cm in 12 poses, one per
frame: the defaults here.

Needs OpenCV's Python module (cv2; Debian's python3-opencv); the rest of the
package does not.
"""
import argparse
import os
import sys

import numpy as np

from . import depth

# Samples per side of the enlarged image the corners are looked for in.
UPSCALE = 4
EXIT_REFUSED = 1
EXIT_USAGE = 2


class CalibrationRefused(Exception):
    """Too few usable views, or no images at all: the message says which."""


def _cv2():
    try:
        import cv2
    except ImportError as e:
        raise CalibrationRefused("calibrating needs OpenCV's Python module cv2 (Debian: python3-opencv): %s" % e)
    return cv2


def _to_8bit(image, full_scale):
    return np.clip(np.asarray(image, dtype=np.float64) * (255.0 / full_scale), 0, 255).astype(np.uint8)


def find_corners(image, board, full_scale=255):
    """The board's inner corners in image (N or H samples), (count, 1, 2) float32 in the image's own
    samples (centres at whole numbers), or None when the whole board is not found."""
    cv2 = _cv2()
    gray = _to_8bit(image, full_scale)
    big = cv2.resize(gray, None, fx=UPSCALE, fy=UPSCALE, interpolation=cv2.INTER_CUBIC)
    flags = cv2.CALIB_CB_ADAPTIVE_THRESH | cv2.CALIB_CB_NORMALIZE_IMAGE
    found, corners = cv2.findChessboardCorners(big, board, flags=flags)
    if not found:
        return None
    # A search window well inside the smallest square the view shows.
    grid = corners.reshape(board[1], board[0], 2)
    spacing = min(np.linalg.norm(np.diff(grid, axis=0), axis=2).min(),
                  np.linalg.norm(np.diff(grid, axis=1), axis=2).min())
    half = max(2, int(spacing * 0.4))
    criteria = (cv2.TERM_CRITERIA_EPS + cv2.TERM_CRITERIA_MAX_ITER, 100, 0.001)
    corners = cv2.cornerSubPix(big, corners, (half, half), (-1, -1), criteria)
    # cv2.resize puts enlarged sample x at (x + 0.5) / UPSCALE - 0.5 of the original.
    corners = (corners + 0.5) / UPSCALE - 0.5
    # cornerSubPix on squares a few samples wide is off by a tenth of a sample, enough to move the focal
    # lengths by 2 %; the saddle of the smoothed image at each corner is within a few hundredths.
    half = int(np.clip(spacing / UPSCALE * 0.25, 2, 4))
    return _saddles(np.asarray(image, dtype=np.float64), corners.reshape(-1, 2), half).reshape(-1, 1, 2)


def _saddles(image, points, half):
    """Each point moved to the saddle of a quadratic fitted to the smoothed image around it."""
    cv2 = _cv2()
    smooth = cv2.GaussianBlur(image, (0, 0), 0.75 * half)
    height, width = smooth.shape
    ys, xs = np.mgrid[-half:half + 1, -half:half + 1]
    xs, ys = xs.ravel().astype(np.float64), ys.ravel().astype(np.float64)
    design = np.c_[xs * xs, xs * ys, ys * ys, xs, ys, np.ones_like(xs)]
    out = []
    for x, y in points:
        for _ in range(5):
            cx, cy = int(round(x)), int(round(y))
            if not (half <= cx < width - half and half <= cy < height - half):
                break
            values = smooth[cy - half:cy + half + 1, cx - half:cx + half + 1].ravel()
            a, b, c, d, e, _ = np.linalg.lstsq(design, values, rcond=None)[0]
            hessian = np.array([[2 * a, b], [b, 2 * c]])
            if np.linalg.det(hessian) >= 0:  # no saddle: keep what cornerSubPix found
                break
            step = np.linalg.solve(hessian, [-d, -e])
            if np.abs(step).max() > half:
                break
            moved = (cx + step[0], cy + step[1])
            done = abs(moved[0] - x) < 1e-3 and abs(moved[1] - y) < 1e-3
            x, y = moved
            if done:
                break
        out.append((x, y))
    return np.array(out, dtype=np.float32)


def calibrate(images, board=(7, 5), square=0.07, full_scale=255, min_views=6, fix_distortion=False):
    """Calibrates from a sequence of 2-D images. Returns a dict with the camera matrix, the distortion
    coefficients, the RMS reprojection error in samples, the image size and the views used and seen."""
    cv2 = _cv2()
    objp = np.zeros((board[0] * board[1], 3), np.float32)
    objp[:, :2] = np.mgrid[0:board[0], 0:board[1]].T.reshape(-1, 2) * square
    object_points, image_points, seen, size = [], [], 0, None
    for image in images:
        image = np.asarray(image)
        if size is None:
            size = (image.shape[1], image.shape[0])
        elif (image.shape[1], image.shape[0]) != size:
            raise CalibrationRefused("image %d is %d x %d, the first %d x %d"
                                     % (seen, image.shape[1], image.shape[0], size[0], size[1]))
        seen += 1
        corners = find_corners(image, board, full_scale)
        if corners is not None:
            object_points.append(objp)
            image_points.append(corners)
    if seen == 0:
        raise CalibrationRefused("no images to calibrate from")
    if len(image_points) < min_views:
        raise CalibrationRefused(
            "the %d x %d board was found whole in %d of %d images; calibrating needs at least %d views of it "
            "in different poses (hold the whole board in view, tilted and at several distances)"
            % (board[0], board[1], len(image_points), seen, min_views))
    flags = 0
    if fix_distortion:
        flags |= (cv2.CALIB_FIX_K1 | cv2.CALIB_FIX_K2 | cv2.CALIB_FIX_K3 | cv2.CALIB_ZERO_TANGENT_DIST)
    rms, matrix, dist, _, _ = cv2.calibrateCamera(object_points, image_points, size, None, None, flags=flags)
    return {"rms": float(rms), "camera_matrix": matrix, "distortion": np.ravel(dist)[:5], "size": size,
            "views": len(image_points), "seen": seen}


def _numbers(values):
    return "[" + ", ".join("%.10g" % v for v in values) + "]"


def camera_info_yaml(result, camera_name, depth_scale=0.01):
    """The camera-info YAML of a calibrate() result (the subset docs/depth.md describes)."""
    m = result["camera_matrix"]
    fx, fy, cx, cy = m[0, 0], m[1, 1], m[0, 2], m[1, 2]
    width, height = result["size"]
    return "\n".join([
        "# quorvan calibrate: %d views, RMS reprojection error %.4f samples" % (result["views"], result["rms"]),
        "image_width: %d" % width,
        "image_height: %d" % height,
        "camera_name: %s" % camera_name,
        "camera_matrix:", "  rows: 3", "  cols: 3", "  data: " + _numbers(np.ravel(m)),
        "distortion_model: plumb_bob",
        "distortion_coefficients:", "  rows: 1", "  cols: 5", "  data: " + _numbers(result["distortion"]),
        "rectification_matrix:", "  rows: 3", "  cols: 3", "  data: " + _numbers(np.eye(3).ravel()),
        "projection_matrix:", "  rows: 3", "  cols: 4",
        "  data: " + _numbers([fx, 0, cx, 0, 0, fy, cy, 0, 0, 0, 1, 0]),
        "depth_scale: %.10g   # metres per K unit, not measured by the calibration" % depth_scale,
        "depth_model: ray",
        "",
    ])


def images_from_recording(path, image="n"):
    """The N (or H) images of a recording and its sensor's serial number, from the package's reader."""
    from . import recording
    kind = "KN" if image == "n" else "H"
    with recording.open(path) as rec:
        serial = rec.state.serial
        images = []
        for frame in rec.frames():
            if frame.kind != kind:
                continue
            if kind == "KN":
                # The N word's value is half the sample, its largest value 255 (docs/recording.md).
                raw = (frame.n_words & 0x00FF).astype(np.uint16)
                images.append(np.where(raw == 0xFF, 255, raw * 2))
            else:
                images.append(frame.words & 0x03FF)
        if rec.problem:
            print("quorvan calibrate: %s" % rec.problem, file=sys.stderr)
    return images, serial


def images_from_sensor(count, image="n", serial=None):
    """count N (or H) images from a sensor, as they arrive, and its serial number."""
    from . import sensor as _sensor
    s = _sensor.Sensor(serial=serial) if serial else _sensor.Sensor()
    with s:
        images = [s.capture_kn()[1] if image == "n" else s.capture_h() for _ in range(count)]
        return images, s.serial_number


def _board(text):
    try:
        cols, rows = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("expected COLSxROWS of inner corners, e.g. 7x5")
    if cols < 2 or rows < 2:
        raise argparse.ArgumentTypeError("a board has at least 2 x 2 inner corners")
    return cols, rows


def _positive(text):
    try:
        v = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("expected a number")
    if not v > 0:
        raise argparse.ArgumentTypeError("must be above 0")
    return v


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m quorvan.calibrate",
        description="Calibrates the sensor's camera from views of a printed checkerboard and writes its "
                    "camera-info YAML (docs/depth.md).")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--recording", metavar="FILE", help="take the images from a recording (quorvan record)")
    source.add_argument("--serial", help="the sensor with this serial number (default: the default sensor)")
    parser.add_argument("--frames", type=int, default=36, help="images to take from a live sensor (36)")
    parser.add_argument("--image", choices=("n", "h"), default="n",
                        help="calibrate on N (160 x 120, the default: K's optics) or H (320 x 240)")
    parser.add_argument("--board", type=_board, default=(7, 5), metavar="COLSxROWS",
                        help="inner corners of the board (7x5)")
    parser.add_argument("--square", type=_positive, default=0.07, metavar="M", help="square size in metres (0.07)")
    parser.add_argument("--min-views", type=int, default=6, help="views with the board found needed (6)")
    parser.add_argument("--no-distortion", action="store_true", help="fit a pinhole alone, distortion zero")
    parser.add_argument("--depth-scale", type=_positive, default=0.01, metavar="M",
                        help="metres per K unit to write (0.01)")
    parser.add_argument("-o", "--output", metavar="FILE",
                        help="where to write (default: the sensor's own file, %s)" % depth.calibration_path("SERIAL"))
    args = parser.parse_args(argv)
    if args.frames < 1 or args.min_views < 1:
        parser.error("--frames and --min-views are at least 1")
    try:
        if args.recording:
            images, serial = images_from_recording(args.recording, args.image)
        else:
            images, serial = images_from_sensor(args.frames, args.image, args.serial)
        result = calibrate(images, args.board, args.square, 255 if args.image == "n" else 1023, args.min_views,
                           args.no_distortion)
    except CalibrationRefused as e:
        print("quorvan calibrate: %s; nothing written" % e, file=sys.stderr)
        return EXIT_REFUSED
    except (OSError, ValueError) as e:  # RecordingError and QuorvanError among them
        print("quorvan calibrate: %s" % e, file=sys.stderr)
        return EXIT_REFUSED
    serial = str(serial or "").upper()
    output = args.output or depth.calibration_path(serial or "unknown")
    text = camera_info_yaml(result, "quorvan_%s" % (serial or "unknown"), args.depth_scale)
    folder = os.path.dirname(os.path.abspath(output))
    os.makedirs(folder, exist_ok=True)
    with open(output, "w") as f:
        f.write(text)
    # Read back as the tool and the package will: a file they refuse is no calibration.
    depth.load_calibration(output, kind="kn" if args.image == "n" else "h")
    m = result["camera_matrix"]
    print("views: %d of %d images" % (result["views"], result["seen"]))
    print("image: %d x %d (%s)" % (result["size"][0], result["size"][1], args.image.upper()))
    print("fx %.3f  fy %.3f  cx %.3f  cy %.3f" % (m[0, 0], m[1, 1], m[0, 2], m[1, 2]))
    print("distortion (k1 k2 p1 p2 k3): %s" % " ".join("%.5f" % v for v in result["distortion"]))
    print("RMS reprojection error: %.4f samples" % result["rms"])
    print("written: %s" % output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
