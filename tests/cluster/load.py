#!/usr/bin/python3
"""Load generator and checker for the cluster failover test (run by scripts/test-cluster).

Runs in the cluster's switch namespace, from where it reaches both service hosts by their
namespace addresses. Three commands:

  load.py cross STATE              links shortened on one app resolve on the other, both ways
  load.py load STATE STOP EVENTS   steady shortens and redirects on both apps until the file STOP
                                   appears; each link shortened on one app is read at once on
                                   the other (a cross-read); classifies every answer, measures
                                   the longest time each app went without a good answer, and
                                   watches that no proxy puts a node in service before it is
                                   synced
  load.py verify STATE             every link that got a short link resolves to exactly its long
                                   link on both apps, and shortening it again gives the same link

STATE is a JSON file that the commands share (the links and their tokens). EVENTS is a file of
"<unix time> <label>" lines written by the test driver; a gap is reported with the event that
came before it. Each command exits 1 when an answer is one the service must never give.

Every link in STATE got a short link with a 200, so a 404 for it is never allowed, least of all
right after it was made on the other app: the cluster must read what it confirmed. While the
database is away the service answers 503 with Retry-After: 1; that is allowed during a fault.
"""

import http.client
import json
import os
import random
import re
import socket
import subprocess
import sys
import threading
import time

APPS = {"app1": ("10.251.0.21", 5252), "app2": ("10.251.0.22", 5252)}
OTHER = {"app1": "app2", "app2": "app1"}
TOKEN = re.compile(rb"[A-Za-z0-9-]{4}")
TIMEOUT_S = 30  # a request that waits longer counts as hung, never as a good answer
WORKERS_PER_APP = 4
PACE_S = 0.08  # one round (a shorten, its cross-read and two reads) per worker per pace
MAX_LINKS = 20000  # hard bound on the links a run creates, whatever the time
MAX_SECONDS = 240  # hard bound on a load run, in case the stop file never comes
MAX_GAP_S = 20  # a longer stretch without a good answer means the service did not recover
WATCH_S = 0.1  # how often the proxies' view of the nodes is read
# The cluster's state directory (scripts/cluster dir); failover.sh passes it on.
CLUSTER = os.environ.get("SHORTENER_CLUSTER_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "var", "cluster")
DBS = ("db1", "db2", "db3")
UNAVAILABLE = b"503 service unavailable"


def request(app, method, path, body=None):
    """One request on a fresh connection: (status, headers, body) or ("error", text)."""
    host, port = APPS[app]
    conn = http.client.HTTPConnection(host, port, timeout=TIMEOUT_S)
    try:
        conn.request(method, path, body=body, headers={"Connection": "close"})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    except Exception as e:  # reset, refused, closed early, time-out: never allowed
        return "error", {}, f"{type(e).__name__}: {e}".encode()
    finally:
        conn.close()


# Each check returns ("ok", token-or-None), ("soft", why) for an answer the service allows while
# its database is unreachable, or ("bad", why) for one it must never give. A "soft" why starts
# with the request and the status ("shorten 503", "redirect 503").


def retry_soon(headers):
    return headers.get("retry-after") == "1"


def check_shorten(app, link):
    status, headers, body = request(app, "POST", "/api/shorten", link.encode())
    if status == 200:
        prefix = f"{app}:5252/".encode()
        if body.startswith(prefix) and TOKEN.fullmatch(body[len(prefix):]):
            return "ok", body[len(prefix):].decode()
        return "bad", f"shorten 200 with {body[:80]!r}"
    if status == 503 and retry_soon(headers):
        return "soft", f"shorten 503 {body[:40]!r}"
    # A failed insert: the link was not stored, and nothing later may rely on it.
    if status == 400 and body == b"Bad request":
        return "soft", "shorten 400 Bad request"
    return "bad", f"shorten {status} {body[:120]!r}"


def check_redirect(app, token, link):
    status, headers, body = request(app, "GET", "/" + token)
    if status == 303 and headers.get("location") == link:
        return "ok", None
    if status == 503 and retry_soon(headers) and body == UNAVAILABLE:
        return "soft", "redirect 503"
    return "bad", (f"redirect {status} {headers.get('location')!r} {body[:80]!r} for {link} "
                   f"(token {token})")


def check_unshorten(app, token, link):
    status, headers, body = request(app, "GET", "/api/unshorten/" + token)
    if status == 200 and body == link.encode():
        return "ok", None
    if status == 503 and retry_soon(headers) and body == UNAVAILABLE:
        return "soft", "unshorten 503"
    return "bad", f"unshorten {status} {body[:120]!r} for {link} (token {token})"


# ---- the proxies' view of the nodes, for the watcher and for explaining a wrong answer


def proxy_servers(app):
    """{db: (status, current sessions)} from the app's HAProxy stats socket; {} if it is away."""
    path = os.path.join(CLUSTER, app, "haproxy.sock")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(1)
            s.connect(path)
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
    except OSError:
        return {}
    servers = {}
    lines = data.decode(errors="replace").splitlines()
    if not lines or not lines[0].startswith("# "):
        return {}
    names = lines[0][2:].split(",")
    for line in lines[1:]:
        row = dict(zip(names, line.split(",")))
        if row.get("pxname") == "mariadb" and row.get("svname") in DBS:
            servers[row["svname"]] = (row.get("status", "?"), row.get("scur", "?"))
    return servers


def proxies_view():
    """One line: per app, each node's state in its proxy and the sessions on it."""
    parts = []
    for app in APPS:
        servers = proxy_servers(app)
        parts.append(app + " [" + ", ".join(f"{db} {st} {cur}" for db, (st, cur) in
                                            sorted(servers.items())) + "]")
    return "; ".join(parts)


def node_state(db):
    """The node's own Galera state, asked over its socket (the way an operator would)."""
    sock = os.path.join(CLUSTER, db, "mysqld.sock")
    try:
        out = subprocess.run(
            ["mariadb", "--no-defaults", f"--socket={sock}", "--connect-timeout=1", "--batch",
             "--skip-column-names", "-e",
             "SET SESSION wsrep_sync_wait = 0; SHOW GLOBAL STATUS WHERE Variable_name IN "
             "('wsrep_cluster_status', 'wsrep_local_state_comment')"],
            capture_output=True, timeout=5, text=True).stdout
    except (OSError, subprocess.TimeoutExpired):
        return "no answer"
    values = dict(line.split("\t", 1) for line in out.splitlines() if "\t" in line)
    if not values:
        return "no answer"
    return (f"{values.get('wsrep_cluster_status', '?')}/"
            f"{values.get('wsrep_local_state_comment', '?')}")


def watch_proxies(rec, stop):
    """Each time a proxy puts a node in service (its state becomes UP), the node must already be
    synced with a primary component: otherwise the proxy sends traffic to a node that refuses
    statements or has not caught up. The node's state is read right after the change is seen,
    so a node that was not synced then was not synced when the proxy decided either."""
    last = {app: proxy_servers(app) for app in APPS}
    while not stop.is_set():
        time.sleep(WATCH_S)
        for app in APPS:
            now = proxy_servers(app)
            if not now:
                continue
            for db, (status, _) in now.items():
                before = last[app].get(db, ("?", "?"))[0]
                if before.startswith("UP") and not status.startswith("UP"):
                    with rec.lock:
                        rec.marked_down.append((time.time(), app, db))
                if status.startswith("UP") and not before.startswith("UP"):
                    state = node_state(db)
                    t = time.time()
                    with rec.lock:
                        rec.marked_up.append((t, app, db, state))
                    if state != "Primary/Synced":
                        rec.add(app, "watch", "bad",
                                f"{app}'s proxy put {db} in service ({before} -> {status}) "
                                f"while {db} was {state}", t)
            last[app] = now


def save(path, state):
    with open(path + ".tmp", "w") as f:
        json.dump(state, f)
    os.replace(path + ".tmp", path)


def load_state(path):
    with open(path) as f:
        return json.load(f)


def cmd_cross(state_path):
    """Before any fault, every answer must be good: a link made on one app reads on the other."""
    run = f"{int(time.time())}-{random.randrange(1 << 30)}"
    links, failures = [], []
    for app in APPS:
        for i in range(25):
            link = f"https://cluster.test/{run}/cross/{app}/{i}?q=a%20b"
            verdict, token = check_shorten(app, link)
            if verdict != "ok":
                failures.append(f"{app}: {token}")
                continue
            links.append({"link": link, "token": token})
            for check in (check_redirect, check_unshorten):
                verdict, why = check(OTHER[app], token, link)
                if verdict != "ok":
                    failures.append(f"{OTHER[app]}: {why}")
    save(state_path, {"run": run, "links": links})
    print(f"cross-app: {len(links)} links shortened, each read back on the other app; "
          f"{len(failures)} failures")
    for f in failures[:10]:
        print("  " + f)
    return 0 if not failures and len(links) == 2 * 25 else 1


class Recorder:
    """Collects every answer (thread-safe) and the times of the good ones, per app."""

    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}  # (app, kind, verdict) -> n
        self.good_times = {app: [] for app in APPS}
        self.soft_times = {app: [] for app in APPS}
        self.bad = []
        self.links = []
        self.soft_kinds = {}  # "unshorten 503" -> n
        self.cross = {}  # (writer app, reader app, verdict) -> n
        self.cross_times = []  # (time, verdict, whether it was a 404), for the stretches
        self.marked_up = []  # (time, app, db, node state) each time a proxy put a node in service
        self.marked_down = []  # (time, app, db) each time a proxy took a node out

    def add(self, app, kind, verdict, why, started):
        now = time.time()
        with self.lock:
            key = (app, kind, verdict)
            self.counts[key] = self.counts.get(key, 0) + 1
            if verdict == "ok":
                self.good_times[app].append(now)
            elif verdict == "soft":
                self.soft_times[app].append(now)
                what = " ".join(why.split()[:2])
                self.soft_kinds[what] = self.soft_kinds.get(what, 0) + 1
            else:
                self.bad.append(f"{time.strftime('%H:%M:%S', time.localtime(started))} "
                                f"{app}: {why}")

    def known(self):
        with self.lock:
            return random.choice(self.links) if self.links else None

    def add_cross(self, writer, reader, verdict, why):
        with self.lock:
            key = (writer, reader, verdict)
            self.cross[key] = self.cross.get(key, 0) + 1
            self.cross_times.append((time.time(), verdict, " 404 " in f" {why} "))


def cross_read(rec, writer, token, link, n, made):
    """Reads a link that `writer` has just confirmed, at once, on the other app. A 404 here is
    the cluster failing to read its own write; the line says where each proxy sent its traffic
    then and what a second read on each app gives, to tell a stale node from an absent one."""
    reader = OTHER[writer]
    t = time.time()
    check = check_unshorten if n % 2 == 0 else check_redirect
    verdict, why = check(reader, token, link)
    if verdict == "bad" and " 404 " in f" {why} ":
        view = proxies_view()
        again = {app: check_unshorten(app, token, link)[0] for app in (reader, writer)}
        why = (f"cross-read {why} on {reader}, {1000 * (t - made):.0f} ms after {writer} "
               f"confirmed it; proxies: {view}; read again: {reader} {again[reader]}, "
               f"{writer} {again[writer]}")
    rec.add(reader, "cross", verdict, why, t)
    rec.add_cross(writer, reader, verdict, why)


def worker(rec, app, index, run, stop, deadline):
    n = 0
    while not stop.is_set() and time.time() < deadline:
        started = time.time()
        with rec.lock:
            room = len(rec.links) < MAX_LINKS
        if room:
            link = f"https://cluster.test/{run}/{app}/{index}/{n}"
            n += 1
            verdict, extra = check_shorten(app, link)
            rec.add(app, "shorten", verdict, extra, started)
            if verdict == "ok":
                with rec.lock:
                    rec.links.append({"link": link, "token": extra})
                cross_read(rec, app, extra, link, n, time.time())
        for kind, check in (("redirect", check_redirect), ("unshorten", check_unshorten)):
            known = rec.known()
            if known:
                t = time.time()
                verdict, why = check(OTHER[app], known["token"], known["link"])
                rec.add(OTHER[app], kind, verdict, why, t)
        rest = PACE_S - (time.time() - started)
        if rest > 0:
            time.sleep(rest)


def read_events(path):
    events = []
    try:
        with open(path) as f:
            for line in f:
                stamp, _, label = line.strip().partition(" ")
                events.append((float(stamp), label))
    except FileNotFoundError:
        pass
    return events


def longest_gap(times, start, end):
    """The longest stretch in [start, end] without a good answer: (length, from)."""
    points = [start] + sorted(times) + [end]
    best = (0.0, start)
    for a, b in zip(points, points[1:]):
        if b - a > best[0]:
            best = (b - a, a)
    return best


def cmd_load(state_path, stop_path, events_path):
    state = load_state(state_path)
    rec = Recorder()
    rec.links = list(state["links"])
    stop = threading.Event()
    start = time.time()
    deadline = start + MAX_SECONDS
    threads = [threading.Thread(target=worker, args=(rec, app, i, state["run"], stop, deadline))
               for app in APPS for i in range(WORKERS_PER_APP)]
    threads.append(threading.Thread(target=watch_proxies, args=(rec, stop)))
    for t in threads:
        t.start()
    while not os.path.exists(stop_path) and time.time() < deadline:
        time.sleep(0.2)
    stop.set()
    for t in threads:
        t.join()
    end = time.time()
    state["links"] = rec.links
    save(state_path, state)

    total = sum(rec.counts.values())
    print(f"load: {total} requests in {end - start:.0f} s, {len(rec.links)} links known")
    for app in APPS:
        parts = []
        for kind in ("shorten", "cross", "redirect", "unshorten"):
            c = {v: rec.counts.get((app, kind, v), 0) for v in ("ok", "soft", "bad")}
            parts.append(f"{kind} {c['ok']} good/{c['soft']} refused/{c['bad']} wrong")
        print(f"  {app}: " + ", ".join(parts))
    cross = {v: sum(n for (_, _, vv), n in rec.cross.items() if vv == v)
             for v in ("ok", "soft", "bad")}
    n404 = sum(1 for _, v, is404 in rec.cross_times if v == "bad" and is404)
    ways = ", ".join(
        f"{w} -> {r} {sum(n for (ww, rr, _), n in rec.cross.items() if (ww, rr) == (w, r))}"
        for w, r in OTHER.items())
    print(f"cross-reads (a link read on the other app as soon as its shorten was answered): "
          f"{sum(cross.values())} ({ways}): {cross['ok']} good, {cross['soft']} 503, "
          f"{n404} 404, {cross['bad'] - n404} other wrong")
    print("refused answers: " + (", ".join(f"{k} {n}" for k, n in sorted(rec.soft_kinds.items()))
                                 or "none"))
    changes = sorted([(t, f"{app} {db} up ({state})") for t, app, db, state in rec.marked_up] +
                     [(t, f"{app} {db} down") for t, app, db in rec.marked_down])
    print("nodes taken out and put in service by the proxies: " +
          (", ".join(f"+{t - start:.1f} s {what}" for t, what in changes) or "none"))
    # Per stretch between two events: how long each app went without a good answer, how many
    # answers it refused (503, a shorten's 400), and the cross-reads with their 404s.
    events = read_events(events_path)
    bounds = [(start, "start")] + [(s, l) for s, l in events if start <= s <= end] + [(end, "")]
    worst = 0.0
    for (a, label), (b, _) in zip(bounds, bounds[1:]):
        cells = []
        for app in APPS:
            gap, _ = longest_gap([t for t in rec.good_times[app] if a <= t <= b], a, b)
            refused = sum(1 for t in rec.soft_times[app] if a <= t <= b)
            cells.append(f"{app} gap {gap:4.1f} s, {refused:3d} refused")
        stretch = [(v, is404) for t, v, is404 in rec.cross_times if a <= t < b]
        cells.append(f"cross {len(stretch):4d}, {sum(1 for v, x in stretch if x):3d} 404")
        print(f"  +{a - start:5.1f} s {label[:50]:<50} " + "; ".join(cells))
    for app in APPS:
        gap, at = longest_gap(rec.good_times[app], start, end)
        worst = max(worst, gap)
        print(f"  {app}: longest gap without a good answer {gap:.1f} s (from +{at - start:.1f} s)")
    status = 0
    if rec.bad:
        print(f"FAIL: {len(rec.bad)} answers the service must never give, first ones:")
        for b in rec.bad[:15]:
            print("  " + b)
        cross_bad = [b for b in rec.bad if "cross-read" in b]
        if len(cross_bad) > 0 and cross_bad[0] not in rec.bad[:15]:
            print("first cross-read 404s:")
            for b in cross_bad[:5]:
                print("  " + b)
        status = 1
    if worst > MAX_GAP_S:
        print(f"FAIL: an app went {worst:.1f} s without a good answer (limit {MAX_GAP_S} s)")
        status = 1
    return status


def cmd_verify(state_path):
    state = load_state(state_path)
    links = state["links"]
    failures = []
    lock = threading.Lock()
    queue = list(enumerate(links))

    def run():
        while True:
            with lock:
                if not queue:
                    return
                _, item = queue.pop()
            link, token = item["link"], item["token"]
            for app in APPS:
                for check in (check_redirect, check_unshorten):
                    verdict, why = check(app, token, link)
                    if verdict != "ok":
                        with lock:
                            failures.append(f"{app}: {why}")
                verdict, again = check_shorten(app, link)
                if verdict != "ok" or again != token:
                    with lock:
                        failures.append(f"{app}: shorten again of {link} gave {again!r}, "
                                        f"not {token}")

    threads = [threading.Thread(target=run) for _ in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    tokens = {item["token"] for item in links}
    print(f"verify: {len(links)} links checked on both apps (redirect, unshorten, shorten "
          f"again); {len(failures)} failures")
    if len(tokens) != len(links):
        failures.append(f"{len(links) - len(tokens)} tokens were handed out twice")
    for f in failures[:15]:
        print("  " + f)
    return 0 if not failures else 1


def main(argv):
    if len(argv) >= 2 and argv[0] == "cross":
        return cmd_cross(argv[1])
    if len(argv) >= 4 and argv[0] == "load":
        return cmd_load(argv[1], argv[2], argv[3])
    if len(argv) >= 2 and argv[0] == "verify":
        return cmd_verify(argv[1])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
