"""The journal and the state folder against real SQLite files and real processes: a damaged,
missing or emptied journal refuses the start; one unlinked, replaced or cut while the service runs
stops the commands; a second service on the same folder refuses; a file-size limit and a full
disk are failures the client is told about; files planted in the folder (FIFOs, links) are not
used; the prune runs beside the requests. Every wait is bounded."""

import gc
import os
import shutil
import signal
import sqlite3
import stat
import subprocess
import threading
import time

import pytest
import requests

from conftest import LONG, MIRTOD, Mirtod, base_env, wait_until

NOT_SENT = 500


def sent_fields(sim):
    return [int.from_bytes(bytes(r[2:6]), "little") for r in sim.requests() if r[1] == 0x11]


def journal_of(m):
    return m.state / "journal.sqlite3"


def start_refused(m, *args, timeout=20):
    """Runs mirtod on m's configuration, expecting it to refuse: its exit status and its log."""
    done = subprocess.run([MIRTOD, "-c", str(m.config), *m.extra_args, *args], env=base_env(m.tmp.parent),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=timeout)
    return done.returncode, done.stderr.decode(errors="replace")


def health(m):
    return requests.get(m.url + "/api/v1/health", timeout=10)


# Damage done to a cleanly stopped journal, each found by SQLite's check before anything is used.
def overwrite_header(path):
    with open(path, "r+b") as f:
        f.write(b"\0" * 16)


def flip_index_keys(path):
    """Flips one bit in a key of every leaf page of the key index: the table and the index then
    disagree (the fault that once let one key hold two rows)."""
    db = sqlite3.connect(path)
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    pages = [p for (p,) in db.execute(
        "SELECT pageno FROM dbstat WHERE name = 'sqlite_autoindex_commands_1' AND pagetype = 'leaf'")]
    db.close()
    assert pages
    data = bytearray(path.read_bytes())
    flipped = 0
    for page in pages:
        start = (page - 1) * page_size
        at = data.find(b"key-", start, start + page_size)
        if at >= 0:
            data[at + 6] ^= 0x01
            flipped += 1
    assert flipped >= 1
    path.write_bytes(bytes(data))


def flip_page_types(path):
    """Flips bits in the header of eight b-tree pages."""
    db = sqlite3.connect(path)
    page_size = db.execute("PRAGMA page_size").fetchone()[0]
    pages = [p for (p,) in db.execute("SELECT pageno FROM dbstat WHERE name = 'commands' AND pageno > 1 LIMIT 8")]
    db.close()
    data = bytearray(path.read_bytes())
    for page in pages:
        data[(page - 1) * page_size] ^= 0x40
    path.write_bytes(bytes(data))


def cut_in_half(path):
    os.truncate(path, path.stat().st_size // 2)


def test_damaged_journal_refuses_to_start_and_the_sound_one_is_taken(sims, service):
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    keys = 60
    for i in range(keys):
        assert m.command("a", {"code": "11", "fields": [i]}, key=f"key-{i:03}").json()["ok"]
    m.stop()
    journal = journal_of(m)
    assert not (m.state / "journal.sqlite3-wal").exists(), "a clean stop leaves the journal in one file"
    sound = m.tmp / "sound.sqlite3"
    shutil.copyfile(journal, sound)
    for name, damage, words in [
        ("header overwritten", overwrite_header, "not a database"),
        ("a bit flipped in keys of the index", flip_index_keys, "missing from index"),
        ("page headers flipped", flip_page_types, "integrity check"),
        ("cut in half", cut_in_half, "integrity check"),
    ]:
        shutil.copyfile(sound, journal)
        damage(journal)
        status, log = start_refused(m)
        assert status == 1, (name, log)
        assert str(journal) in log and "integrity check" in log and words in log, (name, log)
        assert "move it aside" in log and f"mv {journal} {journal}.damaged" in log, (name, log)
    # The sound journal is taken again: every old key is a replay, none reaches the register twice.
    shutil.copyfile(sound, journal)
    m.start()
    for i in range(keys):
        again = m.command("a", {"code": "11", "fields": [i]}, key=f"key-{i:03}")
        assert again.status_code == 200 and again.json()["replay"] is True, again.text
    assert sent_fields(a) == list(range(keys))
    assert stat.S_IMODE(journal.stat().st_mode) == 0o600


@pytest.mark.parametrize("damaged", ['{"code":"11","result":0,', '{"key":"x"}', "[0]"])
def test_a_stored_result_that_cannot_be_read_is_no_answer(sims, service, damaged):
    """A bit flipped inside a row's text passes SQLite's checks; the repeat of its key must then not
    be a 200 without a result, and the command is not sent again."""
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    assert m.command("a", {"code": "11", "fields": [7]}, key="sold").json()["ok"]
    m.stop()
    db = sqlite3.connect(journal_of(m))
    db.execute("UPDATE commands SET result = ? WHERE key = 'sold'", (damaged,))
    db.commit()
    db.close()
    m.start()
    again = m.command("a", {"code": "11", "fields": [7]}, key="sold")
    assert again.status_code == 500 and again.json()["error"] == "journal damaged", again.text
    assert "never sent again" in again.json()["detail"] and again.json()["key"] == "sold"
    assert sent_fields(a) == [7]


def empty_database(path):
    path.unlink()
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE other (x)")
    db.commit()
    db.close()


@pytest.mark.parametrize("name, lose", [
    ("deleted", lambda p: p.unlink()),
    ("truncated to nothing", lambda p: os.truncate(p, 0)),
    ("replaced by a database without a journal", empty_database),
])
def test_lost_journal_at_start_refuses_unless_a_new_till(sims, service, name, lose):
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    assert m.command("a", {"code": "11", "fields": [1]}, key="sold").json()["ok"]
    m.stop()
    lose(journal_of(m))
    status, log = start_refused(m)
    assert status == 1 and str(journal_of(m)) in log and "token" in log and "--new-till" in log, (name, log)
    # Said to be a new till, it makes a new journal and keeps the token.
    token = m.token
    m.extra_args = ["--new-till"]
    m.start()
    assert m.token == token
    assert m.command("a", {"code": "11", "fields": [2]}, key="first").json()["ok"]


@pytest.mark.parametrize("name, lose", [
    ("unlinked", lambda p: p.unlink()),
    ("replaced by a copy", lambda p: (shutil.copyfile(p, p.with_name("copy")), os.replace(p.with_name("copy"), p))),
    ("truncated", lambda p: os.truncate(p, 0)),
])
def test_journal_lost_while_running_stops_the_commands(sims, service, name, lose):
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    assert m.command("a", {"code": "11", "fields": [1]}, key="before").json()["ok"]
    assert health(m).json()["journal"]["writable"] is True
    lose(journal_of(m))
    # The very next command is not sent, whether or not the watch has seen it yet.
    refused = m.command("a", {"code": "11", "fields": [2]}, key="after")
    assert refused.status_code == 503 and refused.json()["error"] == "journal lost", (name, refused.text)
    assert "not sent" in refused.json()["detail"]
    state = health(m)
    assert state.status_code == 503 and state.json()["status"] == "journal lost", (name, state.text)
    assert state.json()["journal"]["writable"] is False and str(journal_of(m)) in state.json()["journal"]["detail"]
    ready = requests.get(m.url + "/api/v1/ready", timeout=10)
    journal_check = [c for c in ready.json()["checks"] if c["name"] == "journal"]
    assert ready.status_code == 503 and journal_check and journal_check[0]["ok"] is False, ready.text
    assert m.command("a", {"code": "11", "fields": [3]}).status_code == 503
    assert sent_fields(a) == [1]
    assert "no command is taken any more" in m.log_text()


@pytest.mark.parametrize("when", ["while running", "after the crash"])
def test_lost_write_ahead_log_is_not_forgotten_at_the_next_start(sims, service, when):
    """Keys committed to the WAL file only, the file lost and the service killed: the next start
    must refuse, naming the log, rather than send a key again. A crash alone starts as before."""
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    assert m.command("a", {"code": "11", "fields": [1]}, key="sold").json()["ok"]
    wal = m.state / "journal.sqlite3-wal"
    if when == "while running":
        wal.unlink()
        assert m.command("a", {"code": "11", "fields": [2]}, key="after").status_code == 503
        m.kill()
    else:
        m.kill()
        m.start()  # a crash with its log in place loses nothing
        again = m.command("a", {"code": "11", "fields": [1]}, key="sold")
        assert again.status_code == 200 and again.json()["replay"] is True, again.text
        m.kill()
        wal.unlink()
    status, log = start_refused(m)
    assert status != 0 and "write-ahead log" in log and "journal.sqlite3-wal" in log, log
    assert sent_fields(a) == [1]


def test_second_service_on_one_state_folder_refuses(sims, service):
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    status, log = start_refused(m, "--listen", "127.0.0.1:0")
    assert status == 1, log
    assert f"in use by another mirtod (pid {m.proc.pid}" in log and str(m.state) in log, log
    assert m.command("a", {"code": "11", "fields": [1]}, key="still").json()["ok"]


def write_until_refused(m, sim, prefix, limit=400):
    """Commands until the journal refuses one; the answers, each checked against the register."""
    answers = []
    for i in range(limit):
        r = m.command("a", {"code": "11", "fields": [i]}, key=f"{prefix}-{i}")
        assert m.proc.poll() is None, "mirtod ended:\n" + m.log_text()[-2000:]
        answers.append((i, r.status_code, r.json()))
        if r.status_code != 200 or r.json().get("recorded") is False:
            break
    sent = set(sent_fields(sim))
    for i, status, body in answers:
        if status == 200:
            assert body["ok"] is True and i in sent, body
        else:
            assert status == NOT_SENT and body["error"] == "not sent" and i not in sent, body
            assert "it was not sent" in body["detail"], body
    return answers


def check_refused_writes(m, sim, answers):
    i, status, body = answers[-1]
    assert status == NOT_SENT or body.get("recorded") is False, answers[-3:]
    state = health(m)
    assert state.status_code == 503 and state.json()["journal"]["writable"] is False, state.text
    if status == 200:
        # The result the register gave, marked as not recorded, and so reported later.
        assert body["journal_error"], body
        entry = m.get(f"/api/v1/commands/{answers[-1][2]['key']}").json()
        assert entry["state"] == "completed" and entry["recorded"] is False, entry
        again = m.command("a", {"code": "11", "fields": [i]}, key=body["key"]).json()
        assert again["replay"] is True and again["recorded"] is False and "error" not in again, again
    # No later command is sent while the journal cannot take it.
    before = sent_fields(sim)
    later = m.command("a", {"code": "11", "fields": [9999]}, key="later")
    assert later.status_code == NOT_SENT and later.json()["error"] == "not sent", later.text
    assert sent_fields(sim) == before


# Without traces the "sending" entry is the larger write and meets the limit first (not sent);
# with them the completion does (answered, not recorded).
@pytest.mark.parametrize("trace", [False, True])
def test_file_size_limit_is_a_failure_said_not_a_kill(sims, service, trace):
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)], journal={"trace": trace})
    m.stop()
    # Room for the journal as it is and a few commands' worth of write-ahead log: the limit is met
    # while the service runs. SIGXFSZ would end it; ignored, the write fails and is reported.
    limit = journal_of(m).stat().st_size + 64 * 1024
    m.wrapper = ["prlimit", f"--fsize={limit}"]
    m.start()
    answers = write_until_refused(m, a, "fsize")
    assert len(answers) > 1, "the first command already failed: the limit is too tight for this test"
    check_refused_writes(m, a, answers)
    assert "a write failed" in m.log_text() and "not sent" in m.log_text()
    m.stop()
    if answers[-1][1] == 200:
        # A result the journal never took is in the log at the stop, the only place left for it.
        unrecorded = [line for line in m.log_text().splitlines() if "never recorded" in line]
        assert unrecorded and answers[-1][2]["key"] in unrecorded[0], m.log_text()[-2000:]
    # Started again under the same limit: it runs, refuses what it cannot record, and says so.
    m.start()
    again = m.command("a", {"code": "11", "fields": [5000]}, key="after-restart")
    assert m.proc.poll() is None
    assert again.status_code in (200, NOT_SENT), again.text
    if again.status_code == NOT_SENT:
        assert 5000 not in sent_fields(a)


@pytest.fixture
def small_tmpfs(tmp):
    """A 512 KiB tmpfs where the next service's state folder goes (tmp/full/state)."""
    where = tmp / "full" / "state"
    where.mkdir(parents=True)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0700", "tmpfs", str(where)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if mounted.returncode != 0:
        pytest.skip("a tmpfs cannot be mounted here (needs root): " + mounted.stderr.decode(errors="replace"))
    yield where
    subprocess.run(["umount", "-l", str(where)], check=False)


def test_full_disk_is_a_failure_said(sims, small_tmpfs, tmp):
    a = sims("a", "--speed", "6", trace=True)
    m = Mirtod(tmp / "full", [("a", a.path, 6)])
    try:
        assert m.state == small_tmpfs
        answers = write_until_refused(m, a, "full")
        assert len(answers) > 1
        check_refused_writes(m, a, answers)
        # The keeper's probe (once a second) writes one small row, which may still fit: that must
        # not make the journal say it takes writes while the disk has no room for a command.
        time.sleep(1.5)
        state = health(m)
        assert state.status_code == 503 and state.json()["journal"]["writable"] is False, state.text
        # Room again: the held result is written by itself and commands are taken again.
        subprocess.run(["mount", "-o", "remount,size=4m", str(small_tmpfs)], check=True)
        wait_until(lambda: health(m).status_code == 200, what="health after the disk has room")
        if answers[-1][1] == 200:
            key = answers[-1][2]["key"]
            assert "recorded" not in m.get(f"/api/v1/commands/{key}").json()
            assert "its result is recorded now" in m.log_text()
        assert m.command("a", {"code": "11", "fields": [7777]}, key="room").json()["ok"]
        assert "takes writes again" in m.log_text()
    finally:
        m.stop()


def make_fifo(path):
    path.unlink(missing_ok=True)
    os.mkfifo(path)


def make_link(path, target):
    path.unlink(missing_ok=True)
    target.write_text("not the service's\n")
    os.symlink(target, path)


def test_the_trace_takes_no_file(sims, service, tmp):
    """The trace goes from the exchange to the journal in memory: the folder gets no trace file,
    and one planted where an older version kept it (a FIFO, a link) is neither opened nor written."""
    a = sims("a", "--speed", "6", trace=True)
    m = service([("a", a.path, 6)])
    trace = m.state / "trace-a.log"
    assert m.command("a", {"code": "11", "fields": [1]}, key="first").json()["ok"]
    assert not trace.exists()
    outside = tmp / "outside.txt"
    for name, plant in [("FIFO", lambda: make_fifo(trace)), ("link", lambda: make_link(trace, outside))]:
        plant()
        done = m.command("a", {"code": "11", "fields": [2]}, key=name, timeout=20)
        assert done.status_code == 200 and done.json()["ok"], (name, done.text)
        steps = m.get(f"/api/v1/commands/{name}").json()["trace"]
        assert [t["kind"] for t in steps if t["kind"] != "event"][:3] == ["ENQ", "NAK", "request"], steps
    assert outside.read_text() == "not the service's\n"
    # A worker never waits on the FIFO: the stop is prompt.
    make_fifo(trace)
    assert m.command("a", {"code": "11", "fields": [3]}, timeout=20).json()["ok"]
    began = time.monotonic()
    m.stop()
    assert time.monotonic() - began < 5


@pytest.mark.parametrize("name, plant, words", [
    ("token as a FIFO", lambda s, t: make_fifo(s / "token"), "not a regular file"),
    ("token as a link", lambda s, t: make_link(s / "token", t / "elsewhere"), "symbolic link"),
    ("journal as a FIFO", lambda s, t: make_fifo(s / "journal.sqlite3"), "not a regular file"),
    ("journal as a link", lambda s, t: make_link(s / "journal.sqlite3", t / "elsewhere"), "symbolic link"),
    ("write-ahead log as a link", lambda s, t: make_link(s / "journal.sqlite3-wal", t / "elsewhere"), "symbolic link"),
    ("lock as a FIFO", lambda s, t: make_fifo(s / "lock"), "not a regular file"),
    ("folder writable by all", lambda s, t: s.chmod(0o777), "group or others may write it (mode 0777)"),
    ("folder writable by the group", lambda s, t: s.chmod(0o770), "chmod go-w"),
])
def test_planted_state_files_refuse_the_start(sims, service, tmp, name, plant, words):
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)])
    m.stop()
    plant(m.state, tmp)
    began = time.monotonic()
    status, log = start_refused(m)
    assert status == 1 and words in log, (name, log)
    assert time.monotonic() - began < 10, name
    elsewhere = tmp / "elsewhere"
    assert not elsewhere.exists() or elsewhere.read_text() == "not the service's\n", name


def test_journal_files_are_the_services_own(sims, service):
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)])
    assert m.command("a", {"code": "11", "fields": [1]}, key="k").json()["ok"]
    for suffix in ("", "-wal", "-shm"):
        path = m.state / ("journal.sqlite3" + suffix)
        assert stat.S_IMODE(path.stat().st_mode) == 0o600, (suffix, oct(path.stat().st_mode))
    assert stat.S_IMODE((m.state / "lock").stat().st_mode) == 0o600


def test_a_reader_of_the_journal_in_another_process_does_not_stop_the_service(sims, service):
    """An integrator looks into the journal with the sqlite3 tool while the till works: each look
    finds what the service wrote, and the service goes on (it used to lose its locks on the log's
    index at start, so that a reader emptied the index under it, and it died of SIGBUS)."""
    a = sims("a", "--speed", "0")
    m = service([("a", a.path, 0)])
    # SQLite's mark that the index is in use, a POSIX lock on the index file, which a reader
    # elsewhere looks for before it takes the index as its own to rebuild.
    index = os.stat(m.state / "journal.sqlite3-shm")
    device = f"{os.major(index.st_dev):02x}:{os.minor(index.st_dev):02x}:{index.st_ino}"
    held = [line for line in open("/proc/locks").read().splitlines()
            if " POSIX " in line and f" {m.proc.pid} {device} " in line]
    assert held, f"the service holds no lock on its journal's index {device}"
    done = threading.Event()
    looks = []

    def look():
        while not done.is_set() and len(looks) < 2000:
            with sqlite3.connect(f"file:{m.state / 'journal.sqlite3'}?mode=ro", uri=True) as db:
                looks.append(db.execute("SELECT count(*) FROM commands").fetchone()[0])
    reader = threading.Thread(target=look)
    reader.start()
    try:
        for n in range(1, 41):
            answer = m.command("a", {"code": "11", "fields": [n]}, key=f"look-{n}")
            assert answer.status_code == 200 and answer.json()["ok"], (n, m.proc.poll(), m.log_text()[-2000:])
    finally:
        done.set()
        reader.join(30)
    assert m.proc.poll() is None, m.log_text()[-2000:]
    assert looks and looks == sorted(looks) and looks[-1] <= 40, looks[-5:]
    assert m.get("/api/v1/health").status_code == 200


def fill_journal(path, rows, old_ms, trace_bytes):
    """A journal of `rows` completed entries made `old_ms` ago, one in a thousand "unknown"."""
    db = sqlite3.connect(path)
    trace = "x" * trace_bytes
    result = '{"code":"11","result":0,"ok":true}'
    db.executemany(
        "INSERT INTO commands (key, device, code, line, state, result, trace, created_ms, completed_ms, line_digest) "
        "VALUES (?, 'a', 17, ?, ?, ?, ?, ?, ?, '')",
        ((f"old-{i}", str(i), "unknown" if i % 1000 == 0 else "completed", result, trace, old_ms + i, old_ms + i)
         for i in range(rows)))
    db.commit()
    db.close()


def test_prune_runs_beside_the_requests(sims, service, request):
    """The prune takes what is past the retention and keeps every "unknown" entry while requests
    are answered beside it; the slowest health answer and command are printed, not asserted (the
    bench's prune row holds the 50 ms bound). MIRTO_LONG_TESTS=1: a million entries."""
    rows = 1_000_000 if LONG else 20_000
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)], journal={"retention_days": 90})
    m.stop()
    old = int(time.time() * 1000) - 200 * 86_400_000
    fill_journal(journal_of(m), rows, old, 3000 if LONG else 500)
    began = time.monotonic()
    m.start()
    started_s = time.monotonic() - began
    health_times = []
    slowest_command = 0.0
    samples = 0
    session = requests.Session()
    deadline = time.monotonic() + (1200 if LONG else 120)
    i = 0
    # The client's own collector must not be timed as the service's answer: a full collection of
    # this process's objects took 50 ms inside one request while the service had answered in a
    # fraction of a millisecond. Frozen, the objects made so far are left out of collections.
    gc.collect()
    gc.freeze()
    request.addfinalizer(gc.unfreeze)
    while "old entries pruned" not in m.log_text():
        assert time.monotonic() < deadline, "the prune did not end"
        t = time.perf_counter()
        assert session.get(m.url + "/api/v1/health", timeout=10).status_code == 200
        health_times.append(time.perf_counter() - t)
        samples += 1
        if samples % 20 == 0:
            t = time.perf_counter()
            assert m.command("a", {"code": "11", "fields": [i]}, key=f"new-{i}").json()["ok"]
            slowest_command = max(slowest_command, time.perf_counter() - t)
            i += 1
        time.sleep(0.01)
    pruned_line = [line for line in m.log_text().splitlines() if "old entries pruned" in line][-1]
    health_times.sort()
    slowest_health = health_times[-1] if health_times else 0.0
    p99 = health_times[int(len(health_times) * 0.99)] if health_times else 0.0
    p999 = health_times[int(len(health_times) * 0.999)] if health_times else 0.0
    over = sum(1 for t in health_times if t >= 0.050)
    print(f"\nprune of {rows} entries: start {started_s:.2f} s; {pruned_line.split(': ', 1)[-1]}; "
          f"{samples} health requests, median {health_times[len(health_times) // 2] * 1000:.1f} ms, p99 "
          f"{p99 * 1000:.1f} ms, p99.9 {p999 * 1000:.1f} ms, slowest {slowest_health * 1000:.1f} ms, {over} at 50 ms "
          f"or more; {i} commands, "
          f"slowest {slowest_command * 1000:.1f} ms")
    db = sqlite3.connect(journal_of(m))
    left = dict(db.execute("SELECT state, COUNT(*) FROM commands WHERE key LIKE 'old-%' GROUP BY state").fetchall())
    db.close()
    assert left == {"unknown": rows // 1000}, left
    assert int(pruned_line.split("journal: ")[1].split()[0]) == rows - rows // 1000
