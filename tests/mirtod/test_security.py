"""The service's defences, each with the right status, and the service still serving after it:
token, Host, Origin, body size, idle and slow connections, malformed input, device names that try
to leave their place, the token file, TLS and the Unix socket."""

import os
import resource
import select
import socket
import stat
import subprocess
import time

import requests

from conftest import MIRTOD, base_env, raw_request


def serves(m):
    r = m.command("a", {"code": "11", "fields": [30]})
    return r.status_code == 200 and r.json()["ok"]


def test_security_table(sims, service):
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)], service={"cors_origins": ["http://till.example:8080"]})
    url = m.url + "/api/v1/devices/a/commands"
    token = {"Authorization": "Bearer " + m.token}
    cases = [
        # (what, method, url, request kwargs, status)
        ("no token", "POST", url, dict(json={"code": "11", "fields": [30]}), 401),
        ("wrong token", "POST", url, dict(json={"code": "11", "fields": [30]}, headers={"Authorization": "Bearer " + "0" * 64}), 401),
        ("token of another scheme", "POST", url, dict(json={"code": "11", "fields": [30]}, headers={"Authorization": "Basic " + m.token}), 401),
        ("foreign Host", "POST", url, dict(json={"code": "11", "fields": [30]}, headers={**token, "Host": "evil.example"}), 403),
        ("foreign Host on health", "GET", m.url + "/api/v1/health", dict(headers={"Host": "evil.example:80"}), 403),
        ("foreign Origin", "POST", url, dict(json={"code": "11", "fields": [30]}, headers={**token, "Origin": "http://evil.example"}), 403),
        ("1 MB body", "POST", url, dict(data=b"x" * 1_000_000, headers=token), 413),
        ("malformed JSON", "POST", url, dict(data=b'{"code": "11",', headers={**token, "Content-Type": "application/json"}),
         400),
        ("unknown device", "POST", m.url + "/api/v1/devices/b/commands", dict(json={"code": "11", "fields": [30]}, headers=token), 404),
        ("traversal in the device name", "POST", m.url + "/api/v1/devices/..%2Fa/commands",
         dict(json={"code": "11", "fields": [30]}, headers=token), 404),
        ("traversal with dots", "POST", m.url + "/api/v1/devices/%2E%2E/commands", dict(json={"code": "11", "fields": [30]}, headers=token), 404),
        ("metrics without token", "GET", m.url + "/metrics", dict(), 401),
    ]
    failures = []
    for what, method, target, kw, status in cases:
        r = requests.request(method, target, timeout=30, **kw)
        if r.status_code != status or "error" not in r.json():
            failures.append(f"{what}: {r.status_code} {r.text[:200]}")
        elif not serves(m):
            failures.append(f"{what}: the service stopped serving")
    assert not failures, "\n".join(failures)
    assert requests.post(url, json={"code": "11", "fields": [30]}, headers={**token, "Host": f"localhost:{m.port}"}).status_code == 200

    # Paths of the console that try to leave its folder, sent as they are.
    for path in [b"/../../etc/passwd", b"/%2e%2e/%2e%2e/etc/passwd", b"/..%2f..%2fetc%2fpasswd", b"/.hidden"]:
        status, body = raw_request(b"GET " + path + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % m.port,
                                   port=m.port)
        assert status == 404 and b"root:" not in body, path

    # CORS: the configured origin gets its headers and a preflight; the page's own origin passes.
    allowed = requests.post(url, json={"code": "11", "fields": [30]}, headers={**token, "Origin": "http://till.example:8080"})
    assert allowed.status_code == 200 and allowed.headers["Access-Control-Allow-Origin"] == "http://till.example:8080"
    preflight = requests.options(url, headers={"Origin": "http://till.example:8080",
                                               "Access-Control-Request-Method": "POST"})
    assert preflight.status_code == 204 and "Idempotency-Key" in preflight.headers["Access-Control-Allow-Headers"]
    own = requests.post(url, json={"code": "11", "fields": [30]}, headers={**token, "Origin": m.url})
    assert own.status_code == 200 and "Access-Control-Allow-Origin" not in own.headers

    # The token: 256 bits in hex, readable by the owner and the group only, the same after a restart.
    mode = stat.S_IMODE(os.stat(m.state / "token").st_mode)
    assert mode == 0o640, oct(mode)
    assert len(m.token) == 64 and int(m.token, 16) >= 0
    before = m.token
    m.stop()
    m.start()
    assert m.token == before and serves(m)


def test_idle_and_slow_connections(sims, service):
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)], service={"idle_timeout_s": 3, "request_timeout_s": 2,
                                             "max_connections_per_client": 256})
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 10_000
    if soft < want + 500:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want + 500), hard))
        soft = min(hard, want + 500)
    count = min(want, soft - 300)
    idle = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(("127.0.0.1", m.port))
            idle.append(s)
        # A real request is served at once: idle connections of one client make room for it.
        started = time.monotonic()
        assert serves(m)
        assert time.monotonic() - started < 10
        # And the client holds no more than its bound: the others were closed by the service.
        deadline = time.monotonic() + 20
        open_ones = idle
        while time.monotonic() < deadline:
            still = []
            for s in open_ones:
                try:
                    if s.recv(1) == b"":
                        continue
                except BlockingIOError:
                    still.append(s)
                except OSError:
                    continue
            open_ones = still
            if len(open_ones) <= 256:
                break
            time.sleep(0.2)
        assert len(open_ones) <= 256, f"{len(open_ones)} of {count} idle connections still open"
    finally:
        for s in idle:
            s.close()

    # A request head that trickles in is cut off after the request time.
    with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
        s.sendall(b"GET /api/v1/health HTTP/1.1\r\nHo")
        started = time.monotonic()
        ready, _, _ = select.select([s], [], [], 8)
        assert ready and s.recv(100) == b"" and time.monotonic() - started < 6
    assert serves(m)


def test_binding_tls_and_unix_socket(tmp, sims, service):
    a = sims("a", "--speed", "6")
    env = base_env(tmp)
    # Anything but loopback needs --allow-remote and a certificate; the service does not start.
    for args, words in [(["--listen", "0.0.0.0:0"], "allow_remote"),
                        (["--listen", "0.0.0.0:0", "--allow-remote"], "tls_cert")]:
        run = subprocess.run([MIRTOD, "--device", f"a={a.path}:6", "--state-dir", str(tmp / "s"), *args],
                             env=env, capture_output=True, timeout=30)
        assert run.returncode == 2 and words in run.stderr.decode(), run.stderr

    cert, key = tmp / "cert.pem", tmp / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    sock = tmp / "m.sock"
    m = service([("a", a.path, 6)], service={"tls_cert": str(cert), "tls_key": str(key), "unix_socket": str(sock)})
    https = f"https://127.0.0.1:{m.port}"
    r = requests.post(https + "/api/v1/devices/a/commands", json={"code": "11", "fields": [30]}, verify=str(cert),
                      headers={"Authorization": "Bearer " + m.token}, timeout=30)
    assert r.status_code == 200 and r.json()["ok"]
    assert requests.get(https + "/api/v1/devices", verify=str(cert), timeout=10).status_code == 401

    # The Unix socket: no browser reaches it, so no Host to check; the token still counts.
    assert stat.S_ISSOCK(os.stat(sock).st_mode)
    request = b"GET /api/v1/devices HTTP/1.1\r\nHost: anything\r\nConnection: close\r\n"
    status, _ = raw_request(request + b"\r\n", unix_path=str(sock))
    assert status == 401
    status, body = raw_request(request + b"Authorization: Bearer " + m.token.encode() + b"\r\n\r\n", unix_path=str(sock))
    assert status == 200 and b'"name":"a"' in body


def test_odd_paths(sims, service):
    """Whatever the target, the service answers it with a status and an error body, and serves on."""
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)])
    long_segment = b"a" * 15_000
    cases = [
        # (method, target, status)
        (b"GET", b"/api/v1", 404),
        (b"GET", b"/api/v1?x=1", 404),
        (b"GET", b"/api/v1/", 404),
        (b"GET", b"/api/v1/?", 404),
        (b"GET", b"/api/v1x", 404),
        (b"GET", b"//", 404),
        (b"GET", b"/%00", 404),
        (b"GET", b"/api/v1/%00", 404),
        (b"GET", b"/api/v1/devices/", 404),
        (b"GET", b"/api/v1//devices", 404),
        (b"GET", b"/api/v1/devices/a/commands/", 404),
        (b"POST", b"/api/v1/devices/%2F/commands", 404),
        (b"POST", b"/api/v1/devices/%/commands", 404),
        (b"GET", b"/api/v1/commands/%00", 400),
        (b"GET", b"/api/v1/commands/%zz", 400),
        (b"GET", b"/api/v1/commands/%-1", 400),
        (b"GET", b"/api/v1/commands/", 400),
        (b"GET", b"/api/v1/journal/", 400),
        (b"GET", b"/api/v1/journal/99999999999999999999", 400),
        (b"GET", b"/api/v1/journal/-1", 400),
        (b"GET", b"/api/v1/journal?limit=%zz", 400),
        (b"GET", b"/api/v1/journal?since=&limit=", 400),
        (b"GET", b"/api/v1/health/", 404),
        (b"GET", b"/metrics/", 404),
        (b"GET", b"?x=1", 400),
        (b"GET", b"*", 400),
        (b"OPTIONS", b"*", 400),
        (b"GET", b"http://127.0.0.1/api/v1/devices", 400),
        (b"GET", b"/api/v1/" + long_segment, 404),
        (b"GET", b"/" + long_segment, 404),
        (b"GET", b"/api/v1/commands/" + long_segment, 400),
        (b"BREW", b"/api/v1/devices", 405),
        (b"DELETE", b"/", 405),
        (b"PUT", b"/api/v1/devices/a/commands", 405),
        (b"GET", b"/api/v1/devices/a/commands", 405),
    ]
    failures = []
    for method, target, status in cases:
        request = (method + b" " + target + b" HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n"
                   b"Connection: close\r\n\r\n" % (m.port, m.token.encode()))
        got, body = raw_request(request, port=m.port)
        shown = (method + b" " + target[:60]).decode()
        if got != status or b'"error"' not in body:
            failures.append(f"{shown}: {got} {body[:200]!r}")
        elif m.proc.poll() is not None or not serves(m):
            failures.append(f"{shown}: the service stopped serving")
            break
    assert not failures, "\n".join(failures)
    # The query does not change where a path leads.
    assert m.get("/api/v1/health?x=1").status_code == 200 and m.get("/api/v1/devices?%00").status_code == 200
    assert "exception" not in m.log_text()


def test_an_answer_to_head_has_no_body(sims, service):
    """Whatever its status, an answer to HEAD ends with its head: the next answer on the same
    connection is read as that answer, not after the bytes of a body nobody asked for."""
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)])
    head = b"HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n" % (m.port, m.token.encode())
    failures = []
    for target, status in [(b"/", 200), (b"/api/v1/health", 200), (b"/api/v1/devices", 405), (b"/nosuch", 404)]:
        got, after = raw_request(b"HEAD " + target + b" " + head + b"\r\nGET /api/v1/health " + head +
                                 b"Connection: close\r\n\r\n", port=m.port)
        if got != status or not after.startswith(b"HTTP/1.1 200 "):
            failures.append(f"HEAD {target.decode()}: {got}, then {after[:80]!r}")
    assert not failures, "\n".join(failures)


def test_request_heads(sims, service):
    """Heads up to 16 KiB are read, larger ones answered 431; what a parser might read two ways is
    refused; a refused head is answered before its body and its connection closed."""
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)])
    host = b"Host: 127.0.0.1:%d\r\n" % m.port
    auth = b"Authorization: Bearer " + m.token.encode() + b"\r\n"
    body = b'{"code": "11", "fields": [30]}'
    post = b"POST /api/v1/devices/a/commands HTTP/1.1\r\n"
    json_body = b"Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
    cases = [
        # (what, request bytes, status)
        ("a 12 KiB head", b"GET /api/v1/devices HTTP/1.1\r\n" + host + auth + b"X-Pad: " + b"p" * 12_288 + b"\r\n",
         200),
        ("a 20 KiB head", b"GET /api/v1/devices HTTP/1.1\r\n" + host + auth + b"X-Pad: " + b"p" * 20_480 + b"\r\n",
         431),
        ("a 20 KiB target", b"GET /api/v1/" + b"t" * 20_480 + b" HTTP/1.1\r\n" + host, 431),
        ("two Host lines", b"GET /api/v1/devices HTTP/1.1\r\n" + host + b"Host: evil.example\r\n" + auth, 400),
        ("two Host lines, the foreign one first",
         b"GET /api/v1/devices HTTP/1.1\r\nHost: evil.example\r\n" + host + auth, 400),
        ("a folded line", b"GET /api/v1/devices HTTP/1.1\r\n" + host + b"X-Note: one\r\n two\r\n" + auth, 400),
        ("a folded token", b"GET /api/v1/devices HTTP/1.1\r\n" + host + b"Authorization: Bearer\r\n "
         + m.token.encode() + b"\r\n", 400),
        ("a text body", post + host + auth + b"Content-Type: text/plain\r\nContent-Length: %d\r\n" % len(body), 415),
        ("a body of no type", post + host + auth + b"Content-Length: %d\r\n" % len(body), 415),
        ("a JSON body", post + host + auth + json_body, 200),
        ("a JSON body, chunked", post + host + auth + b"Content-Type: application/json\r\n"
         b"Transfer-Encoding: chunked\r\n", 200),
    ]
    failures = []
    for what, head, status in cases:
        data = head + b"Connection: close\r\n\r\n"
        if b"chunked" in head:
            data += b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        elif b"Content-Length" in head:
            data += body
        got, answer = raw_request(data, port=m.port)
        if got != status or (status >= 400 and b'"error"' not in answer):
            failures.append(f"{what}: {got} {answer[:200]!r}")
        elif not serves(m):
            failures.append(f"{what}: the service stopped serving")
    assert not failures, "\n".join(failures)
    # Answers the server gives before the router are in the access lines too.
    log = m.log_text()
    assert "- - 431 " in log and "GET /api/v1/devices 400 " in log and "POST /api/v1/devices/a/commands 415 " in log

    # A head without the token is answered at once: the 64 KiB it announces are never awaited,
    # and the service closes the connection after its answer.
    for head, status in [(post + host + b"Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n", 401),
                         (post + host + auth + b"Content-Type: text/plain\r\nContent-Length: 65536\r\n\r\n", 415)]:
        with socket.create_connection(("127.0.0.1", m.port), timeout=10) as s:
            started = time.monotonic()
            s.sendall(head + b"{")
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
            assert answer.startswith(b"HTTP/1.1 %d " % status), answer[:100]
            assert b"Connection: close" in answer
            assert time.monotonic() - started < 1.5


def test_slow_bodies_without_token_leave_room(sims, service):
    """256 connections from this machine announce bodies without a token and trickle them, and
    others trickle their heads; the till's programs with the token are served all the while,
    never answered 429."""
    a = sims("a", "--speed", "6")
    m = service([("a", a.path, 6)])
    head = (b"POST /api/v1/devices/a/commands HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
            b"Content-Type: application/json\r\nContent-Length: 65536\r\n\r\n" % m.port)
    slow = []
    refused = 0
    try:
        for _ in range(256):
            s = socket.create_connection(("127.0.0.1", m.port), timeout=10)
            s.setblocking(False)
            s.sendall(head + b"{")
            slow.append(s)
        for _ in range(64):
            s = socket.create_connection(("127.0.0.1", m.port), timeout=10)
            s.setblocking(False)
            s.sendall(b"GET /api/v1/devices HTTP/1.1\r\nHo")
            slow.append(s)
        statuses = []
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            for s in slow:
                try:
                    s.send(b" ")
                except OSError:
                    pass
            # A new connection each time, as a program that runs a command and ends.
            r = requests.post(m.url + "/api/v1/devices/a/commands", json={"code": "11", "fields": [30]},
                              headers={"Authorization": "Bearer " + m.token}, timeout=30)
            statuses.append(r.status_code)
            statuses.append(m.get("/api/v1/devices").status_code)
            time.sleep(0.1)
        for s in slow[:256]:
            try:
                if s.recv(100).startswith(b"HTTP/1.1 401 "):
                    refused += 1
            except OSError:
                pass
    finally:
        for s in slow:
            s.close()
    assert len(statuses) >= 10 and set(statuses) == {200}, statuses
    # Each body without a token was refused at its head (those closed to make room got nothing).
    assert refused > 0
