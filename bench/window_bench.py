#!/usr/bin/python3
"""The desktop program's window from the outside: exec to the first useful paint, and the memory
of all its processes with the window shown, hidden to the tray and shown again.

    tests/support/with_xvfb bench/window_bench.py paint  build/release/orlenza [STARTS]
    tests/support/with_xvfb bench/window_bench.py memory build/release/orlenza
    tests/support/with_xvfb bench/window_bench.py back   build/release/orlenza [ROUNDS]

Each start gets an agent home and a home folder of its own (no settings, no documents). The
first useful paint is the first picture of the screen on which the page's light text stands
over the dark background; the screen is read through libX11 every few milliseconds.

Memory is the proportional set size (smaps_rollup) summed over the program and every process
below it (WebKit's web and network processes). "hidden" is read 10 s after the window was
closed (which hides it); "shown again" after a second start brought it back, and the time to
show again runs from that second start to the page's text on the screen.

"back" repeats that last step: one program, its window closed and left hidden for a while, then a
second start, timed to the window, to the page's text and to the second process's end; the
medians of ROUNDS rounds (default 7).
"""

import ctypes
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# ---- X11 through ctypes (no Python X library on the machine)

x11 = ctypes.CDLL("libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XGetImage.restype = ctypes.c_void_p
x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                          ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
x11.XDestroyImage.argtypes = [ctypes.c_void_p]
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.c_ulong),
                           ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                           ctypes.POINTER(ctypes.c_uint)]
x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
    ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_void_p)]
x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                           ctypes.c_void_p]
x11.XFlush.argtypes = [ctypes.c_void_p]
x11.XFree.argtypes = [ctypes.c_void_p]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


ALL_PLANES = 0xFFFFFFFFFFFFFFFF
Z_PIXMAP = 2
CLIENT_MESSAGE = 33
# Bytes of light text; the page's background (#0b1120) and the window's own stay below.
LIGHT = bytes(1 if b >= 0xA0 else 0 for b in range(256))
TEXT_BYTES = 600

display = x11.XOpenDisplay(None)
if not display:
    sys.exit("no X display: run under tests/support/with_xvfb")
root = x11.XDefaultRootWindow(display)


def light_bytes(width=1280, height=800):
    image = x11.XGetImage(display, root, 0, 0, width, height, ALL_PLANES, Z_PIXMAP)
    if not image:
        return 0
    info = XImage.from_address(image)
    data = ctypes.string_at(info.data, info.bytes_per_line * info.height)
    x11.XDestroyImage(image)
    return data.translate(LIGHT).count(1)


def text_on_screen():
    return light_bytes() >= TEXT_BYTES


# The window's own background (#0b1120), shown from the moment it is mapped.
BACKGROUND = bytes(1 if b == 0x20 else 0 for b in range(256))


def window_on_screen():
    image = x11.XGetImage(display, root, 0, 0, 200, 200, ALL_PLANES, Z_PIXMAP)
    if not image:
        return False
    info = XImage.from_address(image)
    data = ctypes.string_at(info.data, info.bytes_per_line * info.height)
    x11.XDestroyImage(image)
    return data.translate(BACKGROUND).count(1) > 5000


def windows_of(pid):
    """Top-level windows whose _NET_WM_PID is `pid`."""
    net_wm_pid = x11.XInternAtom(display, b"_NET_WM_PID", 0)
    root_ret, parent_ret = ctypes.c_ulong(), ctypes.c_ulong()
    children = ctypes.POINTER(ctypes.c_ulong)()
    count = ctypes.c_uint()
    found = []
    if not x11.XQueryTree(display, root, ctypes.byref(root_ret), ctypes.byref(parent_ret),
                          ctypes.byref(children), ctypes.byref(count)):
        return found
    for i in range(count.value):
        window = children[i]
        kind, fmt = ctypes.c_ulong(), ctypes.c_int()
        items, after = ctypes.c_ulong(), ctypes.c_ulong()
        value = ctypes.c_void_p()
        if x11.XGetWindowProperty(display, window, net_wm_pid, 0, 1, 0, 6, ctypes.byref(kind),
                                  ctypes.byref(fmt), ctypes.byref(items), ctypes.byref(after),
                                  ctypes.byref(value)) == 0 and value.value:
            if items.value == 1 and ctypes.cast(value, ctypes.POINTER(ctypes.c_long))[0] == pid:
                found.append(window)
            x11.XFree(value)
    if children:
        x11.XFree(children)
    return found


def ask_to_close(pid):
    """What a window manager sends when the user clicks the close button."""
    protocols = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    delete = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    for window in windows_of(pid):
        event = XClientMessageEvent(type=CLIENT_MESSAGE, send_event=1, display=display,
                                    window=window, message_type=protocols, format=32)
        event.data[0] = delete
        x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)


# ---- the program

def environment(folder):
    env = dict(os.environ)
    env["HOME"] = str(folder / "home")
    env["ZENTADOK_AGENT_HOME"] = str(folder / "agent")
    env["XDG_STATE_HOME"] = str(folder / "state")
    env["XDG_CONFIG_HOME"] = str(folder / "config")
    (folder / "home").mkdir()
    return env


def wait_for(predicate, limit_s, step_s=0.004):
    end = time.perf_counter() + limit_s
    while time.perf_counter() < end:
        if predicate():
            return True
        time.sleep(step_s)
    return False


def processes_below(pid):
    parents = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parents[int(entry.name)] = int(stat[stat.rfind(")") + 2:].split()[1])
    tree = {pid}
    grew = True
    while grew:
        grew = False
        for child, parent in parents.items():
            if parent in tree and child not in tree:
                tree.add(child)
                grew = True
    return tree


def pss_kb(pid):
    total = 0
    parts = []
    for member in sorted(processes_below(pid)):
        try:
            rollup = Path(f"/proc/{member}/smaps_rollup").read_text()
            name = Path(f"/proc/{member}/comm").read_text().strip()
        except OSError:
            continue
        for line in rollup.splitlines():
            if line.startswith("Pss:"):
                kb = int(line.split()[1])
                total += kb
                parts.append(f"{name} {kb / 1024:.1f}")
    return total, parts


def largest_mappings(pid, count=12):
    """The program's own mappings with the largest proportional set size, in MB."""
    sizes = {}
    name = None
    for line in Path(f"/proc/{pid}/smaps").read_text().splitlines():
        fields = line.split()
        if fields and not fields[0].endswith(":"):
            name = fields[5] if len(fields) > 5 else "[anonymous]"
        elif fields and fields[0] == "Pss:":
            sizes[name] = sizes.get(name, 0) + int(fields[1])
    top = sorted(sizes.items(), key=lambda item: -item[1])[:count]
    return "; ".join(f"{Path(n).name} {kb / 1024:.1f}" for n, kb in top)


def start(program, env):
    return subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def paint(program, starts):
    times = []
    mapped = []
    for _ in range(starts):
        with tempfile.TemporaryDirectory(prefix="zk-paint-") as folder:
            if text_on_screen():
                sys.exit("the screen already shows light text; run on a display of its own")
            began = time.perf_counter()
            process = start(program, environment(Path(folder)))
            try:
                if not wait_for(window_on_screen, 60):
                    sys.exit("the window never appeared")
                mapped.append((time.perf_counter() - began) * 1000)
                if not wait_for(text_on_screen, 60):
                    sys.exit("the page never painted its text")
                times.append((time.perf_counter() - began) * 1000)
            finally:
                stop(process)
            wait_for(lambda: not text_on_screen(), 10)
    print(f"exec to first useful paint: median {statistics.median(times):.0f} ms of {starts}"
          f" ({', '.join(f'{t:.0f}' for t in times)}); the window itself after a median"
          f" {statistics.median(mapped):.0f} ms")


def memory(program):
    with tempfile.TemporaryDirectory(prefix="zk-memory-") as folder:
        folder = Path(folder)
        env = environment(folder)
        process = start(program, env)
        try:
            if not wait_for(text_on_screen, 60):
                sys.exit("the page never painted its text")
            time.sleep(10)  # the figure of a settled page, not a measure of speed
            shown, shown_parts = pss_kb(process.pid)
            ask_to_close(process.pid)
            if not wait_for(lambda: not text_on_screen(), 10):
                sys.exit("closing did not hide the window")
            time.sleep(10)  # the figure asked for: 10 s after hiding
            hidden, hidden_parts = pss_kb(process.pid)
            hidden_detail = largest_mappings(process.pid)
            began = time.perf_counter()
            # The second start finds the first one by the same agent home and shows its window.
            second = start(program, env)
            if not wait_for(window_on_screen, 30):
                sys.exit("the window did not come back")
            window_ms = (time.perf_counter() - began) * 1000
            if not wait_for(text_on_screen, 30):
                sys.exit("the window did not come back")
            back_ms = (time.perf_counter() - began) * 1000
            second.wait(timeout=30)
            time.sleep(10)
            again, again_parts = pss_kb(process.pid)
        finally:
            stop(process)
    mb = lambda kb: f"{kb / 1024:.1f} MB"
    print(f"shown:       {mb(shown)}  ({'; '.join(shown_parts)})")
    print(f"hidden 10 s: {mb(hidden)}  ({'; '.join(hidden_parts)})")
    print(f"  the program's largest parts while hidden: {hidden_detail}")
    print(f"shown again: {mb(again)}  ({'; '.join(again_parts)})")
    print(f"second start to the window: {window_ms:.0f} ms, to the page's text: {back_ms:.0f} ms")


def back(program, rounds):
    window, text, ended = [], [], []
    with tempfile.TemporaryDirectory(prefix="zk-back-") as folder:
        env = environment(Path(folder))
        process = start(program, env)
        try:
            if not wait_for(text_on_screen, 60):
                sys.exit("the page never painted its text")
            for _ in range(rounds):
                time.sleep(2)  # a settled page, not a measure of speed
                ask_to_close(process.pid)
                if not wait_for(lambda: not text_on_screen(), 10):
                    sys.exit("closing did not hide the window")
                # Hidden long enough for the web processes to end and the program to compact.
                time.sleep(6)
                began = time.perf_counter()
                second = start(program, env)
                end = []

                # The second process's end is seen while the screen is watched.
                def seen(predicate):
                    if not end and second.poll() is not None:
                        end.append(time.perf_counter())
                    return predicate()

                if not wait_for(lambda: seen(window_on_screen), 30):
                    sys.exit("the window did not come back")
                window.append((time.perf_counter() - began) * 1000)
                if not wait_for(lambda: seen(text_on_screen), 30):
                    sys.exit("the window did not come back")
                text.append((time.perf_counter() - began) * 1000)
                code = second.wait(timeout=30)
                if code != 0:
                    sys.exit(f"the second start ended with {code}")
                ended.append(((end[0] if end else time.perf_counter()) - began) * 1000)
        finally:
            stop(process)
    fmt = lambda ms: ", ".join(f"{t:.0f}" for t in ms)
    load = os.getloadavg()
    print(f"second start to the page's text: median {statistics.median(text):.0f} ms of {rounds}"
          f" ({fmt(text)})")
    print(f"  to the window: median {statistics.median(window):.0f} ms ({fmt(window)})")
    print(f"  the second process ended after: median {statistics.median(ended):.0f} ms"
          f" ({fmt(ended)})")
    print(f"  load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f}")


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in ("paint", "memory", "back"):
        sys.exit(f"usage: {sys.argv[0]} paint|memory|back PROGRAM [STARTS|ROUNDS]")
    program = str(Path(sys.argv[2]).resolve())
    if sys.argv[1] == "paint":
        paint(program, int(sys.argv[3]) if len(sys.argv) > 3 else 5)
    elif sys.argv[1] == "back":
        back(program, int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    else:
        memory(program)


if __name__ == "__main__":
    main()
