"""What the viewer's display tests share: a held connection to the display, xdotool, pixels of
a window, waiting, a copy of the viewer in a folder of its own, and the end of a run (close
request, exit status, report)."""
import ctypes
import ctypes.util
import os
import re
import shutil
import stat
import subprocess
import time

RESOURCES = ("ColorProfiles", "Resources", "Shaders", "empty.tif")
TITLE = "^QZM Viewer$"
# The viewer's log line when a close request or signal ends a load before it is over.
CLOSED_WHILE_LOADING = "closed while loading"

_held_display = None


def load_xlib():
    """Xlib through ctypes, with the prototypes of the calls the tests make."""
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XDestroyWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    xlib.XResizeWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_uint, ctypes.c_uint]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    return xlib


def destroy_window(window):
    """Destroys the window (an id as xdotool prints it) from a connection of its own, as a tool
    or a window manager that goes away would."""
    xlib = load_xlib()
    display = xlib.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the display %s" % os.environ.get("DISPLAY"))
    xlib.XDestroyWindow(display, int(window, 0))
    xlib.XSync(display, 0)
    xlib.XCloseDisplay(display)


def resize_window(window, width, height):
    """Resizes the window from a connection of its own, as another program may."""
    xlib = load_xlib()
    display = xlib.XOpenDisplay(None)
    if not display:
        raise RuntimeError("cannot open the display %s" % os.environ.get("DISPLAY"))
    xlib.XResizeWindow(display, int(window, 0), width, height)
    xlib.XSync(display, 0)
    xlib.XCloseDisplay(display)


SANITIZER_MARKS = ("ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer", "AddressSanitizer:DEADLYSIGNAL")


def sanitizer_report(errors):
    """The first lines of a sanitizer's report in errors (a file), or empty."""
    errors.seek(0)
    said = errors.read()
    for mark in SANITIZER_MARKS:
        at = said.find(mark)
        if at >= 0:
            return "\n".join(said[at:].splitlines()[:12])
    return ""


def shared_folders(temporary):
    """The user's shared folders in temporary, a folder the viewers were given as TMPDIR:
    "qz-<uid>", or "qz-<uid>-XXXXXX" when somebody else had taken that name."""
    prefix = "qz-%d" % os.getuid()
    if not os.path.isdir(temporary):
        return []
    return sorted(os.path.join(temporary, name) for name in os.listdir(temporary)
                  if name == prefix or name.startswith(prefix + "-"))


def unpacked_files(temporary, pid=None):
    """What viewers unpacked: the files in the "QZM" folder of each viewer's own folder
    ("<shared>/<pid>/QZM/"), of the viewer pid alone when it is given."""
    found = []
    for shared in shared_folders(temporary):
        for own in sorted(os.listdir(shared)):
            if not re.fullmatch(r"\d+(-\d+)?", own) or (pid is not None and own.split("-")[0] != str(pid)):
                continue
            for folder, _, names in os.walk(os.path.join(shared, own, "QZM")):
                found.extend(os.path.join(folder, name) for name in names)
    return sorted(found)


def left_behind(temporary):
    """Everything in temporary once the viewers have ended, folders and locks among it."""
    found = []
    for folder, dirs, names in os.walk(temporary):
        found.extend(os.path.join(folder, name) for name in names)
        found.extend(os.path.join(folder, name) + "/" for name in dirs
                     if not os.listdir(os.path.join(folder, name)))
    return sorted(found)


def hold_display(seconds=10):
    """Keeps one connection to the display until the test ends. An X server started without
    -noreset resets when its last client leaves, and a viewer that connects meanwhile cannot
    open the display; between two launches the test itself may be the only client. The
    server may still be resetting after the previous test: wait until it takes a client."""
    global _held_display
    if _held_display:
        return
    xlib = load_xlib()

    def connect():
        global _held_display
        _held_display = xlib.XOpenDisplay(None)
        return bool(_held_display)

    if not wait_for(connect, seconds):
        raise RuntimeError("the display %s takes no client after %d s" % (os.environ.get("DISPLAY"), seconds))


def skip_without_display():
    """True, with the line that marks the test skipped, when there is no display; otherwise
    the display is held for the rest of the test."""
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display")
        return True
    hold_display()
    return False


def xdotool(*args, check=True):
    return subprocess.run(["xdotool", *args], check=check, capture_output=True, text=True).stdout.strip()


def pixel(window, x, y):
    out = subprocess.run(["import", "-window", window, "-crop", "1x1+%d+%d" % (x, y), "-depth", "8", "txt:-"],
                         check=True, capture_output=True, text=True).stdout
    m = re.search(r"\((\d+),(\d+),(\d+)", out.splitlines()[-1])
    return tuple(int(v) for v in m.groups())


def client_size(window):
    m = re.search(r"Geometry: (\d+)x(\d+)", xdotool("getwindowgeometry", window))
    return int(m.group(1)), int(m.group(2))


def find_window(title, proc=None, errors=None, seconds=60):
    """The first visible window whose name matches title. xdotool's own --sync can fail
    when a window it matched (a viewer that just closed) goes away under it, so poll.
    When proc, the viewer, ends first, that is said at once with the start of what it wrote
    to errors (its standard error's file)."""
    found = []

    def look():
        found[:] = xdotool("search", "--onlyvisible", "--name", title, check=False).splitlines()
        return bool(found) or (proc is not None and proc.poll() is not None)

    if not wait_for(look, seconds):
        raise RuntimeError("no visible window named %s after %d s" % (title, seconds))
    if not found:
        raise RuntimeError("the viewer ended with status %d before it showed a window named %s%s" %
                           (proc.returncode, title, said_on(errors, ":\n")))
    return found[0]


def window_while_running(proc, visible_only=False, seconds=60):
    """The main window, shown or not unless visible_only: a hidden one is made just before the
    environment is read, so it is polled for closely. None when proc ends first or none comes
    within seconds."""
    args = ["search", "--onlyvisible", "--name", TITLE] if visible_only else ["search", "--name", TITLE]
    end = time.time() + scaled(seconds)
    while time.time() < end and proc.poll() is None:
        found = xdotool(*args, check=False).splitlines()
        if found:
            return found[0]
        time.sleep(0.02)
    return None


def time_scale():
    """How many times longer than on an idle machine of four cores a wait may take here. The
    build's slowdown comes from the test's registration (QZ_TEST_SLOWDOWN: the sanitizer build
    runs several times slower); fewer cores and other work on them slow everything alike.
    QZ_STRICT_TIMES=1 takes the limits as they are, for measuring what a user gets on an idle
    machine (scripts/close_latency.py)."""
    if os.environ.get("QZ_STRICT_TIMES") == "1":
        return 1.0
    slowdown = float(os.environ.get("QZ_TEST_SLOWDOWN", "1") or 1)
    cores = max(1, len(os.sched_getaffinity(0)))
    busy = os.getloadavg()[0] / cores
    return max(1.0, slowdown) * max(1.0, 4.0 / cores) * max(1.0, busy)


def scaled(seconds):
    """A limit for waiting on an event, scaled to this build and machine."""
    return seconds * time_scale()


def wait_for(predicate, seconds=10):
    end = time.time() + scaled(seconds)
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return False


def wait_until_no_window(title="^QZM Viewer$", seconds=10):
    """Before a viewer starts: the window of one that just ended can still be listed for a
    moment, and a test that looks for the new one would take it for it."""
    wait_for(lambda: not xdotool("search", "--name", title, check=False), seconds)


def close(proc, send_close, window, failures, what=None):
    """Asks the window to close; the viewer must then end with status 0."""
    subprocess.run([send_close, window], check=True)
    code = proc.wait(timeout=scaled(10))
    if code != 0:
        failures.append(("%s: " % what if what else "") + "exit status %d after a close request" % code)


def start_with_phase_report(viewer, style, work, env=None, stderr=subprocess.DEVNULL):
    """Starts the viewer on style with its phase report asked for in work; gives the viewer and
    the report's path, for expect_first_frame."""
    shown = os.path.join(work, "phases.txt")
    proc = subprocess.Popen([viewer, style], env=dict(os.environ if env is None else env, QZ_PHASE_TIMES=shown),
                            stdout=subprocess.DEVNULL, stderr=stderr)
    return proc, shown


def expect_first_frame(shown, failures, seconds=60):
    """The phase report asked for with QZ_PHASE_TIMES (shown) is written at the first frame
    that shows the style, its textures in."""
    if not wait_for(lambda: os.path.exists(shown) and os.path.getsize(shown) > 0, seconds):
        failures.append("the style's first frame was not drawn")


def phase_marks(path):
    """The phase report's marks in seconds of time.monotonic (the same clock)."""
    marks = {}
    if os.path.exists(path):
        for line in open(path).read().splitlines()[1:]:
            name, ns = line.split()
            marks[name] = int(ns) / 1e9
    return marks


def reported_phases(proc, path, seconds=120):
    """The marks of the phase report at path once the viewer has written it; what is there
    when the viewer ends first or seconds pass."""
    end = time.time() + scaled(seconds)
    while proc.poll() is None and time.time() < end and not (os.path.exists(path) and os.path.getsize(path)):
        time.sleep(0.05)
    return phase_marks(path)


def logged_close(log):
    """Whether the log file says a load was ended before it was over."""
    text = open(log, encoding="utf-8", errors="replace").read() if os.path.exists(log) else ""
    return CLOSED_WHILE_LOADING in text


def answer_seconds(proc, log, sent, seconds):
    """Seconds from sent (time.time) until the log says the load was ended, the viewer ended or
    seconds (as given, not scaled) passed. Ending takes a while after the answer (the unpacked
    files are removed), so the answer is timed by its log line."""
    while proc.poll() is None and not logged_close(log) and time.time() < sent + seconds:
        time.sleep(0.01)
    return time.time() - sent


def expect_end(proc, limit, failures, name, after):
    """The viewer, asked to end, must end with status 0 within limit seconds (scaled by the
    caller); after says after what, in the message when it does not."""
    try:
        code = proc.wait(timeout=limit)
        if code != 0:
            failures.append("%s: exit status %d" % (name, code))
    except subprocess.TimeoutExpired:
        failures.append("%s: still running %.1f s %s" % (name, limit, after))


def expect_no_sanitizer_report(errors, failures, name):
    report = sanitizer_report(errors)
    if report:
        failures.append("%s: %s" % (name, report))


def stop(proc):
    """Kills the viewer if it still runs and reaps it."""
    if proc.poll() is None:
        proc.kill()
        proc.wait()


def kill_leftover(proc, failures):
    """A viewer of a loop of runs still running when the test ends is killed, and a failure."""
    if proc is not None and proc.poll() is None:
        proc.kill()
        failures.append("a viewer was still running")


def finish(proc, failures, name):
    """Kills a viewer still running (a failure), prints the result and gives the exit status."""
    if proc is not None and proc.poll() is None:
        proc.kill()
        failures.append("the viewer was still running")
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("%s: 1 passed, 0 failed" % name)
    return 1 if failures else 0


def copy_viewer(viewer, folder):
    """The viewer reads its run-time data and DefEnv.mvr beside its own file: a copy in a
    folder of its own can be given another environment."""
    target = os.path.join(folder, "qzmviewer")
    try:
        os.link(viewer, target)
    except OSError:
        shutil.copy2(viewer, target)
    source = os.path.dirname(os.path.realpath(viewer))
    for name in RESOURCES:
        os.symlink(os.path.join(source, name), os.path.join(folder, name))
    return target


def executable_script(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


def cancelling_zenity(folder):
    """A zenity in folder, put first on PATH, that cancels any dialog at once."""
    executable_script(os.path.join(folder, "zenity"), "#!/bin/sh\nexit 1\n")


def viewer_with_environment(viewer, folder, make_env):
    """A copy of the viewer in folder (made here) with the DefEnv.mvr that make_env, a
    generator and its arguments after the output file, writes; and a zenity beside it that
    cancels the dialog asking for a style the viewer cannot open."""
    os.mkdir(folder)
    copy = copy_viewer(viewer, folder)
    subprocess.run([make_env[0], os.path.join(folder, "DefEnv.mvr")] + list(make_env[1:]), check=True)
    cancelling_zenity(folder)
    return copy


def said_on(errors, lead=""):
    """The first lines written to errors (a file), after lead; empty when there are none."""
    if errors is None:
        return ""
    errors.seek(0)
    said = errors.read()
    return lead + "\n".join(said.splitlines()[:10]) if said else ""


def expect_quiet(errors, failures):
    """A normal run writes nothing to standard error (errors: the file it was sent to)."""
    said = said_on(errors, "standard error is not empty:\n")
    if said:
        failures.append(said)


def cpu_seconds(pid):
    """User and system CPU time the process has used so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        # The name in parentheses may hold spaces; the fields after it are fixed.
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def window_shot(window):
    """The window's pixels as bytes of r, g, b, as the screen shows them there."""
    return subprocess.run(["import", "-window", window, "-depth", "8", "rgb:-"],
                          check=True, capture_output=True).stdout


def screen_shot(x, y, width, height):
    """The screen's pixels in that area as bytes of r, g, b: what is seen there, whichever
    window shows it (a shot of a covered window does not show what covers it)."""
    return subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (width, height, x, y),
                           "-depth", "8", "rgb:-"], check=True, capture_output=True).stdout


def idle_shot(proc, shoot, seconds=60):
    """The picture shoot() takes once the viewer draws no more: over one second it used next to
    no CPU time and the picture stayed the same. None when that did not come within seconds."""
    end = time.time() + scaled(seconds)
    while time.time() < end:
        picture, used = shoot(), cpu_seconds(proc.pid)
        time.sleep(1.0)
        if cpu_seconds(proc.pid) - used < 0.02 and shoot() == picture:
            return picture
    return None


def differing_share(a, b):
    """The share of pixels (r, g, b bytes) that differ between two pictures of one size."""
    n = min(len(a), len(b)) // 3
    return sum(1 for i in range(0, n * 3, 3) if a[i:i + 3] != b[i:i + 3]) / max(n, 1)


class SolidCover:
    """A window of one colour mapped over an area of the screen from a connection of its own,
    as another program's window passing over the viewer would be."""

    def __init__(self, x, y, width, height, rgb):
        self.xlib = load_xlib()
        xlib = self.xlib
        xlib.XDefaultScreen.argtypes = [ctypes.c_void_p]
        xlib.XRootWindow.restype = ctypes.c_ulong
        xlib.XRootWindow.argtypes = [ctypes.c_void_p, ctypes.c_int]
        xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
        xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                             ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong,
                                             ctypes.c_ulong]
        xlib.XMapRaised.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xlib.XUnmapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.display = xlib.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("cannot open the display %s" % os.environ.get("DISPLAY"))
        root = xlib.XRootWindow(self.display, xlib.XDefaultScreen(self.display))
        pixel = (rgb[0] << 16) | (rgb[1] << 8) | rgb[2]
        self.window = xlib.XCreateSimpleWindow(self.display, root, x, y, width, height, 0, pixel, pixel)
        xlib.XMapRaised(self.display, self.window)
        xlib.XSync(self.display, 0)

    def remove(self):
        """Unmaps and destroys the window, and lets go of the display."""
        if not self.display:
            return
        self.xlib.XUnmapWindow(self.display, self.window)
        self.xlib.XDestroyWindow(self.display, self.window)
        self.xlib.XSync(self.display, 0)
        self.xlib.XCloseDisplay(self.display)
        self.display = None
