#!/usr/bin/env python3
"""Drives Orvane Bridge through the whole offline journey, as a user would, in an X display.

The journey: first start -> user settings -> authorise -> download the open obligations ->
import the example tab file -> submit (answering the legal declaration) -> open its receipt
from the Receipts display -> download all
obligations: the status display shows the period fulfilled -> close and start again: the
automatic downloads -> view the filed return -> close.

The program is driven only through the keyboard (menus by F10 and arrows, dialog buttons by
their mnemonics) with xdotool; what happened is read from the sandbox's recorded requests, the
application log and the settings file. Every wait polls with a deadline. A screenshot of each
step goes into --shots; on a failure the step is named, a screenshot saved and the exit status
is 1.

Used by the end-to-end test (tests/e2e) and by scripts/run: without a display it drives the
journey under Xvfb, with one it only prepares the work folder (--prepare-only).

  drive_journey.py --work DIR --sandbox https://127.0.0.1:PORT --ca CA.pem \
      --example docs/example-return.txt --shots DIR [--prepare] [--fresh] [--prepare-only]
      [--own-display 1280x1024x24] [--scenario journey|stale-authorisation]
"""

import argparse
import base64
import datetime
import glob
import json
import os
import re
import select
import shutil
import signal
import ssl
import subprocess
import sys
import time
import urllib.request

PROGRAM = "orvane-bridge"
ERROR_TITLE = r"^\*\*\* ERROR \*\*\*$"
SETTINGS_FILE = "Orvane_VATBridge.ini"
INSTALL_FILE = "Orvane_Install.ini"
EXAMPLE_FILE = "example-return.txt"
BROWSER_FILE = "headless-browser"
VRN = "123456782"
TOKEN_KEYS = ("AccessCode", "AccessToken", "RefreshToken")

# The menu bar in the sandbox: File, Testing, Show, HMRC.
MENU_FILE, MENU_SHOW, MENU_HMRC = 0, 2, 3

BOX_FIELDS = [
    "vatDueSales", "vatDueAcquisitions", "totalVatDue", "vatReclaimedCurrPeriod", "netVatDue",
    "totalValueSalesExVAT", "totalValuePurchasesExVAT", "totalValueGoodsSuppliedExVAT",
    "totalAcquisitionsExVAT",
]


class JourneyError(Exception):
    pass


def say(text):
    print(text, flush=True)


# ---- The sandbox ---------------------------------------------------------------------------

class Sandbox:
    def __init__(self, url, ca):
        self.url = url.rstrip("/")
        self.context = ssl.create_default_context(cafile=ca)

    def call(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(self.url + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        with urllib.request.urlopen(request, context=self.context, timeout=30) as reply:
            text = reply.read().decode()
        return json.loads(text) if text else None

    def requests(self):
        return self.call("GET", "/__control/requests") or []


# ---- Preparing the work folder -------------------------------------------------------------

def day_number(iso):
    return (datetime.date.fromisoformat(iso) - datetime.date(1970, 1, 1)).days


def prepare(args, sandbox):
    """Writes the sandbox installation, the first-start settings file and the headless
    browser into the work folder. The settings file is kept unless fresh is asked for."""
    work = args.work
    os.makedirs(work, exist_ok=True)
    config = sandbox.call("GET", "/__control/config")
    host = sandbox.url.split("://", 1)[1]
    old_umask = os.umask(0o077)
    try:
        with open(os.path.join(work, INSTALL_FILE), "w") as out:
            out.write("[Sandbox]\nHost=%s\nClientId=%s\nClientSecret=%s\n"
                      "[Install]\nSupportContact=support@orvane.example\nCAFile=%s\n"
                      % (host, config["clientId"], config["clientSecret"], args.ca))
        example = os.path.join(work, EXAMPLE_FILE)
        shutil.copyfile(args.example, example)
        settings = os.path.join(work, SETTINGS_FILE)
        if args.fresh:
            # What an earlier run left: settings and their backups, logs, dumps.
            for pattern in (SETTINGS_FILE + "*", "OrvaneBridge_*.log", "Orvane_Bridge_Error.log",
                            "Mox-Exit-Handler-Trace-Dump.txt", "program.out"):
                for path in glob.glob(os.path.join(work, pattern)):
                    os.remove(path)
        if not os.path.exists(settings):
            # A sandbox business as its owner would set it up: the VAT number and registration,
            # the three automatic downloads, the tab export with the default cells. The local
            # address check (E19210) is off: a test machine's address is rarely 10.* or 192.168.*.
            with open(settings, "w") as out:
                out.write("[Orvane_VATBridge]\nVersion=v2.1\nApplication=Orvane Bridge\n"
                          "UsingSandbox=1\nBypassE19210=1\nWidth=900\nHeight=600\n"
                          "AutoFetch=-1\nAutoFetchObligations=1\nAutoFetchLiabilities=1\n"
                          "AutoFetchPayments=1\nAutoFetchPenalties=0\n"
                          "VatNumber=%s\nVatRegistration=%d\n"
                          "[CSV]\nImportFormat=2\nImportFile=%s\nVATonSales=C2\n"
                          "VATreclaimed=C5\nValueofAllSales=C7\nValueofAllPurchases=C8\n"
                          % (config.get("vrn", VRN), day_number(args.registration), example))
        browser = os.path.join(work, BROWSER_FILE)
        with open(browser, "w") as out:
            if args.browser == "chromium":
                out.write(chromium_script(work, args.sandbox))
            else:
                out.write('#!/bin/sh\n# The browser of a headless run: follows the sandbox\'s '
                          'grant to the program\'s listener.\nexec curl -s -L -o /dev/null '
                          '--cacert "%s" "$1"\n' % args.ca)
        os.chmod(browser, 0o700)
    finally:
        os.umask(old_umask)
    if not args.fresh:
        forget_authorisation(settings)


def sandbox_key_pin(sandbox_url):
    """The base64 SHA-256 of the sandbox certificate's public key: what Chromium is told to
    trust, so that it takes the sandbox's locally made certificate and no other."""
    host, port = sandbox_url.split("://", 1)[1].rstrip("/").rsplit(":", 1)
    pem = ssl.get_server_certificate((host, int(port)))
    key = subprocess.run(["openssl", "x509", "-pubkey", "-noout"], input=pem.encode(),
                         capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=key,
                         capture_output=True, check=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            capture_output=True, check=True).stdout
    return base64.b64encode(digest).decode()


def chromium_script(work, sandbox_url):
    """A real browser for a headless run: Debian's Chromium without a window, in a profile of
    its own, loads the authorisation page, follows HMRC's redirect to the program's listener
    and writes the page it ends on to chromium.out. It runs as root in CI, and a machine may
    have no user namespaces, so without Chromium's own sandbox; with no network beyond
    loopback, without its background connections."""
    profile = os.path.join(work, "chromium-profile")
    shutil.rmtree(profile, ignore_errors=True)
    flags = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--user-data-dir=" + profile,
             "--ignore-certificate-errors-spki-list=" + sandbox_key_pin(sandbox_url),
             "--dump-dom"]
    return ("#!/bin/sh\n# Debian's Chromium, headless, trusting the sandbox's key only.\n"
            "exec timeout 120 chromium %s \"$1\" >\"%s\" 2>\"%s\"\n"
            % (" ".join("'%s'" % flag for flag in flags), os.path.join(work, "chromium.out"),
               os.path.join(work, "chromium.err")))


def forget_authorisation(settings):
    """Empties the stored tokens of an earlier run: a new sandbox does not know them, and the
    program would only report failures until authorised again."""
    if not os.path.exists(settings):
        return
    with open(settings, encoding="utf-8", errors="surrogateescape") as ini:
        lines = ini.readlines()
    section = None
    changed = False
    for n, line in enumerate(lines):
        stripped = line.strip()
        if stripped.startswith("[") and stripped.endswith("]"):
            section = stripped[1:-1]
        elif section == "HMRC" and stripped.split("=", 1)[0] in TOKEN_KEYS \
                and stripped.split("=", 1)[1:] != [""]:
            lines[n] = stripped.split("=", 1)[0] + "=\n"
            changed = True
    if changed:
        with open(settings, "w", encoding="utf-8", errors="surrogateescape") as ini:
            ini.writelines(lines)


# ---- The X display -------------------------------------------------------------------------

def start_own_display(screen, deadline):
    """Starts a private Xvfb on a free display and points DISPLAY at it: the journey types on
    the keyboard, which other GUI tests on a shared display would take away. Returns the
    server's process."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", screen,
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    number = b""
    end = time.monotonic() + deadline
    try:
        while not number.endswith(b"\n"):
            left = end - time.monotonic()
            if left <= 0 or server.poll() is not None:
                raise JourneyError("Xvfb did not start")
            ready, _, _ = select.select([read_end], [], [], left)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise JourneyError("Xvfb did not name its display")
                number += chunk
    except JourneyError:
        server.kill()
        server.wait()
        raise
    finally:
        os.close(read_end)
    os.environ["DISPLAY"] = ":" + number.decode().strip()
    # Ready once a client is served, not merely once it names its display.
    while subprocess.run(["xdotool", "getdisplaygeometry"], capture_output=True,
                         timeout=30).returncode != 0:
        if time.monotonic() > end or server.poll() is not None:
            server.kill()
            server.wait()
            raise JourneyError("Xvfb does not answer on %s" % os.environ["DISPLAY"])
        time.sleep(0.1)
    return server


def xdotool(*words, check=True):
    result = subprocess.run(["xdotool", *words], capture_output=True, text=True, timeout=30)
    if check and result.returncode != 0:
        raise JourneyError("xdotool %s failed: %s" % (" ".join(words), result.stderr.strip()))
    return result.stdout


def visible(name_regex, pid):
    """The shown windows of process pid whose title matches; other programs on the same
    display (tests running side by side) are never touched."""
    result = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                             "--name", name_regex], capture_output=True, text=True, timeout=30)
    return [line for line in result.stdout.split() if line]


def geometry(window):
    values = {}
    for line in xdotool("getwindowgeometry", "--shell", window).splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value) if value.lstrip("-").isdigit() else value
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


class Journey:
    def __init__(self, args, sandbox):
        self.args = args
        self.sandbox = sandbox
        self.deadline = args.deadline
        self.process = None
        self.step = "start"
        self.shot_count = 0
        self.log_seen = 0
        self.main = None
        self.facts = {}

    # ---- waits ---------------------------------------------------------------------------

    def wait_for(self, what, test, deadline=None, error_box_fails=True):
        """Polls test() until it gives a true value; fails the step after the deadline, when
        the program ends, or (unless told otherwise) when it shows an error box."""
        end = time.monotonic() + (deadline or self.deadline)
        delay = 0.05
        while True:
            value = test()
            if value:
                return value
            self.check_alive()
            if error_box_fails:
                self.check_error_box()
            if time.monotonic() > end:
                raise JourneyError("timed out waiting for " + what)
            time.sleep(delay)
            delay = min(delay * 1.5, 0.5)

    def check_alive(self):
        if self.process is not None and self.process.poll() is not None:
            raise JourneyError("the program ended unexpectedly (exit status %d)"
                               % self.process.returncode)

    def shown(self, name_regex):
        return visible(name_regex, self.process.pid) if self.process is not None else []

    def check_error_box(self):
        if self.shown(ERROR_TITLE):
            raise JourneyError("the program shows an error box")

    def wait_window(self, title, error_box_fails=True):
        regex = "^" + re.escape(title) + "$"
        return self.wait_for('the window "%s"' % title, lambda: self.shown(regex),
                             error_box_fails=error_box_fails)[0]

    def wait_gone(self, window, title):
        def gone():
            return window not in self.shown("^" + re.escape(title) + "$")
        self.wait_for('the window "%s" to close' % title, gone)

    # ---- the application log -------------------------------------------------------------

    def log_path(self):
        logs = sorted(glob.glob(os.path.join(self.args.work, "OrvaneBridge_*.log")),
                      key=os.path.getmtime)
        return logs[-1] if logs else None

    def log_text(self):
        path = self.log_path()
        if path is None:
            return ""
        with open(path, "rb") as log:
            return log.read().decode("utf-8", "replace")

    def mark_log(self):
        self.log_seen = len(self.log_text())

    def wait_log(self, pattern):
        """Waits for a log line written since the last mark that matches pattern."""
        regex = re.compile(pattern, re.M)

        def found():
            return regex.search(self.log_text()[self.log_seen:])
        return self.wait_for("the log line /%s/" % pattern, found)

    # ---- the sandbox's requests ----------------------------------------------------------

    def wait_request(self, method, path_regex, after, error_box_fails=True):
        regex = re.compile(path_regex)

        def found():
            for request in self.sandbox.requests():
                if request.get("seq", 0) > after and request["method"] == method \
                        and regex.fullmatch(request["path"]):
                    return request
            return None
        return self.wait_for("the program's request %s %s" % (method, path_regex), found,
                             error_box_fails=error_box_fails)

    def last_seq(self):
        requests = self.sandbox.requests()
        return max((r.get("seq", 0) for r in requests), default=0)

    # ---- screen --------------------------------------------------------------------------

    def shot(self, name, window=None):
        """Saves the main window's part of the screen (dialogs are centred on it), or the given
        window's part when it may be larger than the main window."""
        self.shot_count += 1
        path = os.path.join(self.args.shots, "%02d-%s.png" % (self.shot_count, name))
        crop = []
        if window is not None or self.main is not None:
            try:
                x, y, width, height = geometry(window if window is not None else self.main)
                crop = ["-crop", "%dx%d+%d+%d" % (width, height, max(x, 0), max(y, 0)),
                        "+repage"]
            except JourneyError:
                crop = []
        time.sleep(0.3)  # let the toolkit finish painting what the last event changed
        subprocess.run(["import", "-window", "root", *crop, "-resize", "1024x768>", path],
                       capture_output=True, timeout=60)
        return path

    def keys(self, *names):
        for name in names:
            xdotool("key", "--clearmodifiers", name)
            time.sleep(0.15)

    def focus(self, window):
        xdotool("windowfocus", "--sync", window, check=False)
        time.sleep(0.1)

    def park_pointer(self):
        """Moves the pointer to the screen's corner: a menu that opens under it would select
        the item it hovers."""
        height = xdotool("getdisplaygeometry").split()[1]
        xdotool("mousemove", "0", str(int(height) - 1), check=False)

    def menu(self, index, *keys):
        """Opens menu index of the menu bar with F10 and arrows, then presses keys and Return.
        A menu opens with nothing selected: Down selects the first enabled item, Up the last.
        Disabled items are skipped, so the keys count enabled items."""
        self.park_pointer()
        self.focus(self.main)
        before = set(self.shown("^%s$" % PROGRAM))
        self.keys("F10")
        opened = self.wait_for("the menu to open",
                               lambda: set(self.shown("^%s$" % PROGRAM)) - before)
        for _ in range(index):
            current = set(self.shown("^%s$" % PROGRAM))
            self.keys("Right")
            self.wait_for("the next menu to open",
                          lambda: set(self.shown("^%s$" % PROGRAM)) - current - opened)
        # The toolkit takes the keyboard a moment after the menu is shown; arrows pressed
        # before that are lost.
        time.sleep(0.6)
        self.keys(*keys)
        self.keys("Return")

    def dialog_ok(self, window, mnemonic="alt+o"):
        self.focus(window)
        self.keys(mnemonic)

    # ---- the program ---------------------------------------------------------------------

    def start_program(self, attempts=3, error_box_fails=True):
        """Starts the program in the work folder and waits for its main window. A toolkit
        that could not reach the display (a display server busy with other tests) is given
        another try; any other early end is a failure."""
        env = dict(os.environ)
        env["BROWSER"] = os.path.join(self.args.work, BROWSER_FILE)
        env.setdefault("MOX_TEMP", self.args.work)
        self.mark_log()
        output = os.path.join(self.args.work, "program.out")
        for attempt in range(attempts):
            seen = os.path.getsize(output) if os.path.exists(output) else 0
            with open(output, "ab") as out:
                self.process = subprocess.Popen([os.path.join(self.args.work, PROGRAM)],
                                                cwd=self.args.work, env=env, stdout=out,
                                                stderr=subprocess.STDOUT)
            self.main = None
            try:
                self.main = self.wait_window("Orvane Bridge", error_box_fails)
                break
            except JourneyError:
                with open(output, "rb") as out:
                    out.seek(seen)
                    said = out.read().decode("utf-8", "replace")
                if self.process.poll() is None or "Unable to initialize GTK" not in said \
                        or attempt + 1 == attempts:
                    raise
                say("   (the program could not open the display: %s; starting it again)"
                    % said.strip())
                time.sleep(1)
        xdotool("windowraise", self.main, check=False)

    def close_program(self):
        """Closes the main window with the Exit command's key and waits for the process."""
        self.focus(self.main)
        self.keys("ctrl+q")
        end = time.monotonic() + self.deadline
        while self.process.poll() is None:
            if time.monotonic() > end:
                raise JourneyError("the program did not end after Exit")
            time.sleep(0.1)
        if self.process.returncode != 0:
            raise JourneyError("the program ended with exit status %d" % self.process.returncode)
        self.process = None
        self.main = None

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    # ---- reading results -----------------------------------------------------------------

    def settings_values(self):
        """The settings file as section -> key -> value."""
        sections = {}
        section = None
        with open(os.path.join(self.args.work, SETTINGS_FILE), encoding="utf-8",
                  errors="replace") as ini:
            for line in ini:
                line = line.rstrip("\r\n")
                if line.startswith("[") and line.endswith("]"):
                    section = sections.setdefault(line[1:-1], {})
                elif "=" in line and section is not None:
                    key, _, value = line.partition("=")
                    section[key] = value
        return sections

    def check_fulfilled(self):
        """The settings file's history holds the submitted period as a fulfilled obligation
        (a line "key start end O due F received ...")."""
        key = self.facts["periodKey"]
        history = self.settings_values().get("VatPeriods", {})
        for name, line in history.items():
            fields = line.split()
            if name.startswith("HIST_") and fields[:1] == [key] and fields[3:4] == ["O"]:
                if fields[5:6] == ["F"]:
                    return
                raise JourneyError("the settings file's history holds period %s as %s"
                                   % (key, fields[5:6]))
        raise JourneyError("the settings file's history has no period %s" % key)

    # ---- a start with an authorisation the sandbox does not know ---------------------------

    def run_stale_authorisation(self):
        self.step = "start with a refused authorisation"
        self.sandbox.call("POST", "/__control/authorize", {"mode": "grant"})
        self.park_pointer()
        seq = self.last_seq()
        self.start_program(error_box_fails=False)
        box = self.wait_for("the error box", lambda: self.shown(ERROR_TITLE),
                            error_box_fails=False)[0]
        self.wait_request("POST", "/oauth/token", seq, error_box_fails=False)
        self.shot("refused-authorisation")
        self.focus(box)
        self.keys("Return")
        end = time.monotonic() + self.deadline
        while box in self.shown(ERROR_TITLE):
            if time.monotonic() > end:
                raise JourneyError("the error box did not close")
            time.sleep(0.1)
        say("1. Started with a stale authorisation: the refresh was refused, one error box")

        self.step = "authorise again"
        self.mark_log()
        self.menu(MENU_FILE, "Down", "Down")  # File > Authorize, enabled again
        self.wait_log(r"Refresh Token = ")
        seq = self.last_seq()
        self.menu(MENU_HMRC, *["Up"] * 5)  # HMRC > Get Obligations
        dialog = self.wait_window("VAT Obligations")
        self.dialog_ok(dialog)
        self.wait_request("GET", "/organisations/vat/%s/obligations" % VRN, seq)
        self.wait_gone(dialog, "VAT Obligations")
        self.shot("authorised-again")
        say("2. Authorised again and downloaded the obligations")
        self.step = "exit"
        self.close_program()
        say("3. Closed")

    # ---- authorising in a real browser ----------------------------------------------------

    def run_browser_authorisation(self):
        self.step = "first start"
        self.sandbox.call("POST", "/__control/authorize", {"mode": "grant"})
        self.park_pointer()
        self.start_program()
        say("1. First start")

        self.step = "authorise in Chromium"
        seq = self.last_seq()
        self.mark_log()
        self.menu(MENU_FILE, "Down", "Down")  # File > Authorize
        self.wait_request("GET", "/oauth/authorize", seq)
        self.wait_request("POST", "/oauth/token", seq)
        self.wait_log(r"Refresh Token = ")
        page = os.path.join(self.args.work, "chromium.out")

        def thanked():
            if not os.path.exists(page):
                return False
            with open(page, errors="replace") as text:
                return "Please Close the Browser" in text.read()
        self.wait_for("Chromium's page from the listener", thanked)
        self.shot("authorised-in-chromium")
        say("2. Authorised: Chromium followed HMRC's redirect to the listener, which thanked it")

        self.step = "exit"
        self.close_program()
        say("3. Closed")

    # ---- the journey ---------------------------------------------------------------------

    def run(self):
        self.step = "first start"
        # With no one to press "Grant authority" the sandbox grants at once.
        self.sandbox.call("POST", "/__control/authorize", {"mode": "grant"})
        self.park_pointer()
        self.start_program()
        self.shot("first-start")
        say("1. First start: the main window is shown (values display, not yet authorised)")

        self.step = "user settings"
        self.menu(MENU_FILE, "Down")  # File > Settings
        self.shot("user-settings")
        say("2. User settings: VAT number %s, registered %s" % (VRN, self.args.registration))

        self.step = "authorise"
        seq = self.last_seq()
        self.mark_log()
        self.menu(MENU_FILE, "Down", "Down")  # File > Authorize
        self.wait_request("GET", "/oauth/authorize", seq)
        token = self.wait_request("POST", "/oauth/token", seq)
        self.wait_log(r"Refresh Token = ")
        grant = re.search(r"grant_type=([a-z_]+)", token.get("body", ""))
        self.shot("authorised")
        say("3. Authorised: the browser granted access, the code was exchanged (%s)"
            % (grant.group(1) if grant else "token request"))

        self.step = "download obligations"
        seq = self.last_seq()
        self.mark_log()
        self.menu(MENU_HMRC, *["Up"] * 5)  # HMRC > Get Obligations (counted from Exit)
        dialog = self.wait_window("VAT Obligations")
        self.shot("obligations-dialog")
        self.dialog_ok(dialog)  # Type "Open": no dates needed
        request = self.wait_request("GET", "/organisations/vat/%s/obligations" % VRN, seq)
        self.wait_gone(dialog, "VAT Obligations")
        open_periods = [o for o in self.sandbox.call("GET", "/__control/state")["obligations"]
                        if o["status"] == "O"]
        self.shot("status-obligations")
        say("4. Obligations downloaded (%s?%s): %s" % (
            request["path"], request.get("query", ""),
            ", ".join("%s %s to %s open" % (o["periodKey"], o["start"], o["end"])
                      for o in open_periods)))
        if not open_periods:
            raise JourneyError("the sandbox has no open obligation to file")

        self.step = "import"
        self.menu(MENU_FILE, "Up", "Up")  # File > Import Tabbed (counted from Exit)
        dialog = self.wait_window("Import from a .txt file")
        self.shot("import-dialog")
        self.mark_log()
        self.dialog_ok(dialog)
        # The import says what it read, cell by cell, and that nothing looks doubtful.
        read = self.wait_window("Figures Imported")
        self.shot("import-checked", read)
        self.dialog_ok(read, "Return")
        self.wait_gone(read, "Figures Imported")
        self.wait_gone(dialog, "Import from a .txt file")
        self.shot("values-imported")
        say("5. Imported %s into the values display" % os.path.join(self.args.work,
                                                                   EXAMPLE_FILE))

        self.step = "submit"
        seq = self.last_seq()
        self.mark_log()
        self.menu(MENU_HMRC, "Down")  # HMRC > Submit Return (enabled on the values display)
        dialog = self.wait_window("VAT Submission Settings")
        self.shot("submission-dialog")
        self.dialog_ok(dialog)
        # The figures, their period and their source are reviewed before the declaration.
        review = self.wait_window("Review the VAT Return")
        self.shot("review", review)
        self.dialog_ok(review, "Return")  # Continue, the default button
        self.wait_gone(review, "Review the VAT Return")
        box = self.wait_window("Please confirm")
        self.shot("declaration")
        self.dialog_ok(box, "alt+y")  # Yes to the legal declaration
        submitted = self.wait_request("POST", "/organisations/vat/%s/returns" % VRN, seq)
        self.wait_log(r"VAT Submission Completed ok")
        receipt = re.search(r"ReceiptID = <([^>]*)>", self.log_text()[self.log_seen:])
        filed = self.wait_window("VAT Return Filed")  # the confirmation in plain words
        self.shot("confirmation")
        self.dialog_ok(filed, "Return")
        self.wait_gone(filed, "VAT Return Filed")
        self.wait_gone(dialog, "VAT Submission Settings")
        self.shot("submitted")
        body = json.loads(submitted["body"], parse_float=str, parse_int=str)  # as sent
        self.facts["periodKey"] = body["periodKey"]
        self.facts["receipt"] = receipt.group(1) if receipt else ""
        say("6. Submitted period %s; boxes 1-9: %s" % (
            body["periodKey"], ", ".join("%s" % body[field] for field in BOX_FIELDS)))
        say("   Receipt-ID %s" % (self.facts["receipt"] or "(none logged)"))

        self.step = "receipt"
        self.mark_log()
        self.menu(MENU_SHOW, "Up", "Up")  # Show > Receipts (counted from Exit)
        # The display selects the newest receipt and takes the keyboard: Return opens it.
        title = "VAT Receipt %s" % body["periodKey"]
        self.wait_log(r"Receipts listed = <1>")
        self.focus(self.main)
        self.keys("Return")
        window = self.wait_window(title)
        self.wait_log(r"Receipt shown = <%s>" % re.escape(body["periodKey"]))
        self.shot("receipt")
        self.focus(window)
        self.keys("alt+c")  # Close
        self.wait_gone(window, title)
        say("   Receipt of %s opened from Show > Receipts" % body["periodKey"])

        self.step = "obligations after submission"
        seq = self.last_seq()
        self.menu(MENU_HMRC, *["Up"] * 5)  # HMRC > Get Obligations
        dialog = self.wait_window("VAT Obligations")
        self.focus(dialog)
        self.keys("Home")  # Type: "<all>", over the dialog's default range
        self.shot("obligations-all-dialog")
        self.dialog_ok(dialog)
        request = self.wait_request("GET", "/organisations/vat/%s/obligations" % VRN, seq)
        self.wait_gone(dialog, "VAT Obligations")
        if "from=" not in request.get("query", "") or "status=O" in request.get("query", ""):
            raise JourneyError("asked for the open obligations only (%s), not all of them"
                               % request.get("query", ""))
        self.shot("status-fulfilled")
        say("7. All obligations downloaded (%s)" % request.get("query", ""))

        self.step = "close"
        self.close_program()
        values = self.settings_values().get("Values", {})
        self.check_fulfilled()
        say("8. Closed; the settings file holds %s fulfilled and the imported figures: "
            "boxes 1-9 = %s" % (self.facts["periodKey"], ", ".join(
                values.get("Value_%d" % n, "?") for n in range(5, 14))))

        self.step = "restart"
        seq = self.last_seq()
        self.start_program()
        self.wait_request("GET", "/organisations/vat/%s/obligations" % VRN, seq)
        # The last of the three automatic downloads; the status display follows it.
        self.wait_request("GET", "/organisations/vat/%s/payments" % VRN, seq)
        self.wait_log(r"Data Response\{\"payments\"")
        self.shot("status-after-restart")
        state = self.sandbox.call("GET", "/__control/state")["obligations"]
        filed = [o for o in state if o["periodKey"] == self.facts["periodKey"]]
        if not filed or filed[0]["status"] != "F":
            raise JourneyError("the sandbox does not hold period %s as fulfilled"
                               % self.facts["periodKey"])
        say("9. Started again: obligations, liabilities and payments downloaded; period %s "
            "shows fulfilled (received %s)" % (filed[0]["periodKey"], filed[0].get("received")))

        self.step = "view return"
        seq = self.last_seq()
        self.mark_log()
        self.menu(MENU_HMRC, *["Up"] * 6)  # HMRC > Show VAT Return (Authorize is off)
        dialog = self.wait_window("View VAT Return Settings")
        self.focus(dialog)
        self.keys("Tab", "End")  # Period: the latest filed period, the one just submitted
        self.shot("view-return-dialog")
        self.dialog_ok(dialog)
        viewed = self.wait_request("GET", "/organisations/vat/%s/returns/[^/]+" % VRN, seq)
        self.wait_log(r"View Return")
        self.wait_gone(dialog, "View VAT Return Settings")
        self.shot("return-viewed")
        key = viewed["path"].rsplit("/", 1)[1]
        say("10. Viewed the filed return of period %s" % key)
        if key != self.facts["periodKey"]:
            raise JourneyError("the return viewed (%s) is not the one submitted (%s)"
                               % (key, self.facts["periodKey"]))

        self.step = "exit"
        self.close_program()
        self.check_fulfilled()
        say("11. Closed; the settings file's history holds %s fulfilled. Screenshots: %s"
            % (self.facts["periodKey"], self.args.shots))


def write_stale_authorisation(work):
    """Gives the settings file an authorisation the sandbox never issued, as a sandbox that
    was restarted leaves it: the program believes it is authorised until its first refresh."""
    settings = os.path.join(work, SETTINGS_FILE)
    today = (datetime.date.today() - datetime.date(1970, 1, 1)).days
    with open(settings, "a") as ini:
        ini.write("[HMRC]\nAccessCode=stale-code-000000000000000000000\nAccessCodeDate=%d\n"
                  "AccessToken=stale-access-0000000000000000000\nAccessScope=read:vat write:vat\n"
                  "RefreshToken=stale-refresh-000000000000000000\nRefreshTokenDate=%d\n"
                  % (today, today))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--work", required=True, help="the program's work folder")
    parser.add_argument("--sandbox", required=True, help="https://127.0.0.1:PORT")
    parser.add_argument("--ca", required=True, help="the sandbox's CA certificate")
    parser.add_argument("--example", help="the example tab file to import")
    parser.add_argument("--shots", help="folder for the screenshots")
    parser.add_argument("--registration", default="2025-01-01")
    parser.add_argument("--program", help="the built program, copied into the work folder")
    parser.add_argument("--prepare", action="store_true",
                        help="write the install file, settings file and browser first")
    parser.add_argument("--fresh", action="store_true",
                        help="with --prepare: start from a new settings file and log")
    parser.add_argument("--prepare-only", action="store_true", help="prepare, do not drive")
    parser.add_argument("--grant", action="store_true",
                        help="with --prepare-only: the sandbox grants authority at once")
    parser.add_argument("--browser", choices=("curl", "chromium"), default="curl",
                        help="what opens the authorisation page in a headless run")
    parser.add_argument("--scenario",
                        choices=("journey", "stale-authorisation", "browser-authorisation"),
                        default="journey", help="what to drive (default: the whole journey)")
    parser.add_argument("--own-display", metavar="WxHxD",
                        help="drive on a private Xvfb screen of this size, not on DISPLAY")
    parser.add_argument("--deadline", type=float, default=60.0,
                        help="seconds each wait may take")
    args = parser.parse_args()
    args.work = os.path.abspath(args.work)
    # Stopped from outside: the program and the display server are still stopped on the way.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))

    sandbox = Sandbox(args.sandbox, args.ca)
    try:
        os.makedirs(args.work, exist_ok=True)
        if args.program:
            shutil.copy2(args.program, os.path.join(args.work, PROGRAM))
        if args.prepare or args.prepare_only:
            if not args.example:
                parser.error("--prepare needs --example")
            prepare(args, sandbox)
            if args.scenario == "stale-authorisation":
                write_stale_authorisation(args.work)
    except (OSError, ValueError, KeyError) as error:
        say("FAILED preparing %s: %s" % (args.work, error))
        return 1
    if args.prepare_only:
        if args.grant:
            sandbox.call("POST", "/__control/authorize", {"mode": "grant"})
        return 0
    display_server = None
    if args.own_display:
        try:
            display_server = start_own_display(args.own_display, args.deadline)
        except (JourneyError, OSError) as error:
            say("FAILED: %s" % error)
            return 1
    elif not os.environ.get("DISPLAY"):
        say("FAILED: no DISPLAY; run under xvfb-run")
        return 1
    try:
        return drive(args, sandbox)
    finally:
        if display_server is not None:
            display_server.terminate()
            try:
                display_server.wait(timeout=5)
            except subprocess.TimeoutExpired:
                display_server.kill()
                display_server.wait()


def drive(args, sandbox):
    if not args.shots:
        say("FAILED: --shots is needed to drive the journey")
        return 1
    os.makedirs(args.shots, exist_ok=True)
    for old in glob.glob(os.path.join(args.shots, "[0-9][0-9]-*.png")):
        os.remove(old)

    journey = Journey(args, sandbox)
    started = time.monotonic()
    try:
        if args.scenario == "stale-authorisation":
            journey.run_stale_authorisation()
        elif args.scenario == "browser-authorisation":
            journey.run_browser_authorisation()
        else:
            journey.run()
    except (JourneyError, OSError, ValueError, KeyError, subprocess.SubprocessError) as error:
        path = journey.shot("FAILED-" + journey.step.replace(" ", "-"))
        say("FAILED at step '%s': %s (screenshot %s)" % (journey.step, error, path))
        journey.stop()
        output = os.path.join(args.work, "program.out")
        if os.path.exists(output) and os.path.getsize(output) > 0:
            with open(output, errors="replace") as text:
                say("The program's output (last lines):\n%s" % "".join(text.readlines()[-40:]))
        error_log = os.path.join(args.work, "Orvane_Bridge_Error.log")
        if os.path.exists(error_log):
            with open(error_log, errors="replace") as report:
                say("The program's error log %s:\n%s" % (error_log, report.read()[:4000]))
        return 1
    finally:
        journey.stop()
    say("Journey complete in %.1f s" % (time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
