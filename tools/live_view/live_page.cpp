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
table { width: 100%; border-collapse: collapse; }
td { padding: .2rem .3rem; border-bottom: 1px solid rgba(127,127,127,.18); vertical-align: middle; }
td.name { color: var(--muted); font-size: .9rem; white-space: nowrap; }
td.value { text-align: right; font-variant-numeric: tabular-nums; font-weight: 600; width: 5.5rem; }
td.plot { width: 100%; }
canvas { display: block; width: 100%; min-width: 60px; height: 26px; }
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
<footer>Newest picture from /camera.mjpg, robot samples from /events; also /camera.jpg, /robot.json, /status.json.</footer>
<script>
"use strict";
const FIELDS = ["batVoltage", "speedFrontLeft", "speedRearLeft", "speedFrontRight", "speedRearRight",
                "irLeft", "irRight", "irLeft2", "irRight2", "odometryLeft", "odometryRight", "leftSpeed", "rightSpeed"];
const HISTORY = 150;          // samples kept per field for the plot
const LOST_AFTER_MS = 4000;   // no event from live_view this long: the connection is gone
const $ = (id) => document.getElementById(id);

const history = {};
const cells = {};
for (const name of FIELDS) {
  history[name] = [];
  const row = document.createElement("tr");
  row.innerHTML = '<td class="name"></td><td class="value">-</td><td class="plot"><canvas></canvas></td>';
  row.cells[0].textContent = name;
  $("rows").appendChild(row);
  cells[name] = { value: row.cells[1], canvas: row.querySelector("canvas") };
}

function seconds(age) {
  if (age === null || age === undefined) return "-";
  return age < 10 ? age.toFixed(3) + " s" : age < 120 ? age.toFixed(1) + " s" : Math.round(age / 60) + " min";
}

function stateText(label, block, kind) {
  switch (block.state) {
    case "live":
      if (block.frame_id === null) return label + ": producer started, nothing published yet";
      if (block.age > 2) return label + ": live, but the newest " + kind + " is " + seconds(block.age) + " old";
      return label + ": live, frame " + block.frame_id + ", age " + seconds(block.age);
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
  $("screen").classList.toggle("stale", !live);
  $("camera-notice").hidden = live;
  if (!live) {
    $("camera-notice").textContent = stateText("Camera", cam, "picture");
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
  $("robot-notice").textContent = stateText("Robot", robot, "sample");
  $("fields").classList.toggle("stale", !robotLive);
}

let robotSession = null;
let plotDue = false;
function showSample(s) {
  if (s.session !== robotSession) {    // a restarted producer: its own plot
    robotSession = s.session;
    for (const name of FIELDS) history[name].length = 0;
  }
  for (const name of FIELDS) {
    cells[name].value.textContent = s[name];
    const h = history[name];
    h.push(s[name]);
    if (h.length > HISTORY) h.shift();
  }
  $("robot-meta").textContent = "frame " + s.frame_id + " · elapsed " + s.elapsed.toFixed(3) +
      " s · age " + seconds(s.age);
  plotDue = true;
}

function plot(canvas, values) {
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  const g = canvas.getContext("2d");
  g.clearRect(0, 0, w, h);
  if (values.length < 2) return;
  let lo = Math.min(...values), hi = Math.max(...values);
  if (lo === hi) { lo -= 1; hi += 1; }
  const pad = 2 * ratio;
  g.strokeStyle = getComputedStyle(document.body).getPropertyValue("--line") || "#2f6fdb";
  g.lineWidth = 1.5 * ratio;
  g.beginPath();
  values.forEach((v, i) => {
    const x = (i / (HISTORY - 1)) * w;
    const y = pad + (1 - (v - lo) / (hi - lo)) * (h - 2 * pad);
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
}

function drawPlots() {
  if (plotDue) {
    plotDue = false;
    for (const name of FIELDS) plot(cells[name].canvas, history[name]);
  }
  requestAnimationFrame(drawPlots);
}
requestAnimationFrame(drawPlots);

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
