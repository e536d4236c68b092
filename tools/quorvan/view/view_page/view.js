// The live view: frames come as raw samples over a WebSocket and are drawn
// here; settings go to the tool by POST and their results are listed.
'use strict';

const $ = (id) => document.getElementById(id);

// Layout of a frame message (see the tool's view_grabber.h).
const MAGIC = 0x31465651, HEADER = 32, KIND_KN = 1, KIND_H = 2;
// Depths outside the chosen range, in colours the palette does not have, so
// that a clipped depth is never read as the range's end.
const BELOW = [255, 64, 255], ABOVE = [255, 255, 255];

let hello = null;          // sizes, ranges and the depth palette, from the tool
let paused = false;        // pictures held; frames still counted
let socketOpen = false;
let statusSeen = false;     // the pictures are sized again once the first status is shown
let several = false;       // more than one sensor: a panel each, its ids ending in -INDEX
const pageStart = performance.now();
const panels = [];         // by the sensor's place, as the frames name it
// The first sensor's frames on its canvases, as the page has always had them.
let shown = null;

function connect() {
  const ws = new WebSocket(`ws://${location.host}/ws`);
  ws.binaryType = 'arraybuffer';
  ws.onopen = () => {
    socketOpen = true;
    if (several) setBadge($('connection'), 'live', 'connected');
    for (const panel of panels) panel.reconnected();
  };
  ws.onclose = () => {
    socketOpen = false;
    setBadge($('connection'), 'down', 'disconnected, retrying');
    if (several) for (const panel of panels) panel.disconnected();
    setTimeout(connect, 1000);
  };
  ws.onmessage = (event) => {
    if (typeof event.data === 'string') {
      const message = JSON.parse(event.data);
      if (message.type === 'hello') {
        hello = message;
        layOut(hello.sensors || []);
      } else if (message.type === 'status') {
        const list = message.sensors || [message];
        list.forEach((s, i) => { if (panels[i]) panels[i].showStatus(s); });
        // The first status gives the panels their titles and counters, and so
        // their heights.
        if (!statusSeen) { statusSeen = true; fitSoon(); }
      }
    } else {
      receive(event.data);
    }
  };
}

function setBadge(b, kind, text) {
  b.className = 'badge ' + kind;
  b.textContent = text;
}

// Panels for the sensors the tool shows: with one, the page as written;
// with several, a copy of its sensor parts for each, side by side.
function layOut(sensors) {
  if (panels.length) return; // a tool restarted behind the page shows the same ones
  if (sensors.length <= 1) {
    panels.push(makePanel(0, ''));
    shown = panels[0].shown;
    fit();
    return;
  }
  several = true;
  document.body.classList.add('several');
  document.documentElement.classList.add('several');
  // The header's badge is the connection's; each panel has its sensor's.
  if (socketOpen) setBadge($('connection'), 'live', 'connected');
  const parts = ['stats', 'readout', 'images', 'controls'].map((id) => $(id));
  const box = document.createElement('div');
  box.id = 'sensors';
  for (const s of sensors) {
    const suffix = `-${s.sensor}`;
    const section = document.createElement('section');
    section.className = 'sensor';
    section.id = `sensor${suffix}`;
    section.dataset.serial = s.serial;
    section.setAttribute('aria-label', `sensor ${s.serial}`);
    const head = document.createElement('div');
    head.className = 'sensor-head';
    const title = document.createElement('h2');
    title.id = `device${suffix}`;
    title.className = 'device';
    title.textContent = `sensor ${s.serial}`;
    const shot = $('snapshot').cloneNode(true);
    shot.id = `snapshot${suffix}`;
    const open3d = $('view3d-open').cloneNode(true);
    open3d.id = `view3d-open${suffix}`;
    const mark = document.createElement('span');
    mark.id = `connection${suffix}`;
    mark.className = 'badge wait';
    mark.textContent = 'connecting';
    head.append(title, shot, open3d, mark);
    const [stats, readout, images, controls] = parts.map((part) => {
      const copy = part.cloneNode(true);
      for (const e of [copy, ...copy.querySelectorAll('[id]')]) e.id += suffix;
      return copy;
    });
    // Compact: the pictures right under the counters, what the sensor last
    // answered under them, and the settings (the depth range among them)
    // folded away, so that the pictures of several panels fit on one screen.
    const settings = document.createElement('details');
    settings.className = 'settings';
    settings.id = `settings${suffix}`;
    const summary = document.createElement('summary');
    summary.textContent = 'Settings, recording and results';
    settings.append(summary, images.querySelector('.range'), controls);
    const notes = ['recording-now', 'snapshot-files'].map((id) => controls.querySelector(`#${id}${suffix}`));
    section.append(head, stats, images, readout, ...notes, settings);
    box.append(section);
  }
  for (const part of parts) part.remove();
  $('snapshot').remove();
  $('view3d-open').remove();
  $('device').textContent = `${sensors.length} sensors: ${sensors.map((s) => s.serial).join(', ')}`;
  // More than two: in rows of two, or the one picked from the list.
  if (sensors.length > 2) {
    const pick = document.createElement('select');
    pick.id = 'sensor-pick';
    pick.title = 'the sensors shown';
    pick.append(new Option('all sensors', 'all'));
    for (const s of sensors) pick.append(new Option(`sensor ${s.serial}`, String(s.sensor)));
    pick.addEventListener('change', () => {
      for (const section of box.children)
        section.hidden = pick.value !== 'all' && section.id !== `sensor-${pick.value}`;
      fit();
    });
    $('device').after(pick);
  }
  document.querySelector('header').after(box);
  for (const s of sensors) panels.push(makePanel(s.sensor, `-${s.sensor}`));
  fit();
}

// Screen pixels per sample, the largest pictures first: K and N get nk, H
// (twice their resolution over the same view) either half as many, to show
// it the size of K, or as many, twice that size; never less than one. A CSS
// pixel is devicePixelRatio screen pixels, so the pictures' CSS widths are
// chosen to make whole screen pixels, not whole CSS pixels; none is wider
// than 640 CSS pixels.
function pixelChoices() {
  const dpr = window.devicePixelRatio || 1, choices = [];
  for (let nh = 1; nh === 1 || 320 * nh / dpr <= 640; nh++) {
    choices.push({ nk: nh, nh, dpr });
    if (160 * 2 * nh / dpr <= 640) choices.push({ nk: 2 * nh, nh, dpr });
  }
  return choices.sort((a, b) => b.nk - a.nk || b.nh - a.nh);
}

function applyPixels(choice, sections) {
  for (const section of sections) {
    for (const c of section.querySelectorAll('canvas[data-image]'))
      c.style.width = `${c.width * (c.dataset.image === 'h' ? choice.nh : choice.nk) / choice.dpr}px`;
    const k = section.querySelector('canvas[data-image=k]'), scale = section.querySelector('canvas.scale');
    if (k && scale) scale.style.height = `${k.height * choice.nk / choice.dpr}px`;
  }
}

// Whether every shown picture has the width it was given (none shrunk to fit
// its column), the page is no wider than the window, and the pictures end
// within the window's height: of the page unscrolled with one sensor, of
// each panel scrolled to the top of the panels with several.
function measureFit(sections) {
  const root = document.documentElement;
  let wide = root.scrollWidth <= root.clientWidth, tall = true;
  const panelsTop = several ? $('sensors').getBoundingClientRect().top + window.scrollY : 0;
  for (const section of sections) {
    const top = several ? section.getBoundingClientRect().top + window.scrollY : 0;
    const right = several ? section.getBoundingClientRect().right : root.clientWidth;
    for (const c of section.querySelectorAll('canvas[data-image]')) {
      const r = c.getBoundingClientRect();
      if (r.width + 0.5 < parseFloat(c.style.width) || r.right > right + 0.5) wide = false;
      if (panelsTop + (r.bottom + window.scrollY - top) > window.innerHeight) tall = false;
    }
    // A compact panel keeps K and N side by side, over H.
    const k = section.querySelector('canvas[data-image=k]'), n = section.querySelector('canvas[data-image=n]');
    if (several && Math.abs(k.getBoundingClientRect().top - n.getBoundingClientRect().top) > 1) wide = false;
  }
  return { wide, tall };
}

// The most panels side by side, then the most screen pixels per sample,
// that fit the window; when none fits its height, the most that fit its width.
function fit() {
  const sections = several ? [...document.querySelectorAll('section.sensor')].filter((s) => !s.hidden) : [document.body];
  const box = several ? $('sensors') : null;
  const choices = pixelChoices();
  let fallback = null;
  search:
  for (let columns = several ? Math.max(1, sections.length) : 1; columns >= 1; columns--) {
    if (box) box.style.setProperty('--columns', columns);
    for (const choice of choices) {
      applyPixels(choice, sections);
      const { wide, tall } = measureFit(sections);
      if (!wide) continue;
      if (tall) { fallback = null; break search; }
      if (!fallback) fallback = { columns, choice };
    }
  }
  if (fallback) {
    if (box) box.style.setProperty('--columns', fallback.columns);
    applyPixels(fallback.choice, sections);
  } else if (!measureFit(sections).wide) {
    // Not even one screen pixel per sample fits: the pictures shrink with
    // their column rather than widen the page.
    if (box) box.style.setProperty('--columns', 1);
    applyPixels(choices[choices.length - 1], sections);
  }
  for (const panel of panels) panel.resized();
}

let fitScheduled = false;
function fitSoon() {
  if (fitScheduled) return;
  fitScheduled = true;
  requestAnimationFrame(() => { fitScheduled = false; fit(); });
}
window.addEventListener('resize', fitSoon);
// A window moved to a screen of another pixel density, or zoomed, needs
// other CSS widths for the same whole screen pixels.
(function watchDensity() {
  matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`)
    .addEventListener('change', () => { fitSoon(); watchDensity(); }, { once: true });
})();

function receive(buffer) {
  if (buffer.byteLength < HEADER) return;
  const view = new DataView(buffer);
  if (view.getUint32(0, true) !== MAGIC) return;
  // The sensor's place: 0 with one sensor.
  const panel = panels[view.getUint32(28, true)];
  if (panel) panel.receive(buffer, view);
}

$('pause').addEventListener('click', () => {
  paused = !paused;
  const b = $('pause');
  b.setAttribute('aria-pressed', String(paused));
  b.textContent = paused ? 'Resume' : 'Pause';
  for (const panel of panels) panel.paused();
});

// A POST whose answer the caller reads: { response, r } (r null when none came).
async function send(path, fields, log) {
  try {
    const response = await fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields),
    });
    return { response, r: await response.json() };
  } catch (e) {
    log(false, `no answer from the tool: ${e}`);
    return { response: null, r: null };
  }
}

function megabytes(bytes) {
  return bytes < 1048576 ? `${(bytes / 1024).toFixed(0)} KB` : `${(bytes / 1048576).toFixed(1)} MB`;
}

// One sensor's pictures, readouts and settings: the elements whose ids end
// in `suffix`; with several sensors, the changes it asks for name its sensor.
function makePanel(index, suffix) {
  const $ = (id) => document.getElementById(id + suffix);
  const scope = several ? $('sensor') : document;
  const own = (fields) => (several ? { ...fields, sensor: String(index) } : fields);
  const connection = $('connection');
  const badge = (kind, text) => setBadge(connection, kind, text);
  let status = null;         // the tool's latest status of this sensor
  const pending = { kn: null, h: null }; // newest frames not drawn yet
  const shown = { kn: null, h: null };   // frames on the canvases (for the readout)
  let lastSequence = 0, skipped = 0, drawScheduled = false;
  const drawTimes = [];
  let pointer = null;        // { image, x, y } under the mouse
  const lastFrameAt = { kn: 0, h: 0 }; // page clock of each kind's newest frame

  const canvases = { k: $('k'), n: $('n'), h: $('h') };
  const contexts = {}, pictures = {};
  for (const [name, canvas] of Object.entries(canvases)) {
    contexts[name] = canvas.getContext('2d');
    pictures[name] = contexts[name].createImageData(canvas.width, canvas.height);
  }

  function receive(buffer, view) {
    const sequence = view.getUint32(4, true), kind = view.getUint32(8, true);
    const width = view.getUint16(12, true), height = view.getUint16(14, true);
    const samples = width * height * (kind === KIND_KN ? 2 : 1);
    if (buffer.byteLength !== HEADER + 2 * samples) return;
    // Frames the tool had to drop for this page, while it sent the previous.
    if (lastSequence && sequence > lastSequence + 1) skipped += sequence - lastSequence - 1;
    lastSequence = sequence;
    const frame = { sequence, run: hello && hello.run, width, height, arrival: view.getFloat64(16, true),
                    lo: view.getUint16(24, true), hi: view.getUint16(26, true) };
    const slot = kind === KIND_KN ? 'kn' : 'h';
    if (kind !== KIND_KN && kind !== KIND_H) return;
    lastFrameAt[slot] = performance.now();
    // Paused, the pictures (and the readout) keep the frame they show.
    if (paused) return;
    if (kind === KIND_KN) {
      frame.k = new Uint16Array(buffer, HEADER, width * height);
      frame.n = new Uint16Array(buffer, HEADER + 2 * width * height, width * height);
    } else if (kind === KIND_H) {
      frame.h = new Uint16Array(buffer, HEADER, width * height);
    } else {
      return;
    }
    // Frames that came faster than this page draws.
    if (pending[slot]) skipped++;
    pending[slot] = frame;
    if (!drawScheduled) {
      drawScheduled = true;
      requestAnimationFrame(draw);
    }
  }

  function depthRange(frame) {
    if ($('auto-range').checked) return [frame.lo, frame.hi];
    const lo = Math.max(0, Math.min(1499, Number($('range-lo').value) || 0));
    const hi = Math.max(lo + 1, Math.min(1500, Number($('range-hi').value) || 1500));
    return [lo, hi];
  }

  function draw(time) {
    drawScheduled = false;
    if (!hello || paused) return;
    const palette = hello.palette;
    if (pending.kn) {
      const f = pending.kn;
      pending.kn = null;
      const [lo, hi] = depthRange(f);
      const k = pictures.k.data, n = pictures.n.data, span = hi - lo;
      for (let i = 0; i < f.k.length; i++) {
        const d = f.k[i];
        if (d < lo || d > hi) {
          const c = d < lo ? BELOW : ABOVE;
          k[4 * i] = c[0]; k[4 * i + 1] = c[1]; k[4 * i + 2] = c[2];
        } else {
          const p = Math.round((d - lo) / span * 255) * 3;
          k[4 * i] = palette[p]; k[4 * i + 1] = palette[p + 1]; k[4 * i + 2] = palette[p + 2];
        }
        k[4 * i + 3] = 255;
        const g = Math.min(255, Math.round(f.n[i] * 255 / hello.n_max));
        n[4 * i] = n[4 * i + 1] = n[4 * i + 2] = g; n[4 * i + 3] = 255;
      }
      contexts.k.putImageData(pictures.k, 0, 0);
      contexts.n.putImageData(pictures.n, 0, 0);
      drawScale(lo, hi);
      if ($('auto-range').checked) { $('range-lo').value = lo; $('range-hi').value = hi; }
      f.range = [lo, hi];
      shown.kn = f;
      $('k-figure').dataset.sequence = $('n-figure').dataset.sequence = f.sequence;
      view3d.frame(index, f);
    }
    if (pending.h) {
      const f = pending.h;
      pending.h = null;
      const h = pictures.h.data;
      for (let i = 0; i < f.h.length; i++) {
        const g = Math.round(Math.min(f.h[i], hello.h_max) * 255 / hello.h_max);
        h[4 * i] = h[4 * i + 1] = h[4 * i + 2] = g; h[4 * i + 3] = 255;
      }
      contexts.h.putImageData(pictures.h, 0, 0);
      shown.h = f;
      $('h-figure').dataset.sequence = f.sequence;
    }
    drawMarkers();
    drawTimes.push(time);
    while (drawTimes.length && drawTimes[0] < time - 2000) drawTimes.shift();
    showReadout();
  }

  // Step of the scale's labels: 1, 2 or 5 times a power of ten, the smallest
  // that gives at most 8 steps (as on the capture's pictures).
  // A short scale (a compact panel's) gets fewer steps, so that its labels
  // keep apart.
  function scaleStep(lo, hi, steps) {
    const span = Math.max(hi - lo, 1);
    for (let power = 1; ; power *= 10)
      for (const m of [1, 2, 5]) if (span <= steps * m * power) return m * power;
  }

  let scaleRange = null;     // the ends the scale shows, drawn again when it is resized
  function drawScale(lo, hi) {
    scaleRange = [lo, hi];
    const c = $('scale'), g = c.getContext('2d');
    // Drawn in screen pixels at the size it is shown, so that its labels
    // stay sharp; laid out in CSS pixels.
    const dpr = window.devicePixelRatio || 1;
    const width = Math.round(c.clientWidth) || 84, height = Math.round(c.clientHeight) || 240;
    if (c.width !== Math.round(width * dpr)) c.width = Math.round(width * dpr);
    if (c.height !== Math.round(height * dpr)) c.height = Math.round(height * dpr);
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    const bar = width >= 80 ? 22 : 14, top = 40, bottom = height - 26;
    const steps = Math.max(2, Math.min(8, Math.floor((bottom - top) / 18)));
    g.clearRect(0, 0, width, height);
    const palette = hello.palette;
    // Far at the top, near at the bottom.
    for (let y = top; y < bottom; y++) {
      const p = Math.round((bottom - 1 - y) / (bottom - 1 - top) * 255) * 3;
      g.fillStyle = `rgb(${palette[p]},${palette[p + 1]},${palette[p + 2]})`;
      g.fillRect(0, y, bar, 1);
    }
    g.fillStyle = '#e8e8ea';
    g.strokeStyle = '#e8e8ea';
    g.font = '12px system-ui, sans-serif';
    g.textBaseline = 'middle';
    const step = scaleStep(lo, hi, steps), text = bar + (bar >= 22 ? 8 : 5);
    for (let v = Math.ceil(lo / step) * step; v <= hi; v += step) {
      const y = bottom - 1 - (v - lo) / (hi - lo) * (bottom - 1 - top);
      g.fillRect(bar, Math.round(y), 4, 1);
      g.fillText(String(v), text, y);
    }
    g.fillText('K', 2, 9);
    // The colours of the depths beyond either end.
    g.fillStyle = `rgb(${ABOVE.join(',')})`;
    g.fillRect(0, 22, bar, 12);
    g.fillStyle = `rgb(${BELOW.join(',')})`;
    g.fillRect(0, height - 18, bar, 12);
    g.fillStyle = '#e8e8ea';
    g.fillText(`> ${hi}`, text, 28);
    g.fillText(`< ${lo}`, text, height - 12);
  }

  // The pointed sample, marked on every image (the H image has twice the
  // resolution of K and N, over the same view).
  function drawMarkers() {
    if (!pointer) return;
    const scale = pointer.image === 'h' ? 0.5 : 1;
    const kx = Math.floor(pointer.x * scale), ky = Math.floor(pointer.y * scale);
    for (const [name, x, y, size] of [['k', kx, ky, 1], ['n', kx, ky, 1], ['h', kx * 2, ky * 2, 2]]) {
      const g = contexts[name];
      g.fillStyle = 'rgba(0,0,0,0.8)';
      g.fillRect(x - 3 * size, y, size, size); g.fillRect(x + 3 * size, y, size, size);
      g.fillRect(x, y - 3 * size, size, size); g.fillRect(x, y + 3 * size, size, size);
      g.fillStyle = 'rgba(255,255,255,0.95)';
      g.fillRect(x - 2 * size, y, size, size); g.fillRect(x + 2 * size, y, size, size);
      g.fillRect(x, y - 2 * size, size, size); g.fillRect(x, y + 2 * size, size, size);
    }
  }

  function showReadout() {
    const out = $('readout');
    if (!pointer) return;
    const { image, x, y } = pointer;
    out.dataset.image = image;
    out.dataset.x = x;
    out.dataset.y = y;
    if (image === 'h') {
      const f = shown.h;
      if (!f) return;
      const v = f.h[y * f.width + x];
      out.dataset.h = v;
      delete out.dataset.k;
      delete out.dataset.n;
      out.textContent = `H image, column ${x}, row ${y}: H sample ${v} of ${hello ? hello.h_max : 1023}`;
    } else {
      const f = shown.kn;
      if (!f) return;
      const i = y * f.width + x, k = f.k[i], n = f.n[i];
      out.dataset.k = k;
      out.dataset.n = n;
      delete out.dataset.h;
      // Metres through the sensor's calibration; K = 0 and K_MAX are no distance.
      const own = hello && hello.sensors ? hello.sensors.find((s) => s.sensor === index) : null;
      const scale = own && own.depth_scale > 0 ? own.depth_scale : 0.01;
      const source = own && own.calibration ? own.calibration.source : 'defaults';
      const kMax = hello ? hello.k_max : 1500;
      const metres = k > 0 && k < kMax ? `${(k * scale).toFixed(2)} m at ${scale} m per K unit, calibration ${source}`
        : k === 0 ? 'no return, or nearer than the sensor measures' : 'at or beyond the range';
      out.dataset.metres = k > 0 && k < kMax ? String(k * scale) : '';
      out.textContent = `K+N images, column ${x}, row ${y}: K ${k} (${metres}), intensity ${n} of ${hello ? hello.n_max : 255}`;
    }
  }

  for (const [name, canvas] of Object.entries(canvases)) {
    canvas.addEventListener('mousemove', (event) => {
      const r = canvas.getBoundingClientRect();
      const x = Math.min(canvas.width - 1, Math.max(0, Math.floor((event.clientX - r.left) * canvas.width / r.width)));
      const y = Math.min(canvas.height - 1, Math.max(0, Math.floor((event.clientY - r.top) * canvas.height / r.height)));
      pointer = { image: name, x, y };
      showReadout();
    });
  }

  // The kinds of frame the sensor is asked for.
  function wanted(slot) {
    const images = status ? status.images : 'kn';
    return images === 'both' || images === slot;
  }

  // A panel is stale when its kind has sent nothing for three of its frame
  // periods (its kind comes every other frame when both are sent in turn), and
  // at least a second.
  function staleAfterMs() {
    const speed = status && status.speed > 0 ? status.speed : 15;
    const period = 1000 / speed * (status && status.images === 'both' ? 2 : 1);
    return Math.max(1000, 3 * period);
  }

  function updateMarks() {
    const now = performance.now(), limit = staleAfterMs();
    const stale = {};
    for (const slot of ['kn', 'h']) {
      const since = now - (lastFrameAt[slot] || pageStart);
      stale[slot] = since > limit;
    }
    for (const figure of scope.querySelectorAll('figure[data-slot]')) {
      const slot = figure.dataset.slot, mark = figure.querySelector('.panel-mark');
      let text = '';
      if (paused) {
        text = 'paused';
      } else if (held(slot)) {
        // The recording reads every frame; where the tool cannot decode what
        // it reads, the viewer gets none meanwhile.
        text = status.recording.live ? `not recorded (${status.recording.kind === 'h' ? 'H' : 'K+N'} frames only)`
          : 'held while recording';
      } else if (stale[slot]) {
        const since = now - (lastFrameAt[slot] || pageStart);
        text = lastFrameAt[slot] ? `stale: no frame for ${(since / 1000).toFixed(1)} s` : 'no frame yet';
        if (status && !wanted(slot)) text += slot === 'h' ? ' (K+N asked for)' : ' (H asked for)';
      }
      mark.textContent = text;
      figure.classList.toggle('paused', paused);
      figure.classList.toggle('stale', !paused && !held(slot) && stale[slot]);
    }
    // The badge says what the sensor does, not only that the tool answers.
    if (!socketOpen) return; // onclose shows the lost connection
    if (!status) badge('wait', 'connecting');
    else if (!status.open) badge('down', 'no sensor');
    else if (status.error) badge('down', 'sensor lost');
    else if (recording()) badge('live', 'recording');
    else if (status.sleep === 1) badge('wait', 'asleep');
    else if ((wanted('kn') && stale.kn) || (wanted('h') && stale.h)) {
      // An unplugged sensor's reads time out; a silent one's too: the failures
      // tell both from a sensor that was merely asked for nothing.
      const failing = status.last_failure_ms >= 0 && status.uptime_ms - status.last_failure_ms < 1000;
      // Frames that come but fail their check (result 3) are not "no frames".
      if (failing && status.last_failure === 3) badge('down', 'frames damaged');
      else if (failing) badge('down', 'no frames: reads fail');
      else badge('wait', 'no frames');
    }
    else badge('live', 'live');
  }
  setInterval(updateMarks, 200);

  function recording() {
    return Boolean(status && status.recording && status.recording.active);
  }

  // A panel that a recording keeps from new frames: every panel where the
  // tool cannot decode the recording's frames, else the panel of the other kind.
  function held(slot) {
    if (!recording()) return false;
    return !status.recording.live || slot !== (status.recording.kind === 'h' ? 'h' : 'kn');
  }

  // The frames a snapshot is of: those on the canvases, of each kind that is
  // shown now (paused, held by a recording, or not stale).
  function shownFrames() {
    const fields = {};
    const now = performance.now(), limit = staleAfterMs();
    for (const slot of ['kn', 'h']) {
      const fresh = now - (lastFrameAt[slot] || pageStart) <= limit;
      // Frame numbers of an earlier run of the tool name other frames now.
      const current = shown[slot] && hello && shown[slot].run === hello.run;
      if (current && (paused || held(slot) || fresh)) fields[slot] = shown[slot].sequence;
    }
    return fields;
  }

  $('snapshot').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    const fields = shownFrames();
    if (!Object.keys(fields).length) {
      log(false, 'no frame of this run of the tool is shown: nothing to save');
      return;
    }
    // A typed scale is the snapshot's too; otherwise the frame's own, as shown.
    if (fields.kn && !$('auto-range').checked) fields.range = shown.kn.range.join(':');
    button.disabled = true;
    const { response, r } = await send('/api/snapshot', own(fields), log);
    button.disabled = false;
    if (!r) return;
    if (!r.ok) {
      log(false, `snapshot refused (HTTP ${response.status}): ${r.error}`);
      return;
    }
    const list = $('snapshot-files');
    list.replaceChildren(document.createTextNode(`Snapshot ${r.name}: `));
    list.dataset.name = r.name;
    list.dataset.folder = r.folder;
    for (const f of r.files) {
      const a = document.createElement('a');
      a.href = f.url;
      a.download = f.name;
      a.textContent = f.name;
      a.title = `${f.bytes} bytes`;
      list.append(a);
    }
    // The requests count frames from 1 (0 is none); the files, and so every
    // number told to the user, from 0.
    const fileNumbers = (list) => list.filter(Boolean).map((n) => n - 1).join(' and ');
    log(true, `snapshot of frame ${fileNumbers([fields.kn, fields.h])} saved in ${r.folder}` +
      (r.gone.length ? ` (frame ${fileNumbers(r.gone)} was no longer kept)` : ''));
  });

  $('view3d-open').addEventListener('click', () => view3d.show(index, shown.kn));

  $('record-start').addEventListener('click', async (event) => {
    const button = event.currentTarget;
    button.disabled = true;
    const { response, r } = await send('/api/record/start', own({ kind: status && status.images === 'h' ? 'h' : 'kn' }), log);
    if (r && r.ok) log(true, `recording into ${r.folder}/${r.file}`);
    else {
      if (r) log(false, `recording refused (HTTP ${response.status}): ${r.error}`);
      button.disabled = false;
    }
  });
  $('record-stop').addEventListener('click', async (event) => {
    event.currentTarget.disabled = true;
    const { response, r } = await send('/api/record/stop', own({}), log);
    if (r && !r.ok) log(false, `stop refused (HTTP ${response.status}): ${r.error}`);
  });

  let lastRecordingShown = '';
  function showRecording(s) {
    const r = s.recording, out = $('recording-now');
    if (!r) return;
    $('record-start').disabled = r.active;
    $('record-start').title = 'record the sensor\'s frames as quorvan record does; ' +
      (r.live ? 'the pictures of the kind recorded stay live meanwhile' : 'the pictures hold meanwhile');
    $('record-stop').disabled = !r.active || r.stopping;
    out.dataset.active = r.active;
    out.dataset.file = r.file;
    out.dataset.frames = r.frames;
    out.dataset.bytes = r.bytes;
    out.classList.toggle('active', r.active);
    out.classList.toggle('failed', !r.active && Boolean(r.error));
    let text = '';
    if (r.active) text = `${r.stopping ? 'Stopping' : 'Recording'} ${r.file}: ${r.frames} frames, ${megabytes(r.bytes)}`;
    else if (r.error) text = `${r.file}: ${r.error}`;
    else if (r.message) text = `${r.file}: ${r.message}`;
    out.textContent = text;
    // The end of a recording goes to the results once.
    const done = !r.active && r.file ? `${r.file} ${r.error || r.message}` : '';
    if (done && done !== lastRecordingShown && lastRecordingShown !== '') log(!r.error, text);
    lastRecordingShown = r.active ? 'active' : done || lastRecordingShown;
    $('folders').textContent = `Snapshots go to ${s.snapshots}, recordings to ${s.recordings}.`;
  }

  function setNumber(id, value, bad) {
    const b = $(id);
    b.textContent = value;
    if (bad !== undefined) b.classList.toggle('nonzero', bad);
  }

  function showStatus(s) {
    status = s;
    updateMarks();
    const what = s.replay ? `replay of ${s.replay}`
      : s.simulated ? `simulated sensor ${s.serial}, scene ${s.scene}` : `sensor ${s.serial}`;
    if (several) {
      // A panel's title is short enough to share its line with the panel's
      // Snapshot button and badge; the rest is in its tooltip.
      const short = s.replay ? `${s.serial} · replay of ${s.replay}` : s.simulated ? `${s.serial} · scene ${s.scene}` : s.serial;
      $('device').textContent = s.open ? short : `${s.serial || 'sensor'} not open`;
      $('device').title = s.open ? `${what} · library ${s.library}` : `sensor not open: ${s.error}`;
    } else {
      $('device').textContent = s.open ? `${what} · library ${s.library}` : `sensor not open: ${s.error}`;
    }
    setNumber('fps', s.fps.toFixed(1));
    setNumber('frames', s.frames);
    setNumber('failed', s.failed, s.failed > 0);
    setNumber('lost', s.lost, s.lost > 0);
    $('lost-label').textContent = s.lost_exact ? 'lost' : 'lost (from gaps)';
    setNumber('skipped', skipped);
    const drawn = drawTimes.length > 1 ? (drawTimes.length - 1) * 1000 / (drawTimes[drawTimes.length - 1] - drawTimes[0]) : 0;
    setNumber('drawn-fps', drawn.toFixed(1));
    const failure = $('failure');
    const parts = Object.entries(s.failures).map(([r, f]) => `${f.count} × ${f.words} (result ${r})`);
    let text = parts.length ? 'Failed frames: ' + parts.join('; ') : '';
    if (s.error) text = s.error + (text ? '. ' + text : '');
    // The tool's own words for why frames do not come (asleep, unplugged, the end of a replay, ...).
    if (s.reason_words) text = s.reason_words.charAt(0).toUpperCase() + s.reason_words.slice(1) + '.' + (text ? ' ' + text : '');
    failure.textContent = text;
    failure.title = text; // a compact panel shows its first two lines
    failure.classList.toggle('active', s.last_failure_ms >= 0 && s.uptime_ms - s.last_failure_ms < 3000);
    $('sleep-now').textContent = s.sleep_words;
    $('speed-now').textContent = s.speed_words;
    $('freq-now').textContent = s.freq_words;
    for (const b of scope.querySelectorAll('button[data-set]')) {
      const current = { sleep: String(s.sleep), speed: String(s.speed), freq: String(s.freq), images: s.images }[b.dataset.set];
      b.classList.toggle('active', b.dataset.value === current);
    }
    showRecording(s);
    // A replay has no scene, and its faults are the recording's.
    $('simulator').hidden = !s.simulated || Boolean(s.replay);
    if (s.simulated) {
      for (const b of scope.querySelectorAll('button[data-sim=scene]')) b.classList.toggle('active', b.dataset.value === s.scene);
      $('faults-now').textContent = s.faults ? 'Injected: ' + s.faults : 'No faults injected.';
    }
  }

  function log(ok, text) {
    const li = document.createElement('li');
    li.className = ok ? 'ok' : 'failed';
    li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
    const list = $('log');
    list.prepend(li);
    while (list.children.length > 50) list.lastChild.remove();
    // A refusal or failure is not left folded away.
    const settings = $('settings');
    if (!ok && settings) settings.open = true;
  }

  async function post(path, fields, button) {
    if (button) button.disabled = true;
    try {
      const response = await fetch(path, {
        method: 'POST',
        headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams(own(fields)),
      });
      const r = await response.json();
      if (r.error !== undefined) log(false, `refused (HTTP ${response.status}): ${r.error}`);
      else log(r.ok, `${r.call} → result ${r.result}: ${r.message}`);
    } catch (e) {
      log(false, `no answer from the tool: ${e}`);
    } finally {
      if (button) button.disabled = false;
    }
  }

  for (const b of scope.querySelectorAll('button[data-set]'))
    b.addEventListener('click', () => post('/api/set', { [b.dataset.set]: b.dataset.value }, b));
  for (const b of scope.querySelectorAll('button[data-sim]'))
    b.addEventListener('click', () => post('/api/sim', { [b.dataset.sim]: b.dataset.value }, b));
  $('defaults').addEventListener('click', (e) => post('/api/defaults', {}, e.currentTarget));
  $('fault-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const text = $('fault-text').value.trim();
    if (text) post('/api/sim', { fault: text }, null);
  });

  return {
    shown,
    receive,
    showStatus,
    reconnected() {
      lastSequence = 0; // a restarted tool counts from 1 again
      updateMarks();
    },
    disconnected() {
      badge('down', 'disconnected');
    },
    resized() {
      if (scaleRange) drawScale(...scaleRange);
    },
    paused() {
      pending.kn = pending.h = null;
      updateMarks();
      // The tool keeps the held frames for a snapshot taken later.
      const fields = shownFrames();
      if (paused && Object.keys(fields).length) send('/api/hold', own(fields), log).then(({ r }) => {
        if (r && r.gone && r.gone.length) log(false, `the tool no longer had frame ${r.gone.join(', ')}: a snapshot now would not hold it`);
      });
    },
  };
}

// The 3D view: the points of the K+N frame a panel shows, deprojected here
// through its sensor's calibration (from the hello message, the numbers the
// tool's other commands use), drawn with WebGL; drag orbits, the wheel zooms.
// One view for the page, of the panel whose 3D button opened it.
const view3d = (() => {
  const box = $('view3d'), canvas = $('view3d-canvas'), note = $('view3d-note');
  let gl = null, program = null, positions = null, colours = null;
  let sensor = -1, colouring = 'depth', points = 0, sequence = 0;
  let last = null;           // { frame, xyz }: the frame drawn and its points, a point per sample (NaN for none)
  let rays = null, raysOf = null; // per sample: x, y and the divisor from K to z, for one calibration
  let yaw = 0, pitch = 0, distance = 2, target = [0, 0, 2], placed = false;
  let drawScheduled = false;
  let packed = null, rgb = null; // the points with a distance and their colours, as uploaded

  function calibrationOf(index) {
    const s = hello && (hello.sensors || []).find((e) => e.sensor === index);
    return s ? s.calibration : null;
  }

  // The undistorted normalised coordinates of a distorted normalised point:
  // the fixed-point iteration that inverts the plumb_bob model, step for step
  // as the library does it (quorvan_deproject_k), in doubles as there.
  function undistort(c, xd, yd) {
    const [k1, k2, p1, p2, k3] = c.distortion;
    let x = xd, y = yd;
    for (let i = 0; i < 20; i++) {
      const r2 = x * x + y * y;
      const radial = 1 + ((k3 * r2 + k2) * r2 + k1) * r2;
      const dx = 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
      const dy = p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
      if (!(radial > 1e-6)) break;
      x = (xd - dx) / radial;
      y = (yd - dy) / radial;
    }
    return [x, y];
  }

  // Each sample's ray once per calibration; a frame then costs a product.
  function raysFor(c) {
    if (raysOf === c) return rays;
    const distorted = c.distortion.some((v) => v !== 0);
    rays = new Float64Array(3 * c.width * c.height);
    for (let row = 0, i = 0; row < c.height; row++) {
      for (let col = 0; col < c.width; col++, i++) {
        let x = (col - c.cx) / c.fx, y = (row - c.cy) / c.fy;
        if (distorted) [x, y] = undistort(c, x, y);
        rays[3 * i] = x;
        rays[3 * i + 1] = y;
        // Along the ray, K is the length of (x, y, 1) z; along the axis, z.
        rays[3 * i + 2] = c.depth_model === 'z' ? 1 : Math.sqrt(x * x + y * y + 1);
      }
    }
    raysOf = c;
    return rays;
  }

  // A point of three floats per sample, NaN where K is no distance (0, or
  // the range's end and beyond): the layout of quorvan_deproject_k.
  function deproject(c, k) {
    const r = raysFor(c), xyz = new Float32Array(3 * k.length);
    for (let i = 0; i < k.length; i++) {
      const d = k[i];
      if (d === 0 || d >= hello.k_max) {
        xyz[3 * i] = xyz[3 * i + 1] = xyz[3 * i + 2] = NaN;
        continue;
      }
      const z = d * c.depth_scale / r[3 * i + 2];
      xyz[3 * i] = r[3 * i] * z;
      xyz[3 * i + 1] = r[3 * i + 1] * z;
      xyz[3 * i + 2] = z;
    }
    return xyz;
  }

  function setUp() {
    gl = canvas.getContext('webgl', { antialias: false, preserveDrawingBuffer: true });
    if (!gl) return false;
    const shader = (type, text) => {
      const s = gl.createShader(type);
      gl.shaderSource(s, text);
      gl.compileShader(s);
      return s;
    };
    program = gl.createProgram();
    gl.attachShader(program, shader(gl.VERTEX_SHADER, `
      attribute vec3 position; attribute vec3 colour;
      uniform mat4 matrix; uniform float size;
      varying vec3 shade;
      void main() { gl_Position = matrix * vec4(position, 1.0); gl_PointSize = size; shade = colour; }`));
    gl.attachShader(program, shader(gl.FRAGMENT_SHADER, `
      precision mediump float; varying vec3 shade;
      void main() { gl_FragColor = vec4(shade, 1.0); }`));
    gl.linkProgram(program);
    if (!gl.getProgramParameter(program, gl.LINK_STATUS)) {
      gl = null;
      return false;
    }
    positions = gl.createBuffer();
    colours = gl.createBuffer();
    gl.enable(gl.DEPTH_TEST);
    return true;
  }

  // The points with a distance, packed, and their colours: by depth in the
  // palette and range of the K picture, or by intensity as the N picture.
  function upload() {
    const { frame, xyz } = last;
    // Made again only for another size: a frame costs no allocation here.
    if (!packed || packed.length !== xyz.length) { packed = new Float32Array(xyz.length); rgb = new Uint8Array(xyz.length); }
    const [lo, hi] = frame.range, span = Math.max(1, hi - lo), palette = hello.palette;
    let n = 0;
    for (let i = 0; i < frame.k.length; i++) {
      if (Number.isNaN(xyz[3 * i + 2])) continue;
      packed[3 * n] = xyz[3 * i]; packed[3 * n + 1] = xyz[3 * i + 1]; packed[3 * n + 2] = xyz[3 * i + 2];
      if (colouring === 'depth') {
        const d = frame.k[i];
        const c = d < lo ? BELOW : d > hi ? ABOVE : null;
        const p = c ? 0 : Math.round((d - lo) / span * 255) * 3;
        rgb[3 * n] = c ? c[0] : palette[p]; rgb[3 * n + 1] = c ? c[1] : palette[p + 1]; rgb[3 * n + 2] = c ? c[2] : palette[p + 2];
      } else {
        rgb[3 * n] = rgb[3 * n + 1] = rgb[3 * n + 2] = Math.min(255, Math.round(frame.n[i] * 255 / hello.n_max));
      }
      n++;
    }
    points = n;
    if (!placed && n) {
      // Looking along the sensor's axis at the middle of what it sees.
      const mid = [0, 0, 0];
      for (let i = 0; i < n; i++) for (let a = 0; a < 3; a++) mid[a] += packed[3 * i + a];
      target = mid.map((v) => v / n);
      // A step back from it, so that the near edges show too.
      distance = Math.max(0.1, 1.5 * Math.hypot(...target));
      yaw = pitch = 0;
      placed = true;
    }
    gl.bindBuffer(gl.ARRAY_BUFFER, positions);
    gl.bufferData(gl.ARRAY_BUFFER, packed.subarray(0, 3 * n), gl.DYNAMIC_DRAW);
    gl.bindBuffer(gl.ARRAY_BUFFER, colours);
    gl.bufferData(gl.ARRAY_BUFFER, rgb.subarray(0, 3 * n), gl.DYNAMIC_DRAW);
  }

  function perspective(fovy, aspect, near, far) {
    const f = 1 / Math.tan(fovy / 2), nf = 1 / (near - far);
    return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) * nf, -1, 0, 0, 2 * far * near * nf, 0];
  }

  // Column-major, as WebGL takes them.
  function lookAt(eye, at, up) {
    const sub = (a, b) => a.map((v, i) => v - b[i]);
    const norm = (a) => { const l = Math.hypot(...a) || 1; return a.map((v) => v / l); };
    const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
    const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    const f = norm(sub(at, eye)), s = norm(cross(f, up)), u = cross(s, f);
    return [s[0], u[0], -f[0], 0, s[1], u[1], -f[1], 0, s[2], u[2], -f[2], 0, -dot(s, eye), -dot(u, eye), dot(f, eye), 1];
  }

  function multiply(a, b) {
    const out = new Array(16).fill(0);
    for (let c = 0; c < 4; c++) for (let r = 0; r < 4; r++)
      for (let k = 0; k < 4; k++) out[4 * c + r] += a[4 * k + r] * b[4 * c + k];
    return out;
  }

  function render() {
    drawScheduled = false;
    if (!gl || box.hidden) return;
    const dpr = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.round(canvas.clientWidth * dpr)), height = Math.max(1, Math.round(canvas.clientHeight * dpr));
    if (canvas.width !== width || canvas.height !== height) { canvas.width = width; canvas.height = height; }
    gl.viewport(0, 0, width, height);
    gl.clearColor(0.07, 0.07, 0.08, 1);
    gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
    if (!points) return;
    // The camera's frame has y down: up on the screen is -y.
    const eye = [target[0] + distance * Math.cos(pitch) * Math.sin(yaw), target[1] - distance * Math.sin(pitch),
                 target[2] - distance * Math.cos(pitch) * Math.cos(yaw)];
    const matrix = multiply(perspective(Math.PI / 3, width / height, distance / 100, distance * 20 + 10),
                            lookAt(eye, target, [0, -1, 0]));
    gl.useProgram(program);
    gl.uniformMatrix4fv(gl.getUniformLocation(program, 'matrix'), false, new Float32Array(matrix));
    gl.uniform1f(gl.getUniformLocation(program, 'size'), Math.max(1, Math.round(2 * dpr)));
    const position = gl.getAttribLocation(program, 'position'), colour = gl.getAttribLocation(program, 'colour');
    gl.bindBuffer(gl.ARRAY_BUFFER, positions);
    gl.enableVertexAttribArray(position);
    gl.vertexAttribPointer(position, 3, gl.FLOAT, false, 0, 0);
    gl.bindBuffer(gl.ARRAY_BUFFER, colours);
    gl.enableVertexAttribArray(colour);
    gl.vertexAttribPointer(colour, 3, gl.UNSIGNED_BYTE, true, 0, 0);
    gl.drawArrays(gl.POINTS, 0, points);
  }

  function renderSoon() {
    if (drawScheduled) return;
    drawScheduled = true;
    requestAnimationFrame(render);
  }

  // A K+N frame a panel drew (its range set): the view's points when it is that panel's.
  function frame(index, f) {
    if (box.hidden || index !== sensor || !f) return;
    const c = calibrationOf(index);
    if (!c || c.width * c.height !== f.k.length) return;
    last = { frame: f, xyz: deproject(c, f.k) };
    sequence = f.sequence;
    if (gl) { upload(); renderSoon(); }
  }

  function show(index, current) {
    const c = calibrationOf(index);
    sensor = index;
    placed = false;
    points = 0;
    last = null;
    box.hidden = false;
    const serial = ((hello && hello.sensors) || []).find((e) => e.sensor === index);
    $('view3d-title').textContent = `3D view${serial && several ? ` of sensor ${serial.serial}` : ''}`;
    if (!c) note.textContent = 'The tool gives no calibration for this sensor: no points to draw.';
    else if (!gl && !setUp()) note.textContent = 'This browser gives the page no WebGL: no points to draw.';
    else note.textContent = `Calibration: ${c.source}; ${c.depth_model === 'z' ? 'K along the axis' : 'K along the ray'}, ` +
      `${c.depth_scale} m per K unit. Drag to turn, wheel to zoom.`;
    frame(index, current);
    renderSoon();
  }

  function hide() {
    box.hidden = true;
    sensor = -1;
  }

  function colourBy(which) {
    colouring = which;
    for (const b of box.querySelectorAll('button[data-colour]')) {
      b.classList.toggle('active', b.dataset.colour === which);
      b.setAttribute('aria-pressed', String(b.dataset.colour === which));
    }
    if (gl && last) { upload(); renderSoon(); }
  }

  for (const b of box.querySelectorAll('button[data-colour]')) b.addEventListener('click', () => colourBy(b.dataset.colour));
  $('view3d-close').addEventListener('click', hide);
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape' && !box.hidden) hide(); });
  $('view3d-reset').addEventListener('click', () => { placed = false; if (gl && last) { upload(); renderSoon(); } });
  let drag = null;
  canvas.addEventListener('pointerdown', (e) => { drag = { x: e.clientX, y: e.clientY }; canvas.setPointerCapture(e.pointerId); });
  canvas.addEventListener('pointerup', () => { drag = null; });
  canvas.addEventListener('pointermove', (e) => {
    if (!drag) return;
    yaw += (e.clientX - drag.x) * 0.01;
    pitch = Math.max(-1.55, Math.min(1.55, pitch + (e.clientY - drag.y) * 0.01));
    drag = { x: e.clientX, y: e.clientY };
    renderSoon();
  });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    distance = Math.max(0.05, Math.min(100, distance * Math.exp(e.deltaY * 0.001)));
    renderSoon();
  }, { passive: false });
  window.addEventListener('resize', renderSoon);

  // For the page's tests: what the view shows, read only.
  window.quorvanView3d = Object.freeze({
    get open() { return !box.hidden; },
    get sensor() { return sensor; },
    get webgl() { return Boolean(gl); },
    get points() { return points; },
    get colouring() { return colouring; },
    get sequence() { return sequence; },
    get view() { return { yaw, pitch, distance }; },
    // The point of sample (col, row) of the frame drawn, null where K is no distance.
    point(col, row) {
      if (!last) return null;
      const i = row * last.frame.width + col, p = [...last.xyz.subarray(3 * i, 3 * i + 3)];
      return Number.isNaN(p[2]) ? null : p;
    },
  });

  return { show, hide, frame };
})();

fit();
connect();
