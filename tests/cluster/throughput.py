#!/usr/bin/python3
"""The cluster test's load phase (run by failover.sh, as root, on a cluster that is up).

  throughput.py CLUSTER_DIR PREFIX

Stores 100,000 links on the writer, pins the hosts to cores as far as the machine has them,
then runs redirects of random stored tokens on both service hosts at once, as fast as 64
connections per host get answers, for a minute in 10-second rounds (wrk, from the switch
namespace). It prints, per round and host: redirects per second, the answers by status, p99,
the new database connections the service opened through its proxy (per second), the proxy's
sockets in TIME_WAIT towards the database nodes and towards it from the service, the proxy's
failed connects to the nodes ("no free ports" in its log), and the CPU use of the proxy, the
service and db1.

It fails on
- any answer other than 303 or 503 with Retry-After (the only answer the service may give for a
  stored link while its database cannot be reached), and any request that got no answer;
- a collapse: a round in which a host answered fewer than COLLAPSE of its best round's
  redirects per second;
- a pool that opens more new connections through the proxy than the proxy can sustain: each one
  leaves a socket of the proxy in TIME_WAIT for 60 s on one of the ephemeral ports towards the
  writer (net.ipv4.ip_local_port_range in the host's namespace), so a host that opens more than
  ports / 60 a second runs out of ports, and then every connect fails until some time out
  (not judged where net.ipv4.tcp_tw_reuse=1 lets the proxy reuse such ports).

The figures are reported, never compared with fixed numbers: a 2-core machine serves fewer
redirects than a large one, and the test judges each host only against itself.
"""

import json
import os
import random
import re
import socket
import subprocess
import sys
import time

NET = "10.251.0"
APPS = {"app1": f"{NET}.21", "app2": f"{NET}.22"}
DBS = ("db1", "db2", "db3")
LINKS = 100_000
SEED = 2027
CONNECTIONS = 64  # per host
ROUND_S = 10
ROUNDS = 6  # a minute: past the 60 s that a closed connection holds its port
# A round below this share of the host's best round is a collapse. A host whose proxy ran out
# of ports fell from 8,300 redirects a second to 39 (0.5 %), one whose proxy searched a crowded
# port range for a free port fell by a factor of 8; a machine busy with other work moved the
# rounds of a healthy host by up to a factor of 3 (24,000 to 8,000 a second).
COLLAPSE = 0.2
TIME_WAIT_S = 60  # TCP_TIMEWAIT_LEN: fixed in Linux, no setting changes it
HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


def in_ns(prefix, host, cmd):
    return ["ip", "netns", "exec", f"{prefix}-{host}"] + cmd


def sql(cluster, statements):
    """Runs SQL as root on db1 over its socket; returns the output rows."""
    return run(["mariadb", "--no-defaults", f"--socket={cluster}/db1/mysqld.sock", "--batch",
                "--skip-column-names", "pravink"], input=statements)


def seed(cluster, path):
    """Stores LINKS links with tokens drawn from a fixed seed and writes the stored tokens to
    `path`. A drawn token that is taken already (by a link of the failover phase) is skipped."""
    rng = random.Random(SEED)
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    tokens = set()
    while len(tokens) < LINKS:
        tokens.add("".join(rng.choice(alphabet) for _ in range(4)))
    tokens = sorted(tokens)
    rng.shuffle(tokens)
    batches = []
    for start in range(0, LINKS, 5000):
        rows = ",".join(f"('https://cluster.test/seed/{i}','{tokens[i]}')"
                        for i in range(start, min(start + 5000, LINKS)))
        batches.append(f"INSERT IGNORE INTO redirects (oldLink, newLink) VALUES {rows};")
    # Right after the failover phase the writer may still refuse a statement for a moment
    # (a certification conflict or a node that has only just rejoined); the batches are
    # INSERT IGNORE, so running them again is safe.
    for attempt in range(1, 6):
        try:
            sql(cluster, "\n".join(batches))
            break
        except subprocess.CalledProcessError as e:
            print(f"seed: attempt {attempt} failed: {e.stderr.strip()}", file=sys.stderr)
            if attempt == 5:
                raise
            time.sleep(2)
    stored = sql(cluster, "SELECT newLink FROM redirects WHERE oldLink LIKE "
                          "'https://cluster.test/seed/%';").split()
    with open(path, "w") as f:
        f.write("\n".join(stored) + "\n")
    return len(stored)


def our_pid(path):
    with open(path) as f:
        return int(f.read().strip())


def pin(cluster):
    """Cores for each host, scaled to the machine: with 10 or more, 2 for each service host
    (its service and its proxy), 4 for the writer, the rest for the other nodes and the load
    generators; with 5 to 9, one for each service host, two for the writer; with fewer, none is
    pinned. Returns the cores for the load generators and a line that says what was done."""
    cores = sorted(os.sched_getaffinity(0))
    n = len(cores)
    if n >= 10:
        plan = {"app1": cores[0:2], "app2": cores[2:4], "db1": cores[4:8]}
        rest = cores[8:]
    elif n >= 5:
        plan = {"app1": cores[0:1], "app2": cores[1:2], "db1": cores[2:4]}
        rest = cores[4:]
    else:
        return cores, f"{n} cores: nothing pinned, every host and the load share them"
    plan["db2"] = plan["db3"] = rest
    for host, cpus in plan.items():
        pids = ([our_pid(f"{cluster}/{host}/server.pid")] if host in DBS else
                [our_pid(f"{cluster}/{host}/shortener.pid"),
                 our_pid(f"{cluster}/{host}/haproxy.pid")])
        for pid in pids:
            run(["taskset", "-a", "-p", "-c", ",".join(map(str, cpus)), str(pid)])
    text = "; ".join(f"{h} on cores {','.join(map(str, c))}" for h, c in plan.items()
                     if h != "db3").replace("db2 on", "db2, db3 and the load on")
    return rest, f"{n} cores: {text}"


def proxy_stats(cluster, app):
    """(connections the service opened to its proxy, the proxy's failed connects to the nodes)
    from the proxy's stats socket, both counted since it started."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(f"{cluster}/{app}/haproxy.sock")
        s.sendall(b"show stat\n")
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    lines = data.decode().splitlines()
    names = lines[0][2:].split(",")
    opened = failed = 0
    for line in lines[1:]:
        row = dict(zip(names, line.split(",")))
        if row.get("pxname") != "mariadb":
            continue
        if row.get("svname") == "FRONTEND":
            opened = int(row["stot"] or 0)
        elif row.get("svname") in DBS:
            failed += int(row["econ"] or 0)
    return opened, failed


def time_wait(prefix, app):
    """Sockets in TIME_WAIT in the host's namespace: the proxy's towards the nodes, and the
    service's towards the proxy."""
    out = run(in_ns(prefix, app, ["ss", "-H", "-t", "-n", "state", "time-wait"]))
    to_nodes = to_proxy = 0
    for line in out.splitlines():
        peer = line.split()[-1]
        if peer.startswith(NET + ".") and peer.endswith(":3306"):
            to_nodes += 1
        elif peer == "127.0.0.1:3306":
            to_proxy += 1
    return to_nodes, to_proxy


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def no_free_ports(cluster, app):
    try:
        with open(f"{cluster}/{app}/haproxy.log", errors="replace") as f:
            return sum(1 for line in f if "no free ports" in line)
    except FileNotFoundError:
        return 0


def port_range(prefix, app):
    lo, hi = run(in_ns(prefix, app, ["sysctl", "-n", "net.ipv4.ip_local_port_range"])).split()
    return int(lo), int(hi)


def tw_reuse(prefix, app):
    """1: a connect may take a port whose socket waits in TIME_WAIT, towards any address (the
    default, 2, allows that only on loopback, so not for the proxy's connections to a node)."""
    return int(run(in_ns(prefix, app, ["sysctl", "-n", "net.ipv4.tcp_tw_reuse"])))


def snapshot(cluster, prefix):
    snap = {}
    for app in APPS:
        opened, failed = proxy_stats(cluster, app)
        snap[app] = {"opened": opened, "failed": failed, "tw": time_wait(prefix, app),
                     "cpu": cpu_seconds(our_pid(f"{cluster}/{app}/haproxy.pid")),
                     "service_cpu": cpu_seconds(our_pid(f"{cluster}/{app}/shortener.pid")),
                     "nfp": no_free_ports(cluster, app), "t": time.time()}
    snap["db1_cpu"] = cpu_seconds(our_pid(f"{cluster}/db1/server.pid"))
    return snap


def wrk_round(prefix, gen_cores, tokens_path, round_no):
    threads = 2 if len(gen_cores) >= 4 else 1
    procs = {}
    for i, (app, addr) in enumerate(APPS.items()):
        cmd = in_ns(prefix, "sw", [
            "taskset", "-c", ",".join(map(str, gen_cores)), "wrk", f"-t{threads}",
            f"-c{CONNECTIONS}", f"-d{ROUND_S}s", "--timeout", "10s", "-s",
            f"{HERE}/redirects.lua", f"http://{addr}:5252", "--", tokens_path,
            str(SEED + 10 * round_no + i)])
        procs[app] = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                      text=True)
    results = {}
    for app, proc in procs.items():
        out, _ = proc.communicate(timeout=ROUND_S + 60)
        m = re.search(r"^RESULT (\{.*\})$", out, re.M)
        if proc.returncode != 0 or not m:
            raise RuntimeError(f"wrk against {app} failed (exit {proc.returncode}):\n{out}")
        results[app] = json.loads(m.group(1))
    return results


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    cluster, prefix = argv
    work = f"{cluster}/test"
    os.makedirs(work, exist_ok=True)
    tokens_path = f"{work}/tokens"
    t = time.time()
    stored = seed(cluster, tokens_path)
    print(f"load phase: {stored} links stored in {time.time() - t:.1f} s")
    if stored < LINKS * 0.99:
        print(f"FAIL: only {stored} of {LINKS} links were stored")
        return 1
    gen_cores, pinned = pin(cluster)
    print(f"pinning: {pinned}")
    lo, hi = port_range(prefix, "app1")
    budget = (hi - lo + 1) / TIME_WAIT_S
    if tw_reuse(prefix, "app1") == 1:
        budget = None
        print(f"net.ipv4.tcp_tw_reuse=1 on the service hosts: the proxy may reuse its ports in "
              f"TIME_WAIT, so its new connections a second are not judged")
    else:
        print(f"each proxy has {hi - lo + 1} local ports towards a node ({lo}-{hi}), so it can "
              f"open at most {budget:.0f} connections a second for good (each waits "
              f"{TIME_WAIT_S} s in TIME_WAIT)")
    with open(f"{cluster}/app1/shortener.env") as f:
        pool = " ".join(line.strip() for line in f if line.startswith("SHORTENER_DB_")
                        and not line.startswith("SHORTENER_DB_PASSWORD")) or "the default"
    print(f"pool: {pool}; {CONNECTIONS} connections per host, {ROUNDS} rounds of {ROUND_S} s")

    failures = []
    totals = {}
    rates = {app: [] for app in APPS}
    opened_total = {app: 0 for app in APPS}
    first = before = snapshot(cluster, prefix)
    for r in range(ROUNDS):
        results = wrk_round(prefix, gen_cores, tokens_path, r)
        after = snapshot(cluster, prefix)
        for app in APPS:
            res, b, a = results[app], before[app], after[app]
            secs = res["duration_us"] / 1e6
            rate = res["requests"] / secs
            rates[app].append(rate)
            for status, n in res["statuses"].items():
                totals[status] = totals.get(status, 0) + n
            opened = a["opened"] - b["opened"]
            opened_total[app] += opened
            answers = ", ".join(f"{s} {n}" for s, n in sorted(res["statuses"].items()))
            cpu = 100 * (a["cpu"] - b["cpu"]) / (a["t"] - b["t"])
            service_cpu = 100 * (a["service_cpu"] - b["service_cpu"]) / (a["t"] - b["t"])
            print(f"  round {r + 1} {app}: {rate:7.0f}/s ({answers}); p99 "
                  f"{res['p99_us'] / 1000:.1f} ms, max {res['max_us'] / 1000:.0f} ms; new db "
                  f"connections {opened / secs:.0f}/s; TIME_WAIT to the nodes {a['tw'][0]}, "
                  f"to the proxy {a['tw'][1]}; failed connects {a['failed'] - b['failed']} "
                  f"(\"no free ports\" {a['nfp'] - b['nfp']}); CPU: proxy {cpu:.0f} %, "
                  f"service {service_cpu:.0f} %")
            odd = {s: n for s, n in res["statuses"].items() if s not in ("303", "503+Retry-After")}
            if odd:
                failures.append(f"round {r + 1} {app}: answers other than 303 and 503 with "
                                f"Retry-After: {odd}")
            lost = {k: res[k] for k in ("connect", "read", "write", "timeout") if res[k]}
            if lost:
                failures.append(f"round {r + 1} {app}: requests without an answer: {lost}")
        db1_cpu = 100 * (after["db1_cpu"] - before["db1_cpu"]) / (after["app1"]["t"] -
                                                                  before["app1"]["t"])
        print(f"  round {r + 1} db1: CPU {db1_cpu:.0f} %")
        before = after
    print("answers by status: " + ", ".join(f"{s} {n}" for s, n in sorted(totals.items())))
    elapsed = before["app1"]["t"] - first["app1"]["t"]
    for app in APPS:
        best, worst = max(rates[app]), min(rates[app])
        per_s = opened_total[app] / elapsed
        print(f"{app}: best round {best:.0f}/s, worst {worst:.0f}/s; "
              f"{per_s:.0f} new db connections/s over the run ({opened_total[app]})")
        if worst < COLLAPSE * best:
            failures.append(f"{app} collapsed: {worst:.0f} redirects/s in its worst round, "
                            f"{best:.0f}/s in its best (the limit: {COLLAPSE:.0%} of the best)")
        if budget is not None and per_s > budget:
            failures.append(f"{app} opened {per_s:.0f} new database connections a second through "
                            f"its proxy, more than the {budget:.0f} it can sustain")
    for f in failures:
        print("FAIL: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
