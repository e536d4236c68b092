#!/usr/bin/python3
"""`quorvan view` in a real browser: headless Chromium, driven by Selenium
through chromedriver, reads the page the tool serves on the simulated sensor
(ramp scene) and checks from the page itself that frames arrive, that the
readout under the mouse is the scene's sample, that a speed change made on the
page reaches the sensor and the shown rate follows, and (with the built-in
simulator) that an injected fault shows as a failed frame. Keeps a screenshot.

    view_browser_test.py --tool build/linux/bin/quorvan --screenshot out.png
    view_browser_test.py --tool build/windows/bin/quorvan.exe --wine wine \\
        --dll build/windows/simulated/Quorvandll.dll --screenshot out.png
"""
import argparse
import functools
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

# The PNG reader of the tool's own checks: zlib alone, not the tool's writer.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tool'))
from tool_checks import read_png  # noqa: E402

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
from selenium.webdriver.common.by import By

# The simulated sensor keeps its registers in the user's state file; what these
# runs change (speed, sleep) must not stay behind there.
os.environ.setdefault('QUORVAN_SIM_STATE', 'off')


# The ramp scene of the simulated sensor, as the library decodes it.
def ramp_k(row, col):
    return 100 + 8 * col + row


def ramp_n(row, col):
    return 2 * ((col + 2 * row) % 128)


def ramp_h(row, col):
    return (3 * col + row) % 1024


class Failure(Exception):
    pass


# A lens with every distortion term, another principal point and another
# depth scale than the defaults, so that a deprojection that leaves any of
# them out, or takes the defaults, is off by centimetres.
CAMERA = dict(fx=104.5, fy=109.25, cx=81.3, cy=57.6, distortion=[-0.21, 0.08, 0.0035, -0.0021, -0.015],
              depth_scale=0.0125)
CALIBRATION_YAML = f"""image_width: 160
image_height: 120
camera_name: quorvan_1A2B3C
camera_matrix:
  rows: 3
  cols: 3
  data: [{CAMERA['fx']}, 0, {CAMERA['cx']}, 0, {CAMERA['fy']}, {CAMERA['cy']}, 0, 0, 1]
distortion_model: plumb_bob
distortion_coefficients:
  rows: 1
  cols: 5
  data: {CAMERA['distortion']}
depth_scale: {CAMERA['depth_scale']}
depth_model: ray
"""


def deprojected(col, row, k, camera=CAMERA):
    """The point of one sample, as docs/depth.md states the model: plumb_bob
    inverted by 20 fixed-point steps, K the distance along the ray."""
    k1, k2, p1, p2, k3 = camera['distortion']
    xd, yd = (col - camera['cx']) / camera['fx'], (row - camera['cy']) / camera['fy']
    x, y = xd, yd
    for _ in range(20):
        r2 = x * x + y * y
        radial = 1 + ((k3 * r2 + k2) * r2 + k1) * r2
        dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x)
        dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y
        x, y = (xd - dx) / radial, (yd - dy) / radial
    z = k * camera['depth_scale'] / (x * x + y * y + 1) ** 0.5
    return [x * z, y * z, z]


def wait_for(what, check, seconds):
    """Polls check() until it returns a true value; fails naming `what`."""
    end = time.monotonic() + seconds
    last = None
    while time.monotonic() < end:
        try:
            last = check()
            if last:
                return last
        except Exception as e:  # the page may be between two states
            last = e
        time.sleep(0.05)
    raise Failure(f'timed out after {seconds} s waiting for {what} (last: {last!r})')


class ServedView:
    """A tool command line serving the view, its output collected on a thread."""

    def __init__(self, command, env, work, url_seconds=15):
        self.work = work
        self.lines = []
        # A process group of its own: Ctrl-C in a terminal goes to the whole
        # foreground group, and Wine may run the program in a child process.
        self.process = subprocess.Popen(command, cwd=work, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True, start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.url = wait_for('the address the tool prints', self._url, url_seconds)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip('\n'))

    def _url(self):
        if self.process.poll() is not None:
            raise Failure('the tool ended: ' + '\n'.join(self.lines))
        for line in self.lines:
            m = re.search(r'(http://127\.0\.0\.1:\d+/)', line)
            if m:
                return m.group(1)
        return None

    def status(self):
        with urllib.request.urlopen(self.url + 'status.json', timeout=5) as r:
            return json.load(r)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGINT)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.reader.join(5)
        return self.process.returncode


class Tool(ServedView):
    """The tool serving the view of the simulated sensor's ramp scene, or
    quorvan.exe beside the simulated-sensor DLL under Wine."""

    def __init__(self, args, work):
        # No calibration of the user's own: under Wine the readout's metres are
        # the defaults'; here the sensor's file the test writes.
        env = dict(os.environ, QUORVAN_SIM_SCENE='ramp', XDG_CONFIG_HOME=os.path.join(work, 'no-config'),
                   APPDATA='no-config')
        self.calibration = None
        if not args.wine:
            # The simulated sensor's own calibration file, found by its serial
            # number as every command finds it: the 3D view deprojects through it.
            config = os.path.join(work, 'config')
            os.makedirs(os.path.join(config, 'quorvan', 'calibration'))
            self.calibration = os.path.join(config, 'quorvan', 'calibration', '1A2B3C.yaml')
            with open(self.calibration, 'w') as f:
                f.write(CALIBRATION_YAML)
            env['XDG_CONFIG_HOME'] = config
        if args.wine:
            # As a user runs it: quorvan.exe beside the simulated-sensor DLL.
            shutil.copy(args.tool, work)
            shutil.copy(args.dll, work)
            self.convert = [args.wine, os.path.join(work, os.path.basename(args.tool))]
            command = self.convert + ['view', '--port', '0']
        else:
            self.convert = [args.tool]
            command = [args.tool, '--scene', 'ramp', 'view', '--port', '0']
        super().__init__(command, env, work, 60 if args.wine else 15)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = '/usr/bin/chromium'
    for flag in ('--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
                 '--disable-background-networking', '--disable-component-update', '--disable-sync',
                 '--window-size=1440,1000', f'--user-data-dir={profile}'):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument('--no-sandbox')  # Chromium's sandbox refuses to run as root
    return webdriver.Chrome(service=Service('/usr/bin/chromedriver'), options=options)


def number(driver, element_id):
    text = driver.find_element(By.ID, element_id).text.strip()
    return float(text) if re.fullmatch(r'[0-9.]+', text) else None


def point_at(driver, canvas_id, col, row, readout_id='readout'):
    """Moves the mouse over sample (col, row) of a canvas; returns the readout."""
    canvas = driver.find_element(By.ID, canvas_id)
    driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
    size = canvas.size
    width = int(canvas.get_attribute('width'))
    height = int(canvas.get_attribute('height'))
    # Selenium measures the offset from the element's centre, in whole
    # pixels; aim at the middle of the sample, and where a sample is a pixel
    # or two wide, correct the aim by where the page says the mouse is.
    x = (col + 0.5) * size['width'] / width - size['width'] / 2
    y = (row + 0.5) * size['height'] / height - size['height'] / 2
    readout = driver.find_element(By.ID, readout_id)
    dx, dy = int(round(x)), int(round(y))
    for _ in range(4):
        ActionChains(driver).move_to_element_with_offset(canvas, dx, dy).perform()
        try:
            at = wait_for(f'the readout under the mouse on {canvas_id}', lambda: (
                int(readout.get_attribute('data-x')), int(readout.get_attribute('data-y')))
                if readout.get_attribute('data-image') == canvas_id.split('-')[0] else None, 2)
        except Failure:
            continue
        if at == (col, row):
            return readout
        dx += (col > at[0]) - (col < at[0])
        dy += (row > at[1]) - (row < at[1])
    raise Failure(f'the mouse did not reach column {col}, row {row} of {canvas_id}')


FOREIGN_PAGE = """<!doctype html><title>another site</title><script>
window.results = {};
fetch('VIEWER' + 'api/set', {method: 'POST', mode: 'no-cors', body: new URLSearchParams({speed: '15'})})
  .then(() => { results.post = 'sent'; }, () => { results.post = 'failed'; });
const ws = new WebSocket('VIEWER'.replace('http:', 'ws:') + 'ws');
ws.onopen = () => { results.ws = 'open'; };
ws.onerror = () => { results.ws = 'refused'; };
</script>"""


def check_foreign_site(driver, tool, work):
    """A page of another origin, in the same browser, can neither change the
    speed nor watch the frames."""
    folder = os.path.join(work, 'foreign')
    os.makedirs(folder)
    with open(os.path.join(folder, 'index.html'), 'w') as f:
        f.write(FOREIGN_PAGE.replace('VIEWER', tool.url))

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Quiet, directory=folder))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        speed = tool.status()['speed']
        driver.get(f'http://127.0.0.1:{server.server_address[1]}/index.html')
        results = wait_for('the foreign page to try', lambda: driver.execute_script(
            'return results.post && results.ws ? results : null'), 10)
        after = tool.status()['speed']
        if results['ws'] != 'refused' or after != speed:
            raise Failure(f'another site: stream {results["ws"]}, speed {speed} -> {after}')
        print(f'another site was refused: its POST ({results["post"]}) changed nothing, its stream was refused')
    finally:
        server.shutdown()
        server.server_close()


def mark(driver, figure_id):
    return driver.find_element(By.CSS_SELECTOR, f'#{figure_id} .panel-mark').text.strip()


def badge(driver):
    return driver.find_element(By.ID, 'connection').text.strip()


def shown_sequence(driver, figure_id):
    value = driver.find_element(By.ID, figure_id).get_attribute('data-sequence')
    return int(value) if value else 0


def check_pause(driver):
    """Paused, the pictures and the readout hold their frame while the
    stream and its counters go on; resumed, new frames are drawn."""
    wait_for('a drawn K+N frame', lambda: shown_sequence(driver, 'k-figure'), 10)
    driver.find_element(By.ID, 'pause').click()
    wait_for('the paused mark', lambda: mark(driver, 'k-figure') == 'paused' and
             mark(driver, 'n-figure') == 'paused', 5)
    held = shown_sequence(driver, 'k-figure')
    picture = driver.execute_script("return document.getElementById('k').toDataURL()")
    frames = number(driver, 'frames')
    wait_for('the frame counter to rise while paused', lambda: (number(driver, 'frames') or 0) > frames + 10, 10)
    if badge(driver) != 'live':
        raise Failure(f'paused, the badge says {badge(driver)!r}: the stream goes on')
    if (shown_sequence(driver, 'k-figure') != held or
            driver.execute_script("return document.getElementById('k').toDataURL()") != picture):
        raise Failure(f'paused at frame {held}, the K picture changed '
                      f'(now frame {shown_sequence(driver, "k-figure")})')
    driver.find_element(By.ID, 'pause').click()
    wait_for('new frames after resuming', lambda: shown_sequence(driver, 'k-figure') > held + 5, 5)
    if mark(driver, 'k-figure'):
        raise Failure(f'resumed, the K panel is marked {mark(driver, "k-figure")!r}')
    print(f'paused: the pictures held frame {held} while the counter rose; resumed: drawn again')


def page_samples(driver, slot, image):
    """The samples of the frame a panel shows, as the page holds them."""
    return driver.execute_script(f'return shown.{slot} ? [shown.{slot}.sequence, Array.from(shown.{slot}.{image})] : null')


def check_snapshot(driver, tool, work, simulated_builtin):
    """Paused, a snapshot is of the held frame, however many frames came
    since (of another scene, where the simulator is built in): its 16-bit
    samples equal the page's, file by file, in the folder the tool printed and
    in the downloads the page offers."""
    wait_for('drawn K+N and H frames', lambda: shown_sequence(driver, 'k-figure') and
             shown_sequence(driver, 'h-figure'), 10)
    driver.find_element(By.ID, 'pause').click()
    wait_for('the paused mark', lambda: mark(driver, 'k-figure') == 'paused', 5)
    held = {slot: page_samples(driver, slot, image) for slot, image in (('kn', 'k'), ('h', 'h'))}
    n_held = page_samples(driver, 'kn', 'n')
    if simulated_builtin:
        # Newer frames differ from the held one.
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=scene][data-value=bars]').click()
        wait_for('the bars scene', lambda: tool.status()['scene'] == 'bars', 5)
    # More frames than the tool keeps unheld, so that only the hold keeps them.
    frames = number(driver, 'frames')
    wait_for('the counter to pass the frames kept', lambda: (number(driver, 'frames') or 0) > frames + 40, 15)
    driver.find_element(By.ID, 'snapshot').click()
    name = wait_for('the snapshot\'s files on the page',
                    lambda: driver.find_element(By.ID, 'snapshot-files').get_attribute('data-name'), 10)
    folder = os.path.join(work, 'snapshots', name)
    # Relative to the folder it runs in (a Windows path under Wine).
    if not any(re.search(r'snapshots from the page go to .*snapshots, recordings to .*recordings$', line)
               for line in tool.lines):
        raise Failure('the tool did not print the folders: ' + '\n'.join(tool.lines))
    # Files number frames from 0, as every file of the tool; the page's
    # sequence counts from 1.
    expected = {
        f'k_{held["kn"][0] - 1:04d}_raw16.png': held['kn'][1],
        f'n_{held["kn"][0] - 1:04d}_raw16.png': n_held[1],
        f'h_{held["h"][0] - 1:04d}_raw16.png': held['h'][1],
    }
    written = sorted(os.listdir(folder))
    wanted = sorted(list(expected) + [n.replace('_raw16', '') for n in expected])
    if written != wanted:
        raise Failure(f'the snapshot holds {written}, not the held frames\' files {wanted}')
    # The page's log tells the frames by the numbers in the file names.
    told = f'snapshot of frame {held["kn"][0] - 1} and {held["h"][0] - 1} saved in '
    log_text = wait_for('the snapshot in the log', lambda: driver.find_element(By.ID, 'log').text, 5)
    if told not in log_text:
        raise Failure(f'the log does not say "{told}": {log_text}')
    links = {a.text: a.get_attribute('href') for a in
             driver.find_elements(By.CSS_SELECTOR, '#snapshot-files a[download]')}
    if sorted(links) != wanted:
        raise Failure(f'the page offers {sorted(links)} for download, not {wanted}')
    for file, samples in expected.items():
        path = os.path.join(folder, file)
        _, _, depth, _, rows = read_png(path)
        if depth != 16 or [v for row in rows for v in row] != samples:
            raise Failure(f'{file}: its samples are not those of the frame the page holds')
        with urllib.request.urlopen(links[file], timeout=5) as r, open(path, 'rb') as f:
            if r.read() != f.read():
                raise Failure(f'the download of {file} differs from the file the tool saved')
    if simulated_builtin:
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=scene][data-value=ramp]').click()
        wait_for('the ramp scene', lambda: tool.status()['scene'] == 'ramp', 5)
    driver.find_element(By.ID, 'pause').click()
    wait_for('new frames after resuming', lambda: shown_sequence(driver, 'k-figure') > held['kn'][0] + 5, 5)
    if simulated_builtin and page_samples(driver, 'kn', 'k')[1] != held['kn'][1]:
        raise Failure('resumed on the ramp scene, the K samples differ from those held before')
    print(f'snapshot of the held frames {held["kn"][0]} (K+N) and {held["h"][0]} (H) in {folder}: '
          f'samples equal the page\'s, downloads equal the files')


def check_live_recording(driver, tool):
    """While a recording runs, the pictures of its kind keep coming, decoded
    by the library from the words the recording reads: the shown frame and
    the frame counter move on, the moving bars' picture changes, and its
    depths are the bars' two; the other kind's panel says it is not recorded."""
    if not tool.status()['recording']['live']:
        raise Failure(f'recording: the tool does not decode its frames: {tool.status()["recording"]}')
    tip = driver.find_element(By.ID, 'record-start').get_attribute('title')
    if 'stay live' not in tip:
        raise Failure(f'the Record button says {tip!r} where the pictures stay live')
    if mark(driver, 'k-figure') != '' or mark(driver, 'h-figure') != 'not recorded (K+N frames only)':
        raise Failure(f'recording: K panel {mark(driver, "k-figure")!r}, H panel {mark(driver, "h-figure")!r}')
    first, frames = shown_sequence(driver, 'k-figure'), number(driver, 'frames')
    picture = driver.execute_script("return document.getElementById('k').toDataURL()")
    wait_for('new K+N frames drawn while recording', lambda: shown_sequence(driver, 'k-figure') > first + 5 and
             (number(driver, 'frames') or 0) > frames + 5, 10)
    if driver.execute_script("return document.getElementById('k').toDataURL()") == picture:
        raise Failure('recording: the K picture of the moving bars did not change')
    depths = set(page_samples(driver, 'kn', 'k')[1])
    if depths != {150, 400}:
        raise Failure(f'recording: the shown depths are {sorted(depths)[:8]}, not the bars\' 150 and 400')
    print(f'recording: frames {first} to {shown_sequence(driver, "k-figure")} drawn from the recording\'s reads')


def check_recording(driver, tool, work, convert_command, live):
    """A recording started and stopped on the page: the page shows its file,
    size and frames while it runs, and the pictures go on where the tool
    decodes the frames it records (else they hold); `quorvan convert` reads
    the file."""
    if live:
        # Frames that differ from one another.
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=scene][data-value=bars]').click()
        wait_for('the bars scene', lambda: tool.status()['scene'] == 'bars', 5)
    driver.find_element(By.ID, 'record-start').click()
    now = driver.find_element(By.ID, 'recording-now')
    wait_for('recorded frames on the page', lambda: int(now.get_attribute('data-frames') or 0) > 10 and
             now.get_attribute('data-active') == 'true', 10)
    file = now.get_attribute('data-file')
    if not re.fullmatch(r'recording-\d{8}-\d{6}(-\d+)?\.qvr', file or '') or file not in now.text or \
            'frames' not in now.text or 'KB' not in now.text and 'MB' not in now.text:
        raise Failure(f'recording: the page shows {now.text!r} for file {file!r}')
    if badge(driver) != 'recording':
        raise Failure(f'recording: badge {badge(driver)!r}')
    if live:
        check_live_recording(driver, tool)
    elif mark(driver, 'k-figure') != 'held while recording':
        raise Failure(f'recording: K panel {mark(driver, "k-figure")!r}')
    # One at a time: the page's start button is off, and the tool refuses a second.
    if driver.find_element(By.ID, 'record-start').is_enabled():
        raise Failure('recording: the start button is still on')
    driver.find_element(By.ID, 'record-stop').click()
    wait_for('the recording\'s end on the page', lambda: now.get_attribute('data-active') == 'false' and
             'recorded' in now.text, 10)
    frames = int(now.get_attribute('data-frames'))
    path = os.path.join(work, 'recordings', file)
    if os.path.getsize(path) != int(now.get_attribute('data-bytes')):
        raise Failure(f'{path}: {os.path.getsize(path)} bytes, the page says {now.get_attribute("data-bytes")}')
    # Relative paths, which Wine takes as they are.
    result = subprocess.run(convert_command + ['convert', os.path.join('recordings', file), '--out', 'converted',
                                               '--format', 'raw16,csv'],
                            cwd=work, capture_output=True, text=True, timeout=120)
    if result.returncode != 0 or f'converted {frames} frames ({frames} complete)' not in result.stdout:
        raise Failure(f'quorvan convert of {file} ({frames} frames): exit {result.returncode}, '
                      f'{result.stdout!r} {result.stderr!r}')
    if live:
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=scene][data-value=ramp]').click()
        wait_for('the ramp scene', lambda: tool.status()['scene'] == 'ramp', 5)
    wait_for('frames again after the recording', lambda: badge(driver) == 'live' and
             mark(driver, 'k-figure') == '', 10)
    print(f'recorded {frames} frames into {file} from the page; quorvan convert read them all')


BELOW, ABOVE = [255, 64, 255], [255, 255, 255]
PIXEL = "const c = document.getElementById(arguments[0]); " \
        "return Array.from(c.getContext('2d').getImageData(arguments[1], arguments[2], 1, 1).data.slice(0, 3));"


def check_depth_range(driver):
    """A range chosen by hand: depths below and above it have colours of
    their own, on the image and on the scale; depths inside get the palette."""
    driver.execute_script("""
        const set = (id, v) => { const e = document.getElementById(id); e.value = v;
                                 e.dispatchEvent(new Event('input')); };
        document.getElementById('auto-range').click();
        set('range-lo', 300); set('range-hi', 800);""")
    cases = (('below', 0, 0, BELOW), ('above', 159, 119, ABOVE), ('inside', 60, 40, None))
    try:
        def colours():
            got = {name: driver.execute_script(PIXEL, 'k', col, row) for name, col, row, _ in cases}
            return got if all(want is None or got[name] == want for name, _, _, want in cases) else None
        got = wait_for('the out-of-range colours on the K image', colours, 5)
        if got['inside'] in (BELOW, ABOVE):
            raise Failure(f'K {ramp_k(40, 60)}, inside 300..800, drawn as out of range')
        scale_h = int(driver.find_element(By.ID, 'scale').get_attribute('height'))
        top, bottom = (driver.execute_script(PIXEL, 'scale', 10, y) for y in (28, scale_h - 12))
        if (top, bottom) != (ABOVE, BELOW):
            raise Failure(f'the scale shows {top} above and {bottom} below the range')
    finally:
        driver.find_element(By.ID, 'auto-range').click()
    print('a range of K 300..800: nearer and farther depths in colours of their own, shown on the scale')


BOXES = """return Object.fromEntries(['k', 'n', 'h', 'scale', 'readout', 'pause', 'connection', 'controls']
    .map(id => { const r = document.getElementById(id).getBoundingClientRect();
                 return [id, [r.left, r.top, r.right, r.bottom]]; }))"""


# The 3D view's canvas read back: how many pixels points cover, and how many
# of those are not grey (the background is the corner's colour).
DRAWN = """const c = document.getElementById('view3d-canvas'), g = c.getContext('webgl');
    const w = g.drawingBufferWidth, h = g.drawingBufferHeight, px = new Uint8Array(4 * w * h);
    g.readPixels(0, 0, w, h, g.RGBA, g.UNSIGNED_BYTE, px);
    let drawn = 0, coloured = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i] === px[0] && px[i + 1] === px[1] && px[i + 2] === px[2]) continue;
      drawn++;
      if (Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 2) coloured++;
    }
    return [drawn, coloured];"""


def view3d(driver, what):
    return driver.execute_script(f'return window.quorvanView3d && window.quorvanView3d.{what}')


def check_view3d(driver, tool, screenshot):
    """The 3D view opens on a WebGL canvas, draws a point for every sample of
    the ramp (all of them distances), at the points the sensor's calibration
    file gives, turns and zooms, and colours by depth or by intensity."""
    if view3d(driver, 'open'):
        raise Failure('the 3D view is open before it was asked for')
    driver.find_element(By.ID, 'view3d-open').click()
    wait_for('the 3D view to open',
             lambda: view3d(driver, 'open') and driver.find_element(By.ID, 'view3d').is_displayed(), 5)
    if not view3d(driver, 'webgl'):
        raise Failure(f'no WebGL context: {driver.find_element(By.ID, "view3d-note").text!r}')
    # Every sample of the ramp (K 100 to 1491) is a distance.
    wait_for('the points of a frame drawn', lambda: view3d(driver, 'points') == 160 * 120, 10)
    note = driver.find_element(By.ID, 'view3d-note').text
    if tool.calibration not in note:
        raise Failure(f'the 3D view does not name the sensor\'s calibration file {tool.calibration}: {note!r}')
    for col, row in ((0, 0), (37, 81), (80, 60), (159, 119), (3, 117)):
        got = driver.execute_script(f'return window.quorvanView3d.point({col}, {row})')
        want = deprojected(col, row, ramp_k(row, col))
        # float32 of points a few metres away: some micrometres.
        if got is None or any(abs(g - w) > 2e-6 * max(1, abs(w)) for g, w in zip(got, want)):
            raise Failure(f'the 3D view puts sample ({col}, {row}), K {ramp_k(row, col)}, at {got}; '
                          f'the calibration puts it at {want}')
    # Drawn by depth in the K picture's palette: coloured, not grey.
    def drawn_if(check):
        drawn = driver.execute_script(DRAWN)
        return drawn[0] > 1000 and check(*drawn) and drawn
    drawn, coloured = wait_for('points on the 3D canvas', lambda: drawn_if(lambda drawn, coloured: True), 5)
    if coloured < drawn / 2:
        raise Failure(f'coloured by depth, {coloured} of {drawn} drawn pixels have a colour')
    driver.save_screenshot(os.path.splitext(screenshot)[0] + '_3d.png')
    # By intensity: every point grey, and as many of them.
    driver.find_element(By.CSS_SELECTOR, '#view3d button[data-colour=intensity]').click()
    if view3d(driver, 'colouring') != 'intensity':
        raise Failure(f'the colouring is {view3d(driver, "colouring")!r} after choosing intensity')
    wait_for('the points grey, by intensity', lambda: drawn_if(lambda drawn, coloured: coloured == 0), 5)
    # Turned by a drag, nearer by the wheel; the points still drawn.
    canvas = driver.find_element(By.ID, 'view3d-canvas')
    before = view3d(driver, 'view')
    ActionChains(driver).move_to_element(canvas).click_and_hold().move_by_offset(80, 40).release().perform()
    ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(canvas), 0, -300).perform()
    def turned():
        v = view3d(driver, 'view')
        return v['yaw'] > before['yaw'] and v['pitch'] > before['pitch'] and v['distance'] < before['distance'] and v
    after = wait_for('the view turned and zoomed', turned, 5)
    wait_for('points drawn after turning', lambda: drawn_if(lambda drawn, coloured: True), 5)
    driver.find_element(By.CSS_SELECTOR, '#view3d button[data-colour=depth]').click()
    wait_for('the points coloured again, by depth', lambda: drawn_if(lambda drawn, coloured: coloured > drawn / 2), 5)
    driver.find_element(By.ID, 'view3d-close').click()
    if view3d(driver, 'open') or driver.find_element(By.ID, 'view3d').is_displayed():
        raise Failure('the 3D view stays open after closing it')
    print(f'3D view: WebGL, {160 * 120} points where the calibration file puts them, coloured by depth and by '
          f'intensity, turned and zoomed ({after})')


def viewport(driver, width, height):
    """Sizes the window so that the page itself gets width x height."""
    driver.set_window_size(width, height)
    inner = driver.execute_script('return [innerWidth, innerHeight]')
    driver.set_window_size(2 * width - inner[0], 2 * height - inner[1])
    inner = driver.execute_script('return [innerWidth, innerHeight]')
    if inner != [width, height]:
        raise Failure(f'the page got {inner}, not {width} x {height}')


# Screen pixels per sample of each picture, across and down.
PER_SAMPLE = """return Object.fromEntries(['k', 'n', 'h'].map(id => { const c = document.getElementById(id);
    const r = c.getBoundingClientRect();
    return [id, [r.width * devicePixelRatio / c.width, r.height * devicePixelRatio / c.height]]; }))"""


def check_whole_pixels(driver, where):
    for name, per_sample in driver.execute_script(PER_SAMPLE).items():
        if any(p < 0.99 or abs(p - round(p)) > 0.02 for p in per_sample):
            raise Failure(f'{where}, #{name} is drawn at {per_sample} screen pixels per sample')


def check_layout(driver, screenshot):
    """At 1280 x 800 the three images show at once, unscrolled; at 800 px wide
    nothing runs off the side (the page scrolls down instead); at both every
    image is drawn at whole screen pixels per sample."""
    stem = os.path.splitext(screenshot)[0]
    try:
        viewport(driver, 1280, 800)
        driver.execute_script('window.scrollTo(0, 0)')
        time.sleep(0.3)
        boxes = driver.execute_script(BOXES)
        for name in ('k', 'n', 'h', 'scale', 'readout', 'pause', 'connection'):
            left, top, right, bottom = boxes[name]
            if left < 0 or top < 0 or right > 1280 or bottom > 800 or right - left < 100 and name in 'knh':
                raise Failure(f'at 1280 x 800, #{name} is at {boxes[name]}')
        check_whole_pixels(driver, 'at 1280 x 800')
        driver.save_screenshot(stem + '_1280x800.png')
        viewport(driver, 800, 800)
        time.sleep(0.3)
        overflow = driver.execute_script('return document.documentElement.scrollWidth')
        boxes = driver.execute_script(BOXES)
        if overflow > 800:
            raise Failure(f'at 800 px wide, the page is {overflow} px wide')
        for name, (left, top, right, bottom) in boxes.items():
            if left < 0 or right > 800:
                raise Failure(f'at 800 px wide, #{name} runs off the side: {boxes[name]}')
        check_whole_pixels(driver, 'at 800 px wide')
        driver.save_screenshot(stem + '_800.png')
    finally:
        driver.set_window_size(1440, 1000)
    print(f'layout: K, N and H at once at 1280 x 800, at whole screen pixels per sample; nothing off the side at 800 px '
          f'({stem}_1280x800.png, {stem}_800.png)')


def check_page(driver, tool, simulated_builtin, screenshot):
    driver.get(tool.url)

    # Frames arrive and the counter rises.
    first = wait_for('frames on the page', lambda: number(driver, 'frames'), 15)
    wait_for('the frame counter to rise', lambda: (number(driver, 'frames') or 0) > first + 5, 10)
    print(f'frames arrive: counter {first:.0f} and rising')
    serial, header = tool.status()['serial'], driver.find_element(By.ID, 'device').text
    wanted = f'simulated sensor {serial}, scene ramp' if simulated_builtin else f'sensor {serial}'
    if wanted not in header:
        raise Failure(f'the header {header!r} does not say {wanted!r}')

    check_pause(driver)
    check_snapshot(driver, tool, tool.work, simulated_builtin)
    # The Windows tool, on Quorvandll's exports here, decodes no frame read
    # undecoded: its pictures hold while it records.
    check_recording(driver, tool, tool.work, tool.convert, live=simulated_builtin)

    # The readout under the mouse is the scene's sample there.
    for col, row in ((37, 81), (0, 0), (159, 119)):
        readout = point_at(driver, 'k', col, row)
        k, n = readout.get_attribute('data-k'), readout.get_attribute('data-n')
        if (k, n) != (str(ramp_k(row, col)), str(ramp_n(row, col))):
            raise Failure(f'readout at column {col}, row {row}: K {k}, N {n}; the scene has '
                          f'K {ramp_k(row, col)}, N {ramp_n(row, col)} ({readout.text!r})')
        # K in its own units, and in metres through the calibration's depth
        # scale: the sensor's file where the test wrote one, else the defaults' 0.01 m.
        scale = CAMERA['depth_scale'] if tool.calibration else 0.01
        source = tool.calibration or 'defaults'
        k_words = (f'K {ramp_k(row, col)} ({ramp_k(row, col) * scale:.2f} m at {scale} m per K unit, calibration '
                   f'{source})' if 0 < ramp_k(row, col) < 1500 else f'K {ramp_k(row, col)} (')
        for words in (k_words, f'intensity {ramp_n(row, col)} of 255'):
            if words not in readout.text:
                raise Failure(f'readout text {readout.text!r} lacks {words!r}')
    readout = point_at(driver, 'h', 200, 100)
    if readout.get_attribute('data-h') != str(ramp_h(100, 200)):
        raise Failure(f'H readout {readout.get_attribute("data-h")}, the scene has {ramp_h(100, 200)}')
    if f'H sample {ramp_h(100, 200)} of 1023' not in readout.text:
        raise Failure(f'H readout text {readout.text!r} names no H sample and its range')
    print('readouts equal the scene\'s samples (K, N, H)')

    if tool.calibration:
        check_view3d(driver, tool, screenshot)
    check_depth_range(driver)

    # A speed change made on the page reaches the sensor; the rate follows.
    # The rates are the simulated sensor's, on the real clock; the bounds
    # leave room for a loaded machine that misses a frame now and then.
    wait_for('a rate near 20 frames/s', lambda: 16 <= (number(driver, 'fps') or 0) <= 24, 10)
    driver.find_element(By.CSS_SELECTOR, 'button[data-set=speed][data-value="30"]').click()
    wait_for('the result of ChangeSpeed(30) in the list',
             lambda: 'ChangeSpeed(30) → result 0' in driver.find_element(By.ID, 'log').text, 10)
    wait_for('the speed mode read back', lambda: '30 frames per second' in
             driver.find_element(By.ID, 'speed-now').text, 5)
    wait_for('the shown rate to follow', lambda: 25 <= (number(driver, 'fps') or 0) <= 35, 10)
    status = tool.status()
    if status['speed'] != 30:
        raise Failure(f'/status.json says speed {status["speed"]} after the change')
    print(f'speed change reached the sensor: Speedmode {status["speed"]}, page shows '
          f'{number(driver, "fps")} frames/s')

    # Asleep, the sensor sends nothing: the page says so and the rate falls
    # to 0, without failed frames; awake, the frames come back.
    failed = number(driver, 'failed')
    driver.find_element(By.CSS_SELECTOR, 'button[data-set=sleep][data-value="1"]').click()
    wait_for('the sleep mode read back', lambda: driver.find_element(By.ID, 'sleep-now').text == 'asleep', 10)
    wait_for('the rate to fall to 0', lambda: number(driver, 'fps') == 0, 5)
    if 'asleep' not in driver.find_element(By.ID, 'failure').text or number(driver, 'failed') != failed:
        raise Failure('asleep: ' + driver.find_element(By.ID, 'failure').text)
    # The pictures it showed last are marked stale, and the badge says asleep.
    wait_for('the K panel marked stale', lambda: 'stale' in mark(driver, 'k-figure'), 5)
    if badge(driver) != 'asleep':
        raise Failure(f'asleep, the badge says {badge(driver)!r}')
    driver.find_element(By.CSS_SELECTOR, 'button[data-set=sleep][data-value="0"]').click()
    wait_for('frames after waking', lambda: (number(driver, 'fps') or 0) > 20, 10)
    wait_for('live again, the K panel not stale',
             lambda: badge(driver) == 'live' and mark(driver, 'k-figure') == '', 5)
    print('asleep: no frames and a rate of 0 on the page; awake: frames again')

    # A fault injected in the simulator shows as a failed frame.
    if simulated_builtin:
        before = number(driver, 'failed')
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=fault][data-value^="code="]').click()
        wait_for('a failed frame on the page', lambda: (number(driver, 'failed') or 0) > before, 10)
        failure = driver.find_element(By.ID, 'failure').text
        if 'did not arrive within 200 ms' not in failure:
            raise Failure(f'the page names no frame timeout: {failure!r}')
        wait_for('frames again after the fault', lambda: tool.status()['fps'] > 5, 10)
        print(f'injected fault shown: {failure}')

        # Frames that come damaged are told from frames that do not come.
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=fault][data-value^="untag="]').click()
        wait_for('the badge to say the frames are damaged', lambda: badge(driver) == 'frames damaged', 10)
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=clear]').click()
        wait_for('frames again after the damage', lambda: tool.status()['fps'] > 5, 10)

        # An unplugged sensor is no longer "live" (its reads time out);
        # plugged in again, it is.
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=fault][data-value=absent]').click()
        wait_for('the badge to say the reads fail', lambda: badge(driver) == 'no frames: reads fail', 10)
        wait_for('the K panel marked stale', lambda: 'stale' in mark(driver, 'k-figure'), 5)
        # The failure list names the reason, as the tool and Python do.
        wait_for('the page to say the sensor is unplugged',
                 lambda: 'the sensor is unplugged' in driver.find_element(By.ID, 'failure').text, 10)
        if tool.status()['reason'] != 'unplugged':
            raise Failure(f'/status.json gives the reason {tool.status()["reason"]!r}')
        driver.find_element(By.CSS_SELECTOR, 'button[data-sim=clear]').click()
        # Without frames of one kind, the tool may have settled on the other.
        driver.find_element(By.CSS_SELECTOR, 'button[data-set=images][data-value=kn]').click()
        def live():
            seen = (badge(driver), mark(driver, 'k-figure'))
            if seen != ('live', ''):
                raise Failure(f'badge {seen[0]!r}, K panel {seen[1]!r}, tool {tool.status()}')
            return True
        wait_for('live again after plugging in', live, 10)
        print('unplugged: the badge says the reads fail and the pictures are stale; plugged in: live')

    # For the screenshot: the cursor on the K image, a readout showing.
    point_at(driver, 'k', 60, 40)
    driver.execute_script('window.scrollTo(0, 0)')
    time.sleep(0.5)
    driver.save_screenshot(screenshot)
    print(f'screenshot: {screenshot}')
    check_layout(driver, screenshot)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--wine')
    parser.add_argument('--dll')
    parser.add_argument('--screenshot', required=True)
    args = parser.parse_args()

    args.tool = os.path.abspath(args.tool)
    args.dll = args.dll and os.path.abspath(args.dll)
    work = tempfile.mkdtemp(prefix='quorvan_view_test_')
    tool = driver = None
    try:
        tool = Tool(args, work)
        print(f'tool serves {tool.url}')
        driver = browser(os.path.join(work, 'profile'))
        check_foreign_site(driver, tool, work)
        check_page(driver, tool, simulated_builtin=not args.wine, screenshot=args.screenshot)
        driver.quit()
        driver = None
        code = tool.stop()
        # Ctrl-C stops the stream and closes the sensor (Wine turns SIGINT
        # into the console's Ctrl-C).
        out = '\n'.join(tool.lines)
        if code != 0 or 'the stream is stopped and the sensor closed' not in out:
            raise Failure(f'Ctrl-C: exit {code}, output:\n{out}')
        print('Ctrl-C: clean stop, sensor closed')
        print('PASS')
        return 0
    except Failure as e:
        print(f'FAIL: {e}')
        if tool:
            print('tool output:\n' + '\n'.join(tool.lines))
        if driver:
            driver.save_screenshot(args.screenshot)
        return 1
    finally:
        if driver:
            driver.quit()
        if tool:
            tool.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
