#!/usr/bin/python3
"""Load generator and checker for the cluster failover test (run by scripts/test-cluster).

Runs in the cluster's switch namespace, from where it reaches both service hosts by their
namespace addresses. Three commands:

  load.py cross STATE              links shortened on one app resolve on the other, both ways
  load.py load STATE STOP EVENTS   steady shortens and redirects on both apps until the file STOP
                                   appears; classifies every answer and measures the longest
                                   time each app went without a good answer
  load.py verify STATE             every link that got a short link resolves to exactly its long
                                   link on both apps, and shortening it again gives the same link

STATE is a JSON file that the commands share (the links and their tokens). EVENTS is a file of
"<unix time> <label>" lines written by the test driver; a gap is reported with the event that
came before it. Each command exits 1 when an answer is one the service must never give.
"""

import http.client
import json
import os
import random
import re
import sys
import threading
import time

APPS = {"app1": ("10.251.0.21", 5252), "app2": ("10.251.0.22", 5252)}
OTHER = {"app1": "app2", "app2": "app1"}
TOKEN = re.compile(rb"[A-Za-z0-9-]{4}")
TIMEOUT_S = 30  # a request that waits longer counts as hung, never as a good answer
WORKERS_PER_APP = 4
PACE_S = 0.08  # one round (a shorten and two reads) per worker per pace
MAX_LINKS = 20000  # hard bound on the links a run creates, whatever the time
MAX_SECONDS = 240  # hard bound on a load run, in case the stop file never comes
MAX_GAP_S = 20  # a longer stretch without a good answer means the service did not recover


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
# its database is unreachable, or ("bad", why) for one it must never give.


def check_shorten(app, link):
    status, _, body = request(app, "POST", "/api/shorten", link.encode())
    if status == 200:
        prefix = f"{app}:5252/".encode()
        if body.startswith(prefix) and TOKEN.fullmatch(body[len(prefix):]):
            return "ok", body[len(prefix):].decode()
        return "bad", f"shorten 200 with {body[:80]!r}"
    if status == 400 and body == b"Bad request":
        return "soft", "shorten 400 Bad request"
    return "bad", f"shorten {status} {body[:120]!r}"


def check_redirect(app, token, link):
    status, headers, body = request(app, "GET", "/" + token)
    if status == 303 and headers.get("location") == link:
        return "ok", None
    if status == 404 and body == b"404 not found":
        return "soft", "redirect 404"
    return "bad", f"redirect {status} {headers.get('location')!r} {body[:80]!r} for {link}"


def check_unshorten(app, token, link):
    status, _, body = request(app, "GET", "/api/unshorten/" + token)
    if status == 200 and body == link.encode():
        return "ok", None
    if status == 404 and body == b"404 not found":
        return "soft", "unshorten 404"
    return "bad", f"unshorten {status} {body[:120]!r} for {link}"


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

    def add(self, app, kind, verdict, why, started):
        now = time.time()
        with self.lock:
            key = (app, kind, verdict)
            self.counts[key] = self.counts.get(key, 0) + 1
            if verdict == "ok":
                self.good_times[app].append(now)
            elif verdict == "soft":
                self.soft_times[app].append(now)
            else:
                self.bad.append(f"{time.strftime('%H:%M:%S', time.localtime(started))} "
                                f"{app}: {why}")

    def known(self):
        with self.lock:
            return random.choice(self.links) if self.links else None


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
        for kind in ("shorten", "redirect", "unshorten"):
            c = {v: rec.counts.get((app, kind, v), 0) for v in ("ok", "soft", "bad")}
            parts.append(f"{kind} {c['ok']} good/{c['soft']} refused/{c['bad']} wrong")
        print(f"  {app}: " + ", ".join(parts))
    # Per stretch between two events: how long each app went without a good answer, and how
    # many answers it refused (400 Bad request, 404 for a stored link).
    events = read_events(events_path)
    bounds = [(start, "start")] + [(s, l) for s, l in events if start <= s <= end] + [(end, "")]
    worst = 0.0
    for (a, label), (b, _) in zip(bounds, bounds[1:]):
        cells = []
        for app in APPS:
            gap, _ = longest_gap([t for t in rec.good_times[app] if a <= t <= b], a, b)
            refused = sum(1 for t in rec.soft_times[app] if a <= t <= b)
            cells.append(f"{app} gap {gap:4.1f} s, {refused:3d} refused")
        print(f"  +{a - start:5.1f} s {label[:52]:<52} " + "; ".join(cells))
    for app in APPS:
        gap, at = longest_gap(rec.good_times[app], start, end)
        worst = max(worst, gap)
        print(f"  {app}: longest gap without a good answer {gap:.1f} s (from +{at - start:.1f} s)")
    status = 0
    if rec.bad:
        print(f"FAIL: {len(rec.bad)} answers the service must never give, first ones:")
        for b in rec.bad[:15]:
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
