#!/usr/bin/env python3
"""Real-window tests of the interface's views: the real korvel program under
WebKitWebDriver, a private Xvfb and empty XDG folders (the window helpers of
tests/shell/gui_test.py), choosers answered from a test queue except in
"choosers".

    window_test.py fidelity|rushes|settings|choosers|layout|live --korvel PATH --artifacts DIR [--shared DIR]

With --shared (fidelity, layout), a case runs against the application of
gui_test.py's host in that folder, from a freshly loaded page.

fidelity: a paused and continued offload ends with a full bar and elapsed time
that went on counting; the finished job is saved as a preset through the
interface's own name dialog; MHL verification of the sealed destination says
PASS, and FAIL with a hash-mismatch row once one byte of a copy changed; the
day report shows the job and exports to a chosen path (as text when the name
ends in .txt); a preset made in the presets view fills the new-offload dialog.

rushes: after an offload of a real clip (analysed with the machine's ffmpeg),
the rushes log shows the job's row with its thumbnail loaded through the asset
scheme, and exports CSV and PDF to chosen paths, in English and in Chinese.

settings: settings and the SMTP password and cloud secret saved, the program
restarted on the same data folder, the values back and no secret in
settings.json, korvel.db or the log; Test Connection answers the stored S3
settings and a WebDAV server of the run (wrong password, then the right one);
a terminated job's error-log row shows in the system log panel and Resolve
dims it. Runs against a real Secret Service
(tests/platform/run_with_keyring.sh).

choosers: the real GTK choosers under a window manager, answered with the
keyboard: folder choosers for the destinations (an empty folder, a typed one
taken with "Open", the folder shown), the source, the preset editor, Settings'
export folder and MHL verification (titled in Chinese in Chinese); the day
report's save chooser proposes its name and asks before replacing a file.

layout: every Settings switch and a scroll past the end leave the sidebar and
the page where they were (page geometry and screenshot pixels); one Ctrl+Q
shows the quit hint and the shell's timer withdraws it.

live: a run with proxies, held in its transcode, counts its files and time on;
the finished card shows the whole run's time and offers Re-run and Delete at
once; jobs cut off by kill -9 (paused, and in transcoding) read after the
restart as their status names them and are recovered to the end.
"""

import argparse
import csv
import fcntl
import io
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "shell"))
import gui_test as g  # noqa: E402
from gui_test import BUNDLE_ID, Failure, by_id, check, wait_for  # noqa: E402

FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures")
SMTP_PASSWORD = "smtp-Zq7-passphrase"
CLOUD_SECRET = "s3-secret-Kx9-value"
WEBDAV_PASSWORD = "dav-Pw4-tested-only"


class Window:
    """The program under the driver, with the small steps a user takes."""

    def __init__(self, s, korvel, queue_answers=(), queue=True, extra_env=None):
        self.s = s
        self.queue = s.dialog_queue()
        env = dict(extra_env or {})
        if queue:
            with open(self.queue, "a") as f:
                for a in queue_answers:
                    f.write(json.dumps(a) + "\n")
            env["KORVEL_TEST_DIALOG_QUEUE"] = self.queue
        self.wd, self.pid = g.start_under_webdriver(s, korvel, env)
        wait_for(lambda: self.wd.script(
            "const e = document.querySelector('.sidebar-footer .version');"
            "arguments[0](!!e && /[0-9]/.test(e.textContent))"), 60, "the interface to load")
        notice = self.wd.find(by_id("beta-notice", " .btn-primary"))
        if notice:
            self.wd.click(notice)
            wait_for(lambda: self.gone(by_id("beta-notice")), 60, "the notice to close")

    def answer_choosers(self, *answers):
        with open(self.queue, "a") as f:
            for a in answers:
                f.write(json.dumps(a) + "\n")

    def el(self, css, what=None, timeout=60):
        return wait_for(lambda: self.wd.find(css), timeout, what or css)

    def click(self, css, what=None):
        self.wd.click(self.el(css, what))

    def gone(self, css):
        """Whether nothing matches `css`, asked in the page (an element the
        driver were to hold could go while it takes it)."""
        return self.wd.script("const [css, done] = arguments; done(!document.querySelector(css));", css)

    def text(self, css):
        e = self.wd.find(css)
        return self.wd.prop(e, "textContent") if e else None

    def fill(self, css, value):
        """Typed as the user types, until the field holds exactly `value`."""
        g.fill(self.wd, self.el(css), value, css)

    def nav(self, index):
        items = wait_for(lambda: self.wd.find_all(".nav-item"), 60, "the sidebar")
        self.wd.click(items[index])

    def scroll_to(self, css):
        # As the user's wheel does: only the main area scrolls.
        self.wd.script("""
const [css, done] = arguments;
const el = document.querySelector(css);
const main = el.closest('.main-content');
main.scrollTop += el.getBoundingClientRect().top - main.getBoundingClientRect().top - 16;
done(true);
""", css)
        self.wd.script(g.DRAWN)

    def invoke(self, name, args):
        r = self.wd.script(g.INVOKE, name, args)
        check(r["ok"], f"{name} rejected: {r}")
        return r["value"]

    def stop(self):
        """Stops the program and waits for its end (the next window of the
        session starts a new one)."""
        pid, self.pid = self.pid, None
        if isinstance(self.s, g.SharedSession):
            return
        g.stop_app(pid)
        if pid:
            wait_for(lambda: not g.process_alive(pid), 60, "the program to end")


class Case:
    """One case's session and the windows it opened: on a failure a picture of
    the screen, then always the program's log kept, every window stopped and
    the session closed."""

    def __init__(self, artifacts, name, window_manager=False, shared=None):
        self.artifacts = artifacts
        self.name = name
        self.s = g.SharedSession(artifacts, name, shared) if shared else g.Session(artifacts, name,
                                                                                    window_manager=window_manager)
        self.windows = []

    def window(self, korvel, **options):
        w = Window(self.s, korvel, **options)
        self.windows.append(w)
        return w

    def __enter__(self):
        return self

    def __exit__(self, kind, _value, _trace):
        try:
            if kind is not None and issubclass(kind, Failure):
                try:
                    self.s.screenshot("failure")
                except Failure:
                    pass
        finally:
            log = self.s.log_path()
            if os.path.isfile(log):
                shutil.copy(log, os.path.join(self.artifacts, f"{self.name}-Korvel.log"))
            # The driver's output holds the program's own (a crash's last words).
            driver = self.s.path("driver.txt")
            if os.path.isfile(driver):
                shutil.copy(driver, os.path.join(self.artifacts, f"{self.name}-driver.txt"))
            for w in self.windows:
                w.stop()
            self.s.close()
        return False


def seconds_of(text):
    """The seconds of a duration text ("7s", "2m 5s", "< 1s")."""
    if text.strip() == "< 1s":
        return 0
    m = re.fullmatch(r"(?:(\d+)m )?(\d+)s", text.strip())
    return None if not m else int(m.group(1) or 0) * 60 + int(m.group(2))


def case_fidelity(korvel, artifacts, shared=None):
    with Case(artifacts, "ui-fidelity", shared=shared) as c:
        s = c.s
        card = s.path("media", "B001_CARD")
        sizes = {"B001/C0001.MOV": 320 << 20, "B001/C0002.MOV": 2 << 20}
        for rel, size in sizes.items():
            g.write_random(os.path.join(card, rel), size)
        dest = s.path("media", "SHUTTLE_B")
        os.makedirs(dest)
        w = c.window(korvel)
        wd = w.wd

        request = {"name": "Day 2 B-cam", "sourcePath": card, "destPaths": [dest]}
        answer = w.invoke("start_offload", {"request": request})
        check(answer["success"], f"start_offload failed: {answer}")
        job = answer["data"]
        live = by_id("live-card", f'[data-job-id="{job}"]')
        phase = lambda: wd.attribute(w.el(live, "the live card"), "data-phase")  # noqa: E731
        w.click(live + " " + by_id("card-expand"))

        def figures():
            """Elapsed seconds of the detail grid, and whether the size shows a value. (The speed
            needs a second of one phase to be measured, which a fast machine may never give
            this small card, so it is not asked for.)"""
            values = [wd.prop(e, "textContent") for e in wd.find_all(live + " .job-detail-value")]
            if len(values) < 5:
                return None, False
            _speed, elapsed, _eta, _files, size = values[:5]
            return seconds_of(elapsed) if elapsed != "—" else 0, size != "—"

        # Paused at once, so that the whole copy lies after the continue
        # however slowly this machine drives the window.
        w.click(live + " " + by_id("card-pause"))
        wait_for(lambda: wd.attribute(w.el(live), "data-paused") == "true", 60, "the card to show paused")
        # A paused card's figures stand where the pause left them.
        paused_at, _ = figures()
        w.click(live + " " + by_id("card-resume"), "the resume button")
        wait_for(lambda: wd.attribute(w.el(live), "data-paused") == "false", 60, "the card to run again")

        # After the continue the figures move on: elapsed time counts past
        # where it stood, and speed and size show values again.
        counted, shown = False, False
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline and phase() not in ("Complete", "Failed", "Terminated"):
            elapsed, values = figures()
            counted = counted or (elapsed is not None and paused_at is not None and elapsed > paused_at)
            shown = shown or values
            time.sleep(0.3)
        check(phase() == "Complete", f"the run ended {phase()}")
        # A loaded machine may end the copy between two polls: what the card
        # keeps after the end tells the rest.
        elapsed, values = figures()
        counted = counted or (elapsed is not None and paused_at is not None and elapsed > paused_at)
        shown = shown or values
        check(counted, f"elapsed time stood at {paused_at}s after the continue")
        check(shown, "the size stayed empty after the continue")
        bar_full = """
const [css, done] = arguments;
const bar = document.querySelector(css);
const track = bar && bar.parentElement.getBoundingClientRect().width;
done(!!bar && track > 0 && bar.getBoundingClientRect().width >= track - 0.5);
"""
        wait_for(lambda: wd.script(bar_full, live + " " + by_id("card-progress", " > div")), 60, "a full bar")
        check(g.image_colours(s.screenshot("finished-card")) > 16, "the finished card screenshot is blank")

        # Save as Preset from the history row asks in the application's own dialog.
        wd.refresh()
        row = by_id("history-row", f'[data-job-id="{job}"]')
        w.click(row + " " + by_id("row-expand"), "the history row")
        w.click(row + " " + by_id("row-save-preset"), "the save-as-preset button")
        field = w.el(by_id("preset-name-input"), "the preset-name dialog")
        check(wd.prop(field, "value") == "Day 2 B-cam", f"the dialog offers {wd.prop(field, 'value')!r}")
        check(g.image_colours(s.screenshot("preset-name-dialog")) > 16, "the dialog screenshot is blank")
        w.fill(by_id("preset-name-input"), "B-cam daily")
        w.click(by_id("preset-name-save"))
        w.el(by_id("jobs-toast"), "the saved toast")
        presets = w.invoke("list_presets", {})["data"]
        check(any(p["name"] == "B-cam daily" for p in presets), f"no saved preset in {[p['name'] for p in presets]}")

        # MHL verification of the sealed destination, then of a changed copy.
        w.nav(5)
        w.answer_choosers(dest)
        w.click(by_id("mhl-select-folder"))
        wait_for(lambda: wd.prop(w.el(by_id("mhl-path")), "value") == dest, 60, "the chosen folder")

        def verdict():
            w.click(by_id("mhl-verify"))
            wait_for(lambda: w.text(by_id("mhl-verify")) == "Verify", 120, "the verification to end")
            card_el = w.el(by_id("mhl-result-card"))
            return wd.attribute(card_el, "class"), w.text(by_id("mhl-result-card") + " .report-stat-label")

        cls, caption = verdict()
        check(caption == "PASS" and cls.endswith("--pass"), f"the sealed destination reads {caption} ({cls})")
        s.screenshot("mhl-pass")
        changed = os.path.join(dest, "B001", "C0002.MOV")
        with open(changed, "r+b") as f:
            f.seek(1000)
            byte = f.read(1)
            f.seek(1000)
            f.write(bytes([byte[0] ^ 0xFF]))
        cls, caption = verdict()
        check(caption == "FAIL" and cls.endswith("--fail"), f"the changed copy reads {caption} ({cls})")
        kinds = [wd.attribute(e, "data-kind") for e in wd.find_all(by_id("mhl-issue"))]
        check("hashMismatch" in kinds, f"issues {kinds}")
        s.screenshot("mhl-fail")

        # The day report shows the job, its detail the digests, and exports to
        # the chosen path, in the format of the chosen name.
        w.nav(3)
        w.el(by_id("report-job", f'[data-job-id="{job}"]'), "the job in the day report")
        w.click(by_id("report-job", f'[data-job-id="{job}"]') + " " + by_id("report-detail"))
        w.el(by_id("report-job-detail"), "the job detail")
        headings = [wd.prop(e, "textContent") for e in wd.find_all(by_id("report-job-detail") + " thead th")]
        check(headings[:4] == ["File", "Destination", "Size", "Status"] and "XXH64" in headings, f"{headings}")
        exports = s.path("exports")
        os.makedirs(exports)
        for name, looks_html in (("day.html", True), ("day.txt", False)):
            target = os.path.join(exports, name)
            w.answer_choosers(target)
            w.click(by_id("report-export-day"))
            wait_for(lambda: target in (w.text(by_id("reports-success")) or ""), 60, f"the export to {name}")
            with open(target, encoding="utf-8") as f:
                body = f.read()
            check(("<html" in body.lower()) == looks_html, f"{name} holds {body[:80]!r}")
            check("Day 2 B-cam" in body, f"{name} does not name the job")
        s.screenshot("reports")

        # A preset made in the presets view fills the new-offload dialog.
        w.nav(2)
        w.click(by_id("preset-new"))
        w.fill(by_id("preset-name"), "C-cam MD5")
        w.click('[data-testid="preset-editor"] .algo-chip:nth-child(5)')  # MD5 on
        w.click('[data-testid="preset-editor"] .algo-chip:nth-child(1)')  # XXH64 off
        w.click('[data-testid="preset-editor"] .algo-chip:nth-child(4)')  # SHA-256 off
        w.click(by_id("preset-source-verify") + " + .toggle-switch")
        other = s.path("media", "RAID_C")
        os.makedirs(other)
        w.answer_choosers(other)
        w.click(by_id("preset-add-dest"))
        w.el(by_id("preset-dest"), "the preset's destination")
        w.click(by_id("preset-save"))
        wait_for(lambda: w.gone(by_id("preset-editor")), 60, "the editor to close")
        made = next((p for p in w.invoke("list_presets", {})["data"] if p["name"] == "C-cam MD5"), None)
        check(made and made["hashAlgorithms"] == ["MD5"] and made["sourceVerify"] is False
              and made["defaultDestPaths"] == [other], f"the stored preset {made}")
        w.nav(0)
        w.click(by_id("new-offload-button"))
        select = w.el(by_id("offload-preset"))
        wd.click(select)
        option = wait_for(lambda: next((o for o in wd.find_all(by_id("offload-preset") + " option")
                                        if wd.prop(o, "textContent") == "C-cam MD5"), None), 60, "the preset option")
        wd.click(option)

        def dialog_state():
            chips = [wd.prop(e, "textContent") for e in wd.find_all('[data-testid="new-offload-dialog"] .algo-chip--active')]
            source_verify = wd.prop(w.el(by_id("offload-source-verify")), "checked")
            notice = w.text(by_id("offload-unavailable")) or ""
            listed = [wd.prop(e, "textContent") for e in wd.find_all(by_id("offload-dest-path"))]
            return chips, source_verify, other in notice or other in listed

        wait_for(lambda: dialog_state() == (["MD5"], False, True), 60, "the preset to fill the dialog")
        g.check_alive(w.pid, "before the test ended")


# ---------------------------------------------------------------------------
# The real GTK choosers, as a user answers them: no test queue.


def wait_chooser(s, title, timeout=60):
    """The visible GTK dialog of that title (its X window id)."""
    return wait_for(lambda: g.visible_windows(s, re.escape(title)), timeout, f'the "{title}" chooser')[0]


def focus(s, window):
    """The keyboard focus on that window, as a click on it gives it."""
    s.run(["xdotool", "windowactivate", "--sync", str(window)])
    wait_for(lambda: s.run(["xdotool", "getactivewindow"]).stdout.strip() == str(window), 60, "the chooser's focus")


def keys(s, *steps):
    """xdotool steps (key presses, typed text) one after the other; the
    window with the focus takes them in the order they were sent."""
    for argv in steps:
        r = s.run(["xdotool"] + argv)
        check(r.returncode == 0, f"xdotool {argv[0]} failed: {r.stderr}")


NO_SELECTION = "korvel-test: nothing selected yet"


def primary_selection(s):
    r = s.run(["xclip", "-o", "-selection", "primary"])
    return r.stdout if r.returncode == 0 else None


def entry_text(s):
    """What the text field with the keyboard focus holds: selected whole
    (Ctrl+A), it becomes the display's primary selection. A placeholder is
    made the selection first, so that what is read is the field's own
    selection once it has taken the keys (None: it selected nothing)."""
    # xclip keeps the selection from a child of its own until another owner
    # takes it, which holds no pipe of this test open.
    r = subprocess.run(["xclip", "-i", "-selection", "primary"], input=NO_SELECTION, env=s.env, text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
    check(r.returncode == 0, "xclip could not take the selection")
    wait_for(lambda: primary_selection(s) == NO_SELECTION, 60, "the placeholder selection")
    keys(s, ["key", "--clearmodifiers", "ctrl+a"])
    try:
        return wait_for(lambda: (lambda t: t if t is not None and t != NO_SELECTION else None)(primary_selection(s)),
                        30, "the field's text to be selected")
    except Failure:
        return None


def type_checked(s, path):
    """Types `path` into the chooser's text field that has the focus, in
    place of what it holds, and drops an inline completion the field offers
    (selected text after the cursor), until the field holds exactly `path`.
    A key lost on a loaded machine, or a completion offered only after its
    folder was read, shows in the field, and the path is typed again."""
    held = None
    for attempt in range(3):
        keys(s, ["key", "--clearmodifiers", "ctrl+a"], ["type", "--delay", "40", path], ["key", "Delete"])
        held = entry_text(s)
        if held == path:
            return
    raise Failure(f"the chooser's field holds {held!r}, not {path!r}")


def type_into_chooser(s, window, path, confirm=("key", "Return")):
    """Ctrl+L, the path and Enter (or `confirm`) into the chooser, with the
    keyboard focus on it, once its location field holds the path."""
    focus(s, window)
    keys(s, ["key", "--clearmodifiers", "ctrl+l"])
    type_checked(s, path)
    keys(s, list(confirm))


def choose_folder(w, button, title, folder):
    """Opens a folder chooser with `button`, answers it with `folder`; a chooser
    that stays open after Enter on a folder (a file chooser enters the folder
    instead) is no folder chooser."""
    s = w.s
    w.click(button)
    window = wait_chooser(s, title)
    type_into_chooser(s, window, folder)
    wait_for(lambda: window not in g.visible_windows(s, re.escape(title)), 60,
             f'the "{title}" chooser to take the folder {folder} (a folder chooser)')


def case_choosers(korvel, artifacts):
    with Case(artifacts, "ui-choosers", window_manager=True) as c:
        s = c.s
        card = s.path("media", "A002_CARD")
        g.write_random(os.path.join(card, "A002", "C0001.MOV"), 3 << 20)
        empty = s.path("media", "EMPTY_RAID")
        os.makedirs(empty)
        w = c.window(korvel, queue=False)
        wd = w.wd

        w.click(by_id("new-offload-button"))
        w.el(by_id("offload-add-dest"), "the new-offload dialog")
        # The destination: a folder chooser titled in the interface's language,
        # that takes an empty folder.
        w.click(by_id("offload-add-dest"))
        window = wait_chooser(s, "Destinations")
        g.check_alive(w.pid, "with the chooser open")
        shot = s.screenshot("new-offload-chooser")
        check(g.image_colours(shot) > 16, "the chooser screenshot is blank")
        type_into_chooser(s, window, empty)
        wait_for(lambda: window not in g.visible_windows(s, "Destinations"), 60,
                 "the destination chooser to take the empty folder (a folder chooser)")
        wait_for(lambda: [wd.prop(e, "textContent") for e in wd.find_all(by_id("offload-dest-path"))] == [empty], 60,
                 "the empty folder in the destination list")

        # A second destination: "Open" (not Enter) takes the folder typed into
        # the location, one that holds only folders.
        second = s.path("media", "RAID_TWO")
        os.makedirs(os.path.join(second, "DAY_01"))
        w.click(by_id("offload-add-dest"))
        window = wait_chooser(s, "Destinations")
        type_into_chooser(s, window, second + "/", confirm=("key", "--clearmodifiers", "alt+o"))
        wait_for(lambda: window not in g.visible_windows(s, "Destinations"), 60, '"Open" to take the typed folder')
        wait_for(lambda: [wd.prop(e, "textContent") for e in wd.find_all(by_id("offload-dest-path"))] == [empty, second],
                 60, "the typed folder as the second destination")

        # A third: "Open" at once takes the folder the chooser shows (it opens
        # in the home folder).
        w.click(by_id("offload-add-dest"))
        window = wait_chooser(s, "Destinations")
        focus(s, window)
        keys(s, ["key", "--clearmodifiers", "alt+o"])
        wait_for(lambda: window not in g.visible_windows(s, "Destinations"), 60, '"Open" to take the folder shown')
        home = s.env["HOME"]
        wait_for(lambda: [wd.prop(e, "textContent") for e in wd.find_all(by_id("offload-dest-path"))] == [empty, second, home],
                 60, "the folder shown as the third destination")
        # Taken off again: the run goes to the other two.
        w.click(f'.dest-list > {by_id("offload-dest")}:nth-child(3) {by_id("offload-dest-remove")}',
                "the third destination's remove button")
        wait_for(lambda: [wd.prop(e, "textContent") for e in wd.find_all(by_id("offload-dest-path"))] == [empty, second],
                 60, "the third destination to be removed")

        # The source: "Browse" opens a folder chooser as well.
        choose_folder(w, by_id("offload-browse-source"), "Source Card / Directory", card)
        wait_for(lambda: wd.prop(w.el(by_id("offload-source")), "value") == card, 60, "the chosen source")
        s.screenshot("new-offload-chosen")

        # The offload runs from what the choosers gave.
        w.click(by_id("offload-start"))

        def done():
            jobs = w.invoke("list_jobs", {})["data"] or []
            return next((j for j in jobs if j["status"] == "completed" and j["sourcePath"] == card), None)
        job = wait_for(done, 120, "the offload from the chosen folders to complete")
        for folder in (empty, second):
            check(os.path.isfile(os.path.join(folder, "A002", "C0001.MOV")), f"no copy in the chosen {folder}")

        # A save chooser proposes the report's name and asks before replacing
        # the file that is already there.
        exports = s.path("exports")
        os.makedirs(exports)
        w.nav(3)
        w.el(by_id("report-job", f'[data-job-id="{job["id"]}"]'), "the job in the day report")
        day = wd.prop(w.el(by_id("report-date")), "value")
        target = os.path.join(exports, f"korvel-day-report-{day}.html")
        with open(target, "w") as f:
            f.write("an older export\n")
        w.click(by_id("report-export-day"))
        window = wait_chooser(s, "Choose Location")
        focus(s, window)
        # The name field holds the proposed name: the folder is put before it.
        keys(s, ["key", "Home"], ["type", "--delay", "40", exports + "/"])
        if entry_text(s) != target:
            # A key went astray: the whole path, as a user would retype it.
            type_checked(s, target)
        keys(s, ["key", "Return"])

        def question():
            active = s.run(["xdotool", "getactivewindow"]).stdout.strip()
            return active if active and active != str(window) and int(active) in g.visible_windows(s, ".*") else None
        wait_for(question, 60, "the question before the file is replaced")
        with open(target) as f:
            check(f.read() == "an older export\n", "the file was replaced before the user agreed")
        s.screenshot("save-replace-question")
        # "Replace", by its mnemonic, in the question that has the focus.
        keys(s, ["key", "--clearmodifiers", "alt+r"])
        wait_for(lambda: target in (w.text(by_id("reports-success")) or ""), 60, "the export over the older file")
        with open(target, encoding="utf-8") as f:
            body = f.read()
        check("<html" in body.lower() and job["name"] in body, f"the replaced file holds {body[:80]!r}")
        check(not g.visible_windows(s, "Choose Location"), "the save chooser stayed open")

        # The preset editor's default destinations and Settings' export folder.
        w.nav(2)
        w.click(by_id("preset-new"))
        choose_folder(w, by_id("preset-add-dest"), "Default Destinations", second)
        wait_for(lambda: [wd.prop(e, "value") for e in wd.find_all(by_id("preset-dest") + " input")] == [second], 60,
                 "the preset's chosen destination")
        w.nav(6)
        choose_folder(w, by_id("settings-export-browse"), "Default Export Path", exports)
        wait_for(lambda: wd.prop(w.el(by_id("settings-export-path")), "value") == exports, 60, "the chosen export folder")

        # In Chinese the chooser is titled in Chinese: MHL verification's folder.
        w.nav(6)
        w.click(by_id("settings-language-zh"))
        wait_for(lambda: w.text(by_id("settings-save")) == "保存设置", 60, "the Chinese interface")
        w.nav(5)
        choose_folder(w, by_id("mhl-select-folder"), "选择文件夹", empty)
        wait_for(lambda: wd.prop(w.el(by_id("mhl-path")), "value") == empty, 60, "the chosen folder to verify")
        g.check_alive(w.pid, "before the test ended")


# ---------------------------------------------------------------------------
# Settings: a switch never moves the page.


FRAME = """
const done = arguments[0];
const box = (css) => { const e = document.querySelector(css); if (!e) return null;
  const r = e.getBoundingClientRect(); return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };
done({sidebar: box('.sidebar'), header: box('.sidebar-header'), main: box('.main-content'),
      page: [document.scrollingElement.scrollTop, window.scrollY, document.body.scrollTop]});
"""


PANE = """
const [css, done] = arguments;
const m = document.querySelector('.main-content');
const at = document.querySelector(css).getBoundingClientRect().top;
done({top: m.scrollTop, at: Math.round(at), end: m.scrollTop + m.clientHeight >= m.scrollHeight - 1});
"""


def pixel(path, x, y):
    """The colour of one pixel of a screenshot, as ImageMagick names it."""
    r = subprocess.run(["convert", path, "-format", f"%[pixel:p{{{x},{y}}}]", "info:"], capture_output=True, text=True)
    return r.stdout.strip()


def case_layout(korvel, artifacts, shared=None):
    with Case(artifacts, "ui-layout", shared=shared) as c:
        s = c.s
        w = c.window(korvel)
        wd = w.wd
        w.nav(6)
        w.el(by_id("settings-save"), "the settings form")
        before = wd.script(FRAME)
        check(before["page"] == [0, 0, 0], f"the page is scrolled at the start: {before}")
        wd.script(g.DRAWN)
        first = s.screenshot("settings-before")
        win = g.visible_windows(s)[0]
        geometry = s.run(["xdotool", "getwindowgeometry", str(win)]).stdout
        at = re.search(r"Position: (\d+),(\d+)", geometry)
        ox, oy = (int(at.group(1)), int(at.group(2))) if at else (0, 0)
        # A point inside the sidebar's header (the brand) and one at the foot of the window.
        hx, hy = ox + before["header"][0] + 20, oy + before["header"][1] + 20
        fx, fy = ox + 20, oy + before["sidebar"][3] - 6
        brand, foot = pixel(first, hx, hy), pixel(first, fx, fy)

        # Every switch of the view, also those that show once their section is on.
        listed = "arguments[0]([...document.querySelectorAll('.main-content .toggle-input')].map((e) => e.dataset.testid))"
        seen = []
        while True:
            switch = next((t for t in wd.script(listed) if t and t not in seen), None)
            if switch is None:
                break
            seen.append(switch)
            w.scroll_to(by_id(switch))
            scrolled = wd.script(PANE, by_id(switch))
            was_on = wd.prop(w.el(by_id(switch)), "checked")
            w.click(by_id(switch) + " + .toggle-switch")
            wait_for(lambda: wd.prop(w.el(by_id(switch)), "checked") != was_on, 60, f"{switch} to switch")
            wd.script(g.RENDERED)
            wd.script(g.DRAWN)
            after = wd.script(FRAME)
            shot = s.screenshot(f"settings-after-{switch}")
            check(after["page"] == [0, 0, 0], f"{switch} scrolled the page: {after['page']}")
            check(after["sidebar"] == before["sidebar"] and after["header"] == before["header"],
                  f"{switch} moved the sidebar: {before} -> {after}")
            # The switch stays where it was under the pointer, unless the
            # section it closed left less to scroll (the pane then ends at its foot).
            now = wd.script(PANE, by_id(switch))
            check(abs(now["at"] - scrolled["at"]) <= 1 or (now["end"] and now["top"] < scrolled["top"]),
                  f"{switch} moved the settings: {scrolled} -> {now}")
            check(pixel(shot, hx, hy) == brand and pixel(shot, fx, fy) == foot,
                  f"after {switch} the screenshot shows {pixel(shot, hx, hy)} / {pixel(shot, fx, fy)}"
                  f" where the sidebar showed {brand} / {foot}")
        for switch in ("settings-email-enabled", "settings-smtp-tls", "settings-cloud-enabled", "settings-cloud-proxies"):
            check(switch in seen, f"{switch} was not among the switches {seen}")

        # Scrolling past the end moves only the settings pane.
        wd.script("""const done = arguments[0]; const m = document.querySelector('.main-content');
window.__korvelWheels = 0;
document.addEventListener('wheel', () => { window.__korvelWheels += 1; }, {passive: true});
m.scrollTop = m.scrollHeight; window.scrollTo(0, 100000); done(true);""")
        for _ in range(3):
            s.run(["xdotool", "mousemove", str(ox + 800), str(oy + 500), "click", "5", "click", "5", "click", "5"])
        # The page has taken the wheel (a busy page may fold its turns into
        # fewer events) and drawn what it did.
        wait_for(lambda: wd.script("arguments[0](window.__korvelWheels)") >= 1, 60, "the page to take the wheel")
        wd.script(g.RENDERED)
        wd.script(g.DRAWN)
        end = wd.script(FRAME)
        shot = s.screenshot("settings-scrolled-to-end")
        check(end["page"] == [0, 0, 0] and end["sidebar"] == before["sidebar"], f"the page moved at the end: {end}")
        check(pixel(shot, hx, hy) == brand and pixel(shot, fx, fy) == foot, "the sidebar left the screenshot")

        # One Ctrl+Q shows the quit hint; the shell's 3 s timer withdraws it
        # and the program runs on. The page keeps what it heard and showed, so
        # a slow poll misses nothing.
        r = wd.script("""
const done = arguments[0];
window.__quitSeen = {events: [], toast: false};
new MutationObserver(() => { if (document.querySelector('.quit-hint-toast')) window.__quitSeen.toast = true; })
  .observe(document.body, {childList: true, subtree: true});
Promise.all(['quit-hint-show', 'quit-hint-hide'].map((name) =>
  window.__KORVEL_IPC__.listen(name, () => window.__quitSeen.events.push(name)))).then(() => done(true), (e) => done(String(e)));
""")
        check(r is True, f"listen failed: {r}")
        g.press_ctrl_q(s, win)
        seen = wait_for(lambda: (lambda v: v if len(v["events"]) >= 2 else None)(
            wd.script("arguments[0](window.__quitSeen)")), 60, "the quit hint to be shown and withdrawn")
        check(seen == {"events": ["quit-hint-show", "quit-hint-hide"], "toast": True}, f"the quit hint: {seen}")
        wait_for(lambda: w.gone(".quit-hint-toast"), 60, "the quit hint to go")
        g.check_alive(w.pid, "before the test ended")


# ---------------------------------------------------------------------------
# Live cards and history without a restart.


STATUS_LABELS = {"copying": "COPYING", "verifying": "VERIFYING", "paused": "PAUSED", "pending": "PENDING"}


class TranscodeGate:
    """Closed while the test holds an exclusive lock on its file; the gated
    ffmpeg takes a shared lock on it, which it is given once the gate opens."""

    def __init__(self, path):
        self.path = path
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o644)
        self.close()

    def close(self):
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def open(self):
        fcntl.flock(self.fd, fcntl.LOCK_UN)


def gated_ffmpeg(s):
    """A folder to put first on the program's PATH: its ffmpeg runs the
    machine's ffmpeg, a proxy's transcode (told by its "-map 0:v:0": the
    program hands ffmpeg its files as descriptors, not by their paths) only
    once the gate is open. Answers the folder and the gate, closed."""
    real = shutil.which("ffmpeg")
    check(real, "no ffmpeg on this machine")
    folder = s.path("gated-bin")
    os.makedirs(folder)
    gate = TranscodeGate(s.path("transcode-gate"))
    with open(os.path.join(folder, "ffmpeg"), "w") as f:
        f.write(f'#!/bin/sh\ncase "$*" in *"-map 0:v:0"*) flock -s "{gate.path}" true;; esac\n'
                f'exec "{real}" "$@"\n')
    os.chmod(os.path.join(folder, "ffmpeg"), 0o755)
    return folder, gate


def case_live(korvel, artifacts):
    with Case(artifacts, "ui-live") as c:
        s = c.s
        card = s.path("media", "A003_CARD")
        clip = os.path.join(card, "A003", "A003C001.MOV")
        os.makedirs(os.path.dirname(clip))
        shutil.copy(os.path.join(FIXTURES, "media", "A001C001.MOV"), clip)
        dest = s.path("media", "SHUTTLE_P")
        os.makedirs(dest)
        bin_dir, gate = gated_ffmpeg(s)
        w = c.window(korvel, extra_env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        wd = w.wd

        # A run with proxies, held in its transcoding until the card was read.
        request = {"name": "Day 4 proxies", "sourcePath": card, "destPaths": [dest], "generateProxies": True,
                   "proxyConfig": {"format": "H264", "width": 320, "burnTimecode": False, "crf": 28}}
        answer = w.invoke("start_offload", {"request": request})
        check(answer["success"], f"start_offload failed: {answer}")
        job = answer["data"]
        live = by_id("live-card", f'[data-job-id="{job}"]')
        wait_for(lambda: wd.attribute(w.el(live), "data-phase") == "Transcoding", 120, "the card to show transcoding")
        w.click(live + " " + by_id("card-expand"))

        def grid():
            values = [wd.prop(e, "textContent") for e in wd.find_all(live + " .job-detail-value")]
            return dict(zip(("speed", "elapsed", "eta", "files", "size"), values)) if len(values) >= 5 else None

        # The transcode waits at the gate, so the card's counts settle on it.
        try:
            shown = wait_for(lambda: (lambda f: f if f and f["files"] == "0 / 1" else None)(grid()), 60,
                             "the transcoding card to count 0 / 1")
        except Failure:
            raise Failure(f"the transcoding card shows {grid()}")
        wait_for(lambda: (w.text(live + " " + by_id("card-stats")) or "").startswith("0/1 files"), 60,
                 "the card's line to count 0/1 files")
        start = seconds_of(shown["elapsed"]) if shown["elapsed"] != "—" else 0
        check(start is not None, f"elapsed {shown['elapsed']!r}")
        wait_for(lambda: (seconds_of(grid()["elapsed"]) or 0) >= start + 2, 60,
                 f"the elapsed time to count on from {start}s through the transcoding")
        s.screenshot("transcoding-card")
        gate.open()
        wait_for(lambda: wd.attribute(w.el(live), "data-phase") in ("Complete", "Failed"), 120, "the run to end")
        check(wd.attribute(w.el(live), "data-phase") == "Complete", "the run with proxies failed")
        check(os.listdir(os.path.join(dest, "Proxies")), "no proxy was made")
        summary = w.text(live + " " + by_id("card-complete")) or ""
        copied = re.search(r"in ((?:\d+m )?\d+s)", summary)
        check(copied, f"the finished card says {summary!r}")
        stats = w.text(live + " " + by_id("card-stats")) or ""
        elapsed = seconds_of(stats.rsplit(" · ", 1)[-1])
        duration = seconds_of(copied.group(1))
        check(elapsed is not None and elapsed == duration and elapsed >= start + 2,
              f"the finished card reads {stats!r} beside {summary!r}")
        s.screenshot("finished-proxies-card")

        # The finished card offers its row's actions at once: Re-run, no restart.
        w.el(live + " " + by_id("row-rerun"), "Re-run on the finished job")
        check(wd.find(live + " " + by_id("row-save-preset")), "no Save as Preset on the finished job")
        w.click(live + " " + by_id("row-rerun"))

        def rerun_job():
            cards = [wd.attribute(e, "data-job-id") for e in wd.find_all(by_id("live-card"))]
            return next((j for j in cards if j != job), None)
        again = wait_for(rerun_job, 60, "the re-run's card")
        again_card = by_id("live-card", f'[data-job-id="{again}"]')
        wait_for(lambda: wd.attribute(w.el(again_card), "data-phase") in ("Complete", "Failed"), 120, "the re-run to end")
        check(wd.attribute(w.el(again_card), "data-phase") == "Complete", "the re-run failed")
        check((w.text(again_card + " " + by_id("card-name")) or "").endswith("(Re-run)"), "the re-run's name")
        # Deleted from its finished card, the job goes, card and all.
        w.click(again_card + " " + by_id("card-expand"))
        w.click(again_card + " " + by_id("row-delete"), "Delete on the finished re-run")
        w.click(by_id("confirm-ok"), "the delete confirmation")
        wait_for(lambda: w.gone(again_card) and w.gone(by_id("history-row", f'[data-job-id="{again}"]')),
                 60, "the deleted re-run to leave the list")
        check(all(j["id"] != again for j in w.invoke("list_jobs", {})["data"]), "the deleted re-run is still stored")

        # A job cut off by kill -9 reads after the restart as its status names
        # it, and its recover button brings it to the end.
        big = s.path("media", "K001_CARD")
        g.write_random(os.path.join(big, "K001", "C0001.MOV"), 320 << 20)
        cut_dest = s.path("media", "SHUTTLE_K")
        os.makedirs(cut_dest)
        answer = w.invoke("start_offload", {"request": {"name": "Cut off", "sourcePath": big, "destPaths": [cut_dest]}})
        check(answer["success"], f"start_offload failed: {answer}")
        cut = answer["data"]
        cut_card = by_id("live-card", f'[data-job-id="{cut}"]')
        w.click(cut_card + " " + by_id("card-pause"))
        wait_for(lambda: wd.attribute(w.el(cut_card), "data-paused") == "true", 60, "the card to show paused")
        os.kill(w.pid, signal.SIGKILL)
        wait_for(lambda: not g.process_alive(w.pid), 60, "the program to die")
        w.pid = None

        w = c.window(korvel, extra_env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        wd = w.wd
        row = by_id("history-row", f'[data-job-id="{cut}"]')
        w.el(row, "the cut-off job's row after the restart")
        status = wd.attribute(w.el(row), "data-status")
        check(status in STATUS_LABELS, f"the cut-off job reads {status!r}")
        check(w.text(row + " " + by_id("history-status")) == STATUS_LABELS[status],
              f"the badge reads {w.text(row + ' ' + by_id('history-status'))!r} for {status}")
        check(not wd.find(by_id("live-card", f'[data-job-id="{cut}"]')), "a live card claims the cut-off job runs")
        s.screenshot("cut-off-row")
        if wd.find(row + " " + by_id("row-resume")):
            w.click(row + " " + by_id("row-resume"))
        else:
            w.click(row + " " + by_id("row-expand"))
            w.click(row + " " + by_id("row-recover"), "the recover button")

        def finished(job_id):
            info = next((j for j in w.invoke("list_jobs", {})["data"] if j["id"] == job_id), None)
            return info if info and info["status"] in ("completed", "completed_with_errors", "failed", "terminated") else None
        info = wait_for(lambda: finished(cut), 180, "the recovered job to end")
        check(info["status"] == "completed", f"the recovered job ended {info['status']}")
        check(os.path.getsize(os.path.join(cut_dest, "K001", "C0001.MOV")) == 320 << 20, "the recovered copy is short")

        # Cut off while its proxies are made (every copy done and verified).
        gate.close()
        late_dest = s.path("media", "SHUTTLE_T")
        os.makedirs(late_dest)
        request = dict(request, name="Cut in transcoding", destPaths=[late_dest])
        late = w.invoke("start_offload", {"request": request})["data"]
        late_card = by_id("live-card", f'[data-job-id="{late}"]')
        wait_for(lambda: wd.attribute(w.el(late_card), "data-phase") == "Transcoding", 120, "the card to show transcoding")
        os.kill(w.pid, signal.SIGKILL)
        wait_for(lambda: not g.process_alive(w.pid), 60, "the program to die")
        w.pid = None
        gate.open()
        w = c.window(korvel, extra_env={"PATH": bin_dir + os.pathsep + os.environ.get("PATH", "")})
        wd = w.wd
        row = by_id("history-row", f'[data-job-id="{late}"]')
        w.el(row, "the job cut off in transcoding after the restart")
        status = wd.attribute(w.el(row), "data-status")
        s.screenshot("cut-in-transcoding-row")
        check(status in STATUS_LABELS, f"the job cut off in transcoding reads {status!r}")
        check(w.text(row + " " + by_id("history-status")) == STATUS_LABELS[status], "its badge")
        if wd.find(row + " " + by_id("row-resume")):
            w.click(row + " " + by_id("row-resume"))
        else:
            w.click(row + " " + by_id("row-expand"))
            w.click(row + " " + by_id("row-recover"), "the recover button")
        info = wait_for(lambda: finished(late), 180, "the job cut off in transcoding to end after its recovery")
        check(info["status"] == "completed", f"the job cut off in transcoding ended {info['status']}")
        check(not wd.find(by_id("jobs-error")), f"the recovery failed: {w.text(by_id('jobs-error'))}")
        g.check_alive(w.pid, "before the test ended")


def csv_header(name):
    """The header line of a stored rushes-log CSV of the given language."""
    with open(os.path.join(FIXTURES, "rushes_log", name), encoding="utf-8") as f:
        return next(csv.reader(f))


def case_rushes(korvel, artifacts):
    with Case(artifacts, "ui-rushes") as c:
        s = c.s
        card = s.path("media", "A001_CARD")
        clip = os.path.join(card, "A001", "A001C001.MOV")
        os.makedirs(os.path.dirname(clip))
        shutil.copy(os.path.join(FIXTURES, "media", "A001C001.MOV"), clip)
        dest = s.path("media", "SHUTTLE_A")
        os.makedirs(dest)
        exports = s.path("exports")
        os.makedirs(exports)
        w = c.window(korvel)
        wd = w.wd

        answer = w.invoke("start_offload", {"request": {"name": "Day 3 A-cam", "sourcePath": card, "destPaths": [dest]}})
        check(answer["success"], f"start_offload failed: {answer}")
        job = answer["data"]

        def ended():
            info = next((j for j in w.invoke("list_jobs", {})["data"] if j["id"] == job), None)
            return info if info and info["status"] in ("completed", "completed_with_errors", "failed", "terminated") else None

        info = wait_for(ended, 120, "the offload to end")
        check(info["status"] == "completed", f"the offload ended {info['status']}")

        w.nav(4)
        row = by_id("rushes-row", f'[data-job-id="{job}"]')
        w.el(row, "the job's row in the rushes log")
        cells = [wd.prop(e, "textContent") for e in wd.find_all(row + " td")]
        check(cells[4:6] == ["A001C001.MOV", "A001C001.MOV"] and cells[12] == "320x180", f"the row reads {cells}")

        # The thumbnail the media step made, served by the asset scheme.
        image = """
const [css, done] = arguments;
const img = document.querySelector(css);
done(img && img.complete ? {src: img.getAttribute('src'), width: img.naturalWidth} : null);
"""
        thumb = wait_for(lambda: wd.script(image, row + " " + by_id("rushes-thumb")), 60, "the thumbnail to load")
        check(thumb["src"].startswith("asset://localhost/") and thumb["width"] > 0, f"the thumbnail {thumb}")
        s.screenshot("rushes-log-en")
        frame = wd.script("""const e = document.querySelector('.rushes-log-table-wrap');
arguments[0]([e.scrollHeight, e.clientHeight]);""")
        check(frame[0] <= frame[1], f"the table frame scrolls up and down beside one row: {frame}")

        def export(fmt, name, success_prefix):
            target = os.path.join(exports, name)
            w.answer_choosers(target)
            w.click(by_id(f"rushes-export-{fmt}"))
            wait_for(lambda: (w.text(by_id("rushes-success")) or "").startswith(f"{success_prefix} {target}")
                     or w.text(by_id("rushes-error")), 60, f"the export to {name}")
            check(not wd.find(by_id("rushes-error")), f"the {name} export failed: {w.text(by_id('rushes-error'))}")
            return target

        def csv_rows(path):
            with open(path, encoding="utf-8") as f:
                return list(csv.reader(io.StringIO(f.read())))

        rows = csv_rows(export("csv", "day3.csv", "Rushes log saved to:"))
        check(rows[0] == csv_header("en.csv"), f"the CSV header {rows[0]}")
        # One row for the one job, then a blank line and the day's totals.
        check(len(rows) == 4 and rows[2] == [] and rows[3][1] == "Total: 1 reels",
              f"the CSV rows {rows[1:]}")
        record = dict(zip(rows[0], rows[1]))
        check(record["First Clip"] == "A001C001.MOV" and record["Status"] == "Verified"
              and record["Resolution"] == "320x180" and record["Source"] == card and record["Destinations"] == dest,
              f"the CSV row {record}")
        with open(export("pdf", "day3.pdf", "Rushes log saved to:"), "rb") as f:
            check(f.read(5) == b"%PDF-", "the PDF export is no PDF")

        # The same log in Chinese: the view's texts and the export's labels.
        w.nav(6)
        w.click(by_id("settings-language-zh"))
        wait_for(lambda: w.text(by_id("settings-save")) == "保存设置", 60, "the Chinese interface")
        w.nav(4)
        wait_for(lambda: w.text(by_id("rushes-view") + " h1") == "拍摄日志", 60, "the Chinese rushes log")
        w.el(row + " " + by_id("rushes-thumb"), "the row in Chinese")
        wait_for(lambda: wd.script(image, row + " " + by_id("rushes-thumb")), 60, "the thumbnail to load again")
        s.screenshot("rushes-log-zh")
        rows = csv_rows(export("csv", "day3-zh.csv", "拍摄日志已保存至："))
        check(rows[0] == csv_header("zh.csv") and rows[1][rows[0].index("首片段")] == "A001C001.MOV", f"the Chinese CSV {rows}")
        g.check_alive(w.pid, "before the test ended")


def start_webdav(s):
    """`rclone serve webdav` on 127.0.0.1 (user "korvel"), stopped with the
    session by its pid; answers its address."""
    port = g.free_port()
    folder = s.path("dav")
    os.makedirs(folder)
    log = open(s.path("rclone.log"), "w")
    proc = s.spawn(["rclone", "serve", "webdav", folder, "--addr", f"127.0.0.1:{port}", "--user", "korvel",
                    "--pass", WEBDAV_PASSWORD, "--config", "/dev/null"], stdout=log, stderr=subprocess.STDOUT)
    log.close()

    def accepts():
        check(proc.poll() is None, "rclone ended before it was ready")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            return False
    wait_for(accepts, 60, "the WebDAV server")
    return f"http://127.0.0.1:{port}"


def pick_provider(w, value):
    """The cloud provider chosen in its list ("s3" or "webdav")."""
    select = by_id("settings-cloud-provider")
    w.wd.click(w.el(select))
    w.wd.click(wait_for(lambda: next((o for o in w.wd.find_all(select + " option")
                                      if w.wd.prop(o, "value") == value), None), 60, f"the {value} option"))


def cloud_test_answer(w, before):
    """Test Connection pressed: the answer the form shows."""
    w.click(by_id("settings-cloud-test"))
    return wait_for(lambda: (lambda t: t if t and t != before else None)(w.text(by_id("settings-cloud-result"))),
                    60, "the connection test's answer")


def case_settings(korvel, artifacts):
    with Case(artifacts, "ui-settings") as c:
        s = c.s
        w = c.window(korvel)
        wd = w.wd
        w.nav(6)
        w.el(by_id("settings-save"), "the settings form")
        w.click(by_id("settings-email-enabled") + " + .toggle-switch")
        w.fill(by_id("settings-smtp-host"), "smtp.studio.test")
        w.fill(by_id("settings-smtp-port"), "2525")
        w.fill(by_id("settings-smtp-password"), SMTP_PASSWORD)
        w.click(by_id("settings-cloud-enabled") + " + .toggle-switch")
        pick_provider(w, "s3")
        w.fill(by_id("settings-cloud-endpoint"), "http://127.0.0.1:9")
        w.fill(by_id("settings-cloud-bucket"), "dailies")
        w.fill(by_id("settings-cloud-secret"), CLOUD_SECRET)
        # The field keeps its value within 1 to 32 at every keystroke.
        io = w.el(by_id("settings-io-hdd-maxConcurrent"))
        wd.clear(io)
        wd.type(io, "99")
        wait_for(lambda: wd.prop(io, "value") == "32", 60, "the field to clamp to 32")
        w.click(by_id("settings-save"))
        w.el(by_id("settings-saved"), "the saved mark")
        check(not wd.find(by_id("settings-error")), f"the save failed: {w.text(by_id('settings-error'))}")
        check(wd.prop(w.el(by_id("settings-smtp-password")), "value") == "", "the password stayed in the field")

        # A terminated job leaves its row in the error log.
        card = s.path("media", "T001")
        g.write_random(os.path.join(card, "T001/C0001.MOV"), 320 << 20)
        dest = s.path("media", "T_DEST")
        os.makedirs(dest)
        job = w.invoke("start_offload", {"request": {"name": "Stopped", "sourcePath": card, "destPaths": [dest]}})["data"]
        # Held by the pause gate until it is terminated, however fast the copy.
        w.invoke("pause_offload", {"jobId": job})
        wait_for(lambda: (w.invoke("list_jobs", {})["data"] or [{}])[0].get("status") == "paused", 60,
                 "the job to be paused while it runs")
        w.invoke("terminate_offload", {"jobId": job})
        wait_for(lambda: any(e.get("jobId") == job for e in
                             (w.invoke("get_error_log", {"filter": {"limit": 200}})["data"] or [])), 60,
                 "the error-log row of the terminated job")
        w.stop()

        # The same data folder after a restart.
        w = c.window(korvel)
        wd = w.wd
        w.nav(6)
        w.el(by_id("settings-save"), "the settings form")
        check(wd.prop(w.el(by_id("settings-smtp-host")), "value") == "smtp.studio.test", "the SMTP host is gone")
        check(wd.prop(w.el(by_id("settings-smtp-port")), "value") == "2525", "the port is gone")
        field = w.el(by_id("settings-smtp-password"))
        check(wd.prop(field, "value") == "", "a stored password was shown")
        check(wd.attribute(field, "placeholder") == "Password already saved. Enter a new one to replace it.",
              f"placeholder {wd.attribute(field, 'placeholder')!r}")
        check(wd.prop(w.el(by_id("settings-cloud-provider")), "value") == "s3", "the provider is gone")
        check(wd.prop(w.el(by_id("settings-cloud-bucket")), "value") == "dailies", "the bucket is gone")
        secret = w.el(by_id("settings-cloud-secret"))
        check(wd.prop(secret, "value") == "", "the stored cloud secret was shown")
        check(wd.attribute(secret, "placeholder") == "Already saved. Enter a new one to replace it.",
              f"secret placeholder {wd.attribute(secret, 'placeholder')!r}")
        check(wd.prop(w.el(by_id("settings-io-hdd-maxConcurrent")), "value") == "32", "the clamped value is gone")
        s.screenshot("settings-en")

        # Test Connection runs the real command on what the form holds: the
        # stored S3 settings lack a region; the WebDAV server of this run,
        # typed in and not saved, lists its root.
        answer = cloud_test_answer(w, None)
        check(answer == "Invalid configuration: S3 region is empty", f"the S3 test answered {answer!r}")
        endpoint = start_webdav(s)
        pick_provider(w, "webdav")
        w.fill(by_id("settings-cloud-endpoint"), endpoint)
        w.fill(by_id("settings-cloud-username"), "korvel")
        w.fill(by_id("settings-cloud-password"), WEBDAV_PASSWORD + "-wrong")
        answer = cloud_test_answer(w, answer)
        check(answer == "Connection failed: Cloud connection check failed (could not list root): HTTP 401",
              f"the wrong password answered {answer!r}")
        w.fill(by_id("settings-cloud-password"), WEBDAV_PASSWORD)
        answer = cloud_test_answer(w, answer)
        check(answer == "Connection successful!", f"the WebDAV test answered {answer!r}")

        # The log panel shows the terminated job's row; Resolve dims it.
        row = by_id("log-row", '[data-resolved="false"]')
        w.el(row, "the terminated job's error-log row")
        check((w.text(row + " " + by_id("log-job")) or "").strip() == job[:8], "the row names another job")
        w.scroll_to(by_id("system-log"))
        s.screenshot("system-log-en")
        w.click(row + " " + by_id("log-resolve"))
        wait_for(lambda: wd.find(by_id("log-row", '[data-resolved="true"]')), 60, "the row to be resolved")
        check(wd.attribute(w.el(by_id("log-row", '[data-resolved="true"]')), "class") == "resolved-row", "not dimmed")

        # Both languages, as pictures.
        w.click(by_id("settings-language-zh"))
        wait_for(lambda: w.text(by_id("settings-save")) == "保存设置", 60, "the Chinese form")
        w.scroll_to(by_id("system-log"))
        s.screenshot("system-log-zh")
        w.scroll_to(by_id("settings-view"))
        s.screenshot("settings-zh")
        g.check_alive(w.pid, "before it was stopped")
        w.stop()

        # No secret at rest outside the credential store.
        places = [s.path("data", BUNDLE_ID), s.path("state")]
        for root in places:
            for folder, _, names in os.walk(root):
                for n in names:
                    with open(os.path.join(folder, n), "rb") as f:
                        body = f.read()
                    for secret in (SMTP_PASSWORD, CLOUD_SECRET, WEBDAV_PASSWORD):
                        check(secret.encode() not in body, f"{n} holds a secret")
        with open(s.path("data", BUNDLE_ID, "settings.json")) as f:
            stored = json.load(f)
        check(stored["email"]["smtpHost"] == "smtp.studio.test", f"{stored['email']}")


# The cases that can run against the application of gui_test.py's host (one
# after another, each from a freshly loaded page): the others need a data
# folder, a window manager, choosers or restarts of their own.
SHAREABLE = {"fidelity", "layout"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["fidelity", "rushes", "settings", "choosers", "layout", "live"])
    parser.add_argument("--korvel", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--shared", help="the folder of gui_test.py's host: run against its application")
    args = parser.parse_args()
    if args.shared and args.case not in SHAREABLE:
        parser.error(f"{args.case} needs an application of its own")
    cases = {"fidelity": case_fidelity, "rushes": case_rushes, "settings": case_settings, "choosers": case_choosers,
             "layout": case_layout, "live": case_live}
    try:
        if args.shared:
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
