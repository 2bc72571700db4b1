#!/usr/bin/env python3
"""A chain of shops on this machine: a three-node NATS cluster (JetStream's MQTT), N sites (each a
mirtod with a paced mirto-sim), a back office on mirto.fleet. For each N:
- latency: one command at a time to a site chosen in turn, back office -> cluster -> mirtod ->
  register -> result, against the same command over mirtod's HTTP in the same run (ratio);
- burst: five commands to every site at once, the time until every result is in;
- the cluster's CPU time (three nodes, user + system) and messages per command, in the burst:
  MQTT messages seen by a subscriber to mirto/# and NATS messages in and out of the nodes (with
  JetStream's replication and acknowledgements);
- memory: the nodes' resident size with the sites' sessions and retained states in.
Not a test: it asserts nothing. Usage: bench/fleet_bench.py BUILD_DIR [--sites 20,50,100] [--samples N]"""

import argparse
import json
import os
import pathlib
import statistics
import sys
import tempfile
import threading
import time

here = pathlib.Path(__file__).resolve().parent
BURST = 5   # commands per site in the burst


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def nats_messages(nodes):
    total = 0
    for node in nodes:
        varz = node.varz()
        total += varz.get("in_msgs", 0) + varz.get("out_msgs", 0)
    return total


def run(build, sites, samples, tmp):
    from cluster_support import NatsCluster
    from conftest import Mirtod, Sim
    from mqtt_support import BackOffice, mqtt_section
    from mirto.fleet import Fleet

    cluster = NatsCluster(tmp)
    office_node = cluster.nodes[2]
    sims, services = [], []
    row = {"sites": sites}
    try:
        begin = time.monotonic()
        for n in range(sites):
            site = f"shop{n + 1}"
            sim = Sim(tmp, site, ("--speed", "6"))
            sims.append(sim)
            node = cluster.nodes[n % 3]
            services.append(Mirtod(tmp / site, [("till", sim.path, 6)], extra_toml=mqtt_section(node, site)))
        watch = BackOffice(office_node, client_id="bench-watch", clean_session=True)
        watch.wait_for(lambda o: sum(1 for t, v in o.snapshot()[1].items() if t.count("/") == 2 and v == "online")
                       >= sites, seconds=300, what="every site online")
        row["sites_up_s"] = time.monotonic() - begin
        fleet = Fleet([f"mqtt://127.0.0.1:{office_node.port}"], str(tmp / "office.db"), resend_after_s=120)
        counted = [0]
        lock = threading.Lock()

        def count(client, userdata, msg):
            with lock:
                counted[0] += 1
        watch.client.on_message = count
        watch.client.subscribe("mirto/#", 1)
        time.sleep(1)

        # Latency, one command at a time, MQTT and HTTP interleaved so that load hits both alike.
        mqtt_ms, http_ms = [], []
        for i in range(samples):
            n = i % sites
            site = f"shop{n + 1}"
            t = time.perf_counter()
            result = fleet.run(site, "till", {"code": "11", "fields": [i + 1]}, key=f"lat-{i}")
            mqtt_ms.append((time.perf_counter() - t) * 1000)
            assert result and result.get("ok"), result
            t = time.perf_counter()
            reply = services[n].command("till", {"code": "11", "fields": [i + 1]}, key=f"http-{i}")
            http_ms.append((time.perf_counter() - t) * 1000)
            assert reply.status_code == 200, reply.text
        row["mqtt_ms"] = statistics.median(mqtt_ms)
        row["mqtt_p95_ms"] = sorted(mqtt_ms)[int(0.95 * (len(mqtt_ms) - 1))]
        row["http_ms"] = statistics.median(http_ms)
        row["ratio"] = row["mqtt_ms"] / row["http_ms"]

        # The cluster's own cost with nothing to do (its heartbeats), taken off the burst's.
        time.sleep(1)
        idle_cpu0, idle_msgs0, idle_t = (sum(n.cpu_seconds() for n in cluster.nodes), nats_messages(cluster.nodes),
                                         time.perf_counter())
        time.sleep(5)
        idle_s = time.perf_counter() - idle_t
        idle_cpu = (sum(n.cpu_seconds() for n in cluster.nodes) - idle_cpu0) / idle_s
        idle_msgs = (nats_messages(cluster.nodes) - idle_msgs0) / idle_s
        # A burst: BURST commands to every site at once.
        with lock:
            counted[0] = 0
        cpu0 = sum(n.cpu_seconds() for n in cluster.nodes)
        msgs0 = nats_messages(cluster.nodes)
        t = time.perf_counter()
        keys = []
        for b in range(BURST):
            for n in range(sites):
                keys.append((f"shop{n + 1}", "till", f"burst-{n}-{b}"))
                fleet.submit(f"shop{n + 1}", "till", {"code": "11", "fields": [b * sites + n + 1]}, f"burst-{n}-{b}")
        got = fleet.wait(keys, until=time.time() + 300)
        row["burst_s"] = time.perf_counter() - t
        assert len(got) == len(keys), f"{len(got)} of {len(keys)} results"
        time.sleep(2)  # the states after the results (busy -> idle)
        window = time.perf_counter() - t
        cpu = sum(n.cpu_seconds() for n in cluster.nodes) - cpu0 - idle_cpu * window
        row["cpu_ms_per_cmd"] = cpu * 1000 / len(keys)
        row["idle_cpu_pct"] = idle_cpu * 100
        with lock:
            row["mqtt_msgs_per_cmd"] = counted[0] / len(keys)
        row["nats_msgs_per_cmd"] = (nats_messages(cluster.nodes) - msgs0 - idle_msgs * window) / len(keys)
        row["node_rss_mib"] = max(rss_kib(n.proc.pid) for n in cluster.nodes) / 1024
        stats = fleet.stats()
        row["resent"] = stats["sent"] - stats["keys"]
        row["duplicates"] = stats["duplicates"]
        row["links_lost"] = sum(m.log_text().count("connection to the broker lost") for m in services)
        fleet.close()
        watch.close()
    finally:
        for m in services:
            m.kill()
        for sim in sims:
            sim.stop()
        cluster.stop()
    return row


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", type=pathlib.Path)
    parser.add_argument("--sites", default="20,50,100")
    parser.add_argument("--samples", type=int, default=60)
    parser.add_argument("--keep", action="store_true", help="keep the brokers' and services' files")
    args = parser.parse_args()
    build = args.build.resolve()
    os.environ.setdefault("MIRTOD_BINARY", str(build / "mirtod"))
    os.environ.setdefault("MIRTO_SIM_BINARY", str(build / "mirto-sim"))
    sys.path[:0] = [str(here.parent / "tests" / "mirtod"), str(build / "python")]
    print("sites  up_s  mqtt_ms  p95_ms  http_ms  ratio  burst_s  idle_cpu%  cpu_ms/cmd  mqtt_msgs/cmd  nats_msgs/cmd"
          "  node_rss_MiB")
    rows = []
    for sites in [int(s) for s in args.sites.split(",")]:
        if args.keep:
            tmp = tempfile.mkdtemp(prefix="mirto-fleet-bench-")
            print(f"files in {tmp}", flush=True)
            row = run(build, sites, args.samples, pathlib.Path(tmp))
        else:
            with tempfile.TemporaryDirectory(prefix="mirto-fleet-bench-") as tmp:
                row = run(build, sites, args.samples, pathlib.Path(tmp))
        rows.append(row)
        print(f"{row['sites']:5d} {row['sites_up_s']:5.1f} {row['mqtt_ms']:8.1f} {row['mqtt_p95_ms']:7.1f} "
              f"{row['http_ms']:8.1f} {row['ratio']:6.2f} {row['burst_s']:8.2f} {row['idle_cpu_pct']:10.1f} "
              f"{row['cpu_ms_per_cmd']:11.2f} "
              f"{row['mqtt_msgs_per_cmd']:14.1f} {row['nats_msgs_per_cmd']:14.1f} {row['node_rss_mib']:13.1f}"
              f"  (resent {row['resent']}, duplicates {row['duplicates']}, links lost {row['links_lost']})",
              flush=True)
    print(json.dumps(rows))


if __name__ == "__main__":
    main()
