#!/usr/bin/python3
"""Takes the README's picture of `quorvan view`: the room scene of the
simulated sensor in headless Chromium, the mouse on the back wall; with
--several, three simulated sensors side by side in a 1280 x 800 window
(docs/view.md's second picture); with --3d, the room's 3D view, turned a
little (its third).

    scripts/view-screenshot.py build/linux/bin/quorvan docs/view.png
    scripts/view-screenshot.py --several build/linux/bin/quorvan docs/view-several.png
    scripts/view-screenshot.py --3d build/linux/bin/quorvan docs/view-3d.png
"""
import os
import re
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'view'))
from view_browser_test import browser, viewport  # noqa: E402

# The simulated sensor keeps its registers in the user's state file; what these
# runs change (speed, sleep) must not stay behind there.
os.environ.setdefault('QUORVAN_SIM_STATE', 'off')

several = '--several' in sys.argv[1:]
three_d = '--3d' in sys.argv[1:]
tool, out = [a for a in sys.argv[1:] if a not in ('--several', '--3d')]
env = dict(os.environ, QUORVAN_SIM_SENSORS='3') if several else None
sensors = ['--sensor', 'all'] if several else []
p = subprocess.Popen([tool, '--scene', 'room'] + sensors + ['view', '--port', '0'], stdout=subprocess.PIPE,
                     text=True, env=env)
url = None
while not url:
    m = re.search(r'(http://127\.0\.0\.1:\d+/)', p.stdout.readline())
    url = m and m.group(1)
with tempfile.TemporaryDirectory() as work:
    d = browser(os.path.join(work, 'profile'))
    try:
        viewport(d, 1280, 800) if several else d.set_window_size(1440, 1180)
        d.get(url)
        time.sleep(3)
        k = d.find_element(By.ID, 'k-0' if several else 'k')
        ActionChains(d).move_to_element_with_offset(k, -k.size['width'] // 8, k.size['height'] // 6).perform()
        time.sleep(0.4)
        if three_d:
            d.find_element(By.ID, 'view3d-open').click()
            time.sleep(1)
            canvas = d.find_element(By.ID, 'view3d-canvas')
            ActionChains(d).move_to_element(canvas).click_and_hold().move_by_offset(-120, -50).release().perform()
            time.sleep(0.5)
        d.save_screenshot(out)
    finally:
        d.quit()
        p.terminate()
        p.wait()
print(out)
