"""The web console in a real headless chromium, against mirtod over two virtual registers: the token
asked for once, both devices listed, a 0x11 sent from the form and its answer shown, the journal
following a command sent by another client without a reload, the exchange of a chosen command, a
small screen without sideways scrolling, and no script or style refused by the page's policy."""
import base64
import json
import os
import shutil
import sqlite3
import time
import urllib.request

import pytest

from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_S = 20  # every wait below ends by itself within this bound


def wait(driver, what, condition, seconds=WAIT_S):
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.1,
                             ignored_exceptions=(StaleElementReferenceException,)).until(condition)
    except TimeoutException:
        raise AssertionError(f"{what} within {seconds} s; the page shows:\n"
                             f"{driver.find_element(By.TAG_NAME, 'body').text[-3000:]}") from None


# The page refreshes its tables while the test reads them: each helper reads in one script run.
def summary(driver):
    """The send result's name/value pairs as a dict."""
    return driver.execute_script("""
        const out = {};
        for (const dt of document.querySelectorAll('#send-summary dt')) out[dt.textContent] = dt.nextElementSibling.textContent;
        return out;""")


def rows(driver, table):
    """The body rows of a table, each a list of its cells' texts (header cells included)."""
    return driver.execute_script(
        "return [...document.querySelectorAll(arguments[0])].map((tr) => [...tr.cells].map((c) => c.textContent));",
        f"#{table} tbody tr")


def journal_rows(driver):
    return [{"id": c[0], "device": c[2], "code": c[3], "state": c[4], "result": c[5]} for c in rows(driver, "journal")]


def sideways(driver):
    """How far the page reaches past the window's width, and the elements (or their text) that
    reach past it, outside the tables' own scroll boxes."""
    return driver.execute_script("""
        const root = document.documentElement;
        const w = root.clientWidth;
        const past = [...document.querySelectorAll('body *')]
            .filter((e) => !e.closest('.scroll') &&
                (e.getBoundingClientRect().right > w + 0.5 || e.scrollWidth > e.clientWidth + 1 && e.clientWidth > 0))
            .map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}`)
            .slice(0, 10);
        return [root.scrollWidth - w, past];""")


def unnamed_controls(driver):
    """Inputs, selects and buttons that a screen reader could not name."""
    return driver.execute_script("""
        return [...document.querySelectorAll('input, select, button')]
            .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') &&
                           !(e.tagName === 'BUTTON' && e.textContent.trim()))
            .map((e) => e.outerHTML.slice(0, 120));""")


def page_errors(driver):
    """Script errors and policy refusals the browser reported; answers with an error status (the
    page asks for some on purpose) are not among them."""
    return [e["message"] for e in driver.get_log("browser")
            if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]


def full_page_screenshot(driver, path):
    """The whole page, not only the window (DevTools' capture beyond the viewport)."""
    size = driver.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
    shot = driver.execute_cdp_cmd("Page.captureScreenshot", {
        "format": "png", "captureBeyondViewport": True,
        "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"], "scale": 1}})
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


def sign_in(driver, service):
    driver.get(service.base + "/")
    wait(driver, "the token field", lambda d: d.find_element(By.ID, "token")).send_keys(service.token + Keys.ENTER)
    wait(driver, "both devices listed", lambda d: len(rows(d, "devices")) == 2)


def fill_in_0x11(driver, device, value):
    Select(driver.find_element(By.ID, "send-device")).select_by_value(device)
    Select(driver.find_element(By.ID, "send-code")).select_by_value("11")
    field = wait(driver, "the field of 0x11", lambda d: d.find_element(By.ID, "field-1"))
    field.clear()
    field.send_keys(value)
    return field


def test_console_end_to_end(browser, service, artifacts):
    # The page itself needs no token, and comes with the policy that keeps scripts to its own.
    with urllib.request.urlopen(service.base + "/", timeout=10) as page:
        assert page.status == 200
        assert "default-src 'self'" in page.headers.get("Content-Security-Policy", ""), dict(page.headers)

    d = browser
    d.get(service.base + "/")

    # The token is asked for; a wrong one is refused and asked for again.
    token = wait(d, "the token field", lambda d: d.find_element(By.ID, "token"))
    assert token.is_displayed()
    assert not d.find_element(By.ID, "console").is_displayed(), "nothing of the console before the token"
    token.send_keys("not-the-token" + Keys.ENTER)
    wait(d, "the refusal of a wrong token",
         lambda d: "refused" in d.find_element(By.ID, "login-error").text and d.find_element(By.ID, "token"))
    full_page_screenshot(d, os.path.join(artifacts, "console-sign-in.png"))
    d.find_element(By.ID, "token").send_keys(service.token + Keys.ENTER)

    # Both registers are listed, with their state.
    def devices(d):
        names = {cells[0]: " ".join(cells) for cells in rows(d, "devices")}
        return names if {"till", "office"} <= names.keys() else None
    listed = wait(d, "both devices listed", devices)
    assert not d.find_element(By.ID, "login").is_displayed()
    for name in ("till", "office"):
        assert any(state in listed[name] for state in ("idle", "busy")), listed[name]
    d.execute_script("window.mirtoNoReload = 'still the same page';")

    # Send 0x11 with its one field from the form, by keyboard: Enter in the field submits.
    Select(d.find_element(By.ID, "send-device")).select_by_value("till")
    Select(d.find_element(By.ID, "send-code")).select_by_value("11")
    field = wait(d, "the field of 0x11", lambda d: d.find_element(By.ID, "field-1"))
    label = d.find_element(By.CSS_SELECTOR, "label[for='field-1']").text
    assert "number" in label and "4 bytes" in label, label
    # A field the strict rules refuse: the service's message is shown, nothing is run.
    field.send_keys("0x10" + Keys.ENTER)
    refused = wait(d, "the refusal of a bad field", lambda d: summary(d) if "Refused" in summary(d) else None)
    assert refused["Refused"].startswith("400"), refused
    # The refusal names its field, and the form marks that field.
    assert refused["Field"] == "1", refused
    assert field.get_attribute("aria-invalid") == "true"
    field.clear()
    field.send_keys("30" + Keys.ENTER)
    result = wait(d, "the answer of 0x11", lambda d: summary(d) if "Outcome" in summary(d) else None)
    assert result["Outcome"] == "ok", result
    assert field.get_attribute("aria-invalid") is None, "a send clears the mark of the last refusal"
    assert result["Result"] == "0", result
    assert result["Code"] == "0x11", result
    assert result["Error code"] == "0x00", result
    assert result["Fields"] not in ("", "(none)"), result
    assert result["Key"].startswith("console-"), result
    sent_id = result.get("Journal id", "")

    # Another client sends to the other register; the journal shows it without a reload.
    status, answer = service.request("POST", "/api/v1/devices/office/commands", {"code": "11", "fields": [30]},
                                     headers={"Idempotency-Key": "browser-test-office-1"})
    assert status == 200 and answer.get("ok") is True, (status, answer)
    wait(d, "the other client's command in the journal",
                lambda d: [r for r in journal_rows(d) if r["device"] == "office" and r["code"] == "0x11"] or None)
    assert d.execute_script("return window.mirtoNoReload;") == "still the same page"
    assert any(r["device"] == "till" for r in journal_rows(d)), "the console's own command is in the journal"
    ids = [int(r["id"]) for r in journal_rows(d)]
    assert ids == sorted(ids, reverse=True), f"newest first: {ids}"

    # The exchange of the console's command, decoded.
    mine = [r for r in journal_rows(d) if r["device"] == "till" and (not sent_id or r["id"] == sent_id)]
    assert mine, journal_rows(d)
    d.find_element(By.CSS_SELECTOR, f"#journal tr[data-id='{mine[0]['id']}'] button").send_keys(Keys.ENTER)
    steps = wait(d, "the trace of the command", lambda d: rows(d, "trace") or None)
    trace_text = "\n".join(" | ".join(cells) for cells in steps)
    steps = [cells for cells in steps if len(cells) == 5]  # blocks and control bytes; log lines span the row
    assert "→ register" in trace_text and "← register" in trace_text, trace_text
    assert any("request" in c[2] and "0x11" in c[2] and c[3] == "good" for c in steps), trace_text
    assert any("answer" in c[2] and "0x11" in c[2] and c[3] == "good" for c in steps), trace_text

    full_page_screenshot(d, os.path.join(artifacts, "console.png"))
    d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    full_page_screenshot(d, os.path.join(artifacts, "console-dark.png"))
    d.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
    assert unnamed_controls(d) == []  # the form's fields, the devices' and the journal's buttons

    # A phone's width: the page itself does not scroll sideways (wide tables scroll in their box).
    d.set_window_size(390, 1400)
    try:
        wait(d, "the narrow layout", lambda d: d.execute_script("return window.innerWidth") <= 400 and
             sideways(d)[0] <= 0, 5)
    except AssertionError:
        raise AssertionError("the page is {} px wider than a small screen: {}".format(*sideways(d))) from None
    full_page_screenshot(d, os.path.join(artifacts, "console-small.png"))

    assert page_errors(d) == []

    # The journal is polled every few seconds, not in a loop: a wide bound on the requests made.
    polls, seconds = d.execute_script("""
        const polls = performance.getEntriesByType('resource').filter((e) => e.name.includes('/journal?'));
        return [polls.length, performance.now() / 1000];""")
    assert polls <= seconds + 10, f"{polls} journal requests in {seconds:.1f} s"


@pytest.mark.sim_faults(till="delay-answer:4000")
def test_a_send_cut_by_a_crash_is_never_sent_twice(browser, service, tmp_path):
    """The service dies while the register is still answering a send from the console: the console
    says it may have run and offers to send again with the same key only; after the restart that
    send is refused as "unknown: may have been executed", and the register saw the request once."""
    d = browser
    sign_in(d, service)
    fill_in_0x11(d, "till", "30").send_keys(Keys.ENTER)

    # The register has the request and holds its answer back 4 s: the service dies meanwhile.
    trace_path = tmp_path / "sim-till.trace"
    deadline = time.monotonic() + WAIT_S
    while "request 0x11" not in trace_path.read_text(errors="replace") and time.monotonic() < deadline:
        time.sleep(0.02)
    status, page = service.request("GET", "/api/v1/journal?since=0&limit=10", timeout=5)
    in_flight = [e for e in page["entries"] if e["state"] == "sending"]
    assert status == 200 and len(in_flight) == 1, ("the command is in the journal as sending", status, page)
    service.kill()

    cut = wait(d, "the send without an answer", lambda d: summary(d) if "No answer" in summary(d) else None)
    assert cut["Key"] == in_flight[0]["key"], cut
    retry = d.find_element(By.ID, "send-retry")
    assert retry.is_displayed()

    service.start()
    retry.send_keys(Keys.ENTER)
    refused = wait(d, "the answer to the repeat", lambda d: summary(d) if "Refused" in summary(d) else None)
    assert refused["Refused"].startswith("409") and "unknown: may have been executed" in refused["Refused"], refused
    assert refused["Key"] == cut["Key"], "the repeat kept its key"
    wait(d, "the journal's word for it",
         lambda d: [r for r in journal_rows(d) if r["id"] == str(in_flight[0]["id"])
                    and r["state"] == "unknown: may have been executed"] or None)

    trace = trace_path.read_text(errors="replace")
    assert trace.count("request 0x11") == 1, trace
    assert page_errors(d) == []


@pytest.mark.sim_faults(office="nak-request:1000")
def test_a_failed_command_shows_its_reason(browser, service):
    """A register that refuses every request: the form's answer and the journal say so, with the
    service's reason."""
    d = browser
    sign_in(d, service)
    fill_in_0x11(d, "office", "30").send_keys(Keys.ENTER)
    result = wait(d, "the failed answer", lambda d: summary(d) if "Outcome" in summary(d) else None)
    assert result["Outcome"] == "failed" and result["Result"] == "1", result
    assert "refused" in result["Reason"], result
    wait(d, "the failure in the journal",
         lambda d: [r for r in journal_rows(d) if r["device"] == "office" and result["Reason"] in r["result"]] or None)
    assert page_errors(d) == []


def visible_journal_ids(driver):
    return [int(c[0]) for c in rows(driver, "journal")]


def test_journal_filter_search_older_rows_and_a_phone(browser, service, tmp_path, artifacts):
    """A journal longer than a page: the newest page first and older rows on demand, down to the
    oldest; a filter by device and a search by key, each answered by the service; the password
    shown as *** in the chosen command's line; at a phone's width each device's state is read
    without scrolling sideways."""
    # 250 commands already in the journal (made as the service keeps them), ids 1..250; every
    # third on office. Keys "till-001", "office-003", ...
    service.stop()
    db = sqlite3.connect(service.state / "journal.sqlite3")
    result = json.dumps({"code": "11", "result": 0, "ok": True, "error_code": 0, "fields": [30], "ms": 12.5})
    now_ms = int(time.time() * 1000)
    with db:
        for i in range(1, 251):
            device = "office" if i % 3 == 0 else "till"
            db.execute("INSERT INTO commands (id, key, device, code, line, state, result, created_ms, completed_ms) "
                       "VALUES (?, ?, ?, 17, '30', 'completed', ?, ?, ?)",
                       (i, f"{device}-{i:03d}", device, result, now_ms - (251 - i) * 1000, now_ms - (251 - i) * 1000))
    db.close()
    service.start()

    d = browser
    sign_in(d, service)
    wait(d, "the newest page", lambda d: visible_journal_ids(d) == list(range(250, 150, -1)))
    older = d.find_element(By.ID, "journal-older")
    assert older.is_displayed()
    older.send_keys(Keys.ENTER)
    wait(d, "the second page", lambda d: visible_journal_ids(d) == list(range(250, 50, -1)))
    d.find_element(By.ID, "journal-older").click()
    wait(d, "the oldest rows", lambda d: visible_journal_ids(d) == list(range(250, 0, -1)))
    wait(d, "no older rows left", lambda d: not d.find_element(By.ID, "journal-older").is_displayed())

    # One device.
    Select(d.find_element(By.ID, "journal-device")).select_by_value("office")
    wait(d, "office's rows only", lambda d: visible_journal_ids(d) == list(range(249, 0, -3)))
    assert {r["device"] for r in journal_rows(d)} == {"office"}
    # A key, on every device: "ill-12" is in till-120 .. till-129 (less the office ones).
    Select(d.find_element(By.ID, "journal-device")).select_by_value("")
    d.find_element(By.ID, "journal-key").send_keys("ill-12")
    wait(d, "the rows whose key holds the text", lambda d: visible_journal_ids(d) == [128, 127, 125, 124, 122, 121])
    assert not d.find_element(By.ID, "journal-older").is_displayed()
    d.find_element(By.ID, "journal-key").send_keys("x")
    wait(d, "nothing matches", lambda d: visible_journal_ids(d) == [] and
         d.find_element(By.ID, "journal-empty").text == "No command matches.")
    key = d.find_element(By.ID, "journal-key")
    key.send_keys(Keys.BACKSPACE * 7)
    wait(d, "the filter gone", lambda d: visible_journal_ids(d)[:3] == [250, 249, 248])

    # A command from the console: its line shows the password as ***.
    fill_in_0x11(d, "till", "86420").send_keys(Keys.ENTER)
    sent = wait(d, "the answer", lambda d: summary(d) if "Outcome" in summary(d) else None)
    wait(d, "the command in the journal", lambda d: str(sent["Journal id"]) in [str(i) for i in visible_journal_ids(d)])
    d.find_element(By.CSS_SELECTOR, f"#journal tr[data-id='{sent['Journal id']}'] button").send_keys(Keys.ENTER)
    about = wait(d, "the command's line", lambda d: (lambda t: t if "line" in t else None)(
        d.find_element(By.ID, "trace-about").text))
    assert 'line "***"' in about and "86420" not in d.find_element(By.TAG_NAME, "body").text, about
    assert "86420" not in d.page_source.replace(d.find_element(By.ID, "field-1").get_attribute("value"), "")

    # A phone: each device a card whose state is inside the window, not in a box to scroll.
    d.set_window_size(390, 1000)
    wait(d, "the narrow layout", lambda d: d.execute_script("return window.innerWidth") <= 400, 5)
    states = d.execute_script("""
        return [...document.querySelectorAll('#devices tbody tr')].map((tr) => {
            const cell = tr.querySelector('[data-label="State"]');
            const r = cell.getBoundingClientRect();
            return [tr.dataset.device, cell.textContent, r.left >= 0 && r.right <= window.innerWidth && r.height > 0,
                    getComputedStyle(cell, '::before').content];
        });""")
    assert sorted(s[0] for s in states) == ["office", "till"], states
    assert all(s[1] in ("idle", "busy") and s[2] and s[3] == '"State"' for s in states), states
    assert sideways(d)[0] <= 0, sideways(d)
    d.execute_script("document.getElementById('devices-panel').scrollIntoView()")
    shot = tmp_path / "console-390-devices.png"
    d.save_screenshot(str(shot))
    shutil.copy(shot, os.path.join(artifacts, "console-390-devices.png"))
    assert shot.stat().st_size > 0
    assert page_errors(d) == []
