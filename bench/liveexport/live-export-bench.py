#!/usr/bin/env python3
"""A Live Photo export in the real shell and page against an ffmpeg pipeline doing the same kind of
job. A 3 s 1440x1080 pair (H.264 and AAC, as a phone records it) is opened in the editor, given an
edit (exposure and saturation), exported as a Live Photo, and timed from the request to the Live
asset in the photo library. The peer decodes the same clip, applies a colour filter, encodes it
with libx264 -preset fast -crf 18 and encodes the still with heif-enc -q 90, and is run alternately
with the shell. Prints both times and the ratio of one run, the processor time each side used (for
the shell by process, the page's software GL threads apart: what a loaded machine shares out), the
exported movie's size, and the
rate control alone: the same edited frames (lossless) through our encoder and through ffmpeg's
libx264 at CRF 18, with both sizes and both SSIMs against those frames.

usage: live-export-bench.py SHELL PAGE_DIR TOOL [rounds]"""
import base64, json, os, re, resource, shutil, socket, subprocess, sys, tempfile, time

FFMPEG = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]


def make_pair(work):
    clip = os.path.join(work, "IMG_0001.mov")
    still = os.path.join(work, "IMG_0001.jpg")
    subprocess.run(FFMPEG + ["-f", "lavfi", "-i", "testsrc2=size=1440x1080:rate=30,noise=alls=6:allf=t",
                             "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "3",
                             "-c:v", "libx264", "-preset", "medium", "-b:v", "1200k",
                             "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "96k", clip], check=True)
    subprocess.run(FFMPEG + ["-ss", "1.5", "-i", clip, "-frames:v", "1", "-q:v", "2", still],
                   check=True)
    return still, clip


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def peer(work, still, clip):
    out = os.path.join(work, "peer.mp4")
    heic = os.path.join(work, "peer.heic")
    c0 = children_cpu()
    t0 = time.monotonic()
    subprocess.run(FFMPEG + ["-i", clip, "-vf", "eq=brightness=0.06:saturation=1.3",
                             "-c:v", "libx264", "-preset", "fast", "-crf", "18", "-c:a", "copy", out],
                   check=True)
    subprocess.run(["heif-enc", "-q", "90", still, "-o", heic], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - t0, children_cpu() - c0


TICK = os.sysconf("SC_CLK_TCK")


def processes(root):
    """The shell and every process it started (web, network), by pid."""
    found = [root]
    for pid in found:
        try:
            found += [int(k) for k in open("/proc/%d/task/%d/children" % (pid, pid)).read().split()]
        except OSError:
            pass
    return found


def cpu_by_process(root):
    """Processor seconds so far of each process (threads that ended included), and of the
    software GL threads ("llvmpipe-N") of each, by (pid, name)."""
    out = {}
    for pid in processes(root):
        try:
            name = open("/proc/%d/comm" % pid).read().strip()
            fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
            out[(pid, name)] = (int(fields[11]) + int(fields[12])) / TICK
            gl = 0
            for tid in os.listdir("/proc/%d/task" % pid):
                stat = open("/proc/%d/task/%s/stat" % (pid, tid)).read()
                if "(llvmpipe-" in stat:
                    f = stat.rsplit(")", 1)[1].split()
                    gl += (int(f[11]) + int(f[12])) / TICK
            out[(pid, name + " software GL")] = gl
        except OSError:
            pass
    return out


class Shell:
    def __init__(self, shell, page_dir):
        self.home = tempfile.mkdtemp(prefix="live-bench-")
        a, b = socket.socketpair()
        env = dict(os.environ, HOME=self.home, TMPDIR=self.home, GSETTINGS_BACKEND="memory",
                   NO_AT_BRIDGE="1", XDG_DATA_HOME=self.home + "/data",
                   XDG_CONFIG_HOME=self.home + "/config", XDG_CACHE_HOME=self.home + "/cache",
                   XDG_PICTURES_DIR=self.home + "/Pictures")
        if os.geteuid() == 0:
            env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
        self.proc = subprocess.Popen([shell, "--automation-fd=%d" % b.fileno(),
                                      "--resources=" + page_dir],
                                     pass_fds=[b.fileno()], env=env, stderr=subprocess.DEVNULL)
        b.close()
        self.f = a.makefile("rw")
        self.next_id = 0
        self.events = []
        while not any(e.get("event") == "loaded" for e in self.events):
            self._read()

    def _read(self):
        line = self.f.readline()
        if not line:
            raise RuntimeError("the shell went away")
        m = json.loads(line)
        if "event" in m:
            m["_t"] = time.monotonic()
            self.events.append(m)
        return m

    def call(self, obj):
        self.next_id += 1
        obj["id"] = self.next_id
        self.f.write(json.dumps(obj) + "\n")
        self.f.flush()
        while True:
            m = self._read()
            if m.get("reply") == self.next_id:
                return m

    def eval(self, script):
        r = self.call({"cmd": "eval", "script": script})
        if r.get("error"):
            raise RuntimeError(r["error"])
        return r.get("result")

    def deliver(self, path, mime):
        text = base64.b64encode(open(path, "rb").read()).decode()
        name = os.path.basename(path)
        piece = 180000
        total = max(1, -(-len(text) // piece))
        self.eval("window.__lumoLiveFile(%s, %s, %d); 1" % (json.dumps(name), json.dumps(mime), total))
        for i in range(total):
            self.eval("window.__lumoLiveChunk(%s, %d, %s); 1" %
                      (json.dumps(name), i, json.dumps(text[i * piece:(i + 1) * piece])))
        self.eval("window.__lumoLiveFileEnd(%s); 1" % json.dumps(name))

    def live_assets(self):
        assets = self.call({"cmd": "photoLibrary"}).get("assets", [])
        return [a for a in assets if any(r.get("type") == 9 for r in a.get("resources", []))]

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)


def pictures_path(s, since):
    """Which side made the motion's pictures (the shell logs it when it makes them from the clip
    through a colour table), for the bench's output."""
    made = [e for e in s.events[since:] if e.get("event") == "log" and
            "pictures from the clip: made by the shell" in e.get("line", "")]
    if made:
        return "the shell made them from the clip through a colour table (%s)" % made[-1]["line"]
    return "the page drew them and sent them as frames"


def export_once(shell, still, clip):
    s = Shell(shell, page_dir)
    try:
        s.call({"cmd": "photoAccess", "level": 1, "status": 3})
        s.deliver(still, "image/jpeg")
        s.deliver(clip, "video/quicktime")
        for _ in range(400):
            if s.eval("!!(LIVE.pair && LIVE.video && LIVE.video.readyState >= 2)"):
                break
            time.sleep(0.05)
        else:
            raise RuntimeError("the pair did not open")
        s.eval("""(function () {
          for (const [key, v] of [["exposure", 30], ["saturation", 40]]) {
            const slider = document.querySelector("[data-adjust=" + key + "]");
            slider.value = String(v);
            slider.dispatchEvent(new Event("input"));
            slider.dispatchEvent(new Event("change"));
          }
          return 1; })()""")
        time.sleep(0.5)
        since = len(s.events)
        c0 = cpu_by_process(s.proc.pid)
        t0 = time.monotonic()
        s.call({"cmd": "post", "body": {"op": "exportLive"}})
        while True:
            assets = s.live_assets()
            if assets:
                break
            alerts = [e for e in s.events if e.get("event") == "alert"]
            if alerts:
                raise RuntimeError("export failed: %s" % json.dumps(alerts[-1]))
            if time.monotonic() - t0 > 120:
                raise RuntimeError("no Live asset after 120 s")
            time.sleep(0.02)
        elapsed = time.monotonic() - t0
        c1 = cpu_by_process(s.proc.pid)
        used = {k[1]: c1[k] - c0.get(k, 0) for k in c1}
        marks = {}
        for e in s.events:
            if e.get("event") == "progress" and e.get("work") == "livePhoto":
                if "first frame" not in marks and e.get("done", 0) >= 1:
                    marks["first frame"] = e["_t"] - t0
                if e.get("total") and e.get("done") == e.get("total") and "last frame" not in marks:
                    marks["last frame"] = e["_t"] - t0
            if e.get("event") == "progressEnd" and "saved" not in marks and e["_t"] > t0:
                marks["saved"] = e["_t"] - t0
        print("  timeline (s): " + ", ".join("%s %.2f" % kv for kv in marks.items()) +
              ", in the library %.2f" % elapsed)
        print("  pictures: " + pictures_path(s, since))
        total = sum(v for k, v in used.items() if not k.endswith("software GL"))
        print("  processor time (s): %.2f; " % total +
              ", ".join("%s %.2f" % kv for kv in sorted(used.items()) if kv[1] >= 0.05))
        movie = next(r["file"] for r in assets[0]["resources"] if r["type"] == 9)
        kept = os.path.join(os.path.dirname(still), "ours.mov")
        shutil.copy(movie, kept)
        return elapsed, kept, total
    finally:
        s.close()


def ssim(a, b):
    r = subprocess.run(["ffmpeg", "-nostdin", "-i", a, "-i", b, "-lavfi",
                        "[0:v]scale=1440:1080[a];[1:v]scale=1440:1080[b];[a][b]ssim", "-f", "null", "-"],
                       capture_output=True, text=True)
    m = re.search(r"All:([0-9.]+)", r.stderr)
    return float(m.group(1)) if m else float("nan")


def load():
    return open("/proc/loadavg").read().split()[0]


if __name__ == "__main__":
    shell, page_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    tool = sys.argv[3]
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    work = tempfile.mkdtemp(prefix="live-bench-fx-")
    try:
        still, clip = make_pair(work)
        ours, theirs, ours_cpu, theirs_cpu = [], [], [], []
        print("load average before: %s" % load())
        for i in range(rounds):
            elapsed, movie, cpu = export_once(shell, still, clip)
            ours.append(elapsed)
            ours_cpu.append(cpu)
            t, c = peer(work, still, clip)
            theirs.append(t)
            theirs_cpu.append(c)
        print("load average after: %s" % load())
        med = lambda xs: sorted(xs)[len(xs) // 2]
        print("Live export, request to Live asset (median of %d): shell %.2f s, ffmpeg+heif-enc %.2f s,"
              " ratio %.2f (goal <= 2.0)" % (rounds, med(ours), med(theirs), med(ours) / med(theirs)))
        print("processor time (median): shell %.2f s, ffmpeg+heif-enc %.2f s, ratio %.2f" %
              (med(ours_cpu), med(theirs_cpu), med(ours_cpu) / med(theirs_cpu)))
        print("exported movie: %d bytes" % os.path.getsize(movie))
        # Rate control on the same frames: the edited frames (JPEG at ffmpeg's best quality, as
        # the encoder takes them) through our encoder (lumo-tool encode-frames) and through
        # ffmpeg's libx264 at CRF 18, both measured against those frames.
        frames = os.path.join(work, "frames")
        os.mkdir(frames)
        subprocess.run(FFMPEG + ["-i", clip, "-vf", "eq=brightness=0.06:saturation=1.3",
                                 "-q:v", "1", os.path.join(frames, "%03d.jpg")], check=True)
        jpegs = sorted(os.path.join(frames, f) for f in os.listdir(frames))
        lossless = os.path.join(work, "frames.mkv")
        subprocess.run(FFMPEG + ["-framerate", "30", "-i", os.path.join(frames, "%03d.jpg"),
                                 "-c:v", "ffv1", lossless], check=True)
        ours_movie = os.path.join(work, "ours-frames.mov")
        subprocess.run([tool, "encode-frames", "--size", "1440x1080", "--fps", "30", "--out",
                        ours_movie] + jpegs, check=True, stdout=subprocess.DEVNULL)
        crf = os.path.join(work, "crf18.mp4")
        subprocess.run(FFMPEG + ["-framerate", "30", "-i", os.path.join(frames, "%03d.jpg"),
                                 "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "fast",
                                 "-crf", "18", crf], check=True)
        a, b = os.path.getsize(ours_movie), os.path.getsize(crf)
        print("the same %d frames encoded: ours %d bytes, ffmpeg CRF 18 %d bytes, ratio %.2f (goal <= 1.5);"
              " SSIM ours %.4f, ffmpeg %.4f" % (len(jpegs), a, b, a / b, ssim(ours_movie, lossless),
                                                 ssim(crf, lossless)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
