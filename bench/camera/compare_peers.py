#!/usr/bin/env python3
"""QebFeeder beside ffmpeg, GStreamer and a bare reader on one MJPEG source over loopback.

    bench/camera/compare_peers.py [BUILD_DIR [SECONDS]] [options]   (default build, 12 s a condition)

All four read the same source at once, side by side, in each condition:

    sources  simulator     camera_simulator at 25/s (a clock per connection, started
                           with it, so its phase against QebFeeder never moves)
             24.9, 25.1    mjpeg_source.py, a camera with its own schedule for all
                           clients, slightly slower or faster than QebFeeder's Mean 25
             R+jitter      the same with each picture delayed 0 to --jitter-ms ms at
                           random (the delays do not add up: the mean rate stays R)
    loads    idle          nothing of ours beside them (the machine as it is then)
             busy          two busy loops beside them, started and ended here by pid

By default: every source in both loads, pictures of 8 to 15 KB, one round
(about 3.5 minutes); --sizes 8000-15000,40000-60000 adds big pictures,
--rounds N repeats it all and --seconds longer windows.

Each contender's figures are taken over a window that starts after a
warm-up: CPU time of all its threads (/proc/PID/task/*/schedstat, in ns) per
picture it took in, pictures a second, peak resident memory (VmHWM), and
what it took in against what the source sent it:

    QebFeeder  at Mean 25, publishing into the camera block (pictures: its frame ids)
    ffmpeg     -f mpjpeg -i URL -c copy -f null -      (pictures: its frame count)
    GStreamer  souphttpsrc ! multipartdemux ! shmsink  (pictures: fpsdisplaysink's count)
    bare       bare_reader: one poll and one receive at a time, nothing else
               (pictures: those the source sent it; from the simulator, ffmpeg's rate)

The bare reader shows the floor: what waking up for a picture's bytes and
taking them costs on this machine, whatever a reader does with them.

The goals, in every condition: QebFeeder's CPU per picture at most 0.5x
ffmpeg's, at least 24.5 pictures a second, and from a camera slower than
Mean 25 every picture published (missed: sent less published, give or take
the one picture in flight at each end of the window); also its peak
resident memory at most 0.25x GStreamer's. ffmpeg and GStreamer come from
Debian and are installed when missing. It uses the real camera block: run no
other producer meanwhile (it takes the tests' block lock). Prints figures;
the exit status says only whether the run itself worked.
"""
import argparse
import ctypes
import fcntl
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PACKAGES = {"ffmpeg": "ffmpeg", "gst-launch-1.0": "gstreamer1.0-tools"}
GST_PLUGINS = ["gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad"]  # souphttpsrc, multipartdemux; shmsink
NAMES = ("QebFeeder", "ffmpeg", "GStreamer", "bare")
HERE = os.path.dirname(os.path.abspath(__file__))


def install_missing():
    missing = [pkg for prog, pkg in PACKAGES.items() if shutil.which(prog) is None]
    for pkg in GST_PLUGINS:
        status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", pkg], capture_output=True, text=True)
        if "install ok installed" not in status.stdout:
            missing.append(pkg)
    if not missing:
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    print("installing from Debian:", " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq"] + missing, check=True, env=env,
                   stdout=subprocess.DEVNULL)


def cpu_ns(pid):
    """CPU time of all live threads of pid, in ns."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def peak_rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def last_number(path, pattern):
    found = re.findall(pattern, read_text(path))
    return int(found[-1]) if found else 0


class CameraBlock:
    """Reads QebFeeder's newest frame id as a consumer does."""

    def __init__(self, build):
        self.qeb = ctypes.CDLL(os.path.join(build, "lib", "libQebMem.so"))
        self.plexen = ctypes.CDLL(os.path.join(build, "lib", "libPlexen.so"))
        self.id = -1

    def frame_id(self):
        if self.id == -1:
            self.id = self.qeb.attach_qebclient_sm()
            if self.id == -1:
                return 0
        return max(0, self.qeb.get_qebclient_frame_id())

    def close(self):
        if self.id != -1:
            self.plexen.stop_shared_memory(self.id)
            self.id = -1


class Source:
    """One condition's camera: (label, rate, jitter_ms); rate None is the simulator."""

    def __init__(self, text, jitter_ms):
        self.rate = None
        self.jitter_ms = 0.0
        if text == "simulator":
            self.label = "simulator 25/s"
            return
        rate, plus, jitter = text.partition("+")
        if plus and jitter != "jitter":
            raise ValueError(text)
        self.rate = float(rate)
        if plus:
            self.jitter_ms = jitter_ms
        self.label = f"own clock {self.rate:g}/s" + (f" +0-{jitter_ms:g} ms jitter" if plus else "")


def start(argv, log, **kw):
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, **kw)


def end(procs):
    """Ends each process by its pid: SIGINT (QebFeeder and ffmpeg end cleanly on it), then a kill."""
    for p in procs:
        if p.poll() is None:
            p.send_signal(signal.SIGINT)
    for p in procs:
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def counts_of(path):
    """The source's pictures sent per client name."""
    counts = {}
    for line in read_text(path).splitlines():
        name, _, sent = line.partition(" ")
        if sent.isdigit():
            counts[name] = int(sent)
    return counts


def run(build, opts, source, sizes, work):
    """One condition; returns {name: (cpu_us_per_picture, pictures_per_s, peak_rss_kb, taken, sent)}."""
    bin_dir = os.path.join(build, "bin")
    counts = os.path.join(work, "counts")
    if os.path.exists(counts):
        os.remove(counts)
    source_out = os.path.join(work, "source.out")
    with open(source_out, "w") as out:
        if source.rate is None:
            argv = [os.path.join(bin_dir, "camera_simulator"), "--port", "0", "--fps", "25", "--picture-bytes", sizes]
        else:
            argv = [sys.executable, os.path.join(HERE, "mjpeg_source.py"), "--fps", str(source.rate),
                    "--jitter-ms", str(source.jitter_ms), "--picture-bytes", sizes, "--writes", opts.writes,
                    "--counts", counts]
        src = start(argv, out)
    procs = {}
    block = CameraBlock(build)
    try:
        port = 0
        for _ in range(100):
            port = last_number(source_out, r"listening on port (\d+)")
            if port or src.poll() is not None:
                break
            time.sleep(0.05)
        if not port:
            raise RuntimeError(f"the source did not start; see {source_out}")

        def path(name):
            return f"/cameras/1?q=30&who={name}"

        def url(name):
            return f"http://127.0.0.1:{port}{path(name)}"

        config = os.path.join(work, "qebclient.config")
        with open(config, "w") as f:
            f.write("<Config><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP>"
                    f"<ServerTCPPort>{port}</ServerTCPPort><ServerPath>{path('QebFeeder').replace('&', '&amp;')}"
                    "</ServerPath><Frequency Mean=\"25\"/></QebClient></Config>\n")
        logs = {name: open(os.path.join(work, name + ".log"), "w") for name in NAMES}
        procs["QebFeeder"] = start([os.path.join(bin_dir, "QebFeeder"), config], logs["QebFeeder"])
        progress = os.path.join(work, "ffmpeg.progress")
        procs["ffmpeg"] = start(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-stats_period", "1",
                                 "-progress", progress, "-f", "mpjpeg", "-i", url("ffmpeg"), "-c", "copy", "-f",
                                 "null", "-"], logs["ffmpeg"])
        sock = os.path.join(work, "gst.sock")
        procs["GStreamer"] = start(["gst-launch-1.0", "-v", "souphttpsrc", f"location={url('GStreamer')}", "!",
                                    "multipartdemux", "!", "fpsdisplaysink", "text-overlay=false",
                                    "signal-fps-measurements=false", "fps-update-interval=100", "sync=false",
                                    f"video-sink=shmsink socket-path={sock} wait-for-connection=false sync=false"],
                                   logs["GStreamer"])
        gst_log = os.path.join(work, "GStreamer.log")
        procs["bare"] = start([os.path.join(bin_dir, "bare_reader"), str(port), path("bare")], logs["bare"])

        def pictures(name):
            if name == "QebFeeder":
                return block.frame_id()
            if name == "ffmpeg":
                return last_number(progress, r"frame=(\d+)")
            if name == "GStreamer":
                return last_number(gst_log, r"rendered: (\d+)")
            return counts_of(counts).get("bare", 0)  # it counts nothing: it gets what it is sent

        def sample(name):
            """CPU time, pictures taken in and sent, and the time, taken
            together. ffmpeg reports its count once a second (more often
            would cost it CPU that it does not spend on pictures), so it is
            sampled right when a new count appears. Against our own source,
            QebFeeder is sampled halfway between two pictures, when the one
            sent last is published and the next not yet sent."""
            if name == "ffmpeg":
                seen = pictures(name)
                deadline = time.monotonic() + 3.0
                while pictures(name) == seen and time.monotonic() < deadline:
                    time.sleep(0.002)
            if name == "QebFeeder" and source.rate is not None:
                seen = read_text(counts)
                deadline = time.monotonic() + 1.0
                while read_text(counts) == seen and time.monotonic() < deadline:
                    time.sleep(0.001)
                time.sleep(0.4 / source.rate)
            return cpu_ns(procs[name].pid), pictures(name), counts_of(counts).get(name), time.monotonic()

        time.sleep(opts.warm_up)
        for name, p in procs.items():
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended early; see {work}/{name}.log")
        begin = {n: sample(n) for n in procs}
        time.sleep(opts.seconds)
        finish = {n: sample(n) for n in procs}
        rss = {n: peak_rss_kb(procs[n].pid) for n in procs}
        for name, p in procs.items():
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended early; see {work}/{name}.log")
        figures = {}
        for n in NAMES:
            cpu = finish[n][0] - begin[n][0]
            taken = finish[n][1] - begin[n][1]
            sent = None if finish[n][2] is None or begin[n][2] is None else finish[n][2] - begin[n][2]
            elapsed = finish[n][3] - begin[n][3]
            if n == "bare" and source.rate is None:
                taken = figures["ffmpeg"][1] * elapsed
            figures[n] = (cpu / 1000.0 / taken if taken else float("nan"), taken / elapsed, rss[n], taken, sent)
        return figures
    finally:
        block.close()
        end(list(procs.values()) + [src])


def start_busy_loops():
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"], stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL) for _ in range(2)]


def end_busy_loops(loops):
    for p in loops:
        p.terminate()
    for p in loops:
        p.wait()


def show(label, f):
    ff = f["ffmpeg"][0]
    print(f"\n== {label}")
    print(f"{'':10} {'CPU us/picture':>15} {'x ffmpeg':>9} {'pictures/s':>11} {'taken/sent':>11} {'peak RSS kB':>12}")
    for name in NAMES:
        cpu, rate, rss, taken, sent = f[name]
        ratio = cpu / ff if ff == ff and ff > 0 else float("nan")
        took = f"{taken:.0f}/{sent}" if sent is not None else "-"
        print(f"{name:10} {cpu:15.1f} {ratio:9.2f} {rate:11.2f} {took:>11} {rss:12d}")
    q, gst = f["QebFeeder"], f["GStreamer"]
    print(f"QebFeeder peak RSS / GStreamer's: {q[2] / gst[2]:.2f}  (goal at most 0.25)")


def verdicts(source, f):
    """QebFeeder's goals in this condition: CPU ratio, rate, pictures missed."""
    q = f["QebFeeder"]
    ratio = q[0] / f["ffmpeg"][0]
    missed = None if q[4] is None else q[4] - q[3]
    slower = source.rate is not None and source.rate < 25.0
    ok = ratio <= 0.5 and q[1] >= 24.5 and not (slower and missed is not None and missed > 1)
    return ratio, q[1], missed, ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("seconds", nargs="?", type=float, default=12.0, help="measured seconds a condition")
    parser.add_argument("--warm-up", type=float, default=3.0, help="seconds before each window (default 3)")
    parser.add_argument("--sources", default="simulator,25.1,24.9,25.1+jitter,24.9+jitter",
                        help="comma-separated: simulator, RATE or RATE+jitter")
    parser.add_argument("--jitter-ms", type=float, default=4.0, help="largest random delay of a picture (default 4)")
    parser.add_argument("--loads", default="idle,busy", help="comma-separated: idle, busy")
    parser.add_argument("--sizes", default="8000-15000", help="comma-separated picture byte ranges")
    parser.add_argument("--writes", choices=("one", "two"), default="two",
                        help="our source sends a part head and its picture in one write or two (default)")
    parser.add_argument("--rounds", type=int, default=1, help="times to run every condition (default 1)")
    opts = parser.parse_args()
    try:
        sources = [Source(s, opts.jitter_ms) for s in opts.sources.split(",")]
    except ValueError as e:
        parser.error(f"unknown source {e}")
    loads = opts.loads.split(",")
    if any(load not in ("idle", "busy") for load in loads):
        parser.error("loads are idle and busy")
    if opts.rounds < 1 or opts.seconds <= 0:
        parser.error("need at least one round and a window above 0 s")
    build = os.path.abspath(opts.build)
    sys.stdout.reconfigure(line_buffering=True)  # figures show as each condition ends, also into a file
    install_missing()
    lock = open("/tmp/qeb_block.test-lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    work = tempfile.mkdtemp(prefix="qeb_peers.")
    conditions = [(load, size, s) for load in loads for size in opts.sizes.split(",") for s in sources]
    print(f"{len(conditions)} conditions x {opts.rounds} round(s), all four contenders at once over loopback, "
          f"QebFeeder at Mean 25; {opts.warm_up:g} s warm-up, then {opts.seconds:g} s measured each")
    results = {}
    try:
        for round_number in range(opts.rounds):
            for load, size, source in conditions:
                busy = start_busy_loops() if load == "busy" else []
                try:
                    load_average = os.getloadavg()[0]
                    f = run(build, opts, source, size, work)
                finally:
                    end_busy_loops(busy)
                label = f"{source.label}, {size} bytes, {load} (load average {load_average:.1f})"
                if opts.rounds > 1:
                    label += f", round {round_number + 1}"
                show(label, f)
                results.setdefault((load, size, source.label), []).append((source, f))
    except RuntimeError as e:
        print(f"compare_peers: {e}", file=sys.stderr)
        return 1
    print("\n== QebFeeder's goals: CPU per picture at most 0.5x ffmpeg's, at least 24.5 pictures/s, "
          "from a camera slower than 25/s none missed")
    print(f"{'condition':52} {'x ffmpeg':>9} {'pictures/s':>11} {'missed':>7}  goals")
    for (load, size, label), runs in results.items():
        for source, f in runs:
            ratio, rate, missed, ok = verdicts(source, f)
            shown = "-" if missed is None else f"{missed:.0f}"
            print(f"{label + ', ' + size + ', ' + load:52} {ratio:9.2f} {rate:11.2f} {shown:>7}  "
                  f"{'met' if ok else 'NOT MET'}")
        if len(runs) > 1:
            print(f"{'  median':52} {statistics.median(verdicts(s, f)[0] for s, f in runs):9.2f} "
                  f"{statistics.median(verdicts(s, f)[1] for s, f in runs):11.2f}")
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
