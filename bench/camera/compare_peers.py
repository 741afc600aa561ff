#!/usr/bin/env python3
"""QebFeeder beside ffmpeg and GStreamer on one MJPEG source over loopback.

    bench/camera/compare_peers.py [BUILD_DIR [SECONDS]]      (default build, 30 s)

camera_simulator sends 25 pictures a second to all four at once, first
pictures of 8 to 15 KB, then of 40 to 60 KB. Each run takes its figures over
a window that starts after a warm-up: CPU time of all the process's threads
(from /proc/PID/task/*/schedstat, in ns) per picture it took in, pictures a
second, and peak resident memory (VmHWM). The peers:

    QebFeeder  at Mean 25, publishing into the camera block (pictures: its frame ids)
    ffmpeg     -f mpjpeg -i URL -c copy -f null -      (pictures: its frame count)
    GStreamer  souphttpsrc ! multipartdemux ! shmsink  (pictures: fpsdisplaysink's count)
    bare       bare_reader: one poll and one receive a picture, nothing else
               (pictures: ffmpeg's rate, as both get every picture sent)

The bare reader shows the floor: what waking up once a picture and taking
its bytes costs on this machine, whatever a reader does with them.

ffmpeg and GStreamer come from Debian and are installed when missing. The
goals, measured side by side in one run: QebFeeder's CPU per picture at most
0.5x ffmpeg's, its peak resident memory at most 0.25x GStreamer's, and at
least 24.5 pictures a second. It uses the real camera block: run no other
producer meanwhile (it takes the tests' block lock). Prints figures; the
exit status says only whether the run itself worked.
"""
import ctypes
import fcntl
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PACKAGES = {"ffmpeg": "ffmpeg", "gst-launch-1.0": "gstreamer1.0-tools"}
GST_PLUGINS = ["gstreamer1.0-plugins-good", "gstreamer1.0-plugins-bad"]  # souphttpsrc, multipartdemux; shmsink
WARM_UP_S = 3.0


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


def last_number(path, pattern):
    try:
        with open(path, errors="replace") as f:
            found = re.findall(pattern, f.read())
        return int(found[-1]) if found else 0
    except FileNotFoundError:
        return 0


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


def start(argv, log, **kw):
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, **kw)


def run(build, seconds, sizes, work):
    bin_dir = os.path.join(build, "bin")
    sim_out = open(os.path.join(work, "sim.out"), "w")
    sim = start([os.path.join(bin_dir, "camera_simulator"), "--port", "0", "--fps", "25", "--picture-bytes", sizes],
                sim_out)
    procs = {}
    block = CameraBlock(build)
    try:
        port = 0
        for _ in range(50):
            port = last_number(os.path.join(work, "sim.out"), r"listening on port (\d+)")
            if port:
                break
            time.sleep(0.1)
        if not port:
            raise RuntimeError("camera_simulator did not start")
        url = f"http://127.0.0.1:{port}/cameras/1?q=30"
        config = os.path.join(work, "qebclient.config")
        with open(config, "w") as f:
            f.write("<Config><QebClient><ServerTCPIP>127.0.0.1</ServerTCPIP>"
                    f"<ServerTCPPort>{port}</ServerTCPPort><Frequency Mean=\"25\"/></QebClient></Config>\n")
        logs = {name: open(os.path.join(work, name + ".log"), "w") for name in ("QebFeeder", "ffmpeg", "GStreamer")}
        procs["QebFeeder"] = start([os.path.join(bin_dir, "QebFeeder"), config], logs["QebFeeder"])
        progress = os.path.join(work, "ffmpeg.progress")
        procs["ffmpeg"] = start(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-stats_period", "1",
                                 "-progress", progress, "-f", "mpjpeg", "-i", url, "-c", "copy", "-f", "null", "-"],
                                logs["ffmpeg"])
        sock = os.path.join(work, "gst.sock")
        procs["GStreamer"] = start(["gst-launch-1.0", "-v", "souphttpsrc", f"location={url}", "!", "multipartdemux",
                                    "!", "fpsdisplaysink", "text-overlay=false", "signal-fps-measurements=false",
                                    "fps-update-interval=100", "sync=false",
                                    f"video-sink=shmsink socket-path={sock} wait-for-connection=false sync=false"],
                                   logs["GStreamer"])
        gst_log = os.path.join(work, "GStreamer.log")
        procs["bare"] = start([os.path.join(bin_dir, "bare_reader"), str(port)], open(os.path.join(work, "bare.log"), "w"))

        def pictures(name):
            if name == "bare":
                return 0  # it counts nothing: it gets what ffmpeg gets (below)
            if name == "QebFeeder":
                return block.frame_id()
            if name == "ffmpeg":
                return last_number(progress, r"frame=(\d+)")
            return last_number(gst_log, r"rendered: (\d+)")

        def sample(name):
            """CPU time and picture count of one peer, taken together. ffmpeg
            reports its count once a second (more often would cost it CPU
            that it does not spend on pictures), so it is sampled right
            when a new count appears."""
            if name == "ffmpeg":
                seen = pictures(name)
                deadline = time.monotonic() + 3.0
                while pictures(name) == seen and time.monotonic() < deadline:
                    time.sleep(0.002)
            return cpu_ns(procs[name].pid), pictures(name), time.monotonic()

        time.sleep(WARM_UP_S)
        begin = {n: sample(n) for n in procs}
        time.sleep(seconds)
        end = {n: sample(n) + (peak_rss_kb(procs[n].pid),) for n in procs}
        for name, p in procs.items():
            if p.poll() is not None:
                raise RuntimeError(f"{name} ended early; see {work}/{name}.log")
        figures = {}
        for n in procs:
            count = end[n][1] - begin[n][1]
            cpu = end[n][0] - begin[n][0]
            elapsed = end[n][2] - begin[n][2]
            if n == "bare":
                count = figures["ffmpeg"][1] * elapsed
            figures[n] = (cpu / 1000.0 / count if count else float("nan"), count / elapsed, end[n][3])
        return figures
    finally:
        block.close()
        for p in procs.values():
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in procs.values():
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        sim.terminate()
        sim.wait()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    install_missing()
    lock = open("/tmp/qeb_block.test-lock", "a")
    fcntl.flock(lock, fcntl.LOCK_EX)
    work = tempfile.mkdtemp(prefix="qeb_peers.")
    print(f"one camera_simulator at 25 pictures/s over loopback, all four at once; {WARM_UP_S:.0f} s warm-up, "
          f"then {seconds:.0f} s measured")
    for sizes in ("8000-15000", "40000-60000"):
        f = run(build, seconds, sizes, work)
        print(f"\n== pictures of {sizes} bytes")
        print(f"{'':10} {'CPU us/picture':>15} {'pictures/s':>11} {'peak RSS kB':>12}")
        for name, (cpu, rate, rss) in f.items():
            print(f"{name:10} {cpu:15.1f} {rate:11.2f} {rss:12d}")
        q, ff, gst = f["QebFeeder"], f["ffmpeg"], f["GStreamer"]
        print(f"QebFeeder CPU per picture / ffmpeg's:   {q[0] / ff[0]:.2f}  (goal at most 0.50)")
        print(f"QebFeeder peak RSS / GStreamer's:       {q[2] / gst[2]:.2f}  (goal at most 0.25)")
        print(f"QebFeeder pictures/s at Mean 25:        {q[1]:.2f}  (goal at least 24.5)")
        print(f"bare reader's CPU per picture / ffmpeg's: {f['bare'][0] / ff[0]:.2f}  (the least a reader that wakes "
              "once a picture costs here)")
    shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
