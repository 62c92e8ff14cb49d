#!/usr/bin/env python3
"""The example extension end to end in a real Firefox ESR, without a browser driver.

Guards what keeps a Firefox user out: an extension manifest Firefox refuses, a host manifest in the
wrong form or folder, a worker that hides Firefox's text when a native port ends, and a host that
takes Firefox's arguments (manifest path, add-on ID) for descriptors.

Two copies of docs/example-extension/extension are sideloaded into a fresh profile as
extensions/<gecko id>.xpi: the shipped one, and one whose Gecko ID starts with a digit. The host
manifest is written by scripts/install-host-manifest.sh into a scratch HOME's
~/.mozilla/native-messaging-hosts. The example page, served here with a test script added, presses
its buttons (select, SubjectDN, sign attached, a failure described), signs detached and asks for an
answer over the browser's 1 MiB; each copied worker, through a test-only addition, asks GetVersion
through sendNativeMessage. Page and workers POST what they got to this server, where it is checked;
the signatures are verified by the openssl command. Token, page server, extension copy and checks
come from chromium_e2e.py.

usage: firefox_e2e.py --host HOST --source-dir DIR [--softhsm-module SO] [--firefox PATH]
Exit status 0: passed; 1: failed; 77: skipped (no Firefox ESR or SoftHSM2).
"""
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

from chromium_e2e import (HOST_NAME, MESSAGE, UI_JS, Failure, PageServer, Quiet, base_description, check,
                          make_extension, make_token, parse_args, run, stop_session, verify_signature)

WAIT_SECONDS = 90  # for every report together, from the browser's start
DIGIT_ID = "2@varnell.example"

# A fresh profile that runs sideloaded, unsigned add-ons and stays off the network.
PREFS = {
    "xpinstall.signatures.required": False,
    "extensions.autoDisableScopes": 0,  # without it a sideloaded add-on waits for the user, never runs
    "extensions.update.enabled": False,
    "browser.shell.checkDefaultBrowser": False,
    "browser.startup.homepage_override.mstone": "ignore",
    "browser.aboutwelcome.enabled": False,
    "startup.homepage_welcome_url": "",
    "datareporting.policy.dataSubmissionEnabled": False,
    "datareporting.healthreport.uploadEnabled": False,
    "toolkit.telemetry.reportingpolicy.firstRun": False,
    "app.update.disabledForTesting": True,
    "network.captive-portal-service.enabled": False,
    "network.connectivity-service.enabled": False,
    "browser.safebrowsing.update.enabled": False,
    "extensions.getAddons.cache.enabled": False,
    "services.settings.server": "data:,",
}

# Test only, appended to each copied worker: one GetVersion through sendNativeMessage (only a
# background script has it), which starts a host of its own; the outcome goes to the test server.
WORKER_JS = """
browser.runtime.sendNativeMessage(HOST_NAME, { function: "GetVersion", params: [] })
  .catch((e) => "ERR " + e.message)
  .then((got) => fetch(ALLOWED_ORIGINS[0] + "/report/" + chrome.runtime.id, { method: "POST", body: JSON.stringify(got) }));
"""

# Test only, added to the copied page: its buttons as a user presses them, then a detached signature
# and an answer too large for the browser, each as the page's client gets it.
PAGE_JS = """(async () => {
  const report = {};
  try {
    report.ui = await %s;
    report.detached = await varnell.call("SignMsgPKCS7", [%s, "SHA-256", false]);
    report.big = await varnell.call("SignMsgPKCS7", ["x".repeat(800000), "SHA-256", true])
      .then((a) => a.errorcode, (e) => "ERR " + e.message);
  } catch (e) {
    report.error = String(e);
  }
  fetch("/report/page", { method: "POST", body: JSON.stringify(report) });
})();
"""


class Reports(Quiet):
    """Takes what the page and the workers POST: (path, JSON) onto the server's queue."""

    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(204)
        self.end_headers()
        self.server.reports.put((self.path, json.loads(body)))


def make_xpi(work, source_dir, origin, profile, gecko_id=None):
    """A copy of the example extension, with the worker's test addition, installed into the profile."""
    folder = os.path.join(work, gecko_id or "shipped")
    os.mkdir(folder)
    ext, _ = make_extension(folder, source_dir, origin)
    with open(os.path.join(ext, "service-worker.js"), "a") as f:
        f.write(WORKER_JS)
    with open(os.path.join(ext, "manifest.json")) as f:
        manifest = json.load(f)
    if gecko_id:  # a second copy: its worker's one-shot only; the page is the first copy's
        manifest["browser_specific_settings"]["gecko"]["id"] = gecko_id
        del manifest["content_scripts"]
        with open(os.path.join(ext, "manifest.json"), "w") as f:
            json.dump(manifest, f)
    gecko_id = manifest["browser_specific_settings"]["gecko"]["id"]
    with zipfile.ZipFile(os.path.join(profile, "extensions", gecko_id + ".xpi"), "w") as z:
        for name in os.listdir(ext):
            z.write(os.path.join(ext, name), name)
    return gecko_id


def make_page(work, source_dir):
    """The example page with the test's script added after its own."""
    page = os.path.join(work, "page")
    shutil.copytree(os.path.join(source_dir, "docs/example-extension/page"), page)
    with open(os.path.join(page, "e2e.js"), "w") as f:
        f.write(PAGE_JS % (UI_JS % json.dumps(MESSAGE), json.dumps(MESSAGE)))
    index = os.path.join(page, "index.html")
    with open(index) as f:
        text, n = re.subn(r"</body>", '<script src="e2e.js" defer></script>\n</body>', f.read())
    check(n == 1, "no </body> in the example page")
    with open(index, "w") as f:
        f.write(text)
    return page


def main():
    args = parse_args("firefox", "/usr/bin/firefox-esr")
    if not args:
        return 77

    work = tempfile.mkdtemp(prefix="varnell-firefox-")
    browser = log = None
    server = PageServer(make_page(work, args.source_dir), Reports)
    server.httpd.reports = queue.Queue()
    try:
        conf, cert = make_token(work, args.softhsm_module)
        home, profile = os.path.join(work, "home"), os.path.join(work, "profile")
        os.makedirs(os.path.join(profile, "extensions"))
        with open(os.path.join(profile, "user.js"), "w") as f:
            f.writelines("user_pref(%s, %s);\n" % (json.dumps(k), json.dumps(v)) for k, v in PREFS.items())
        ids = [make_xpi(work, args.source_dir, server.origin, profile, gecko_id) for gecko_id in (None, DIGIT_ID)]
        # Both IDs through the installer; Firefox reads one manifest, so the second's ID joins the first's.
        install = ["bash", os.path.join(args.source_dir, "scripts/install-host-manifest.sh")]
        env = dict(os.environ, HOME=home, SOFTHSM2_CONF=conf, LANG="C", PLATFORM_DIALOG_BACKEND="none")
        # Firefox keeps its own files under XDG_CONFIG_HOME when it is set: they stay in the scratch HOME.
        for name in ("LC_ALL", "LC_MESSAGES", "QOVA_LOG_CONF_PATH", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME"):
            env.pop(name, None)
        refused = subprocess.run(install + ["a@b/c", args.host], env=env, capture_output=True, timeout=30)
        manifest = run(install + [ids[0], args.host], env=env).stdout.decode().strip()
        other = run(install + [ids[1], args.host, work], env=env).stdout.decode().strip()
        check(manifest == os.path.join(home, ".mozilla/native-messaging-hosts", HOST_NAME + ".json"),
              "the manifest's folder for a Gecko ID: " + manifest)
        with open(manifest) as f, open(other) as g:
            both = json.load(f)
            both["allowed_extensions"] += json.load(g)["allowed_extensions"]
        with open(manifest, "w") as f:
            json.dump(both, f)

        start = time.monotonic()
        log = open(os.path.join(work, "browser.log"), "wb")
        browser = subprocess.Popen([args.firefox, "--headless", "--no-remote", "--profile", profile,
                                    server.origin + "/index.html"],
                                   env=env, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        got = {}
        try:
            while len(got) < 3:
                path, report = server.httpd.reports.get(timeout=max(0, start + WAIT_SECONDS - time.monotonic()))
                got[path] = report
            print("reports in %.1f s" % (time.monotonic() - start))
        except queue.Empty:  # what is missing shows as None below
            print("reports after %d s: %s" % (WAIT_SECONDS, ", ".join(got)))

        version = {"function": "GetVersion", "errorcode": 0, "result": "3.0.0.6"}
        page = got.get("/report/page", {})
        ui = page.get("ui", {})
        for what, value, want in (
                ("installer, not an ID: refused, naming both forms", (refused.returncode, b"32 letters a-p" in
                 refused.stderr and b"name@domain" in refused.stderr), (2, True)),
                ("one-shot GetVersion, " + ids[0], got.get("/report/" + ids[0]), version),
                ("one-shot GetVersion, " + ids[1], got.get("/report/" + ids[1]), version),
                ("page, reported", (bool(page), page.get("error")), (True, None)),
                ("page, select", ui.get("select"), {"status": "Certificate selected.", "failed": False}),
                ("page, SubjectDN", ui.get("subject"), "CN=Browser Signer, O=Varnell Test, C=CN"),
                ("page, sign", ui.get("sign"), {"status": "Signed.", "failed": False}),
                ("page, a failure described", ui.get("badHash"),
                 {"status": "SignMsgPKCS7 failed: " + base_description(args.source_dir, 0x80090008), "failed": True}),
                ("page, detached", page.get("detached", {}).get("errorcode"), 0),
                # Firefox's text for the host's end-of-conversation length, from the port's error.
                ("page, an answer over 1 MiB", page.get("big"), "ERR Native application tried to send a message of "
                 "4294967295 bytes, which exceeds the limit of 1048576 bytes.")):
            check(value == want, "%s: %r" % (what, value))
        verify_signature(work, cert, ui["signature"], MESSAGE)
        verify_signature(work, cert, page["detached"]["result"], MESSAGE, detached=True)
        print("passed: the example page and both copies' one-shot in Firefox, signatures verified by openssl")
        return 0
    except (Failure, subprocess.SubprocessError, OSError, KeyError, ValueError, AttributeError, TypeError) as e:
        print("FAILED: %s: %s" % (type(e).__name__, e))
        if log:
            log.flush()
            with open(log.name, errors="replace") as f:
                print("--- browser output (last lines)\n" + "".join(f.readlines()[-40:]))
        return 1
    finally:
        if browser:
            stop_session(browser)
        if log:
            log.close()
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
