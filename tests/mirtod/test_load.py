"""Load: 16 clients over two registers at once. Every command is answered, none is lost and none
reaches its register twice. (The throughput is measured in bench/, the full queue in test_api.)
Reduced counts by default; MIRTO_LONG_TESTS=1 runs 250 commands per client."""

import concurrent.futures

import requests

from conftest import LONG

CLIENTS = 16
PER_CLIENT = 250 if LONG else 25


def test_sixteen_clients_two_devices(sims, service):
    a = sims("a", "--speed", "6", trace=True)
    b = sims("b", "--speed", "6", trace=True)
    m = service([("a", a.path, 6), ("b", b.path, 6)], service={"queue_limit": CLIENTS})

    def client(c):
        session = requests.Session()
        session.headers["Authorization"] = "Bearer " + m.token
        device = "ab"[c % 2]
        results = []
        for j in range(PER_CLIENT):
            number = 1_000_000 + c * 1000 + j
            r = session.post(f"{m.url}/api/v1/devices/{device}/commands", json={"code": "11", "fields": [number]},
                             headers={"Idempotency-Key": f"l-{c}-{j}"}, timeout=120)
            results.append((device, number, r.status_code, r.json()))
        return results

    with concurrent.futures.ThreadPoolExecutor(CLIENTS) as pool:
        results = [row for rows in pool.map(client, range(CLIENTS)) for row in rows]
    assert len(results) == CLIENTS * PER_CLIENT
    bad = [row for row in results if row[2] != 200 or not row[3]["ok"]]
    assert not bad, bad[:5]
    for device, sim in (("a", a), ("b", b)):
        sent = [int.from_bytes(bytes(r[2:6]), "little") for r in sim.requests() if r[1] == 0x11]
        expected = sorted(number for d, number, _, _ in results if d == device)
        assert sorted(sent) == expected, f"{device}: lost or doubled commands"
    ids = [row[3]["id"] for row in results]
    assert len(set(ids)) == len(ids)
