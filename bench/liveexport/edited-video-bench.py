#!/usr/bin/env python3
"""An edited video saved in the real shell and page against ffmpeg doing the same job. A 10 s
1080p clip at 30 frames a second (H.264 and AAC, as a phone records it) is opened in the editor,
given an edit (exposure and saturation) and saved as an edited video, timed from the press of the
save button to the video in the photo library. The peer decodes the same clip, applies a colour
filter and encodes it with libx264 -preset fast -crf 18, copying the sound, and is run alternately
with the shell. Prints both times, the ratio of one run (median of the rounds) and both sizes.

usage: edited-video-bench.py SHELL PAGE_DIR [rounds]"""
import importlib.util, json, os, shutil, subprocess, sys, tempfile, time

# The shell driver and ffmpeg command of the Live export bench beside this one.
_spec = importlib.util.spec_from_file_location(
    "live_export_bench", os.path.join(os.path.dirname(os.path.abspath(__file__)), "live-export-bench.py"))
live = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(live)

VIDEO = 2  # a video asset and its video resource


def make_clip(work):
    clip = os.path.join(work, "VID_0001.mp4")
    subprocess.run(live.FFMPEG + ["-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30,noise=alls=6:allf=t",
                                  "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "10",
                                  "-c:v", "libx264", "-preset", "medium", "-b:v", "4000k",
                                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", clip], check=True)
    return clip


def peer(work, clip):
    out = os.path.join(work, "peer.mp4")
    t0 = time.monotonic()
    subprocess.run(live.FFMPEG + ["-i", clip, "-vf", "eq=brightness=0.06:saturation=1.3",
                                  "-c:v", "libx264", "-preset", "fast", "-crf", "18", "-c:a", "copy",
                                  out], check=True)
    return time.monotonic() - t0, out


def videos(s):
    return [a for a in s.call({"cmd": "photoLibrary"}).get("assets", [])
            if any(r.get("type") == VIDEO for r in a.get("resources", []))]


def open_clip(shell, page_dir, clip):
    """A shell with the clip open in its editor. On a busy machine the web view's media player now
    and then refuses a clip it plays otherwise (the page then lists it without opening it): such a
    start is counted and made again, since the bench times the save, not the opening."""
    for attempt in range(8):
        s = live.Shell(shell, page_dir)
        s.call({"cmd": "photoAccess", "level": 1, "status": 3})
        s.deliver(clip, "video/mp4")
        opened = time.monotonic()
        while time.monotonic() - opened < 60:
            if s.eval("!!(LIVE.video && !LIVE.pair && LIVE.video.readyState >= 2)"):
                if attempt:
                    print("  (the clip opened at start %d)" % (attempt + 1))
                return s
            time.sleep(0.05)
        s.close()
    raise RuntimeError("the clip did not open in eight starts")


def save_once(shell, page_dir, clip, work):
    s = open_clip(shell, page_dir, clip)
    try:
        s.eval("""(function () {
          for (const [key, v] of [["exposure", 30], ["saturation", 40]]) {
            const slider = document.querySelector("[data-adjust=" + key + "]");
            slider.value = String(v);
            slider.dispatchEvent(new Event("input"));
            slider.dispatchEvent(new Event("change"));
          }
          document.querySelector("#open-save").click();
          return 1; })()""")
        time.sleep(0.5)
        since = len(s.events)
        t0 = time.monotonic()
        s.eval("document.querySelector('#save').click(); 1")
        while True:
            found = videos(s)
            if found:
                break
            alerts = [e for e in s.events if e.get("event") == "alert"]
            if alerts:
                raise RuntimeError("saving failed: %s" % json.dumps(alerts[-1]))
            if time.monotonic() - t0 > 600:
                raise RuntimeError("no video after 600 s")
            time.sleep(0.05)
        elapsed = time.monotonic() - t0
        marks = {}
        for e in s.events:
            if e.get("event") == "progress" and e.get("work") == "video" and e["_t"] > t0:
                if "first frame" not in marks and e.get("done", 0) >= 1:
                    marks["first frame"] = e["_t"] - t0
                if e.get("total") and e.get("done") == e.get("total") and "last frame" not in marks:
                    marks["last frame"] = e["_t"] - t0
        print("  timeline (s): " + ", ".join("%s %.2f" % kv for kv in marks.items()) +
              ", in the library %.2f" % elapsed)
        print("  pictures: " + live.pictures_path(s, since))
        movie = next(r["file"] for r in found[0]["resources"] if r["type"] == VIDEO)
        kept = os.path.join(work, "ours.mp4")
        shutil.copy(movie, kept)
        return elapsed, kept
    finally:
        s.close()


if __name__ == "__main__":
    shell, page_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    work = tempfile.mkdtemp(prefix="edited-video-bench-")
    try:
        clip = make_clip(work)
        ours, theirs = [], []
        print("load average before: %s" % live.load())
        for i in range(rounds):
            elapsed, movie = save_once(shell, page_dir, clip, work)
            ours.append(elapsed)
            took, peer_movie = peer(work, clip)
            theirs.append(took)
        print("load average after: %s" % live.load())
        med = lambda xs: sorted(xs)[len(xs) // 2]
        print("edited 10 s 1080p video, save to video in the library (median of %d): shell %.2f s,"
              " ffmpeg %.2f s, ratio %.2f (goal <= 2.0)" % (rounds, med(ours), med(theirs),
                                                            med(ours) / med(theirs)))
        print("sizes: ours %d bytes, ffmpeg CRF 18 %d bytes" % (os.path.getsize(movie),
                                                               os.path.getsize(peer_movie)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
