#!/usr/bin/env python3
"""The editor page's speed with every control on: preview frame time during a slider drag on a
24 MP photo against a 2 MP photo (in the shell); the full-resolution JPEG export of the 24 MP
photo and opening it to its first preview frame, in the shell against the same page in headless
Chromium. Opening is timed in fresh pages, the shell's and Chromium's alternately, each going
first every other time. Prints the times and the ratios of one run.

usage: page-bench.py SHELL PAGE_DIR"""
import base64, json, os, shutil, socket, subprocess, sys, tempfile, time

here = os.path.dirname(os.path.abspath(__file__))
# The page's save stream, as the page itself streams, and the bench's opening, in its own scope.
slicing = open(os.path.join(here, "../../page/src/slicing.js")).read().replace("export ", "")
opening = open(os.path.join(here, "open.js")).read()
script = "(async function () {\n%s\n%s\nreturn await %s;\n})()" % (
    slicing, opening, open(os.path.join(here, "bench.js")).read())
open_script = "(async function () {\n%s\nreturn { openMs: await openPhoto('bench.jpg') };\n})()" % opening
# Fresh pages per side in which opening alone is timed, beside the opening of the whole run.
OPEN_ROUNDS = 4


def make_photo(path, size):
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=%s" % size, "-frames:v", "1", "-q:v", "3", path], check=True)
    return base64.b64encode(open(path, "rb").read()).decode()


def run_in_shell(shell, page_dir, photo64, script=script):
    home = tempfile.mkdtemp(prefix="page-bench-")
    a, b = socket.socketpair()
    env = dict(os.environ, HOME=home, TMPDIR=home, GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
               XDG_DATA_HOME=home + "/data", XDG_CONFIG_HOME=home + "/config",
               XDG_CACHE_HOME=home + "/cache")
    if os.geteuid() == 0:
        env["WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"] = "1"
    proc = subprocess.Popen([shell, "--automation-fd=%d" % b.fileno(), "--resources=" + page_dir],
                            pass_fds=[b.fileno()], env=env, stderr=subprocess.DEVNULL)
    b.close()
    f = a.makefile("rw")
    loaded = False
    next_id = [0]

    def call(obj):
        next_id[0] += 1
        obj["id"] = next_id[0]
        f.write(json.dumps(obj) + "\n")
        f.flush()
        while True:
            line = f.readline()
            if not line:
                raise RuntimeError("the shell went away")
            m = json.loads(line)
            if m.get("reply") == next_id[0]:
                return m
    try:
        while not loaded:
            line = f.readline()
            if not line:
                raise RuntimeError("the shell went away")
            loaded = json.loads(line).get("event") == "loaded"
        call({"cmd": "eval", "script": "window.__benchPhoto = %s; 1" % json.dumps(photo64)})
        r = call({"cmd": "callAsync", "body": "return await " + script})
        if r.get("error"):
            raise RuntimeError(r["error"])
        return r["result"]
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def run_in_chromium(page_dir, photo64, script=script):
    chromium = shutil.which("chromium")
    if not chromium:
        return None
    profile = tempfile.mkdtemp(prefix="page-bench-chromium-")
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    args = [chromium, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"]
    if os.geteuid() == 0:
        args.insert(1, "--no-sandbox")

    def child_fds():
        # Through fresh descriptors: dup2 onto the same number would keep close-on-exec.
        r, w = os.dup(to_browser_r), os.dup(from_browser_w)
        os.dup2(r, 3)
        os.dup2(w, 4)
    proc = subprocess.Popen(args, preexec_fn=child_fds,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
    os.close(to_browser_r)
    os.close(from_browser_w)
    out = os.fdopen(to_browser_w, "wb")
    inp = os.fdopen(from_browser_r, "rb")
    buffer = b""
    next_id = [0]

    def send(method, params=None, session=None):
        nonlocal buffer
        next_id[0] += 1
        msg = {"id": next_id[0], "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        out.write(json.dumps(msg).encode() + b"\0")
        out.flush()
        while True:
            while b"\0" not in buffer:
                chunk = inp.read1(1 << 20)
                if not chunk:
                    raise RuntimeError("chromium went away")
                buffer += chunk
            raw, buffer = buffer.split(b"\0", 1)
            m = json.loads(raw)
            if m.get("id") == next_id[0]:
                if "error" in m:
                    raise RuntimeError(m["error"])
                return m["result"]
    try:
        url = "file://" + os.path.join(page_dir, "index.html")
        target = send("Target.createTarget", {"url": url})["targetId"]
        session = send("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        for _ in range(200):
            r = send("Runtime.evaluate", {"expression": "document.readyState == 'complete' && typeof exportDims",
                                          "returnByValue": True}, session)
            if r["result"].get("value") == "function":
                break
            time.sleep(0.05)
        send("Runtime.evaluate", {"expression": "window.__benchPhoto = %s; 1" % json.dumps(photo64)}, session)
        r = send("Runtime.evaluate", {"expression": script, "awaitPromise": True, "returnByValue": True}, session)
        if "exceptionDetails" in r:
            raise RuntimeError(json.dumps(r["exceptionDetails"])[:500])
        return r["result"]["value"]
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


STAGES = [("render", "render at full size into a 2D canvas"),
          ("encode", "JPEG encoding (toBlob)"),
          ("slices", "base64 slices, posts dropped"),
          ("bridge", "stream through the bridge to a file")]


def print_stages(shell, peer):
    print("the export stage by stage (median of 3):   shell  chromium")
    for key, what in STAGES:
        cell = lambda d: ("%6.0f ms" % d[key]) if key in d else "        -"
        print("  %-38s %s %s" % (what, cell(shell), cell(peer)))


def main():
    shell, page_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    work = tempfile.mkdtemp(prefix="page-bench-photos-")
    try:
        big = make_photo(os.path.join(work, "24mp.jpg"), "6000x4000")
        small = make_photo(os.path.join(work, "2mp.jpg"), "1732x1155")
        shell_big = run_in_shell(shell, page_dir, big)
        shell_small = run_in_shell(shell, page_dir, small)
        print("preview frame during a slider drag (median of 40):")
        print("  24 MP %s: %.2f ms" % (shell_big["dims"], shell_big["frameMs"]))
        print("   2 MP %s: %.2f ms" % (shell_small["dims"], shell_small["frameMs"]))
        print("  ratio 24 MP / 2 MP: %.2f (goal <= 1.2)" % (shell_big["frameMs"] / shell_small["frameMs"]))
        print("full-resolution JPEG export of the 24 MP photo (median of 3):")
        print("  shell:    %.0f ms (%d bytes)" % (shell_big["exportMs"], shell_big["bytes"]))
        peer = run_in_chromium(page_dir, big)
        if peer is None:
            print("  chromium: not installed (bash scripts/setup.sh bench/deps.txt)")
            print("opening the 24 MP JPEG to its first preview frame: shell %.0f ms" % shell_big["openMs"])
            print_stages(shell_big["stageMs"], {})
            return
        print("  chromium: %.0f ms (%d bytes)" % (peer["exportMs"], peer["bytes"]))
        print("  ratio shell / chromium: %.2f (goal <= 1.0)" % (shell_big["exportMs"] / peer["exportMs"]))
        opens = {"shell": [shell_big["openMs"]], "chromium": [peer["openMs"]]}
        sides = [("shell", lambda: run_in_shell(shell, page_dir, big, open_script)),
                 ("chromium", lambda: run_in_chromium(page_dir, big, open_script))]
        for i in range(OPEN_ROUNDS):
            for side, run in (sides if i % 2 else sides[::-1]):
                opens[side].append(run()["openMs"])
        median = {side: sorted(times)[len(times) // 2] for side, times in opens.items()}
        print("opening the 24 MP JPEG to its first preview frame (median of %d fresh pages):"
              % len(opens["shell"]))
        for side in ("shell", "chromium"):
            print("  %-9s %.0f ms (%s)" % (side + ":", median[side],
                                          " ".join("%.0f" % t for t in opens[side])))
        print("  ratio shell / chromium: %.2f (goal <= 1.0)" % (median["shell"] / median["chromium"]))
        print_stages(shell_big["stageMs"], peer["stageMs"])
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
