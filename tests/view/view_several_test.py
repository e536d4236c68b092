#!/usr/bin/python3
"""`quorvan view` on two of three simulated sensors, in headless Chromium: the
page shows a panel per sensor side by side, each with its own sensor's serial
and frames (the sensors show different scenes, so a frame that went to the
other panel shows), a setting changed in one panel changes that sensor alone,
and a snapshot from a panel is of its sensor, named by its serial. Keeps a
screenshot.

    view_several_test.py --tool build/linux/bin/quorvan --screenshot out.png
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from view_browser_test import Failure, ServedView, browser, number, point_at, ramp_k, ramp_n, wait_for, viewport
from selenium.webdriver.common.by import By

os.environ.setdefault('QUORVAN_SIM_STATE', 'off')


class Tool(ServedView):
    """The tool serving the view of several of three simulated sensors."""

    def __init__(self, tool, work, sensors):
        env = dict(os.environ, QUORVAN_SIM_SENSORS='3')
        super().__init__([tool] + [a for s in sensors for a in ('--sensor', s)] + ['view', '--port', '0'], env, work)


def text(driver, element_id):
    return driver.find_element(By.ID, element_id).text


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


def check_picked(driver, tool):
    """Three sensors: in rows of two, or the one picked from the list."""
    driver.get(tool.url)
    wait_for('three panels', lambda: len(driver.find_elements(By.CSS_SELECTOR, 'section.sensor')) == 3, 10)
    rects = [driver.find_element(By.ID, f'sensor-{i}').rect for i in range(3)]
    if not rects[2]['y'] >= rects[0]['y'] + rects[0]['height'] - 1:
        raise Failure(f'the third panel is not in the second row: {rects}')
    pick = driver.find_element(By.ID, 'sensor-pick')
    pick.find_element(By.CSS_SELECTOR, 'option[value="2"]').click()
    shown = [driver.find_element(By.ID, f'sensor-{i}').is_displayed() for i in range(3)]
    if shown != [False, False, True]:
        raise Failure(f'with the third picked, the panels shown are {shown}')
    serial = tool.status()['sensors'][2]['serial']
    wait_for('the third sensor\'s frames', lambda: (number(driver, 'frames-2') or 0) > 3, 10)
    if serial not in text(driver, 'device-2'):
        raise Failure(f'the third panel is titled {text(driver, "device-2")!r}, not {serial}')
    print(f'three sensors: rows of two; picked, the third ({serial}) alone')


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
        tool = Tool(os.path.abspath(args.tool), work, ['0', '2'])
        check_two(driver, tool, args.screenshot)
        code = tool.stop()
        out = '\n'.join(tool.lines)
        if code != 0 or 'the streams are stopped and the sensors closed' not in out:
            raise Failure(f'Ctrl-C: exit {code}, output:\n{out}')
        tool = Tool(os.path.abspath(args.tool), work, ['all'])
        check_picked(driver, tool)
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
