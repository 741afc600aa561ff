#!/usr/bin/env python3
"""live_view's page in headless Chromium, against the simulators' producers.

Drives Chromium through its DevTools protocol and checks that the page
renders, that the picture on it changes, that the robot values and their
plot change, that each plot has its unit, a labelled scale and a minute's
time axis and draws two constants at their own heights, that a silent
robot and a silent camera are shown stale (amber) by the page and by
/status.json while their producers say so once (and once more when the
device is back), that it says plainly when the camera producer has stopped and
recovers by itself when it comes back (also when the producers start after
the page, and when live_view itself restarts), that it fits a phone's width, and
that the browser logs no error. Screenshots (laptop and phone) go to the
--screenshots folder.

usage: page_test.py --bin BUILD/bin --screenshots DIR
"""
import argparse
import base64
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update", "--disable-sync",
                  "--remote-debugging-port=0", "--window-size=1280,900"]

failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


class Processes:
    """Every process started here, ended by its pid."""

    def __init__(self, work):
        self.work = work
        self.running = {}

    def start(self, name, argv, env=None, group=False):
        """group: the program starts helper processes of its own; it gets a
        process group (of its own pid) and stopping it ends the whole group."""
        out = open(os.path.join(self.work, name + ".log"), "wb")
        proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                env=dict(os.environ, **(env or {})), start_new_session=group)
        proc.group = group
        self.running[name] = proc
        return proc

    def log(self, name):
        with open(os.path.join(self.work, name + ".log"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for(self, name, pattern, seconds):
        end = time.time() + seconds
        while time.time() < end:
            m = re.search(pattern, self.log(name))
            if m:
                return m
            time.sleep(0.05)
        raise RuntimeError("%s did not print %r: %s" % (name, pattern, self.log(name)[-2000:]))

    def stop(self, name, sig=signal.SIGTERM):
        proc = self.running.pop(name, None)
        if proc is None:
            return
        def send(signal_number):
            try:
                if proc.group:
                    os.killpg(proc.pid, signal_number)
                elif proc.poll() is None:
                    proc.send_signal(signal_number)
            except ProcessLookupError:
                pass

        send(sig)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            send(signal.SIGKILL)
            proc.wait()
        if proc.group:
            send(signal.SIGKILL)  # helpers that outlived the browser

    def stop_all(self):
        for name in list(self.running):
            self.stop(name)


class DevTools:
    """A minimal WebSocket client for one Chromium page target."""

    def __init__(self, ws_url):
        m = re.match(r"ws://([^/:]+):(\d+)(/.*)", ws_url)
        self.sock = socket.create_connection((m.group(1), int(m.group(2))), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (m.group(3), m.group(1), m.group(2), key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise RuntimeError("DevTools closed during the handshake")
            head += chunk
        if b" 101 " not in head.split(b"\r\n")[0]:
            raise RuntimeError("DevTools refused the WebSocket: %r" % head)
        self.next_id = 0
        self.events = []

    def _recv_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("DevTools closed the connection")
            data += chunk
        return data

    def _recv_message(self):
        message = b""
        while True:
            b0, b1 = self._recv_exact(2)
            length = b1 & 0x7F
            if length == 126:
                length = int.from_bytes(self._recv_exact(2), "big")
            elif length == 127:
                length = int.from_bytes(self._recv_exact(8), "big")
            payload = self._recv_exact(length)
            opcode = b0 & 0x0F
            if opcode in (0, 1, 2):
                message += payload
                if b0 & 0x80:
                    return json.loads(message)
            elif opcode == 8:
                raise RuntimeError("DevTools closed the WebSocket")

    def _send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        if len(data) < 126:
            head += bytes([0x80 | len(data)])
        elif len(data) < 65536:
            head += bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + len(data).to_bytes(8, "big")
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def call(self, method, **params):
        self.next_id += 1
        my_id = self.next_id
        self._send(json.dumps({"id": my_id, "method": method, "params": params}))
        while True:
            message = self._recv_message()
            if message.get("id") == my_id:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})
            if "method" in message:
                self.events.append(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError("page script failed: %s" % result["exceptionDetails"])
        return result["result"].get("value")

    def errors(self, allow_network=False):
        """What the browser logged as an error or warning, and uncaught exceptions;
        allow_network leaves out failed connections (while live_view is away)."""
        found = []
        for e in self.events:
            p = e.get("params", {})
            if e["method"] == "Runtime.exceptionThrown":
                found.append("exception: %s" % p.get("exceptionDetails", {}).get("text"))
            elif e["method"] == "Runtime.consoleAPICalled" and p.get("type") in ("error", "warning", "assert"):
                found.append("console.%s: %s" % (p["type"], [a.get("value") for a in p.get("args", [])]))
            elif e["method"] == "Log.entryAdded" and p.get("entry", {}).get("level") in ("error", "warning"):
                if allow_network and p["entry"].get("source") == "network":
                    continue
                found.append("log: %s %s" % (p["entry"].get("text"), p["entry"].get("url", "")))
        return found

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))


# A fingerprint of the picture the page shows now (null before the first).
PICTURE_HASH = """(() => {
  const img = document.getElementById("picture");
  if (!img.complete || !img.naturalWidth) return null;
  const c = document.createElement("canvas");
  c.width = img.naturalWidth; c.height = img.naturalHeight;
  const g = c.getContext("2d", {willReadFrequently: true});
  g.drawImage(img, 0, 0);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let h = 0;
  for (let i = 0; i < d.length; i += 3) h = (h * 31 + d[i]) >>> 0;
  return h;
})()"""

# What the robot table shows now, and whether the irLeft plot has ink on it.
ROBOT_VIEW = """(() => {
  const rows = [...document.querySelectorAll("#rows tr")];
  const canvas = rows.length > 5 ? rows[5].querySelector("canvas") : null;
  let ink = 0;
  if (canvas && canvas.width > 0) {
    const copy = document.createElement("canvas");  // read a copy: the page's own canvas stays as it is
    copy.width = canvas.width; copy.height = canvas.height;
    const g = copy.getContext("2d", {willReadFrequently: true});
    g.drawImage(canvas, 0, 0);
    const d = g.getImageData(0, 0, copy.width, copy.height).data;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) ink++;
  }
  return {names: rows.map(r => r.cells[0].textContent), values: rows.map(r => r.cells[1].textContent), ink: ink};
})()"""

STATE_VIEW = """({robot: document.getElementById("robot-badge").textContent,
  camera: document.getElementById("camera-badge").textContent,
  cameraNotice: document.getElementById("camera-notice").hidden ? "" : document.getElementById("camera-notice").textContent})"""


def poll(tools, expression, until, seconds):
    """Evaluates expression until until(value) holds or time runs out; returns the last value."""
    end = time.time() + seconds
    while True:
        value = tools.evaluate(expression)
        if until(value) or time.time() > end:
            return value
        time.sleep(0.1)


def distinct_pictures(tools, seconds):
    seen = set()
    end = time.time() + seconds
    while time.time() < end and len(seen) < 3:
        h = tools.evaluate(PICTURE_HASH)
        if h is not None:
            seen.add(h)
        time.sleep(0.1)
    return len(seen)


def start_camera_producer(procs, bin_dir, config):
    procs.start("QebFeeder", [os.path.join(bin_dir, "QebFeeder"), config])
    procs.wait_for("QebFeeder", r"Mean frequency", 10)


def write_camera_config(path, port):
    with open(path, "w") as f:
        f.write('<?xml version="1.0"?>\n<Config><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP>'
                '<ServerTCPPort>%s</ServerTCPPort><Frequency Mean="25" Warning="1.0"/></QebClient></Config>\n'
                % port)


# Where the plot of a field draws its line: the mean height (0 at the top,
# 1 at the bottom) of the pixels of the line's colour, or null; and the
# scale and the unit it shows.
PLOT_OF = """((name) => {
  const row = [...document.querySelectorAll("#rows tr")].find(r => r.cells[0].textContent === name);
  const canvas = row.querySelector("canvas");
  const copy = document.createElement("canvas");
  copy.width = canvas.width; copy.height = canvas.height;
  const g = copy.getContext("2d", {willReadFrequently: true});
  g.drawImage(canvas, 0, 0);
  const d = g.getImageData(0, 0, copy.width, copy.height).data;
  let sum = 0, n = 0;
  for (let i = 0; i < d.length; i += 4)
    if (d[i + 3] > 128 && d[i + 2] - d[i] > 80) { sum += Math.floor(i / 4 / copy.width); n++; }
  return {height: n ? sum / n / copy.height : null, ticks: canvas.dataset.ticks, window: canvas.dataset.window,
          unit: row.cells[2].textContent};
})"""

# Feeds the page a minute of samples of its own (the event stream closed
# meanwhile): irLeft 0 and irRight 30 throughout, the others 100.
CONSTANTS = """(() => {
  events.close();
  const t0 = Date.now() / 1000 - 70;
  for (let i = 0; i < 3500; i++) {
    const s = {session: "constants", frame_id: i + 1, stamp: t0 + i * 0.02, elapsed: i * 0.02, age: 0};
    for (const [name] of FIELDS) s[name] = 100;
    s.irLeft = 0; s.irRight = 30;
    showSample(s);
  }
  return true;
})()"""


def badge_colours(tools, badge_id):
    """The badge's class, background colour and the page's amber."""
    return tools.evaluate("""(() => { const el = document.getElementById(%s);
      const probe = document.createElement("span"); probe.style.background = "var(--warnbg)";
      document.body.appendChild(probe); const amber = getComputedStyle(probe).backgroundColor; probe.remove();
      return {cls: el.className, text: el.textContent, bg: getComputedStyle(el).backgroundColor, amber: amber}; })()"""
                          % json.dumps(badge_id))


def status_json(port):
    with urllib.request.urlopen("http://127.0.0.1:%s/status.json" % port, timeout=10) as r:
        return json.load(r)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()
    bin_dir = os.path.abspath(args.bin)
    os.makedirs(args.screenshots, exist_ok=True)

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("FAIL chromium is not installed (scripts/install-deps.sh installs it)")
        return 1

    # The producers use the real block names: the same machine-wide locks
    # as every other test that does.
    locks = [open("/tmp/dromvel_block.test-lock", "a"), open("/tmp/qeb_block.test-lock", "a")]
    for lock in locks:
        fcntl.flock(lock, fcntl.LOCK_EX)

    work = tempfile.mkdtemp(prefix="live_view_page.")
    procs = Processes(work)
    tools = None
    try:
        procs.start("robot_simulator", [os.path.join(bin_dir, "robot_simulator"), "--port", "0"])
        procs.start("camera_simulator", [os.path.join(bin_dir, "camera_simulator"), "--port", "0", "--fps", "25"])
        robot_port = procs.wait_for("robot_simulator", r"listening on port (\d+)", 5).group(1)
        camera_port = procs.wait_for("camera_simulator", r"listening on port (\d+)", 5).group(1)
        config = os.path.join(work, "qebclient.config")
        write_camera_config(config, camera_port)
        live_view = [os.path.join(bin_dir, "live_view"), "--listen", "127.0.0.1:0"]
        procs.start("live_view", live_view)
        port = procs.wait_for("live_view", r"listening on http://127\.0\.0\.1:(\d+)/", 5).group(1)
        page_url = "http://127.0.0.1:%s/" % port

        procs.start("chromium", [chromium] + CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(work, "profile"),
                                                              "about:blank"], group=True)
        browser = procs.wait_for("chromium", r"DevTools listening on ws://127\.0\.0\.1:(\d+)/", 60).group(1)
        with urllib.request.urlopen("http://127.0.0.1:%s/json/list" % browser, timeout=10) as r:
            targets = [t for t in json.load(r) if t.get("type") == "page"]
        tools = DevTools(targets[0]["webSocketDebuggerUrl"])
        for domain in ("Runtime.enable", "Log.enable", "Page.enable"):
            tools.call(domain)
        tools.call("Page.navigate", url=page_url)
        poll(tools, "location.href === %s && !!document.getElementById('rows')" % json.dumps(page_url), bool, 15)

        # No producer yet: the page says so plainly.
        missing = poll(tools, STATE_VIEW, lambda v: "MISSING" in v["robot"] and "MISSING" in v["camera"], 10)
        check("MISSING" in missing["robot"] and "MISSING" in missing["cameraNotice"],
              "missing producers are shown plainly: %s" % missing)
        tools.screenshot(os.path.join(args.screenshots, "live_view_no_producers.png"))

        # The producers start later: the page follows by itself.
        procs.start("DromvelFeeder", [os.path.join(bin_dir, "DromvelFeeder"), "127.0.0.1", robot_port],
                    env={"DROMVEL_DEFAULT_IP": "127.0.0.1"})
        procs.wait_for("DromvelFeeder", r"Connection Ok!", 10)
        start_camera_producer(procs, bin_dir, config)

        # Renders: the title, thirteen robot fields by their block names, live badges.
        states = poll(tools, STATE_VIEW, lambda v: "live" in v["robot"] and "live" in v["camera"], 15)
        check(tools.evaluate("document.title") == "Robot and camera live view", "the page has its title")
        check("live" in states["robot"] and "live" in states["camera"], "both producers shown live: %s" % states)
        view = tools.evaluate(ROBOT_VIEW)
        check(view["names"][0] == "batVoltage" and view["names"][-1] == "rightSpeed" and len(view["names"]) == 13,
              "thirteen robot fields by their block names")

        # The picture changes, the robot values and their plot change.
        check(distinct_pictures(tools, 10) >= 3, "the picture on the page changes")
        first = tools.evaluate(ROBOT_VIEW)["values"]
        later = poll(tools, ROBOT_VIEW, lambda v: v["values"] != first and v["ink"] > 0, 10)
        check(later["values"] != first, "robot values change: %s -> %s" % (first[5:7], later["values"][5:7]))
        check(later["ink"] > 0, "the robot plot is drawn")
        time.sleep(1)
        tools.screenshot(os.path.join(args.screenshots, "live_view_laptop.png"))

        # The plots: unit, labelled scale, a minute of time, constants where they are.
        tools.evaluate(CONSTANTS)
        time.sleep(1)  # the next redraw
        zero = tools.evaluate(PLOT_OF + '("irLeft")')
        thirty = tools.evaluate(PLOT_OF + '("irRight")')
        odometry = tools.evaluate(PLOT_OF + '("odometryLeft")')
        check(zero["unit"] == "raw" and odometry["unit"] == "counts", "each field has its unit: %s %s"
              % (zero["unit"], odometry["unit"]))
        check(zero["ticks"] == "0 50 100 150 200 250" and zero["window"] == "60",
              "the IR plot has a labelled 0-255 scale and a 60 s window: %s" % zero)
        check(zero["height"] is not None and thirty["height"] is not None and zero["height"] > thirty["height"] + 0.05,
              "a constant 0 is drawn below a constant 30: %s %s" % (zero, thirty))
        check(zero["height"] is not None and zero["height"] > 0.6, "a constant 0 is drawn near the bottom: %s" % zero)
        tools.screenshot(os.path.join(args.screenshots, "live_view_constants.png"))
        tools.evaluate("connect(), true")

        # A silent robot: its producer says so once, the page and
        # /status.json show it stale, amber; back again when it answers.
        procs.stop("DromvelFeeder")
        procs.start("silent_robot", [os.path.join(bin_dir, "robot_simulator"), "--port", "0", "--silent-after", "0",
                                     "--until-signal"])
        silent_port = procs.wait_for("silent_robot", r"listening on port (\d+)", 5).group(1)
        procs.start("DromvelFeeder", [os.path.join(bin_dir, "DromvelFeeder"), "127.0.0.1", silent_port])
        procs.wait_for("DromvelFeeder", r"Connection Ok!", 10)
        procs.wait_for("DromvelFeeder", r"Nothing heard from the robot for 3 s", 30)
        robot_badge = poll(tools, "(" + STATE_VIEW + ").robot", lambda v: "STALE" in v, 15)
        colours = badge_colours(tools, "robot-badge")
        check("stale" in colours["cls"].split() and colours["bg"] == colours["amber"],
              "a silent robot is shown stale, in amber: %s (%s)" % (robot_badge, colours))
        robot_status = status_json(port)["robot"]
        check(robot_status["state"] == "stale" and robot_status["stale_after"] == 1.0,
              "/status.json says the robot is stale, with the threshold: %s" % robot_status)
        procs.running["silent_robot"].send_signal(signal.SIGUSR1)
        procs.wait_for("DromvelFeeder", r"The robot is heard from again after", 30)
        robot_back = poll(tools, "(" + STATE_VIEW + ").robot", lambda v: v.startswith("Robot: live"), 15)
        check(robot_back.startswith("Robot: live"), "the robot is live again: %s" % robot_back)
        log = procs.log("DromvelFeeder")
        check(log.count("Nothing heard from the robot") == 1 and log.count("heard from again") == 1,
              "the robot producer says each once: %s" % log[-600:])

        # A silent camera (a reply head and half a picture, then nothing).
        procs.stop("QebFeeder")
        procs.start("silent_camera", [os.path.join(bin_dir, "camera_simulator"), "--port", "0", "--stall-after", "0",
                                      "--until-signal"])
        silent_camera_port = procs.wait_for("silent_camera", r"listening on port (\d+)", 5).group(1)
        silent_config = os.path.join(work, "silent.config")
        write_camera_config(silent_config, silent_camera_port)
        start_camera_producer(procs, bin_dir, silent_config)
        procs.wait_for("QebFeeder", r"Nothing heard from the camera for 3 s", 30)
        camera_state = poll(tools, STATE_VIEW, lambda v: "STALE" in v["camera"], 15)
        colours = badge_colours(tools, "camera-badge")
        check("stale" in colours["cls"].split() and colours["bg"] == colours["amber"]
              and "STALE" in camera_state["cameraNotice"],
              "a silent camera is shown stale, in amber: %s (%s)" % (camera_state, colours))
        check(status_json(port)["camera"]["state"] == "stale", "/status.json says the camera is stale")
        procs.running["silent_camera"].send_signal(signal.SIGUSR1)
        procs.wait_for("QebFeeder", r"The camera is heard from again after", 30)
        log = procs.log("QebFeeder")
        check(log.count("Nothing heard from the camera") == 1 and log.count("heard from again") == 1,
              "the camera producer says each once: %s" % log[-600:])
        procs.stop("QebFeeder")
        start_camera_producer(procs, bin_dir, config)

        # The camera producer stops: the page says so plainly ...
        procs.stop("QebFeeder", signal.SIGKILL)
        stopped = poll(tools, STATE_VIEW, lambda v: "STOPPED" in v["cameraNotice"], 10)
        check("STOPPED" in stopped["cameraNotice"] and "STOPPED" in stopped["camera"],
              "a stopped camera producer is shown plainly: %s" % stopped)
        check("live" in stopped["robot"], "the robot stays live meanwhile")
        tools.screenshot(os.path.join(args.screenshots, "live_view_camera_stopped.png"))

        # ... and recovers by itself when it comes back.
        start_camera_producer(procs, bin_dir, config)
        back = poll(tools, STATE_VIEW, lambda v: v["cameraNotice"] == "" and "live" in v["camera"], 15)
        check(back["cameraNotice"] == "" and "live" in back["camera"], "the page recovers: %s" % back)
        check(distinct_pictures(tools, 10) >= 3, "the picture changes again after the restart")

        errors = tools.errors()
        check(not errors, "no error in the browser's console: %s" % errors)
        tools.events.clear()

        # live_view itself goes away and comes back on the same port.
        procs.stop("live_view")
        lost = poll(tools, "document.getElementById('banner').textContent", lambda v: "lost" in v, 10)
        check("lost" in lost, "a lost live_view is shown plainly: %r" % lost)
        procs.start("live_view", live_view[:-1] + ["127.0.0.1:" + port])
        procs.wait_for("live_view", r"listening on", 5)
        again = poll(tools, STATE_VIEW + ".robot + document.getElementById('banner').textContent",
                     lambda v: v.startswith("Robot: live") and "lost" not in v, 15)
        check(again.startswith("Robot: live") and "lost" not in again, "the page reconnects: %r" % again)
        check(distinct_pictures(tools, 10) >= 3, "the picture changes after live_view came back")

        # A phone's screen: everything fits its width.
        tools.call("Emulation.setDeviceMetricsOverride", width=390, height=844, deviceScaleFactor=2, mobile=True)
        time.sleep(1)
        fits = tools.evaluate("document.documentElement.scrollWidth <= window.innerWidth")
        check(fits, "the page fits a phone's width")
        tools.screenshot(os.path.join(args.screenshots, "live_view_phone.png"))

        errors = tools.errors(allow_network=True)
        check(not errors, "no error in the browser's console but refused connections while live_view was away: %s"
              % errors)
    except Exception as e:  # a broken run is a failure, with its reason
        check(False, "the run went through: %s" % e)
    finally:
        if tools is not None:  # Chromium ends its own helper processes when asked to close
            try:
                tools.call("Browser.close")
                procs.running["chromium"].wait(10)
            except Exception:
                pass
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)
    print("page test: %s" % ("PASS" if not failures else "FAILED: " + "; ".join(failures)))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
