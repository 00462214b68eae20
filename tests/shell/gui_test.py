#!/usr/bin/env python3
"""GUI tests of the real korvel program under a virtual X server.

Each case is one CTest test and runs inside its own `dbus-run-session` (the
application is single-instance per session bus), with a private Xvfb, empty
XDG folders in a fresh temporary directory, and WEBKIT_DISABLE_COMPOSITING_MODE
for stable screenshots. With --shared, a case runs instead against the
application a host keeps running for several cases one after another: its
setup test (host-start) starts the host in a session bus of its own, its
cleanup test (host-stop) stops it. Only the Python standard library is used;
the X window close request is sent through libX11 with ctypes.

    gui_test.py lifecycle|setup_failure|damaged_database|webdriver|offload|main_road|stress|soak|responsive|presets_fifo
        --korvel PATH --artifacts DIR [--shared DIR]
    gui_test.py host-start|host-stop --korvel PATH --artifacts DIR --shared DIR
"""

import argparse
import ctypes
import ctypes.util
import http.server
import json
import os
import re
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

BUNDLE_ID = "com.korvel.app"
SCHEMA_TABLES = {"jobs", "copy_tasks", "volumes", "hash_records", "error_log"}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


# Starting the program under the driver (the driver, then a session, which
# starts the program and its web processes and loads the page) takes far
# longer than any step after it on a machine busy with other work: it waits
# up to this many seconds.
START_LIMIT = 300


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out waiting for {what}")


# ---------------------------------------------------------------------------
# Environment: Xvfb, XDG folders, processes


class Session:
    """A private X display and XDG folders; stops what it started by pid."""

    def __init__(self, artifacts, name, window_manager=False):
        self.root = tempfile.mkdtemp(prefix=f"korvel-gui-{name}-")
        self.artifacts = artifacts
        self.name = name
        os.makedirs(artifacts, exist_ok=True)
        self.procs = []
        for sub in ("data", "state", "config", "runtime", "home"):
            os.makedirs(os.path.join(self.root, sub))
        os.chmod(os.path.join(self.root, "runtime"), 0o700)
        self.display = self._start_xvfb()
        self.env = dict(os.environ)
        for var in ("WAYLAND_DISPLAY", "KORVEL_AUTOMATION"):
            self.env.pop(var, None)
        self.env.update(
            DISPLAY=self.display,
            GDK_BACKEND="x11",
            HOME=os.path.join(self.root, "home"),
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            XDG_STATE_HOME=os.path.join(self.root, "state"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
            XDG_CACHE_HOME=os.path.join(self.root, "home", "cache"),
            XDG_RUNTIME_DIR=os.path.join(self.root, "runtime"),
            WEBKIT_DISABLE_COMPOSITING_MODE="1",
            NO_AT_BRIDGE="1",
        )
        self._install_browser_stub()
        if window_manager:
            # A desktop's window manager (minimising needs one); no tray host.
            self.spawn(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            wait_for(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in self.run(
                ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"]).stdout, 60, "the window manager")

    def _start_xvfb(self):
        # -displayfd picks a free display itself: no race between parallel tests.
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
            pass_fds=(write_end,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        os.close(write_end)
        self.procs.append(proc)
        data = b""
        deadline = time.monotonic() + 20
        while not data.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            data += chunk
        os.close(read_end)
        check(data.strip().isdigit(), "Xvfb did not start")
        return ":" + data.strip().decode()

    def _install_browser_stub(self):
        """The user's browser: a desktop entry for web addresses that records
        every address it is asked to open."""
        apps = os.path.join(self.env["XDG_DATA_HOME"], "applications")
        os.makedirs(apps)
        self.opened_log = os.path.join(self.root, "opened-addresses.txt")
        stub = os.path.join(self.root, "browser-stub.sh")
        with open(stub, "w") as f:
            f.write(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{self.opened_log}"\n')
        os.chmod(stub, 0o755)
        with open(os.path.join(apps, "korvel-test-browser.desktop"), "w") as f:
            f.write(
                "[Desktop Entry]\nType=Application\nName=Test Browser\n"
                f"Exec={stub} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"
            )
        with open(os.path.join(self.env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
            f.write(
                "[Default Applications]\nx-scheme-handler/http=korvel-test-browser.desktop\n"
                "x-scheme-handler/https=korvel-test-browser.desktop\n"
            )

    def opened_addresses(self):
        try:
            with open(self.opened_log) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def data_dir(self):
        return self.path("data", BUNDLE_ID)

    def log_path(self):
        """The application's log."""
        return self.path("state", BUNDLE_ID, "Korvel.log")

    def dialog_queue(self):
        """The choosers' answers, one JSON value a line, for
        KORVEL_TEST_DIALOG_QUEUE."""
        return self.path("dialog-queue.txt")

    def stop_app(self, pid):
        """Stops the application this session started under the driver."""
        stop_app(pid)

    def spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, env=kw.pop("env", self.env), **kw)
        self.procs.append(proc)
        return proc

    def run(self, argv, timeout=30):
        return subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)

    def screenshot(self, label):
        target = os.path.join(self.artifacts, f"{self.name}-{label}.png")
        r = self.run(["import", "-window", "root", target])
        check(r.returncode == 0, f"screenshot failed: {r.stderr}")
        return target

    def close(self):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class SharedSession(Session):
    """One case's view of the application a host keeps running for several
    cases one after another (`host`): the host's display, environment, data
    folder and dialog queue, and a folder of the case's own for what it makes,
    removed at the end. The application is the host's: the case neither
    starts nor stops it."""

    def __init__(self, artifacts, name, shared):
        with open(os.path.join(shared, "ready.json")) as f:
            self.host = json.load(f)
        check(process_alive(self.host["appPid"]), "the shared application is not running")
        self.artifacts = artifacts
        self.name = name
        os.makedirs(artifacts, exist_ok=True)
        self.procs = []
        self.root = tempfile.mkdtemp(prefix=f"{name}-", dir=self.host["cases"])
        self.display = self.host["display"]
        self.env = dict(self.host["env"])
        self.opened_log = self.host["openedLog"]

    def data_dir(self):
        return self.host["dataDir"]

    def log_path(self):
        return self.host["logPath"]

    def dialog_queue(self):
        return self.host["dialogQueue"]

    def stop_app(self, pid):
        pass


def open_session(artifacts, name, shared=None):
    """The case's session: a fresh one, or its view of the host's `shared`
    application."""
    return SharedSession(artifacts, name, shared) if shared else Session(artifacts, name)


# ---------------------------------------------------------------------------
# X11 helpers


def visible_windows(session, name="Korvel"):
    r = session.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"])
    return [int(w) for w in r.stdout.split()]


def any_windows(session, name="Korvel"):
    r = session.run(["xdotool", "search", "--name", f"^{name}$"])
    return [int(w) for w in r.stdout.split()]


def wm_state(session, window):
    """The window's ICCCM state as its window manager set it: "Normal",
    "Iconic" (minimised), "Withdrawn" (hidden) or None."""
    out = session.run(["xprop", "-id", str(window), "WM_STATE"]).stdout
    for line in out.splitlines():
        if "window state:" in line:
            return line.split(":", 1)[1].strip()
    return None


def send_close_request(display, window):
    """Sends WM_DELETE_WINDOW, as a window manager's close button does."""
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [
            ("type", ctypes.c_int),
            ("serial", ctypes.c_ulong),
            ("send_event", ctypes.c_int),
            ("display", ctypes.c_void_p),
            ("window", ctypes.c_ulong),
            ("message_type", ctypes.c_ulong),
            ("format", ctypes.c_int),
            ("data", ctypes.c_long * 5),
        ]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    dpy = x11.XOpenDisplay(display.encode())
    check(dpy, "cannot open the X display")
    try:
        ev = Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = window
        ev.xclient.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        ev.xclient.data[1] = 0  # CurrentTime
        check(x11.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev)) != 0, "XSendEvent failed")
        x11.XFlush(dpy)
    finally:
        x11.XCloseDisplay(dpy)


def press_ctrl_q(session, window):
    session.run(["xdotool", "windowfocus", "--sync", str(window)])
    r = session.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"])
    check(r.returncode == 0, f"xdotool failed: {r.stderr}")


def image_colours(path):
    r = subprocess.run(["identify", "-format", "%k", path], capture_output=True, text=True)
    return int(r.stdout.strip() or 0)


def painted_screenshot(session, label, what, timeout=60):
    """A screenshot taken once the screen shows more than a blank surface
    (what was asked to show has painted); answers its path."""
    return wait_for(lambda: (lambda shot: shot if image_colours(shot) > 16 else None)(session.screenshot(label)),
                    timeout, what)


def window_picture(session, window, top, height, form="rgb"):
    """The pixels of the window's client area from `top` down `height` (the
    whole width), in ImageMagick's `form` ("rgb": raw, "png")."""
    geometry = session.run(["xdotool", "getwindowgeometry", str(window)]).stdout
    at = re.search(r"Position: (\d+),(\d+)", geometry)
    size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
    check(at and size, f"no geometry of the window: {geometry}")
    x, y, width = int(at.group(1)), int(at.group(2)), int(size.group(1))
    r = subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y + top}", f"{form}:-"],
                       env=session.env, capture_output=True)
    check(r.returncode == 0 and r.stdout, f"no picture of the window: {r.stderr}")
    return r.stdout


def page_painted(session, window):
    """Whether the window shows the page (more than the toolkit's menu bar and
    a blank surface below it)."""
    picture = window_picture(session, window, 40, 600, "png")
    r = subprocess.run(["identify", "-format", "%k", "png:-"], input=picture, capture_output=True)
    return int(r.stdout.strip() or 0) > 16


class ScreenBand:
    """Reads the pixels of a band of the screen straight from the X server
    (XGetImage through libX11): quick enough to see a change soon after it
    shows, where a screenshot tool takes a good part of a second."""

    class XImage(ctypes.Structure):
        _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                    ("format", ctypes.c_int), ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                    ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                    ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                    ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                    ("obdata", ctypes.c_void_p), ("destroy_image", ctypes.c_void_p)]

    def __init__(self, display, x, y, width, height):
        x11 = self.x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XDefaultRootWindow.restype = ctypes.c_ulong
        x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x11.XGetImage.restype = ctypes.POINTER(self.XImage)
        x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.dpy = x11.XOpenDisplay(display.encode())
        check(self.dpy, "cannot open the X display")
        self.root = x11.XDefaultRootWindow(self.dpy)
        self.rect = (x, y, width, height)

    def read(self):
        x, y, width, height = self.rect
        image = self.x11.XGetImage(self.dpy, self.root, x, y, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        check(bool(image), "no picture of the screen")
        data = ctypes.string_at(image.contents.data, image.contents.bytes_per_line * image.contents.height)
        ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(self.XImage))(image.contents.destroy_image)(image)
        return data

    def settled(self, what):
        """The band once two reads in a row agree."""
        last = [None]

        def agreed():
            now = self.read()
            was, last[0] = last[0], now
            return now if now == was else None

        return wait_for(agreed, 60, what)

    def close(self):
        self.x11.XCloseDisplay(self.dpy)


def top_of_page(session, window):
    """A band across the top of the page (below the menu bar), where the
    interface shows its quit hint, for ScreenBand."""
    geometry = session.run(["xdotool", "getwindowgeometry", str(window)]).stdout
    at = re.search(r"Position: (\d+),(\d+)", geometry)
    size = re.search(r"Geometry: (\d+)x(\d+)", geometry)
    check(at and size, f"no geometry of the window: {geometry}")
    return ScreenBand(session.display, int(at.group(1)), int(at.group(2)) + 30, int(size.group(1)), 90)


# WebDriver's Control key: held down for the rest of one Element Send Keys.
CONTROL = "\uE009"


def fill(wd, field, value, what):
    """Types `value` into a field of the page as the user does: all it holds
    selected (Ctrl+A, a send of its own: the driver lets Control go only at
    the end of one) and typed over; returns once the field holds exactly
    `value`. WebDriver's clear empties a field behind the page's back, and
    the page's next render (a field that re-renders often, a number field)
    fills it again, so the field is never cleared that way; a loaded machine
    can lose a key between the driver and the page, which shows in the
    field, and the text is typed over again."""
    for attempt in range(3):
        wd.type(field, CONTROL + "a")
        wd.type(field, value)
        try:
            wait_for(lambda: wd.prop(field, "value") == value, 30, f"{what} to hold {value!r}")
            return
        except Failure:
            pass
    raise Failure(f"{what} holds {wd.prop(field, 'value')!r}, not {value!r}")


def tiny_png():
    raw = b"".join(b"\x00" + b"\x3b\x82\xf6\xff" * 4 for _ in range(4))

    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 4, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


# ---------------------------------------------------------------------------
# Case: start, window, close, reopen, quit


def case_lifecycle(korvel, artifacts):
    s = Session(artifacts, "lifecycle", window_manager=True)
    try:
        app = s.spawn([korvel], stdout=open(s.path("stdout.txt"), "w"), stderr=open(s.path("stderr.txt"), "w"))
        wins = wait_for(lambda: visible_windows(s), 60, "the main window")
        window = wins[0]

        # What a first start leaves behind (the start-up hook runs while the
        # window is already up).
        data = s.data_dir()
        db_path = os.path.join(data, "korvel.db")
        log_file = s.path("state", BUNDLE_ID, "Korvel.log")

        def tables():
            if not os.path.isfile(db_path):
                return None
            try:
                with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as conn:
                    found = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
            except sqlite3.Error:
                return None
            return found if SCHEMA_TABLES <= found else None

        wait_for(tables, 60, "korvel.db with its schema")
        check(os.path.isdir(data), "no application data folder")
        check(os.path.isfile(log_file), "no log file")
        check(not os.path.exists(os.path.join(data, "settings.json")), "a first start must not write settings")

        # The window shows: 1280 x 800 and the page painted.
        geometry = s.run(["xdotool", "getwindowgeometry", str(window)]).stdout
        check("1280x800" in geometry.replace(" ", ""), f"unexpected window geometry: {geometry}")
        wait_for(lambda: page_painted(s, window), 60, "the page to paint in the window")
        s.screenshot("window")

        # Closing puts the window away; the process lives on. This desktop has
        # no tray host to bring a hidden window back, so it is minimised (the
        # window manager's task list still leads to it), not hidden.
        wait_for(lambda: wm_state(s, window) == "Normal", 60, "the window manager to manage the window")
        send_close_request(s.display, window)
        wait_for(lambda: not visible_windows(s), 60, "the window to go away")
        check(any_windows(s), "the window was destroyed instead of minimised")
        wait_for(lambda: wm_state(s, window) not in ("Normal", None), 60, "the window manager to take the window away")
        check(wm_state(s, window) == "Iconic", f"the window is {wm_state(s, window)}, not minimised")
        check(app.poll() is None, "closing the window ended the process")

        # A second launch in the same session shows the window and ends.
        second = s.spawn([korvel], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(second.wait(timeout=60) == 0, "the second launch failed")
        window = wait_for(lambda: visible_windows(s), 60, "the window to come back")[0]
        wait_for(lambda: wm_state(s, window) == "Normal", 60, "the window to be restored")
        check(app.poll() is None, "the first instance ended")

        # Ctrl+Q once only arms the quit sequence: the program shows its
        # hint across the top of the page and runs on.
        wait_for(lambda: page_painted(s, window), 60, "the page to paint in the window again")
        s.screenshot("window-again")
        band = top_of_page(s, window)
        try:
            before = band.settled("the top of the page to stand still")
            press_ctrl_q(s, window)
            wait_for(lambda: band.read() != before, 60, "the quit hint after one Ctrl+Q")
        finally:
            band.close()
        check(app.poll() is None, "a single Ctrl+Q ended the process")
        # Pressed again, Ctrl+Q quits with 0: a press more than 500 ms after
        # the last and within 3 s of the first, or presses closer together
        # held for a second. Which of them a busy machine delivers is not the
        # test's to pick (a press that comes after 3 s starts a new sequence,
        # one within 500 ms counts as the key held): Ctrl+Q is pressed again
        # until the process ends, each press given a poll to end it.
        status = None
        deadline = time.monotonic() + 60
        while status is None and time.monotonic() < deadline:
            press_ctrl_q(s, window)
            try:
                status = app.wait(timeout=0.6)
            except subprocess.TimeoutExpired:
                pass
        check(status is not None, "Ctrl+Q pressed again did not end the process")
        check(status == 0, f"quit ended with status {status}")
    finally:
        s.close()


# ---------------------------------------------------------------------------
# Case: a database that cannot be opened stops start-up


def press_key_in(session, window, key):
    session.run(["xdotool", "windowactivate", "--sync", str(window)])
    session.run(["xdotool", "windowfocus", "--sync", str(window)])
    r = session.run(["xdotool", "key", "--clearmodifiers", "--window", str(window), key])
    check(r.returncode == 0, f"xdotool failed: {r.stderr}")


def case_setup_failure(korvel, artifacts):
    s = Session(artifacts, "setup-failure", window_manager=True)
    try:
        os.makedirs(os.path.join(s.data_dir(), "korvel.db"))  # a folder where the file belongs
        app = s.spawn([korvel], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # The reason is shown in the window before the process ends.
        dialog = wait_for(lambda: visible_windows(s, "Korvel cannot start"), 60, "the start-up failure message")[0]
        painted_screenshot(s, "message", "the message to paint")
        check(app.poll() is None, "the process ended before the message was closed")
        press_key_in(s, dialog, "Return")
        _, err = app.communicate(timeout=60)
        check(app.returncode == 1, f"start-up ended with status {app.returncode}")
        check("Failed to setup app: error encountered during setup hook: " in err, f"unexpected message: {err}")
    finally:
        s.close()


# ---------------------------------------------------------------------------
# Case: a damaged database is explained, and set aside on the user's word


def case_damaged_database(korvel, artifacts):
    s = Session(artifacts, "damaged-database", window_manager=True)
    try:
        data = s.data_dir()
        os.makedirs(data)
        garbage = b"not a database " * 1024
        db_path = os.path.join(data, "korvel.db")
        with open(db_path, "wb") as f:
            f.write(garbage)
        app = s.spawn([korvel], stdout=open(s.path("stdout.txt"), "w"), stderr=open(s.path("stderr.txt"), "w"))
        dialog = wait_for(lambda: visible_windows(s, "Damaged job database"), 60, "the damaged-database question")[0]
        painted_screenshot(s, "dialog", "the question to paint")
        check(app.poll() is None, "the process ended while the question was open")
        with open(db_path, "rb") as f:
            check(f.read() == garbage, "the damaged file was touched before the user answered")

        # The default button moves the file aside and starts afresh.
        press_key_in(s, dialog, "Return")

        def kept():
            found = [n for n in os.listdir(data) if n.startswith("korvel.db.damaged-")]
            return found or None

        kept_names = wait_for(kept, 60, "the damaged file to be kept under a stamped name")
        check(len(kept_names) == 1, f"more than one kept copy: {kept_names}")
        with open(os.path.join(data, kept_names[0]), "rb") as f:
            check(f.read() == garbage, "the kept copy is not the damaged file")

        def fresh_history():
            if not os.path.isfile(db_path):
                return None
            try:
                with sqlite3.connect(f"file:{db_path}?mode=ro", uri=True) as conn:
                    tables = {row[0] for row in conn.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
                    if not SCHEMA_TABLES <= tables:
                        return None
                    return conn.execute("SELECT COUNT(*) FROM jobs").fetchone()[0] == 0
            except sqlite3.Error:
                return None

        wait_for(fresh_history, 60, "a new empty history beside the kept file")
        wait_for(lambda: not visible_windows(s, "Damaged job database") or None, 60, "the question to close")
        # The new history is written before the main window is built: wait
        # for the window itself, not for the time it usually takes.
        wait_for(lambda: visible_windows(s) or None, 60, "the main window after the fresh start")
        painted_screenshot(s, "after", "the main window to paint after the fresh start")
        check(app.poll() is None, "the application is not running after the fresh start")
    finally:
        s.close()


# ---------------------------------------------------------------------------
# Case: WebDriver on the real application


class WebDriver:
    def __init__(self, base):
        self.base = base
        self.session = None

    # Above the scripts' own limit (60 s), so that a script that runs out of
    # time says so instead of the socket.
    def request(self, method, path, body=None, timeout=180):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            return json.loads(e.read() or b"null")

    def start(self, binary):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": []},
            "timeouts": {"script": 60000, "pageLoad": 60000},
        }}}
        answer = self.request("POST", "/session", caps, timeout=START_LIMIT)
        check(isinstance(answer, dict) and "sessionId" in (answer.get("value") or {}),
              f"no WebDriver session: {answer}")
        self.session = answer["value"]["sessionId"]

    def script(self, source, *args):
        """Runs an async script: `done` is its last argument."""
        answer = self.request("POST", f"/session/{self.session}/execute/async",
                              {"script": source, "args": list(args)})
        value = answer.get("value")
        if isinstance(value, dict) and "error" in value and "message" in value:
            raise Failure(f"script failed: {value}")
        return value

    def url(self):
        return self.request("GET", f"/session/{self.session}/url").get("value")

    # Element commands: what a user does, through the driver's own input.

    def _value(self, answer, what):
        value = answer.get("value") if isinstance(answer, dict) else None
        if isinstance(value, dict) and "error" in value:
            raise Failure(f"{what} failed: {value.get('error')}: {value.get('message')}")
        return value

    def find_all(self, css):
        answer = self.request("POST", f"/session/{self.session}/elements", {"using": "css selector", "value": css})
        return [next(iter(e.values())) for e in self._value(answer, f"finding {css}") or []]

    def find(self, css):
        """The first element matching `css`, or None."""
        found = self.find_all(css)
        return found[0] if found else None

    def click(self, element):
        self._value(self.request("POST", f"/session/{self.session}/element/{element}/click", {}), "click")

    def clear(self, element):
        self._value(self.request("POST", f"/session/{self.session}/element/{element}/clear", {}), "clear")

    def type(self, element, text):
        self._value(self.request("POST", f"/session/{self.session}/element/{element}/value", {"text": text}),
                    "typing")

    def attribute(self, element, name):
        return self._value(self.request("GET", f"/session/{self.session}/element/{element}/attribute/{name}"),
                           f"reading {name}")

    def prop(self, element, name):
        return self._value(self.request("GET", f"/session/{self.session}/element/{element}/property/{name}"),
                           f"reading {name}")

    def text(self, element):
        return self._value(self.request("GET", f"/session/{self.session}/element/{element}/text"), "reading text")

    def enabled(self, element):
        return self._value(self.request("GET", f"/session/{self.session}/element/{element}/enabled"),
                           "reading enabled")

    def refresh(self):
        self._value(self.request("POST", f"/session/{self.session}/refresh", {}), "refresh")



class Recorder(http.server.BaseHTTPRequestHandler):
    """A server of another origin; remembers every request it gets."""
    seen = []

    def do_GET(self):
        Recorder.seen.append(self.path)
        body = (b"<!doctype html><script>"
                b"window.webkit.messageHandlers.korvel.postMessage(JSON.stringify("
                b"{kind:'invoke',name:'get_app_version',args:{}})).then(r=>fetch('/called?'+encodeURIComponent(r)))"
                b"</script>")
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


INVOKE = """
const [name, args, done] = arguments;
window.__KORVEL_IPC__.invoke(name, args).then(
  (value) => done({ok: true, value, text: JSON.stringify(value)}),
  (error) => done({ok: false, error, type: typeof error}));
"""


# Returns once the page has rendered what its earlier tasks changed: the
# interface renders a change in a task of its own, posted as a message, and
# this message is posted after it.
RENDERED = """
const done = arguments[0];
const channel = new MessageChannel();
channel.port1.onmessage = () => done(true);
channel.port2.postMessage(null);
"""


# Returns once the page has drawn a frame since the call (what it showed
# before is on the screen).
DRAWN = "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"


# Listens for the quit hint's end in window[slot] (false until it comes).
HEARD_HIDE = """
const [slot, done] = arguments;
window[slot] = false;
window.__KORVEL_IPC__.listen('quit-hint-hide', () => { window[slot] = true; }).then(
  (unlisten) => { window[slot + 'Unlisten'] = unlisten; done(true); }, (e) => done(String(e)));
"""


def app_clock_tick(s, wd, what, watch=None):
    """Returns once the application's own clock has moved on by 3 s: one
    Ctrl+Q arms the quit sequence, and the shell's main-loop timer withdraws
    the hint 3 s later (a busy machine slows that timer with the rest of the
    program, where it would make a sleep of the test too short). `watch`
    runs at every poll meanwhile. The sequence ends with the hint, so the
    next Ctrl+Q starts a new one; none may be under way at the call."""
    slot = "__korvelClockTick"
    r = wd.script(HEARD_HIDE, slot)
    check(r is True, f"listen failed: {r}")
    press_ctrl_q(s, wait_for(lambda: visible_windows(s), 60, "the main window")[0])

    def heard():
        if watch:
            watch()
        return wd.script("const [slot, done] = arguments; done(window[slot]);", slot)

    wait_for(heard, 60, f"the application's clock to move on {what}")
    wd.script("const [slot, done] = arguments; window[slot + 'Unlisten'](); done(null);", slot)


def case_webdriver(korvel, artifacts, shared=None):
    s = open_session(artifacts, "webdriver", shared)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    other = f"http://127.0.0.1:{server.server_address[1]}"
    app_pid = None
    try:
        # Thumbnails inside the scope and files around it that must stay out of reach.
        data = s.data_dir()
        thumbs = os.path.join(data, "thumbnails")
        os.makedirs(thumbs, exist_ok=True)
        with open(os.path.join(thumbs, "thumb_clip.png"), "wb") as f:
            f.write(tiny_png())
        os.makedirs(os.path.join(data, "thumbnails-old"), exist_ok=True)
        with open(os.path.join(data, "thumbnails-old", "thumb_old.png"), "wb") as f:
            f.write(tiny_png())
        # The settings a shared application may have written stay as they are.
        if not os.path.exists(os.path.join(data, "settings.json")):
            with open(os.path.join(data, "settings.json"), "w") as f:
                f.write("{}")
        if not os.path.lexists(os.path.join(thumbs, "escape.png")):
            os.symlink(os.path.join(data, "settings.json"), os.path.join(thumbs, "escape.png"))

        wd, app_pid = start_under_webdriver(s, korvel)

        # A command through the page's bridge answers the bare version record.
        r = wd.script(INVOKE, "get_app_version", {})
        check(r["ok"], f"get_app_version rejected: {r}")
        # Key order as the page received it (the driver's own encoding may reorder).
        version = json.loads(r["text"], object_pairs_hook=lambda pairs: dict(pairs))
        check(list(version) == ["version", "preRelease", "buildMeta", "channel", "fullString", "gitHash",
                                "buildTime"], f"unexpected record {version}")
        check(version["version"] == "1.4.0" and version["fullString"].startswith("1.4.0"), f"{version}")
        check("success" not in version, "the version is a bare record")
        # The interface shell shows that version in its sidebar (the placeholder
        # page of a build without the interface has no #root and no footer).
        footer = wait_for(lambda: wd.script(
            "const e = document.querySelector('.sidebar-footer .version');"
            "arguments[0](e && /[0-9]/.test(e.textContent) ? e.textContent"
            " : (document.getElementById('root') ? null : '-'))"),
            60, "the version in the sidebar")
        if footer != "-":
            check(footer.strip() == "v" + version["fullString"].split("+")[0], f"sidebar shows {footer!r}")
        # Unknown names are rejected with a plain text.
        r = wd.script(INVOKE, "Get_App_Version", {})
        check(not r["ok"] and r["type"] == "string" and r["error"] == "Command Get_App_Version not found", f"{r}")

        # Events reach the page's listeners: the first Ctrl+Q sends the quit hint.
        r = wd.script("""
const done = arguments[0];
window.__korvelHints = [];
window.__korvelHidden = false;
Promise.all([window.__KORVEL_IPC__.listen('quit-hint-show', (e) => window.__korvelHints.push(e)),
             window.__KORVEL_IPC__.listen('quit-hint-hide', () => { window.__korvelHidden = true; })]).then(
  (unlisten) => { window.__korvelUnlisten = () => unlisten.forEach((u) => u()); done(unlisten.map((u) => typeof u)); },
  (e) => done(String(e)));
""")
        check(r == ["function", "function"], f"listen failed: {r}")
        press_ctrl_q(s, wait_for(lambda: visible_windows(s), 60, "the main window")[0])
        hints = wait_for(lambda: wd.script("arguments[0](window.__korvelHints)"), 60, "the quit hint event")
        check(hints[0]["event"] == "quit-hint-show" and hints[0]["payload"] is None, f"{hints}")
        # The shell's timer withdraws the hint and ends the sequence (a later
        # Ctrl+Q starts a new one).
        wait_for(lambda: wd.script("arguments[0](window.__korvelHidden)"), 60, "the quit hint to be withdrawn")
        wd.script("window.__korvelUnlisten(); arguments[0](null)")
        # Notifications need no permission and fail quietly without a service.
        r = wd.script("""
const done = arguments[0];
const n = window.__KORVEL_IPC__.notification;
Promise.all([n.permission(), n.request(), n.send('Korvel', 'Offload complete')]).then(done, (e) => done(String(e)));
""")
        check(r == ["granted", "granted", None], f"notifications: {r}")

        # The page's policy arrived with it: an inline script does not run.
        r = wd.script("""
const done = arguments[0];
const el = document.createElement('script');
el.textContent = 'window.__korvelInlineRan = true;';
// An inline script the policy allowed would have run during the insertion.
document.head.appendChild(el);
done(window.__korvelInlineRan === true);
""")
        check(r is False, "an inline script ran despite the page policy")

        # A frame of another origin never loads, so it cannot call anything.
        r = wd.script("""
const [src, done] = arguments;
const f = document.createElement('iframe');
f.src = src;
document.body.appendChild(f);
const s = document.createElement('iframe');
s.srcdoc = "<script>parent.__korvelFrameRan = true; window.webkit.messageHandlers.korvel.postMessage('{}');<\\/script>";
document.body.appendChild(s);
// A frame of the window's own origin, asked for after them, has loaded.
const own = document.createElement('iframe');
own.onload = () => done({ran: window.__korvelFrameRan === true});
own.src = new URL('/korvel.svg', location.href).href;
document.body.appendChild(own);
""", other + "/frame.html")
        check(not r["ran"], "a script inside a frame ran")
        check(not Recorder.seen, f"a frame loaded from another origin: {Recorder.seen}")

        # The main frame stays on the app scheme: a script cannot take it
        # elsewhere. (What is checked is that nothing happens: the page is
        # looked at once the application's own clock has moved on 3 s past
        # the navigation, heard by the page it would have left.)
        wd.script("const [href, done] = arguments; location.href = href; done(null);", other + "/page.html")
        app_clock_tick(s, wd, "after the scripted navigation")
        check(wd.url().startswith("korvel://localhost/"), f"the main frame left the app: {wd.url()}")
        check(not Recorder.seen, f"another origin was loaded: {Recorder.seen}")
        check(not s.opened_addresses(), "a scripted navigation was handed to the browser")
        r = wd.script(INVOKE, "get_app_version", {})
        check(r["ok"], "the bridge stopped working")

        # Only files inside the thumbnails folder are served.
        r = wd.script("""
const [paths, done] = arguments;
Promise.all(paths.map((p) => fetch(window.__KORVEL_IPC__.assetUrl(p)).then(
  async (res) => [res.status, (await res.arrayBuffer()).byteLength],
  (e) => ['error', String(e)])))
  .then(done);
""", [os.path.join(thumbs, "thumb_clip.png"),
      os.path.join(data, "settings.json"),
      os.path.join(data, "korvel.db"),
      os.path.join(thumbs, "..", "settings.json"),
      os.path.join(data, "thumbnails-old", "thumb_old.png"),
      os.path.join(thumbs, "escape.png"),
      "/etc/passwd"])
        check(r[0] == [200, len(tiny_png())], f"thumbnail not served: {r[0]}")
        r2 = wd.script("""
const [path, done] = arguments;
fetch(window.__KORVEL_IPC__.assetUrl(path), {headers: {Range: 'bytes=0-3'}}).then(
  async (res) => done([res.status, res.headers.get('Content-Range'), (await res.arrayBuffer()).byteLength]),
  (e) => done(['error', String(e)]));
""", os.path.join(thumbs, "thumb_clip.png"))
        check(r2 == [206, f"bytes 0-3/{len(tiny_png())}", 4], f"byte range: {r2}")
        for answer in r[1:]:
            check(answer[0] == 403, f"a path outside the scope answered {answer}")

        # A link the user follows to the web opens in the user's browser.
        wd.script("""
const [href, done] = arguments;
const a = document.createElement('a');
a.id = 'outside-link'; a.href = href; a.textContent = 'outside';
// Above anything the interface shows (a dialog may cover the page).
a.style.cssText = 'position:fixed;top:0;left:0;z-index:2147483647;padding:8px;background:#fff';
document.body.appendChild(a);
done(null);
""", other + "/clicked.html")
        element = wd.request("POST", f"/session/{wd.session}/element",
                             {"using": "css selector", "value": "#outside-link"})["value"]
        element_id = next(iter(element.values()))
        wd.request("POST", f"/session/{wd.session}/element/{element_id}/click", {})
        wait_for(lambda: s.opened_addresses(), 60, "the browser to be asked")
        check(s.opened_addresses() == [other + "/clicked.html"], f"{s.opened_addresses()}")
        check(wd.url().startswith("korvel://localhost/"), "the link was opened inside the window")
        check(not Recorder.seen, f"the window loaded the link itself: {Recorder.seen}")
        # openUrl refuses local files.
        r = wd.script("""
const done = arguments[0];
window.__KORVEL_IPC__.openUrl('file:///etc/passwd').then(() => done('opened'), (e) => done(String(e)));
""")
        check(r.startswith("Not allowed to open"), f"openUrl accepted a file address: {r}")
        s.screenshot("webdriver")
        check_alive(app_pid, "before the test ended")
    finally:
        server.shutdown()
        s.stop_app(app_pid)
        s.close()


# ---------------------------------------------------------------------------
# Case: an offload started from the page


def start_under_webdriver(s, korvel, extra_env=None):
    """The application under WebKitWebDriver (which hands its environment,
    with `extra_env`, to the application); answers the driver and the
    application's pid (for stopping it by its id). A shared session's
    application is the host's, its page loaded afresh for the case; it was
    started with the host's dialog queue, the one `extra_env` may name."""
    if isinstance(s, SharedSession):
        check(set(extra_env or {}) <= {"KORVEL_TEST_DIALOG_QUEUE"}
              and (extra_env or {}).get("KORVEL_TEST_DIALOG_QUEUE", s.dialog_queue()) == s.dialog_queue(),
              f"the shared application runs without {extra_env}")
        wd = WebDriver(s.host["driver"])
        wd.session = s.host["session"]
        wd.refresh()
        check(wd.url().startswith("korvel://localhost/"), f"unexpected page {wd.url()}")
        return wd, s.host["appPid"]
    pid_file = s.path("korvel.pid")
    wrapper = s.path("korvel-wrapper.sh")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\necho $$ > "{pid_file}"\nexec "{korvel}"\n')
    os.chmod(wrapper, 0o755)
    port = free_port()
    env = dict(s.env, KORVEL_AUTOMATION="1", **(extra_env or {}))
    s.spawn(["WebKitWebDriver", f"--port={port}"], env=env, stdout=subprocess.DEVNULL,
            stderr=open(s.path("driver.txt"), "w"))
    wd = WebDriver(f"http://127.0.0.1:{port}")
    wait_for(lambda: _reachable(wd.base + "/status"), START_LIMIT, "WebKitWebDriver")
    wd.start(wrapper)
    app_pid = int(wait_for(lambda: _read(pid_file), START_LIMIT, "the application's pid"))
    check(wd.url().startswith("korvel://localhost/"), f"unexpected page {wd.url()}")
    return wd, app_pid


def record_offload_events(wd, name):
    """Collects every "offload-event" the page receives in window[name]."""
    r = wd.script("""
const [name, done] = arguments;
window[name] = [];
window.__KORVEL_IPC__.listen('offload-event', (e) => window[name].push(e.payload)).then(
  () => done(true), (e) => done(String(e)));
""", name)
    check(r is True, f"listen failed: {r}")


def process_alive(pid):
    """Whether process `pid` still runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    # A process that ends between the open and the read is gone as well.
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return False


def check_alive(pid, when):
    """A test passes only while the application it drove still runs: a crash
    after the last check must not hide behind a passed test."""
    check(pid and process_alive(pid), f"the application died {when}")


def stop_app(pid):
    """Asks the application started under the driver to quit."""
    if pid:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass


def case_offload(korvel, artifacts, shared=None):
    s = open_session(artifacts, "offload", shared)
    app_pid = None
    try:
        card = s.path("card")
        files = {"A001/C0001.MOV": os.urandom(3 << 20), "A001/C0002.MOV": os.urandom(70000), "NOTES.txt": b"roll 1"}
        for rel, content in files.items():
            os.makedirs(os.path.dirname(os.path.join(card, rel)), exist_ok=True)
            with open(os.path.join(card, rel), "wb") as f:
                f.write(content)
        with open(os.path.join(card, ".DS_Store"), "wb") as f:
            f.write(b"finder")
        dests = [s.path("shuttle-a"), s.path("raid", "day01")]

        wd, app_pid = start_under_webdriver(s, korvel)
        record_offload_events(wd, "__korvelOffload")

        request = {"name": "Day 1 A-cam", "sourcePath": card, "destPaths": dests}
        r = wd.script(INVOKE, "start_offload", {"request": request})
        check(r["ok"] and r["value"]["success"], f"start_offload failed: {r}")
        job = r["value"]["data"]
        check(isinstance(job, str) and len(job) == 36, f"unexpected job id {job!r}")

        def job_status():
            answer = wd.script(INVOKE, "list_jobs", {})
            check(answer["ok"] and answer["value"]["success"], f"list_jobs failed: {answer}")
            for info in answer["value"]["data"]:
                if info["id"] == job:
                    check(info["status"] not in ("failed", "terminated", "completed_with_errors"),
                          f"the job ended badly: {info}")
                    return info if info["status"] == "completed" else None
            return None

        info = wait_for(job_status, 90, "the job to complete")
        check(info["totalTasks"] == 6 and info["completedTasks"] == 6 and info["failedTasks"] == 0, f"{info}")
        for dest in dests:
            for rel, content in files.items():
                with open(os.path.join(dest, rel), "rb") as f:
                    check(f.read() == content, f"{os.path.join(dest, rel)} differs from the card")
            check(not os.path.exists(os.path.join(dest, ".DS_Store")), "an ignored file was copied")

        # The run's events reached the page's listener, `complete` last.
        events = wait_for(lambda: (lambda ev: ev if ev and ev[-1]["event"]["type"] == "complete" else None)(
            wd.script("arguments[0](window.__korvelOffload)")), 60, "the complete event")
        check(all(e["jobId"] == job for e in events), "an event of another job")
        check(events[0]["event"]["type"] == "phaseChanged", f"first event {events[0]}")
        check_alive(app_pid, "before the test ended")
    finally:
        s.stop_app(app_pid)
        s.close()


# ---------------------------------------------------------------------------
# Case: the main road through the interface, as a user walks it


def by_id(testid, extra=""):
    return f'[data-testid="{testid}"]{extra}'


def same_bytes(a, b):
    """Whether two files hold the same bytes (compared piece by piece)."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(8 << 20), fb.read(8 << 20)
            if x != y:
                return False
            if not x:
                return True


def write_random(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            piece = os.urandom(min(left, 8 << 20))
            f.write(piece)
            left -= len(piece)


def case_main_road(korvel, artifacts, shared=None):
    s = open_session(artifacts, "main-road", shared)
    app_pid = None
    try:
        # A card with one large clip, a few small ones and a text file, and
        # two empty drives.
        card = s.path("media", "A001_CARD")
        sizes = {"A001/C0001.MOV": 320 << 20, "A001/C0002.MOV": 3 << 20, "A001/C0003.MOV": 70001}
        for rel, size in sizes.items():
            write_random(os.path.join(card, rel), size)
        with open(os.path.join(card, "NOTES.txt"), "w") as f:
            f.write("roll 1, scene 4\n")
        rels = sorted([*sizes, "NOTES.txt"])
        dests = [s.path("media", "SHUTTLE_A"), s.path("media", "RAID", "day01")]
        for dest in dests:
            os.makedirs(dest)

        # The choosers' answers in the order the user opens them: the first
        # source chooser is cancelled, then the card, then the two drives.
        queue = s.dialog_queue()
        with open(queue, "a") as f:
            f.write("\n".join(json.dumps(a) for a in (None, card, [dests[0]], dests[1])) + "\n")

        wd, app_pid = start_under_webdriver(s, korvel, {"KORVEL_TEST_DIALOG_QUEUE": queue})

        def invoke(name, args):
            r = wd.script(INVOKE, name, args)
            check(r["ok"], f"{name} rejected: {r}")
            return r["value"]

        def job_info(job):
            answer = invoke("list_jobs", {})
            check(answer["success"], f"list_jobs failed: {answer}")
            return next((info for info in answer["data"] if info["id"] == job), None)

        def element(css, what, timeout=60):
            return wait_for(lambda: wd.find(css), timeout, what)

        # The interface is up once its sidebar shows the version; a build
        # that is not stable then greets the session with a notice, which
        # the user acknowledges.
        wait_for(lambda: wd.script(
            "const e = document.querySelector('.sidebar-footer .version');"
            "arguments[0](!!e && /[0-9]/.test(e.textContent))"), 60, "the interface to load")
        notice = wd.find(by_id("beta-notice", " .btn-primary"))
        if notice:
            wd.click(notice)
            wait_for(lambda: not wd.find(by_id("beta-notice")), 60, "the notice to close")

        # The run's events as the page receives them (read, never sent).
        record_offload_events(wd, "__korvelRun")

        # The dialog, filled in as a user does.
        button = element(by_id("new-offload-button"), "the new-offload button")
        wait_for(lambda: wd.enabled(button), 60, "the new-offload button to be enabled")
        wd.click(button)
        element(by_id("new-offload-dialog"), "the new-offload dialog")
        fill(wd, element(by_id("offload-name"), "the name field"), "Day 1 A-cam", "the name field")

        source_field = element(by_id("offload-source"), "the source field")
        start_button = element(by_id("offload-start"), "the start button")
        wd.click(element(by_id("offload-browse-source"), "the source chooser button"))
        # A cancelled chooser leaves the source empty, and nothing can start.
        # The chooser's answer reaches the page before the answer of a call
        # made after it, and what the page made of it is rendered before a
        # task posted after that.
        invoke("get_app_version", {})
        wd.script(RENDERED)
        check(wd.prop(source_field, "value") == "", "a cancelled chooser set a source")
        check(not wd.enabled(start_button), "start is possible without a source")
        wd.click(element(by_id("offload-browse-source"), "the source chooser button"))
        wait_for(lambda: wd.prop(source_field, "value") == card, 60, "the chosen source in the dialog")
        check(not wd.enabled(start_button), "start is possible without a destination")

        def dest_paths():
            return [wd.prop(e, "textContent") for e in wd.find_all(by_id("offload-dest-path"))]

        add_dest = element(by_id("offload-add-dest"), "the add-destination button")
        for count in (1, 2):
            wd.click(add_dest)
            try:
                wait_for(lambda: dest_paths() == dests[:count], 60, f"destination {count} in the dialog")
            except Failure as e:
                raise Failure(f"{e}; the dialog lists {dest_paths()}")
        check(wd.enabled(start_button), "start stays disabled with a source and two destinations")
        shot_dialog = s.screenshot("dialog")
        check(image_colours(shot_dialog) > 16, "the dialog screenshot is blank")

        wd.click(start_button)
        wait_for(lambda: not wd.find(by_id("new-offload-dialog")), 60, "the dialog to close")

        # The start flow may warn about space; empty destinations never conflict.
        def card_or_question():
            if wd.find(by_id("space-check-dialog")):
                wd.click(element(by_id("space-proceed"), "the proceed button"))
                return None
            check(not wd.find(by_id("conflicts-dialog")), "conflicts reported for empty destinations")
            banner = wd.find(by_id("jobs-error"))
            check(not banner, f"the start failed: {banner and wd.text(banner)}")
            return wd.find(by_id("live-card"))

        live = wait_for(card_or_question, 60, "the live card")
        job = wd.attribute(live, "data-job-id")
        check(isinstance(job, str) and len(job) == 36, f"unexpected job id {job!r}")
        live_css = by_id("live-card", f'[data-job-id="{job}"]')

        # Pause from the card as soon as it shows: the pause gate holds the
        # run however fast this machine copies, so the rest of the copy lies
        # after the resume.
        pause = element(live_css + " " + by_id("card-pause"), "the card's pause button")
        wd.click(pause)
        wait_for(lambda: wd.attribute(element(live_css, "the live card"), "data-paused") == "true", 60,
                 "the card to show paused")
        paused = wait_for(lambda: (lambda i: i if i and i["status"] == "paused" else None)(job_info(job)), 60,
                          "the job's status to read paused")
        check(paused["name"] == "Day 1 A-cam" and paused["sourcePath"] == card, f"{paused}")
        check(paused["completedTasks"] < paused["totalTasks"], f"the job paused after it had finished: {paused}")

        # Paused means paused: once what was under way has drained, the run
        # reports no further progress, the drives stop growing and the job
        # does not end. (A running engine reports at least every 2 s; each
        # look spans 3 s of the application's own clock.)
        def copied_bytes():
            total = 0
            for dest in dests:
                for root, _, names in os.walk(dest):
                    total += sum(os.path.getsize(os.path.join(root, n)) for n in names)
            return total

        def run_position():
            reports = wd.script("""
const [job, done] = arguments;
done(window.__korvelRun.filter((p) => p.jobId === job && !['paused', 'resumed'].includes(p.event.type)).length);
""", job)
            return reports, copied_bytes()

        def at_rest():
            before = run_position()
            app_clock_tick(s, wd, "while the run is paused")
            return run_position() == before

        wait_for(at_rest, 180, "the paused run to come to rest")
        check(at_rest(), "the run went on while paused")
        check(wd.attribute(element(live_css, "the live card"), "data-phase") != "Complete",
              "the job completed while paused")
        check(job_info(job)["status"] == "paused", "the job left the paused state by itself")
        s.screenshot("card-paused")

        # Resume from the card.
        wd.click(element(live_css + " " + by_id("card-resume"), "the card's resume button"))
        wait_for(lambda: wd.attribute(element(live_css, "the live card"), "data-paused") == "false", 60,
                 "the card to run again")
        wait_for(lambda: (job_info(job) or {}).get("status") != "paused", 60, "the job's status to leave paused")
        # The picture of a running card is best taken while it copies and
        # shows its figures; a run already past that is pictured as it stands.
        def figures_or_end():
            phase = wd.attribute(element(live_css, "the live card"), "data-phase")
            stats = wd.find(live_css + " " + by_id("card-stats"))
            if phase in ("Complete", "Failed", "Terminated"):
                return True
            return phase not in ("PreFlight", "SourceVerify") and stats and "B /" in wd.prop(stats, "textContent")

        wait_for(figures_or_end, 60, "the running card to show its figures")
        shot_card = s.screenshot("card-running")
        check(image_colours(shot_card) > 16, "the card screenshot is blank")

        # The card reaches Complete.
        def complete():
            el = wd.find(live_css)
            check(el, "the live card disappeared")
            phase = wd.attribute(el, "data-phase")
            check(phase not in ("Failed", "Terminated"), f"the job ended {phase}")
            return phase == "Complete" and wd.find(live_css + " " + by_id("card-complete"))

        wait_for(complete, 180, "the card to reach Complete")
        # A finished card's bar fills its track (once its width transition ends).
        bar_full = """
const [css, done] = arguments;
const bar = document.querySelector(css);
const track = bar && bar.parentElement.getBoundingClientRect().width;
done(!!bar && track > 0 && bar.getBoundingClientRect().width >= track - 0.5);
"""
        wait_for(lambda: wd.script(bar_full, live_css + " " + by_id("card-progress", " > div")), 60,
                 "the finished card's progress bar to be full")
        s.screenshot("card-complete")
        info = job_info(job)
        check(info["status"] == "completed", f"{info}")
        expected_tasks = len(rels) * len(dests)
        check(info["totalTasks"] == expected_tasks and info["completedTasks"] == expected_tasks
              and info["failedTasks"] == 0, f"{info}")

        # Every copy holds the card's bytes, and each drive has its hash list.
        for dest in dests:
            for rel in rels:
                copy = os.path.join(dest, rel)
                check(os.path.isfile(copy), f"{copy} is missing")
                check(same_bytes(os.path.join(card, rel), copy), f"{copy} differs from the card")
            check(os.path.isdir(os.path.join(dest, "ascmhl")), f"no hash list history on {dest}")

        # After a reload the job is history, completed.
        wd.refresh()
        row_css = by_id("history-row", f'[data-job-id="{job}"]')
        row = element(row_css, "the job in the history list")
        check(wd.attribute(row, "data-status") == "completed", f"history shows {wd.attribute(row, 'data-status')}")
        check(not wd.find(live_css), "a live card survived the reload")
        check_alive(app_pid, "before the test ended")
    except Failure:
        # What the window showed when the walk failed.
        try:
            s.screenshot("failure")
        except Failure:
            pass
        raise
    finally:
        log = s.log_path()
        if os.path.isfile(log):
            shutil.copy(log, os.path.join(artifacts, "main-road-Korvel.log"))
        s.stop_app(app_pid)
        s.close()

# ---------------------------------------------------------------------------
# Case: thousands of bridge calls with large answers, as fast as the page can


STRESS_LOOP = """
const [rounds, bigName, folder, done] = arguments;
const ipc = window.__KORVEL_IPC__;
const state = window.__korvelStress = {calls: 0, bytes: 0, wrong: [], finished: false};
const expect = (what, ok) => { if (!ok && state.wrong.length < 5) state.wrong.push(what); };
(async () => {
  for (let i = 0; i < rounds; i++) {
    // Answered on the main thread (two of them) and from worker threads
    // (the volume list, the size scan), all in flight at once.
    const [settings, volumes, missing, size] = await Promise.all([
      ipc.invoke('get_settings', {}),
      ipc.invoke('list_volumes', {}),
      ipc.invoke(bigName, {}).then(() => null, (e) => e),
      ipc.invoke('scan_source_size', {sourcePath: folder}),
    ]);
    state.calls += 4;
    state.bytes += JSON.stringify([settings, volumes, size]).length + String(missing).length;
    expect('settings', settings && settings.success && settings.data && settings.data.offload);
    expect('volumes', volumes && volumes.success && Array.isArray(volumes.data));
    expect('missing command', missing === 'Command ' + bigName + ' not found');
    expect('size', size && size.success && size.data && size.data.totalFiles === 2);
  }
  state.finished = true;
})().catch((e) => { state.wrong.push(String(e)); state.finished = true; });
done(true);
"""


def case_stress(korvel, artifacts):
    s = Session(artifacts, "stress")
    app_pid = None
    try:
        folder = s.path("card")
        os.makedirs(folder)
        for name in ("A.MOV", "B.MOV"):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(b"\0" * 1000)
        wd, app_pid = start_under_webdriver(s, korvel)
        # An unknown command's name comes back inside its rejection: a
        # 256 KiB answer every round.
        big_name = "x" * (256 << 10)
        rounds = 750
        check(wd.script(STRESS_LOOP, rounds, big_name, folder) is True, "the loop did not start")

        def finished():
            check_alive(app_pid, "during the loop of calls")
            state = wd.script("arguments[0](window.__korvelStress)")
            return state if state["finished"] else None

        state = wait_for(finished, 1000, "the loop of calls to end")
        check(not state["wrong"], f"wrong answers: {state['wrong']}")
        check(state["calls"] == 4 * rounds, f"{state['calls']} calls answered of {4 * rounds}")
        check(state["bytes"] > rounds * (256 << 10), f"only {state['bytes']} bytes answered")
        # While the engine's collector and the web view's caches act on what
        # the loop left behind, the program lives on and the bridge answers,
        # call after call, over 6 s of the application's own clock.
        def answers():
            check_alive(app_pid, "after the loop of calls")
            r = wd.script(INVOKE, "get_app_version", {})
            check(r["ok"] and r["value"]["version"] == "1.4.0", f"the bridge stopped answering: {r}")

        for _ in range(2):
            app_clock_tick(s, wd, "after the loop of calls", watch=answers)
        check_alive(app_pid, "before the test ended")
    finally:
        stop_app(app_pid)
        s.close()


# ---------------------------------------------------------------------------
# Case: several offloads in a row, then idle polling as the interface does


def case_soak(korvel, artifacts):
    s = Session(artifacts, "soak")
    app_pid = None
    try:
        small = s.path("cards", "SMALL")
        for rel, size in {"A001/C0001.MOV": 2 << 20, "A001/C0002.MOV": 70001, "NOTES.txt": 17}.items():
            write_random(os.path.join(small, rel), size)
        # Paused or terminated at once: the pause gate holds a run however
        # fast this machine copies it.
        large = s.path("cards", "LARGE")
        write_random(os.path.join(large, "A002/C0001.MOV"), 256 << 20)
        write_random(os.path.join(large, "A002/C0002.MOV"), 1 << 20)

        wd, app_pid = start_under_webdriver(s, korvel)
        record_offload_events(wd, "__korvelSoak")

        def invoke(name, args):
            check_alive(app_pid, f"before {name}")
            r = wd.script(INVOKE, name, args)
            check(r["ok"], f"{name} rejected: {r}")
            check(not isinstance(r["value"], dict) or r["value"].get("success") is not False, f"{name}: {r}")
            return r["value"]

        def status(job):
            for info in invoke("list_jobs", {})["data"]:
                if info["id"] == job:
                    return info["status"]
            return None

        def start(name, card):
            dests = [s.path("drives", name, "a"), s.path("drives", name, "b")]
            request = {"name": name, "sourcePath": card, "destPaths": dests}
            return invoke("start_offload", {"request": request})["data"]

        def ends(job, wanted, timeout=300):
            def ended():
                st = status(job)
                check(st in (None, wanted, "pending", "copying", "verifying", "paused"), f"job {job} ended {st}")
                return st == wanted
            wait_for(ended, timeout, f"job {job} to read {wanted}")

        def copying(job):
            """Waits until the run copies (past its scan and source hashing)."""
            wait_for(lambda: wd.script("""
const [name, job, done] = arguments;
done(window[name].some((p) => p.jobId === job && p.event.type === 'fileCopyStarted'));
""", "__korvelSoak", job), 120, f"job {job} to copy")

        # 1: a plain run to the end.
        ends(start("first", small), "completed")
        # 2: paused at once, held at rest, then continued to the end, which
        # copies the whole card.
        job = start("paused", large)
        invoke("pause_offload", {"jobId": job})
        wait_for(lambda: status(job) == "paused", 60, "the job to read paused")
        app_clock_tick(s, wd, "with the job paused")
        check(status(job) == "paused", "the paused job left the paused state by itself")
        invoke("resume_paused_offload", {"jobId": job})
        copying(job)
        ends(job, "completed")
        # 3: held at the pause gate, then terminated.
        job = start("terminated", large)
        invoke("pause_offload", {"jobId": job})
        wait_for(lambda: status(job) == "paused", 60, "the job to read paused")
        invoke("terminate_offload", {"jobId": job})
        ends(job, "terminated", 60)
        # 4: the terminated job run again, to the end (once its runner has
        # wound down: until then it is refused as still running).
        def rerun_started():
            r = wd.script(INVOKE, "rerun_offload", {"originalJobId": job})
            check(r["ok"], f"rerun_offload rejected: {r}")
            if r["value"]["success"]:
                return r["value"]["data"]
            check("still running" in (r["value"]["error"] or ""), f"rerun_offload: {r}")
            return None

        rerun = wait_for(rerun_started, 60, "the re-run to start")
        check(isinstance(rerun, str) and rerun != job, f"rerun answered {rerun!r}")
        ends(rerun, "completed")

        # Two minutes of idle polling by the application's own clock (forty
        # of its 3 s ticks), as the interface polls: jobs every tick, volumes
        # every other, with the process watched throughout.
        for tick in range(40):
            invoke("list_jobs", {})
            if tick % 2 == 0:
                invoke("list_volumes", {})
            app_clock_tick(s, wd, f"in idle polling round {tick + 1}",
                           watch=lambda: check_alive(app_pid, f"in idle polling round {tick + 1}"))
        check(status(rerun) == "completed", "the finished job changed while idle")
        check_alive(app_pid, "before the test ended")
    except Failure:
        try:
            s.screenshot("failure")
        except Failure:
            pass
        raise
    finally:
        stop_app(app_pid)
        s.close()


class Trickler:
    """A slow peer on 127.0.0.1 for the window test: each connection gets the
    start of an HTTP answer one byte every 0.3 s and never its end; stopped by
    close() (at the latest after 240 s)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.sock.settimeout(0.5)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self.stopping = threading.Event()
        self.until = time.monotonic() + 240
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set() and time.monotonic() < self.until:
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            self.accepted += 1
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        try:
            for byte in b"HTTP/1.1 207 Multi-Status\r\nX-Trickle: " + b"." * 800:
                if self.stopping.is_set() or time.monotonic() > self.until:
                    break
                conn.sendall(bytes([byte]))
                time.sleep(0.3)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.stopping.set()
        self.thread.join()
        self.sock.close()


FIRE = """
const [name, args, slot] = arguments;
window[slot] = null;
window.__KORVEL_IPC__.invoke(name, args).then(
  (value) => { window[slot] = {ok: true, value}; },
  (error) => { window[slot] = {ok: false, error}; });
"""


def case_responsive(korvel, artifacts, shared=None):
    """The window answers while an export waits on a FIFO nobody reads and
    while nine connection tests hang on a peer that trickles."""
    s = open_session(artifacts, "responsive", shared)
    app_pid = None
    slow = None
    fifo = s.path("out", "report.fifo")
    os.makedirs(os.path.dirname(fifo), exist_ok=True)
    os.mkfifo(fifo)
    try:
        wd, app_pid = start_under_webdriver(s, korvel)

        def answers(name, args):
            r = wd.script(INVOKE, name, args)
            check(r["ok"], f"{name} rejected while others wait: {r}")
            return r["value"]

        def slot(name):
            return wd.script("const [slot, done] = arguments; done(window[slot]);", name)

        # An export to a FIFO: it waits for a reader (or is refused at once).
        wd.script(FIRE + "arguments[arguments.length - 1]();", "export_day_report",
                  {"date": "2026-01-01", "format": "txt", "outputPath": fifo}, "__exported")
        answers("get_app_version", {})
        answers("list_jobs", {})
        check_alive(app_pid, "while the export waits")
        waiting = slot("__exported") is None
        # A reader lets the export finish.
        fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        try:
            read = b""
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                try:
                    chunk = os.read(fd, 65536)
                except BlockingIOError:
                    chunk = None
                if chunk:
                    read += chunk
                elif slot("__exported") is not None:
                    # Answered: what it wrote before it closed is in the pipe.
                    while True:
                        try:
                            chunk = os.read(fd, 65536)
                        except BlockingIOError:
                            break
                        if not chunk:
                            break
                        read += chunk
                    break
                else:
                    time.sleep(0.1)
        finally:
            os.close(fd)
        exported = slot("__exported")
        check(exported is not None, "the export never answered")
        if waiting and exported["ok"] and exported["value"].get("success"):
            check(b"2026-01-01" in read, f"the report read from the FIFO: {read[:200]!r}")

        # Nine connection tests against the trickling peer.
        slow = Trickler()
        provider = {"type": "webdav", "endpoint": f"http://127.0.0.1:{slow.port}", "username": "dit",
                    "password": "pw", "root": "/"}
        for i in range(9):
            wd.script(FIRE + "arguments[arguments.length - 1]();", "test_cloud_connection",
                      {"provider": provider}, f"__cloud{i}")
        wait_for(lambda: slow.accepted >= 9, 60, "nine connections to the slow peer")
        answers("list_volumes", {})
        answers("list_jobs", {})
        answers("get_app_version", {})
        check(all(slot(f"__cloud{i}") is None for i in range(9)), "a connection test ended early")
        slow.close()
        slow = None
        wait_for(lambda: all(slot(f"__cloud{i}") is not None for i in range(9)), 60,
                 "the connection tests to answer once the peer is gone")
        check_alive(app_pid, "before the test ended")
    except Failure:
        try:
            s.screenshot("failure")
        except Failure:
            pass
        raise
    finally:
        if slow:
            slow.close()
        s.stop_app(app_pid)
        s.close()


def case_presets_fifo(korvel, artifacts, shared=None):
    """A FIFO in place of presets.json: the window answers at once, tells
    that the presets file is damaged, and moves it aside on request."""
    s = open_session(artifacts, "presets-fifo", shared)
    app_pid = None
    os.makedirs(s.data_dir(), exist_ok=True)
    fifo = os.path.join(s.data_dir(), "presets.json")
    if os.path.lexists(fifo):
        os.remove(fifo)
    os.mkfifo(fifo)
    try:
        wd, app_pid = start_under_webdriver(s, korvel)

        def slot(name):
            return wd.script("const [slot, done] = arguments; done(window[slot]);", name)

        wd.script(FIRE + "arguments[arguments.length - 1]();", "list_presets", {}, "__presets")
        version = wd.script(INVOKE, "get_app_version", {})
        check(version["ok"], f"get_app_version while the presets are read: {version}")
        listed = wait_for(lambda: slot("__presets"), 60, "the answer of list_presets")
        check(not listed["ok"] and "is not a regular file but a named pipe" in str(listed.get("error")),
              f"list_presets over a FIFO: {listed}")
        moved = wd.script(INVOKE, "move_presets_aside", {})
        check(moved["ok"] and moved["value"]["success"], f"move_presets_aside: {moved}")
        check(not os.path.lexists(fifo), "the FIFO is still in place")
        again = wd.script(INVOKE, "list_presets", {})
        check(again["ok"] and len(again["value"]["data"]) == 3, f"list_presets once moved aside: {again}")
        check_alive(app_pid, "before the test ended")
    except Failure:
        try:
            s.screenshot("failure")
        except Failure:
            pass
        raise
    finally:
        # A build that waits on the FIFO is let go: a writer opens and closes it.
        try:
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        s.stop_app(app_pid)
        s.close()


# ---------------------------------------------------------------------------
# One application for several cases: a host started by a setup test, the
# cases run one after another against it, a cleanup test stops it.


def host(korvel, artifacts, shared):
    """Keeps the application under the driver (with a dialog queue) until
    SIGTERM, and describes it in shared/ready.json for the cases; at the end
    its log is kept and whether it still ran is written to stopped.json."""
    s = Session(artifacts, "shared-" + os.path.basename(shared))
    app_pid = None
    try:
        queue = s.dialog_queue()
        open(queue, "w").close()
        cases = s.path("cases")
        os.makedirs(cases)
        wd, app_pid = start_under_webdriver(s, korvel, {"KORVEL_TEST_DIALOG_QUEUE": queue})
        ready = {"display": s.display, "env": s.env, "dataDir": s.data_dir(), "logPath": s.log_path(),
                 "dialogQueue": queue, "openedLog": s.opened_log, "cases": cases, "driver": wd.base,
                 "session": wd.session, "appPid": app_pid, "hostPid": os.getpid()}
        with open(os.path.join(shared, "ready.json.part"), "w") as f:
            json.dump(ready, f)
        os.replace(os.path.join(shared, "ready.json.part"), os.path.join(shared, "ready.json"))
        # Stopped by the cleanup test, or at the latest after two hours. (The
        # signals are blocked only now: what this host started takes them.)
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM, signal.SIGINT})
        signal.sigtimedwait({signal.SIGTERM, signal.SIGINT}, 7200)
        with open(os.path.join(shared, "stopped.json"), "w") as f:
            json.dump({"alive": process_alive(app_pid)}, f)
    finally:
        for name, kept in ((s.log_path(), "Korvel.log"), (s.path("driver.txt"), "driver.txt")):
            if os.path.isfile(name):
                shutil.copy(name, os.path.join(artifacts, f"{s.name}-{kept}"))
        stop_app(app_pid)
        if app_pid:
            try:
                wait_for(lambda: not process_alive(app_pid), 60, "the shared application to end")
            except Failure:
                pass
        s.close()


def host_start(korvel, artifacts, shared):
    """Starts the host in a session bus of its own, detached from this test
    (whose end must not end it), and returns once it is ready."""
    shutil.rmtree(shared, ignore_errors=True)
    os.makedirs(shared)
    with open(os.path.join(shared, "host.log"), "w") as log:
        proc = subprocess.Popen(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), "host",
                                 "--korvel", korvel, "--artifacts", artifacts, "--shared", shared],
                                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
    with open(os.path.join(shared, "bus.pid"), "w") as f:
        f.write(str(proc.pid))
    ready = os.path.join(shared, "ready.json")
    try:
        wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, 240, "the shared application")
    except Failure:
        proc.terminate()
        raise
    if not os.path.exists(ready):
        with open(os.path.join(shared, "host.log")) as f:
            raise Failure(f"the shared application did not start: {f.read()[-4000:]}")


def host_stop(shared):
    """Stops the host by its pid, waits for it and its session bus to end, and
    fails if the application had died while the cases ran."""
    with open(os.path.join(shared, "ready.json")) as f:
        host_pid = json.load(f)["hostPid"]
    with open(os.path.join(shared, "bus.pid")) as f:
        bus_pid = int(f.read())
    try:
        os.kill(host_pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    wait_for(lambda: not process_alive(host_pid) and not process_alive(bus_pid), 120, "the host to end")
    with open(os.path.join(shared, "stopped.json")) as f:
        check(json.load(f)["alive"], "the shared application died while the cases ran")


def _reachable(url):
    try:
        urllib.request.urlopen(url, timeout=1)
        return True
    except Exception:
        return False


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip() or None
    except FileNotFoundError:
        return None


# The cases that can run against the host's application.
SHAREABLE = {"webdriver", "offload", "main_road", "responsive", "presets_fifo"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["lifecycle", "setup_failure", "damaged_database", "webdriver", "offload",
                                         "main_road", "stress", "soak", "responsive", "presets_fifo",
                                         "host", "host-start", "host-stop"])
    parser.add_argument("--korvel")
    parser.add_argument("--artifacts")
    parser.add_argument("--shared", help="the host's folder: run against its application")
    args = parser.parse_args()
    cases = {"lifecycle": case_lifecycle, "setup_failure": case_setup_failure,
             "damaged_database": case_damaged_database, "webdriver": case_webdriver,
             "offload": case_offload, "main_road": case_main_road, "stress": case_stress, "soak": case_soak,
             "responsive": case_responsive, "presets_fifo": case_presets_fifo}
    if args.case != "host-stop" and not (args.korvel and args.artifacts):
        parser.error("--korvel and --artifacts are needed")
    if args.case.startswith("host") and not args.shared:
        parser.error("--shared is needed")
    if args.shared and not args.case.startswith("host") and args.case not in SHAREABLE:
        parser.error(f"{args.case} needs an application of its own")
    try:
        if args.case == "host":
            host(os.path.abspath(args.korvel), args.artifacts, os.path.abspath(args.shared))
        elif args.case == "host-start":
            host_start(os.path.abspath(args.korvel), args.artifacts, os.path.abspath(args.shared))
        elif args.case == "host-stop":
            host_stop(os.path.abspath(args.shared))
        elif args.shared:
            cases[args.case](os.path.abspath(args.korvel), args.artifacts, os.path.abspath(args.shared))
        else:
            cases[args.case](os.path.abspath(args.korvel), args.artifacts)
    except Failure as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    print(f"{args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
