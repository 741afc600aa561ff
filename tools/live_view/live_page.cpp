#include "tools/live_view/live_page.h"

namespace live_view {

// One self-contained page: nothing is loaded from anywhere but live_view.
// The picture comes from /camera.mjpg; robot samples and the blocks' state
// come from /events. The page reconnects by itself when live_view, a
// producer or the stream comes back.
const char kLivePage[] = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="icon" href="data:,">
<title>Robot and camera live view</title>
<style>
:root { color-scheme: light dark; --bg: #f3f4f6; --card: #fff; --fg: #1b1f24; --muted: #5f6773;
        --ok: #17803d; --okbg: #dcf3e3; --bad: #b42318; --badbg: #fde4e1; --warn: #9a5b00; --warnbg: #fff0d6;
        --line: #2f6fdb; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #15181c; --card: #1f2329; --fg: #e8eaed; --muted: #9aa3ad; --okbg: #16361f; --ok: #6fd68d;
          --badbg: #3d1a17; --bad: #ff8f80; --warnbg: #3a2a0c; --warn: #ffc266; --line: #7fb0ff; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--fg); font: 15px/1.4 system-ui, -apple-system, "Segoe UI", sans-serif; }
header { display: flex; flex-wrap: wrap; align-items: center; gap: .5rem 1rem; padding: .75rem 1rem; }
h1 { font-size: 1.15rem; margin: 0 auto 0 0; }
.badge { display: inline-block; padding: .2rem .7rem; border-radius: 1rem; font-weight: 600; font-size: .9rem;
         background: var(--warnbg); color: var(--warn); }
.badge.live { background: var(--okbg); color: var(--ok); }
.badge.stale { background: var(--warnbg); color: var(--warn); }
.badge.stopped, .badge.missing, .badge.error, .badge.lost { background: var(--badbg); color: var(--bad); }
#banner { display: none; margin: 0 1rem .75rem; padding: .6rem .8rem; border-radius: .5rem;
          background: var(--badbg); color: var(--bad); font-weight: 600; }
main { display: grid; grid-template-columns: minmax(0, 3fr) minmax(0, 2fr); gap: 1rem; padding: 0 1rem 1rem; }
@media (max-width: 820px) { main { grid-template-columns: minmax(0, 1fr); } }
section { background: var(--card); border-radius: .6rem; padding: .75rem; box-shadow: 0 1px 3px rgba(0,0,0,.12); }
h2 { font-size: 1rem; margin: 0 0 .5rem; display: flex; flex-wrap: wrap; gap: .25rem .75rem; align-items: baseline; }
h2 small { font-weight: 400; color: var(--muted); font-size: .85rem; }
.screen { position: relative; background: #0d0f12; border-radius: .4rem; aspect-ratio: 4 / 3; overflow: hidden; }
.screen img { display: block; width: 100%; height: 100%; object-fit: contain; }
.screen img:not([src]) { visibility: hidden; }
.screen.stale img { opacity: .35; filter: grayscale(1); }
.notice { position: absolute; left: 0; right: 0; bottom: 0; padding: .6rem .8rem; background: rgba(150, 25, 15, .9);
          color: #fff; font-weight: 600; text-align: center; }
.notice[hidden], #robot-notice[hidden] { display: none; }
#robot-notice { margin: 0 0 .5rem; padding: .5rem .7rem; border-radius: .4rem; background: var(--badbg); color: var(--bad);
                font-weight: 600; }
#robot-notice.stale, .notice.stale { background: var(--warnbg); color: var(--warn); }
table { width: 100%; border-collapse: collapse; }
td { padding: .2rem .3rem; border-bottom: 1px solid rgba(127,127,127,.18); vertical-align: middle; }
td.name { color: var(--muted); font-size: .9rem; white-space: nowrap; }
td.value { text-align: right; font-variant-numeric: tabular-nums; font-weight: 600; width: 4.5rem; }
td.unit { color: var(--muted); font-size: .8rem; white-space: nowrap; }
td.plot { width: 100%; }
canvas { display: block; width: 100%; min-width: 120px; height: 84px; }
#fields.stale td.value { color: var(--muted); }
footer { color: var(--muted); font-size: .8rem; padding: 0 1rem 1rem; }
</style>
</head>
<body>
<header>
  <h1>Robot and camera live view</h1>
  <span id="robot-badge" class="badge">Robot: connecting</span>
  <span id="camera-badge" class="badge">Camera: connecting</span>
</header>
<div id="banner"></div>
<main>
  <section>
    <h2>Camera <small id="camera-meta">no picture yet</small></h2>
    <div id="screen" class="screen stale">
      <img id="picture" alt="newest camera picture">
      <div id="camera-notice" class="notice">Waiting for the camera producer</div>
    </div>
  </section>
  <section>
    <h2>Robot <small id="robot-meta">no sample yet</small></h2>
    <div id="robot-notice">Waiting for the robot producer</div>
    <table id="fields" class="stale"><tbody id="rows"></tbody></table>
  </section>
</main>
<footer>Newest picture from /camera.mjpg, robot samples from /events; also /camera.jpg, /robot.json, /status.json.
Plots: the last 60 s before the newest sample; "raw" values are the robot's own units.</footer>
<script>
"use strict";
// Each field's unit and scale. The robot's bytes (battery, wheel speeds, IR)
// are 0 to 255 in its own units, drawn on that fixed scale; the commanded
// speeds on a scale that holds 0; the odometry counts on one around their
// values. So a constant is drawn where it is, never in the middle of
// whatever it is.
const FIELDS = [
  ["batVoltage", "raw", [0, 255]], ["speedFrontLeft", "raw", [0, 255]], ["speedRearLeft", "raw", [0, 255]],
  ["speedFrontRight", "raw", [0, 255]], ["speedRearRight", "raw", [0, 255]], ["irLeft", "raw", [0, 255]],
  ["irRight", "raw", [0, 255]], ["irLeft2", "raw", [0, 255]], ["irRight2", "raw", [0, 255]],
  ["odometryLeft", "counts", "around"], ["odometryRight", "counts", "around"],
  ["leftSpeed", "raw", "zero"], ["rightSpeed", "raw", "zero"]];
const WINDOW_S = 60;          // seconds shown in the plots
const RING = 4096;            // samples kept: a minute of 50 a second, and room
const PLOT_EVERY_MS = 200;    // the plots are redrawn at most this often
const LOST_AFTER_MS = 4000;   // no event from live_view this long: the connection is gone
const $ = (id) => document.getElementById(id);

// The samples of the last minute, oldest first from ring.start.
const ring = { times: new Float64Array(RING), values: {}, start: 0, count: 0 };
const cells = {};
for (const [name, unit] of FIELDS) {
  ring.values[name] = new Float64Array(RING);
  const row = document.createElement("tr");
  row.innerHTML = '<td class="name"></td><td class="value">-</td><td class="unit"></td>' +
                  '<td class="plot"><canvas></canvas></td>';
  row.cells[0].textContent = name;
  row.cells[2].textContent = unit;
  $("rows").appendChild(row);
  cells[name] = { value: row.cells[1], canvas: row.querySelector("canvas") };
}

// A step of 1, 2 or 5 times a power of ten, near span / count.
function niceStep(span, count) {
  const raw = span / count;
  const power = Math.pow(10, Math.floor(Math.log10(raw)));
  const f = raw / power;
  return (f <= 1.5 ? 1 : f <= 3 ? 2 : f <= 7 ? 5 : 10) * power;
}

// The scale of a field over the values lo..hi: its bounds and labelled ticks.
function scaleFor(kind, lo, hi) {
  if (Array.isArray(kind)) {
    lo = Math.min(lo, kind[0]); hi = Math.max(hi, kind[1]);
  } else if (kind === "zero") {
    lo = Math.min(lo, 0); hi = Math.max(hi, 0);
    if (hi - lo < 4) { if (lo < 0) lo = hi - 4; else hi = lo + 4; }
  } else if (hi - lo < 4) {
    const mid = (lo + hi) / 2; lo = mid - 2; hi = mid + 2;
  }
  const step = niceStep(hi - lo, 4);
  const ticks = [];
  for (let t = Math.ceil(lo / step) * step; t <= hi + step * 1e-9; t += step) ticks.push(+t.toPrecision(12));
  return { lo: lo, hi: hi, ticks: ticks };
}

function tickText(v) {
  const a = Math.abs(v);
  return a >= 1e6 ? (v / 1e6).toPrecision(3) + "M" : a >= 1e4 ? (v / 1e3).toPrecision(3) + "k" : String(v);
}
function seconds(age) {
  if (age === null || age === undefined) return "-";
  return age < 10 ? age.toFixed(3) + " s" : age < 120 ? age.toFixed(1) + " s" : Math.round(age / 60) + " min";
}

function stateText(label, block, kind) {
  switch (block.state) {
    case "live":
      if (block.frame_id === null) return label + ": producer started, nothing published yet";
      return label + ": live, frame " + block.frame_id + ", age " + seconds(block.age);
    case "stale":
      if (block.frame_id === null) return label + ": STALE, the producer runs but has published nothing";
      if (block.origin === "repeated" || (block.measured_age !== null && block.measured_age > block.stale_after))
        return label + ": STALE, no good answer from the device for " +
               (block.measured_age === null ? "all of this run" : seconds(block.measured_age)) +
               "; its last " + kind + " is repeated";
      return label + ": STALE, the newest " + kind + " is " + seconds(block.age) + " old";
    case "stopped":
      return label + ": STOPPED, the producer is not running" +
             (block.frame_id === null ? "" : " (last " + kind + " " + seconds(block.age) + " old)");
    case "missing":
      return label + ": MISSING, no producer has started";
    default:
      return label + ": ERROR, " + (block.error || "the block cannot be read");
  }
}

function badge(id, label, block, kind) {
  const el = $(id);
  el.className = "badge " + block.state;
  el.textContent = stateText(label, block, kind);
}

// Camera: one stream per producer session; a new session or a stream that
// failed starts a new one.
let streamSession = null;
$("picture").addEventListener("error", () => { streamSession = null; });

function showCamera(cam) {
  badge("camera-badge", "Camera", cam, "picture");
  const live = cam.state === "live" && cam.frame_id !== null;
  const running = (live || cam.state === "stale") && cam.frame_id !== null;  // its stream goes on
  $("screen").classList.toggle("stale", !live);
  $("camera-notice").hidden = live;
  $("camera-notice").classList.toggle("stale", cam.state === "stale");
  if (!live) $("camera-notice").textContent = stateText("Camera", cam, "picture");
  if (!running) {
    streamSession = null;
  } else if (streamSession !== cam.session) {
    streamSession = cam.session;
    $("picture").src = "/camera.mjpg?session=" + cam.session + "&t=" + Date.now();
  }
  $("camera-meta").textContent = cam.frame_id === null ? "no picture yet"
      : "frame " + cam.frame_id + " · age " + seconds(cam.age);
}

let robotLive = false;
function showRobotState(robot) {
  badge("robot-badge", "Robot", robot, "sample");
  robotLive = robot.state === "live";
  $("robot-notice").hidden = robotLive;
  $("robot-notice").classList.toggle("stale", robot.state === "stale");
  $("robot-notice").textContent = stateText("Robot", robot, "sample");
  $("fields").classList.toggle("stale", !robotLive);
}

let robotSession = null;
let plotDue = false;
function showSample(s) {
  if (s.session !== robotSession) {    // a restarted producer: its own plot
    robotSession = s.session;
    ring.start = 0; ring.count = 0;
  }
  const at = (ring.start + ring.count) % RING;
  if (ring.count < RING) ring.count++; else ring.start = (ring.start + 1) % RING;
  ring.times[at] = s.stamp;
  for (const [name] of FIELDS) {
    cells[name].value.textContent = s[name];
    ring.values[name][at] = s[name];
  }
  let meta = "frame " + s.frame_id + " · elapsed " + s.elapsed.toFixed(3) + " s · age " + seconds(s.age);
  if (s.origin === "repeated") meta += " · REPEATED, last measured " + seconds(s.measured_age) + " ago";
  $("robot-meta").textContent = meta;
  plotDue = true;
}

// Draws one field over the last WINDOW_S seconds before the newest sample,
// with a labelled value axis and time axis.
function plot(canvas, name, kind, unit) {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, w, h);
  const style = getComputedStyle(document.body);
  const newest = ring.count > 0 ? ring.times[(ring.start + ring.count - 1) % RING] : 0;
  const from = newest - WINDOW_S;
  const values = ring.values[name];
  let lo = Infinity, hi = -Infinity;
  for (let i = 0; i < ring.count; i++) {
    const k = (ring.start + i) % RING;
    if (ring.times[k] < from) continue;
    lo = Math.min(lo, values[k]); hi = Math.max(hi, values[k]);
  }
  if (lo > hi) { lo = 0; hi = 0; }
  const scale = scaleFor(kind, lo, hi);
  canvas.dataset.ticks = scale.ticks.join(" ");
  canvas.dataset.unit = unit;
  canvas.dataset.window = String(WINDOW_S);

  const font = 10 * ratio;
  const left = 42 * ratio, right = w - 4 * ratio, top = 6 * ratio, bottom = h - font - 6 * ratio;
  const xOf = (t) => left + (t - from) / WINDOW_S * (right - left);
  const yOf = (v) => bottom - (v - scale.lo) / (scale.hi - scale.lo) * (bottom - top);
  g.font = font + "px system-ui, sans-serif";
  g.fillStyle = style.getPropertyValue("--muted") || "#5f6773";
  g.strokeStyle = "rgba(127,127,127,.35)";
  g.lineWidth = ratio;
  g.textAlign = "right"; g.textBaseline = "middle";
  for (const t of scale.ticks) {
    const y = Math.round(yOf(t)) + 0.5;
    g.beginPath(); g.moveTo(left, y); g.lineTo(right, y); g.stroke();
    g.fillText(tickText(t), left - 4 * ratio, y);
  }
  g.textBaseline = "bottom";
  for (let s = -WINDOW_S; s <= 0; s += 15) {
    const x = xOf(newest + s);
    g.textAlign = s === -WINDOW_S ? "left" : s === 0 ? "right" : "center";
    g.fillText(s === 0 ? "0 s" : s + " s", x, h);
  }
  g.beginPath(); g.moveTo(left + 0.5, top); g.lineTo(left + 0.5, bottom); g.lineTo(right, bottom); g.stroke();
  if (ring.count === 0) return;
  g.strokeStyle = style.getPropertyValue("--line") || "#2f6fdb";
  g.lineWidth = 1.5 * ratio;
  g.beginPath();
  let points = 0;
  for (let i = 0; i < ring.count; i++) {
    const k = (ring.start + i) % RING;
    if (ring.times[k] < from) continue;
    const x = xOf(ring.times[k]), y = yOf(values[k]);
    if (points++ === 0) g.moveTo(x, y); else g.lineTo(x, y);
  }
  if (points === 1) {  // one sample: a short mark where it is
    const y = yOf(values[(ring.start + ring.count - 1) % RING]);
    g.moveTo(right - 6 * ratio, y); g.lineTo(right, y);
  }
  g.stroke();
}

let plottedAt = 0;
function drawPlots(now) {
  if (plotDue && now - plottedAt >= PLOT_EVERY_MS) {
    plotDue = false;
    plottedAt = now;
    for (const [name, unit, kind] of FIELDS) plot(cells[name].canvas, name, kind, unit);
  }
  requestAnimationFrame(drawPlots);
}
requestAnimationFrame(drawPlots);
plotDue = true;

// Events from live_view; a watchdog reconnects when they stop coming.
let events = null;
let lastEvent = Date.now();
let lost = false;

function setLost(isLost) {
  lost = isLost;
  $("banner").style.display = isLost ? "block" : "none";
  $("banner").textContent = isLost ? "The connection to live_view is lost; retrying..." : "";
  if (isLost) {
    for (const id of ["robot-badge", "camera-badge"]) $(id).className = "badge lost";
    streamSession = null;
  }
}

function connect() {
  if (events) events.close();
  events = new EventSource("/events");
  events.onmessage = (e) => {
    lastEvent = Date.now();
    if (lost) setLost(false);
    showSample(JSON.parse(e.data));
  };
  events.addEventListener("status", (e) => {
    lastEvent = Date.now();
    if (lost) setLost(false);
    const st = JSON.parse(e.data);
    showRobotState(st.robot);
    showCamera(st.camera);
  });
}

setInterval(() => {
  if (Date.now() - lastEvent > LOST_AFTER_MS) {
    setLost(true);
    lastEvent = Date.now();
    connect();
  }
}, 1000);
connect();
</script>
</body>
</html>
)PAGE";

}  // namespace live_view
