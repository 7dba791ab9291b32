#!/usr/bin/python3
"""Headless Chromium driven over its DevTools protocol through one visit, as a person would make it.

Starts Chromium with an empty profile, opens --url, lets the browser follow every redirect, waits
for the final page to load, saves a PNG screenshot to --screenshot and prints one JSON object:
  {"url": final address, "title": page title, "token": text of .token, "message": first <p> of
   the card (the error text on an error page)}
Exits 1 when the page does not load within --timeout seconds. Chromium runs in its own process
group, which is ended on every way out (SIGTERM included).
"""
import argparse
import base64
import json
import os
import signal
import subprocess
import sys
import time
import urllib.request

import websocket

parser = argparse.ArgumentParser()
parser.add_argument("--url", required=True)
parser.add_argument("--screenshot", required=True)
parser.add_argument("--profile", required=True, help="an empty folder for the browser profile")
parser.add_argument("--log", default=os.devnull, help="where Chromium's own output goes")
parser.add_argument("--chromium", default="/usr/bin/chromium")
parser.add_argument("--timeout", type=float, default=30.0)
args = parser.parse_args()

# Without the background-networking switches Chromium tries to reach outside services, which
# this machine's closed network refuses; QUIC and the first-run pages are off for the same reason.
FLAGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--disable-default-apps", "--disable-extensions", "--window-size=1000,760",
    "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
]

deadline = time.monotonic() + args.timeout
browser = None


def stop_browser(*_):
    if browser is not None and browser.poll() is None:
        try:
            os.killpg(browser.pid, signal.SIGTERM)
            browser.wait(timeout=5)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(browser.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            browser.wait()


def on_term(*_):
    stop_browser()
    sys.exit(1)


def fail(text):
    print("browser_walk: " + text, file=sys.stderr)
    stop_browser()
    sys.exit(1)


def left():
    return max(0.1, deadline - time.monotonic())


class DevTools:
    """One page's DevTools connection: numbered commands, events kept until asked for."""

    def __init__(self, ws_url):
        # Chromium refuses DevTools connections that carry an Origin header it was not told of.
        self.ws = websocket.create_connection(ws_url, timeout=left(), suppress_origin=True)
        self.next_id = 0
        self.events = []

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = self.receive()
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    fail("%s: %s" % (method, msg["error"]))
                return msg.get("result", {})
            self.events.append(msg)

    def wait_event(self, method):
        while True:
            for i, msg in enumerate(self.events):
                if msg.get("method") == method:
                    return self.events.pop(i)
            self.events.append(self.receive())

    def receive(self):
        self.ws.settimeout(left())
        try:
            return json.loads(self.ws.recv())
        except websocket.WebSocketTimeoutException:
            fail("timed out after %.0f s" % args.timeout)


signal.signal(signal.SIGTERM, on_term)
with open(args.log, "ab") as log:
    browser = subprocess.Popen(
        [args.chromium] + FLAGS + ["--user-data-dir=" + args.profile, "about:blank"],
        stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
try:
    port_file = os.path.join(args.profile, "DevToolsActivePort")
    while not os.path.exists(port_file) or os.path.getsize(port_file) == 0:
        if browser.poll() is not None:
            fail("chromium exited with status %d" % browser.returncode)
        if time.monotonic() > deadline:
            fail("chromium opened no DevTools port")
        time.sleep(0.05)
    with open(port_file) as f:
        port = int(f.readline())
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=left()) as r:
        pages = [t for t in json.load(r) if t.get("type") == "page"]
    if not pages:
        fail("no page target")
    tools = DevTools(pages[0]["webSocketDebuggerUrl"])

    tools.call("Page.enable")
    nav = tools.call("Page.navigate", url=args.url)
    if nav.get("errorText"):
        fail("navigation failed: " + nav["errorText"])
    tools.wait_event("Page.loadEventFired")
    shown = tools.call(
        "Runtime.evaluate", returnByValue=True,
        expression="JSON.stringify({url: location.href, title: document.title,"
                   " token: (document.querySelector('.token') || {}).textContent || '',"
                   " message: (document.querySelector('.card p') || {}).textContent || ''})")
    page = json.loads(shown["result"]["value"])
    shot = tools.call("Page.captureScreenshot", format="png")
    with open(args.screenshot, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    try:
        tools.call("Browser.close")
    except (websocket.WebSocketException, OSError):
        pass
    print(json.dumps(page))
finally:
    stop_browser()
