"""mirtod, unchanged, on a three-node NATS cluster (JetStream's MQTT) started by the test: sites
spread over the nodes, a back office publishing keyed commands, one node killed (SIGKILL) in the
middle of a burst and brought back, then another. The cluster keeps every QoS 1 message and
session on all three nodes, so no key has to be sent again; every key gets one result after
de-duplication, and no request reaches a register twice. MIRTO_LONG_TESTS=1: 20 sites."""

import time

from cluster_support import NatsCluster
from conftest import LONG
from mqtt_support import BackOffice, mqtt_section
from test_mqtt import fields_sent


def stalled_report(sites, stalled, cluster):
    """What the sites that went quiet and the nodes said about their links (the requests served
    over HTTP left out), for a failure to be read without the run's temporary directory."""
    lines = []
    for site in sorted(stalled):
        log = sites[site][1].log_text().splitlines()
        lines += [f"--- {site}'s mirtod:"] + [line for line in log if "mqtt" in line][-30:]
    for node in cluster.nodes:
        log = node.log().splitlines()
        lines += [f"--- node {node.name}:"] + [line for line in log if "[ERR]" in line or "[WRN]" in line][-30:]
    return "\n".join(lines)


def test_cluster_loses_nothing_when_nodes_are_killed(tmp, sims, service):
    site_count, total = (20, 2000) if LONG else (4, 240)
    cluster = NatsCluster(tmp)
    first, second, office_node = cluster.nodes
    sites = {}
    office = None
    try:
        for n in range(site_count):
            site = f"shop{n + 1}"
            sim = sims(site, "--speed", "6", trace=True)
            # Round robin: the sites of the nodes that are killed wait for them to come back.
            node = cluster.nodes[n % len(cluster.nodes)]
            sites[site] = (sim, service([("till", sim.path, 6)], extra_toml=mqtt_section(node, site)))
        office = BackOffice(office_node)
        office.wait_for(lambda o: all(o.snapshot()[1].get(f"mirto/{s}/state") == "online" for s in sites),
                        seconds=60, what="every site online")

        names = list(sites)
        commands = {}
        for n in range(total):
            site = names[n % site_count]
            commands[f"{site}-{n}"] = (site, {"code": "11", "fields": [n + 1], "key": f"{site}-{n}"})
        keys = list(commands)
        last_sent = {}

        def send(key):
            site, body = commands[key]
            office.send(site, "till", body)
            last_sent[key] = time.monotonic()

        # Four bursts; a node dies in the middle of the second and of the third, while the sites
        # are busy with what was sent so far, and comes back after the burst.
        chunk = total // 4
        for i in range(4):
            part = keys[i * chunk:(i + 1) * chunk] if i < 3 else keys[i * chunk:]
            victim = {1: first, 2: second}.get(i)
            for j, key in enumerate(part):
                send(key)
                if victim and j == len(part) // 2:
                    victim.kill()
            if victim:
                time.sleep(0.5)
                cluster.restart(victim)

        # The back office would send a key again once results stop coming; with the cluster
        # keeping every message it must never have to. The quiet time allows for the sites'
        # reconnection back-off on a loaded machine.
        quiet_s = 45
        deadline = time.monotonic() + (900 if LONG else 300)
        retries = 0
        resent = []
        while time.monotonic() < deadline:
            missing = [k for k in keys if k not in office.by_key()]
            if not missing:
                break
            quiet_since = max([t for t, _, _ in office.arrivals[-1:]] + list(last_sent.values()))
            if time.monotonic() - quiet_since > quiet_s:
                for key in missing:
                    send(key)
                    retries += 1
                    resent.append(key)
            time.sleep(0.2)
        answered = office.by_key()
        missing = [k for k in keys if k not in answered]
        assert not missing, (f"{len(missing)} keys without a result, e.g. {missing[:5]}\n" +
                             stalled_report(sites, {commands[k][0] for k in missing}, cluster))
        assert retries == 0, (f"{retries} keys had to be sent again though the cluster keeps every message: "
                              f"{resent[:10]}\n" + stalled_report(sites, {commands[k][0] for k in resent}, cluster))

        failures = []
        for key, results in answered.items():
            if key not in commands:
                failures.append(f"a result for a key never sent: {results[0]}")
                continue
            site, body = commands[key]
            # After de-duplication one result: a copy (the broker's redelivery, a replay from the
            # journal) says what the first said.
            outcomes = {(r.get("ok"), r.get("result"), r.get("id")) for _, r in results}
            if len(outcomes) != 1 or not all(r.get("ok") is True for _, r in results):
                failures.append(f"{key}: {[r for _, r in results]}")
            if any(t != f"mirto/{site}/till/result" for t, _ in results):
                failures.append(f"{key}: a result on another site's topic")
        for site, (sim, _) in sites.items():
            sent = fields_sent(sim)
            twice = sorted({f for f in sent if sent.count(f) > 1})
            if twice:
                failures.append(f"{site}: requests sent twice: {twice[:10]}")
            expected = sorted(body["fields"][0] for s, body in commands.values() if s == site)
            if sorted(set(sent)) != expected:
                failures.append(f"{site}: the register saw {len(set(sent))} of {len(expected)} requests")
        assert not failures, "\n".join(failures[:20])
        # The faults hit: the sites of both killed nodes lost their broker. (A site on the node
        # that stays may lose it too: the node drops a client whose publish times out while the
        # cluster moves a stream's leader away from a killed node.)
        for n, (_, m) in enumerate(sites.values()):
            if n % len(cluster.nodes) != 2:
                assert "connection to the broker lost" in m.log_text(), (n, m.log_text()[-2000:])
        duplicates = sum(len(v) - 1 for v in answered.values())
        print(f"\n{site_count} sites, {total} keys: cluster up in {cluster.started_s:.2f} s, "
              f"{duplicates} duplicate results dropped, {retries} sent again")
    finally:
        if office:
            office.close()
        for _, m in sites.values():
            m.stop()
        cluster.stop()
