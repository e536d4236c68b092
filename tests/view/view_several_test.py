#!/usr/bin/python3
"""`quorvan view` on two of three simulated sensors, in headless Chromium: the
page shows a panel per sensor side by side, each with its own sensor's serial
and frames (the sensors show different scenes, so a frame that went to the
other panel shows), a setting changed in one panel changes that sensor alone,
and a snapshot from a panel is of its sensor, named by its serial. Then all
three: at 1280 x 800 (one and two screen pixels per CSS pixel) every picture
on the screen at once, at 800 x 800 one panel whole, each at whole screen
pixels per sample, the page never wider than the window (a snapshot's links
too), the panels' marks on their pictures, off the captions and the scale.
Keeps screenshots.

    view_several_test.py --tool build/linux/bin/quorvan --screenshot out.png
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from view_browser_test import Failure, ServedView, browser, number, point_at, ramp_k, ramp_n, view3d, wait_for, viewport
from selenium.webdriver.common.by import By

os.environ.setdefault('QUORVAN_SIM_STATE', 'off')


class Tool(ServedView):
    """The tool serving the view of several of three simulated sensors."""

    def __init__(self, tool, work, sensors):
        env = dict(os.environ, QUORVAN_SIM_SENSORS='3', XDG_CONFIG_HOME=os.path.join(work, 'config'))
        super().__init__([tool] + [a for s in sensors for a in ('--sensor', s)] + ['view', '--port', '0'], env, work)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


def open_settings(driver, i):
    """Unfolds a panel's settings, as a user clicks them open."""
    settings = driver.find_element(By.ID, f'settings-{i}')
    if not settings.get_attribute('open'):
        settings.find_element(By.TAG_NAME, 'summary').click()
    wait_for(f'panel {i}\'s settings open', lambda: settings.find_element(By.ID, f'controls-{i}').is_displayed(), 5)


# The first sensor's own calibration: K along the optical axis.
Z_CAMERA = dict(fx=120.0, fy=118.0, cx=78.25, cy=61.5, depth_scale=0.004)
Z_CALIBRATION = f"""image_width: 160
image_height: 120
camera_matrix:
  rows: 3
  cols: 3
  data: [{Z_CAMERA['fx']}, 0, {Z_CAMERA['cx']}, 0, {Z_CAMERA['fy']}, {Z_CAMERA['cy']}, 0, 0, 1]
depth_scale: {Z_CAMERA['depth_scale']}
depth_model: z
"""


def write_calibration(work, serial):
    folder = os.path.join(work, 'config', 'quorvan', 'calibration')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, serial + '.yaml')
    with open(path, 'w') as f:
        f.write(Z_CALIBRATION)
    return path


def check_view3d(driver, tool, serials):
    """Each panel's 3D view is of its own sensor, through its own
    calibration: the first's file (K along the axis), the second's defaults."""
    def opened(i):
        driver.find_element(By.ID, f'view3d-open-{i}').click()
        wait_for(f'the 3D view of panel {i}', lambda: view3d(driver, 'open') and view3d(driver, 'sensor') == i
                 and view3d(driver, 'points') > 0, 10)
        return text(driver, 'view3d-note'), text(driver, 'view3d-title')
    note, title = opened(0)
    if tool.calibration not in note or serials[0] not in title:
        raise Failure(f'the first panel\'s 3D view: {title!r}, {note!r}')
    for col, row in ((37, 81), (0, 0), (159, 119)):
        k, c = ramp_k(row, col), Z_CAMERA
        z = k * c['depth_scale']
        want = [(col - c['cx']) / c['fx'] * z, (row - c['cy']) / c['fy'] * z, z]
        got = wait_for(f'the ramp\'s point ({col}, {row}) in 3D', lambda: (lambda p: p and all(
            abs(g - w) <= 1e-6 * max(1, abs(w)) for g, w in zip(p, want)) and p)(
            driver.execute_script(f'return window.quorvanView3d.point({col}, {row})')), 5)
        if not got:
            raise Failure(f'sample ({col}, {row}), K {k} along the axis, is not at {want}')
    driver.find_element(By.ID, 'view3d-close').click()
    note, title = opened(1)
    if 'defaults' not in note or serials[1] not in title:
        raise Failure(f'the second panel\'s 3D view: {title!r}, {note!r}')
    driver.find_element(By.ID, 'view3d-close').click()
    print(f'3D views: {serials[0]} through its calibration file (K along the axis), {serials[1]} through the defaults')


def check_two(driver, tool, screenshot):
    driver.get(tool.url)
    serials = [s['serial'] for s in tool.status()['sensors']]
    if len(serials) != 2 or serials[0] == serials[1]:
        raise Failure(f'/status.json lists {serials}, not two sensors')
    # A panel each, side by side, titled with its sensor's serial.
    for i, serial in enumerate(serials):
        wait_for(f'panel {i} titled {serial}', lambda: serial in text(driver, f'device-{i}'), 10)
        first = wait_for(f'frames in panel {i}', lambda: number(driver, f'frames-{i}'), 15)
        wait_for(f'panel {i}\'s counter to rise', lambda: (number(driver, f'frames-{i}') or 0) > first + 5, 10)
    if driver.find_elements(By.ID, 'k') or driver.find_elements(By.ID, 'sensor-2'):
        raise Failure('the one-sensor pictures or a third panel are on a page of two sensors')
    left, right = (driver.find_element(By.ID, f'sensor-{i}').rect for i in (0, 1))
    if not (left['x'] + left['width'] <= right['x'] and abs(left['y'] - right['y']) < 2):
        raise Failure(f'the panels are not side by side: {left}, {right}')
    print(f'two panels side by side: {serials[0]} and {serials[1]}, each counting its frames')
    for i in (0, 1):
        if driver.find_element(By.ID, f'controls-{i}').is_displayed():
            raise Failure(f'panel {i}\'s settings are not folded away')
        open_settings(driver, i)

    # The ramp scene on the first sensor only: its readouts are the ramp's,
    # the second panel's are not (its sensor still shows its own scene).
    driver.find_element(By.CSS_SELECTOR, '#controls-0 button[data-sim=scene][data-value=ramp]').click()
    wait_for('the first sensor on the ramp', lambda: tool.status()['sensors'][0]['scene'] == 'ramp', 5)
    other = tool.status()['sensors'][1]['scene']
    if other == 'ramp':
        raise Failure('the scene changed on the second sensor too')
    time.sleep(0.5)  # frames of the new scene on the page

    def readout(i, col, row):
        r = point_at(driver, f'k-{i}', col, row, readout_id=f'readout-{i}')
        return int(r.get_attribute('data-k')), int(r.get_attribute('data-n'))
    cases = ((37, 81), (0, 0), (159, 119), (90, 20))
    for col, row in cases:
        got = wait_for('the ramp in the first panel',
                       lambda: readout(0, col, row) == (ramp_k(row, col), ramp_n(row, col)), 5)
        if not got:
            raise Failure(f'panel 0 at ({col}, {row}) reads {readout(0, col, row)}')
    if all(readout(1, col, row) == (ramp_k(row, col), ramp_n(row, col)) for col, row in cases):
        raise Failure('the second panel shows the first sensor\'s ramp')
    if 'scene ramp' not in text(driver, 'device-0') or f'scene {other}' not in text(driver, 'device-1'):
        raise Failure(f'titles {text(driver, "device-0")!r}, {text(driver, "device-1")!r}')
    print(f'frames stay in their panel: the ramp in the first, {other} in the second')

    check_view3d(driver, tool, serials)

    # A speed change in the second panel reaches the second sensor alone.
    before = tool.status()['sensors'][0]['speed']
    change = '30' if tool.status()['sensors'][1]['speed'] != 30 else '25'
    driver.find_element(By.CSS_SELECTOR, f'#controls-1 button[data-set=speed][data-value="{change}"]').click()
    wait_for('the result in the second panel\'s list',
             lambda: f'ChangeSpeed({change}) → result 0' in text(driver, 'log-1'), 10)
    wait_for('the second panel\'s speed read back', lambda: f'{change} frames per second' in text(driver, 'speed-now-1'), 5)
    speeds = [s['speed'] for s in tool.status()['sensors']]
    if speeds != [before, int(change)] or f'{change} frames' in text(driver, 'speed-now-0'):
        raise Failure(f'speeds {speeds}, first panel {text(driver, "speed-now-0")!r}')
    if 'ChangeSpeed' in text(driver, 'log-0'):
        raise Failure('the first panel lists the second one\'s change')
    print(f'speed {change} set on the second sensor only (speeds now {speeds})')

    # Unplugged from the second panel: its sensor (the machine's third) goes,
    # the first stays live; cleared there, it is back.
    def badges():
        return [text(driver, f'connection-{i}') for i in (0, 1)]
    driver.find_element(By.CSS_SELECTOR, '#controls-1 button[data-sim=fault][data-value=absent]').click()
    wait_for('the second badge to say the reads fail', lambda: badges()[1] == 'no frames: reads fail', 10)
    frames = number(driver, 'frames-0')
    wait_for('the first panel\'s frames meanwhile', lambda: (number(driver, 'frames-0') or 0) > frames + 5, 10)
    if badges()[0] != 'live' or tool.status()['sensors'][0]['reason']:
        raise Failure(f'one sensor unplugged: badges {badges()}, first {tool.status()["sensors"][0]["reason"]!r}')
    driver.find_element(By.CSS_SELECTOR, '#controls-1 button[data-sim=clear]').click()
    driver.find_element(By.CSS_SELECTOR, '#controls-1 button[data-set=images][data-value=both]').click()
    wait_for('both live again', lambda: badges() == ['live', 'live'], 10)
    print('unplugged from the second panel: that sensor alone; cleared there, live again')

    # A snapshot of the second panel: its sensor's frames, named by its serial.
    driver.find_element(By.ID, 'snapshot-1').click()
    name = wait_for('the snapshot\'s files', lambda: driver.find_element(By.ID, 'snapshot-files-1').get_attribute('data-name'), 10)
    files = sorted(os.listdir(os.path.join(tool.work, 'snapshots', name)))
    if serials[1] not in name or not files or not all(f.startswith(serials[1] + '_') for f in files):
        raise Failure(f'snapshot {name}: {files}')
    print(f'snapshot of the second sensor: {name} ({len(files)} files)')

    # A recording of the second sensor: its file carries its serial, and the
    # first panel stays live meanwhile.
    driver.find_element(By.ID, 'record-start-1').click()
    file = wait_for('the recording on the page',
                    lambda: driver.find_element(By.ID, 'recording-now-1').get_attribute('data-file'), 10)
    if not file.startswith(f'recording-{serials[1]}-') or tool.status()['sensors'][0]['recording']['active']:
        raise Failure(f'recording {file!r}; first sensor {tool.status()["sensors"][0]["recording"]}')
    wait_for('frames in the recording', lambda: int(driver.find_element(By.ID, 'recording-now-1')
                                                   .get_attribute('data-frames') or 0) > 5, 10)
    frames = number(driver, 'frames-0')
    wait_for('the first panel\'s frames while the second records',
             lambda: (number(driver, 'frames-0') or 0) > frames + 5, 10)
    driver.find_element(By.ID, 'record-stop-1').click()
    wait_for('the recording to end', lambda: not tool.status()['sensors'][1]['recording']['active'], 10)
    if not os.path.getsize(os.path.join(tool.work, 'recordings', file)):
        raise Failure(f'{file} is empty')
    print(f'recording of the second sensor: {file}; the first stayed live')

    point_at(driver, 'k-0', 60, 40, readout_id='readout-0')
    driver.execute_script('window.scrollTo(0, 0)')
    time.sleep(0.5)
    driver.save_screenshot(screenshot)
    print(f'screenshot: {screenshot}')


# Every shown panel's pictures, scale, captions and marks, and the page's width.
RIG = """
const box = (e) => { const r = e.getBoundingClientRect(); return [r.left, r.top, r.right, r.bottom]; };
return {
  dpr: devicePixelRatio, width: innerWidth, height: innerHeight,
  scroll_width: document.documentElement.scrollWidth,
  panels: [...document.querySelectorAll('section.sensor')].filter(s => !s.hidden).map(s => ({
    id: s.id,
    images: [...s.querySelectorAll('canvas[data-image]')].map(c => ({id: c.id, samples: [c.width, c.height], box: box(c)})),
    labels: [s.querySelector('canvas.scale'), ...s.querySelectorAll('figcaption')].map(box),
    marks: [...s.querySelectorAll('.panel-mark')].filter(m => m.offsetParent && m.textContent)
            .map(m => ({box: box(m), picture: box(m.parentElement.querySelector('canvas'))})),
  })),
};"""


def overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def inside(a, b):
    return a[0] >= b[0] - 0.5 and a[1] >= b[1] - 0.5 and a[2] <= b[2] + 0.5 and a[3] <= b[3] + 0.5


def rig_faults(rig, on_screen):
    """What is wrong with the measured page: [] when it fits. on_screen: the
    panels whose pictures must all be within the window, unscrolled."""
    faults = []
    if rig['scroll_width'] > rig['width']:
        faults.append(f'the page is {rig["scroll_width"]} px wide in a window of {rig["width"]}')
    screen = [0, 0, rig['width'], rig['height']]
    for panel in rig['panels']:
        for image in panel['images']:
            (left, top, right, bottom), (w, h) = image['box'], image['samples']
            per_sample = [(right - left) * rig['dpr'] / w, (bottom - top) * rig['dpr'] / h]
            whole = all(p > 0.99 and abs(p - round(p)) <= 0.02 for p in per_sample)
            if not whole or abs(per_sample[0] - per_sample[1]) > 0.02:
                faults.append(f'{image["id"]} is drawn at {per_sample} screen pixels per sample')
            if right > rig['width'] or left < 0 or panel['id'] in on_screen and not inside(image['box'], screen):
                faults.append(f'{image["id"]} is off the screen: {image["box"]}')
        for mark in panel['marks']:
            if not inside(mark['box'], mark['picture']) or any(overlap(mark['box'], b) for b in panel['labels']):
                faults.append(f'a mark of {panel["id"]} at {mark["box"]} leaves its picture or covers a label')
    return faults


def measured(driver, on_screen):
    """The page measured, or a Failure naming what does not fit."""
    rig = driver.execute_script(RIG)
    faults = rig_faults(rig, on_screen)
    if faults:
        raise Failure('; '.join(faults))
    return rig


def post(tool, route, fields):
    """A change as the page sends it (its own Origin)."""
    request = urllib.request.Request(tool.url + route, data=urllib.parse.urlencode(fields).encode(),
                                     headers={'Origin': tool.url.rstrip('/')})
    with urllib.request.urlopen(request, timeout=5) as r:
        return json.load(r)


def check_rig(driver, tool, stem):
    """Three sensors: all at once on a laptop's screen, one whole at 800 px,
    or the one picked from the list; every picture at whole screen pixels
    per sample, nothing wider than the window, no mark over a label."""
    viewport(driver, 1280, 800)
    driver.get(tool.url)
    wait_for('three panels', lambda: len(driver.find_elements(By.CSS_SELECTOR, 'section.sensor')) == 3, 10)
    for i in range(3):
        wait_for(f'frames in panel {i}', lambda: (number(driver, f'frames-{i}') or 0) > 3, 10)
    panels = [f'sensor-{i}' for i in range(3)]

    # The third sensor asked for H alone: its K and N panels go stale and say so.
    post(tool, 'api/set', {'images': 'h', 'sensor': '2'})
    wait_for('the third panel\'s K marked stale', lambda: 'H asked for' in driver.find_element(
        By.CSS_SELECTOR, '#k-figure-2 .panel-mark').text, 10)
    rig = measured(driver, panels)
    if len(rig['panels'][2]['marks']) != 2:
        raise Failure(f'stale marks at 1280 x 800: {rig["panels"][2]["marks"]}, not K\'s and N\'s')
    post(tool, 'api/set', {'images': 'both', 'sensor': '2'})

    # A snapshot's long names, then every panel marked paused.
    driver.find_element(By.ID, 'snapshot-0').click()
    wait_for('the snapshot\'s links',
             lambda: len(driver.find_elements(By.CSS_SELECTOR, '#snapshot-files-0 a')) >= 4, 10)
    driver.find_element(By.ID, 'pause').click()
    wait_for('the paused marks',
             lambda: driver.find_element(By.CSS_SELECTOR, '#h-figure-2 .panel-mark').text == 'paused', 5)
    cases = (
        # window, screen pixels per CSS pixel, panels on the screen unscrolled
        (1280, 800, 1, panels),
        (1280, 800, 2, panels),
        (800, 800, 1, panels[:1]),
    )
    for width, height, dpr, on_screen in cases:
        viewport(driver, width, height)
        if dpr != 1:
            driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', {
                'width': width, 'height': height, 'deviceScaleFactor': dpr, 'mobile': False})
        try:
            driver.execute_script('window.scrollTo(0, 0)')
            rig = wait_for(f'the page to fit {width} x {height} at {dpr} screen pixels per CSS pixel',
                           lambda: measured(driver, on_screen), 5)
            marks = [len(p['marks']) for p in rig['panels']]
            if marks != [3, 3, 3]:
                raise Failure(f'{width} x {height}: paused marks {marks} in the panels shown')
            shot = f'{stem}_{width}x{height}' + (f'_dpr{dpr}' if dpr != 1 else '') + '.png'
            driver.save_screenshot(shot)
        finally:
            if dpr != 1:
                driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})
        k = rig['panels'][0]['images'][0]['box']
        print(f'{width} x {height}, {dpr} screen px per CSS px: K at {(k[2] - k[0]) * dpr / 160:.0f} screen px per '
              f'sample, {len(on_screen)} panel(s) whole on the screen, page {rig["scroll_width"]} px wide ({shot})')
    driver.find_element(By.ID, 'pause').click()

    # Picked from the list at 800 px: the third alone, whole on the screen.
    pick = driver.find_element(By.ID, 'sensor-pick')
    pick.find_element(By.CSS_SELECTOR, 'option[value="2"]').click()
    shown = [driver.find_element(By.ID, f'sensor-{i}').is_displayed() for i in range(3)]
    if shown != [False, False, True]:
        raise Failure(f'with the third picked, the panels shown are {shown}')
    wait_for('the picked panel to fit', lambda: measured(driver, ['sensor-2']), 5)
    serial = tool.status()['sensors'][2]['serial']
    wait_for('the third sensor\'s frames', lambda: (number(driver, 'frames-2') or 0) > 3, 10)
    if serial not in text(driver, 'device-2'):
        raise Failure(f'the third panel is titled {text(driver, "device-2")!r}, not {serial}')
    print(f'three sensors at 800 px: the third ({serial}) picked alone, whole on the screen')


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--tool', required=True)
    parser.add_argument('--screenshot', required=True)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix='quorvan_view_several_')
    tool = driver = None
    try:
        driver = browser(os.path.join(work, 'profile'))
        viewport(driver, 1600, 1000)
        calibration = write_calibration(work, '1A2B3C')
        tool = Tool(os.path.abspath(args.tool), work, ['0', '2'])
        tool.calibration = calibration
        check_two(driver, tool, args.screenshot)
        code = tool.stop()
        out = '\n'.join(tool.lines)
        if code != 0 or 'the streams are stopped and the sensors closed' not in out:
            raise Failure(f'Ctrl-C: exit {code}, output:\n{out}')
        tool = Tool(os.path.abspath(args.tool), work, ['all'])
        check_rig(driver, tool, os.path.splitext(args.screenshot)[0])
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
