#!/usr/bin/env python3
"""Runs the connserver image under podman and checks what it promises there.

    scenarios.py IMAGE DEPLOYMENT_YAML WORKDIR [--platform linux/ARCH]

With --platform (an image of another architecture, run under emulation
through binfmt_misc), only the scenarios of the program itself run: the
plain run and the hardened one; the CPU limits and the Deployment are
podman's part, the same for every architecture, and an emulated load
would measure the emulator.
Runs inside a network namespace of its own (check.sh starts it under
"unshare --net"): it brings up loopback, every container uses that
namespace's network (--network=host, hostNetwork: true), and all traffic
stays on 127.0.0.1 and ::1 there. Containers are named after this process,
and only those are stopped and removed. Prints PASS/FAIL per check, the
measured times as INFO lines, and exits 1 when a check failed.
"""

import math
import os
import re
import socket
import subprocess
import sys
import threading
import time

import yaml

IMAGE, DEPLOYMENT, WORK = sys.argv[1:4]
PLATFORM = sys.argv[4:6] if sys.argv[4:5] == ["--platform"] else []
# Every check's name says the platform when it is not this machine's.
LABEL = f"{PLATFORM[1]}: " if PLATFORM else ""
PREFIX = f"connserver-check-{os.getpid()}"
TS = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2}"
CREATION = "Server created on address: localhost:3000\n"
SHUTDOWN = re.compile(rf"^{TS} Gracefully shutting down the server$", re.M)
GOT = re.compile(rf"^{TS} Got new connection from (\d+\.\d+\.\d+\.\d+|\[[0-9a-f:]+\]):(\d+)$", re.M)
# podman stop's grace period here, and the manifest's.
GRACE_SECONDS = 10

passed = failed = 0


def report(ok, name, *why):
    global passed, failed
    print(("PASS: " if ok else "FAIL: ") + LABEL + name, flush=True)
    for line in why:
        if str(line):
            print("      " + str(line), flush=True)
    if ok:
        passed += 1
    else:
        failed += 1
    return ok


def info(text):
    print("INFO: " + LABEL + text, flush=True)


def podman(*args, env=None, timeout=60, check=False):
    r = subprocess.run(["podman", *args], capture_output=True, text=True, env=env, timeout=timeout)
    if check and r.returncode != 0:
        raise RuntimeError(f"podman {' '.join(args)}: status {r.returncode}: {r.stderr.strip()}")
    return r


def wait_for(what, bound, step=0.01):
    """what() until it returns something true, for at most bound seconds."""
    deadline = time.monotonic() + bound
    while True:
        value = what()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def connect(host, timeout=5):
    """One client: connects, waits for the server to close. Returns its
    local port, or raises."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as c:
        c.settimeout(timeout)
        c.connect((host, 3000))
        port = c.getsockname()[1]
        data = c.recv(1)
        if data:
            raise RuntimeError(f"client {host} port {port} received {data!r}")
        return port


def first_served(bound):
    """Connects until one client is accepted and closed by the server;
    refused attempts (not listening yet) are retried. Returns the port."""
    deadline = time.monotonic() + bound
    while True:
        try:
            return connect("127.0.0.1", timeout=2)
        except (ConnectionRefusedError, ConnectionResetError):
            if time.monotonic() > deadline:
                raise
            time.sleep(0.002)


def logs(name):
    r = podman("logs", name)
    return r.stdout, r.stderr


def served(name):
    """(host, port) of every connection line in the container's log."""
    return {(m.group(1), int(m.group(2))) for m in GOT.finditer(logs(name)[1])}


def state(name, field):
    return podman("inspect", name, "--format", "{{.State.%s}}" % field).stdout.strip()


def status_lines(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def cpu_count(cpu_list):
    n = 0
    for part in cpu_list.strip().split(","):
        lo, _, hi = part.partition("-")
        n += int(hi or lo) - int(lo) + 1
    return n


def thread_cpus(pid):
    """{tid: CPUs in Cpus_allowed_list} for every thread of pid."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith("Cpus_allowed_list:"):
                        out[int(tid)] = (line.split(":", 1)[1].strip(), cpu_count(line.split(":", 1)[1]))
        except FileNotFoundError:
            pass
    return out


def run(name, *options, env=None):
    """podman run -d; returns (seconds podman run took, its result)."""
    start = time.monotonic()
    r = podman("run", "-d", "--name", name, "--network=host", *PLATFORM, *options, IMAGE, env=env)
    return time.monotonic() - start, r


def stop(name):
    """podman stop with the grace period; returns its duration."""
    start = time.monotonic()
    podman("stop", "--time", str(GRACE_SECONDS), name, timeout=GRACE_SECONDS + 30)
    return time.monotonic() - start


def check_stopped_cleanly(label, name, took, clients):
    """After a stop: exit status 0, the log has the creation line, the
    clients' lines, one shutdown line last, and the stop was quick."""
    out, err = logs(name)
    lines = err.splitlines()
    code = state(name, "ExitCode")
    report(code == "0", f"{label}: exit status 0 after the stop", f"exit code {code}")
    report(out == CREATION, f"{label}: stdout is exactly the creation line", repr(out[:200]))
    report(len(SHUTDOWN.findall(err)) == 1 and bool(lines) and SHUTDOWN.match(lines[-1]),
           f"{label}: one shutdown line, last on stderr", *lines[-5:])
    report(len(lines) == clients + 1, f"{label}: stderr has {clients} connection line(s) and the shutdown line",
           f"{len(lines)} lines")
    report(took < GRACE_SECONDS / 5, f"{label}: stopped well inside the {GRACE_SECONDS} s grace period",
           f"{took * 1000:.0f} ms")


def remove(name):
    podman("rm", "--force", "--time", "0", name)


def scenario_basic():
    name = f"{PREFIX}-basic"
    start = time.monotonic()
    took, r = run(name)
    if not report(r.returncode == 0, "basic: podman run -d starts the image", r.stderr.strip()):
        return
    try:
        try:
            port = first_served(10)
        except OSError as e:
            report(False, "basic: a client is served after podman run", str(e))
            return
        info(f"podman run to the first served client: {(time.monotonic() - start) * 1000:.0f} ms"
             f" (podman run itself {took * 1000:.0f} ms)")
        pid = state(name, "Pid")
        st = status_lines(pid)
        report(st["Uid"].split() == ["65532"] * 4 and st["Gid"].split() == ["65532"] * 4,
               "basic: runs as the image's user 65532:65532, not root", f"Uid {st['Uid']}", f"Gid {st['Gid']}")
        report(podman("inspect", name, "--format", "{{.Config.StopSignal}}").stdout.strip() in ("15", "SIGTERM"),
               "basic: the container's stop signal is SIGTERM")
        ports = {("127.0.0.1", port)}
        for host, logged in (("127.0.0.1", "127.0.0.1"), ("::1", "[::1]")):
            try:
                p = connect(host)
                ports.add((logged, p))
                got = wait_for(lambda: (logged, p) in served(name), 10)
                report(got, f"basic: {host} client logged in podman logs as {logged}:{p} and closed")
            except OSError as e:
                report(False, f"basic: {host} client served", str(e))
        report(served(name) == ports, "basic: exactly the clients' lines in podman logs", sorted(served(name)))
        took = stop(name)
        info(f"podman stop: {took * 1000:.0f} ms")
        check_stopped_cleanly("basic", name, took, len(ports))
    finally:
        remove(name)


def scenario_hardened():
    name = f"{PREFIX}-hardened"
    _, r = run(name, "--read-only", "--cap-drop=ALL", "--security-opt=no-new-privileges")
    if not report(r.returncode == 0, "read-only, cap-drop=ALL: podman run -d starts", r.stderr.strip()):
        return
    try:
        try:
            port = first_served(10)
        except OSError as e:
            report(False, "read-only, cap-drop=ALL: a client is served", str(e))
            return
        pid = state(name, "Pid")
        st = status_lines(pid)
        with open(f"/proc/{pid}/mountinfo") as f:
            root = [line.split() for line in f if line.split()[4] == "/"]
        report(st["CapEff"] == "0" * 16 and st["CapPrm"] == "0" * 16 and st["NoNewPrivs"] == "1"
               and root and root[-1][5].split(",")[0] == "ro",
               "read-only, cap-drop=ALL: no capabilities, no new privileges, root mounted read-only",
               f"CapEff {st['CapEff']} CapPrm {st['CapPrm']} NoNewPrivs {st['NoNewPrivs']}",
               f"/ mounted {root[-1][5] if root else '?'}")
        report(wait_for(lambda: ("127.0.0.1", port) in served(name), 10),
               "read-only, cap-drop=ALL: the client is logged")
        check_stopped_cleanly("read-only, cap-drop=ALL", name, stop(name), 1)
    finally:
        remove(name)


def scenario_sdnotify():
    name = f"{PREFIX}-sdnotify"
    path = os.path.join(WORK, "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as notify:
        notify.bind(path)
        env = dict(os.environ, NOTIFY_SOCKET=path)
        _, r = run(name, "--sdnotify=container", env=env)
        if not report(r.returncode == 0, "sdnotify: podman run -d --sdnotify=container starts", r.stderr.strip()):
            return
        try:
            notify.settimeout(10)
            messages = []
            try:
                while "READY=1" not in messages:
                    messages += notify.recv(4096).decode(errors="replace").split("\n")
            except socket.timeout:
                pass
            report("READY=1" in messages, "sdnotify: READY=1 reaches the engine's notification socket",
                   f"received {messages}")
            # Ready means listening: the first attempt must be served.
            try:
                port = connect("127.0.0.1")
                report(wait_for(lambda: ("127.0.0.1", port) in served(name), 10),
                       "sdnotify: once READY=1 is in, the first client is served without a retry")
            except OSError as e:
                report(False, "sdnotify: once READY=1 is in, the first client is served without a retry", str(e))
            check_stopped_cleanly("sdnotify", name, stop(name), 1)
        finally:
            remove(name)


def load(count, workers, bound):
    """count clients from `workers` threads, IPv4 and IPv6 in turn.
    Returns ({(host as logged, port)}, clients served, [errors]). A port
    may come round again for a later client of the same family (the
    server closes first, so the client's side is free at once): the set
    can be smaller than the count."""
    ports, errors = set(), []
    served_count = 0
    lock = threading.Lock()
    deadline = time.monotonic() + bound

    def worker(index):
        nonlocal served_count
        for i in range(index, count, workers):
            if time.monotonic() > deadline:
                with lock:
                    errors.append("out of time")
                return
            host, logged = ("127.0.0.1", "127.0.0.1") if i % 2 == 0 else ("::1", "[::1]")
            try:
                p = connect(host)
                with lock:
                    served_count += 1
                    ports.add((logged, p))
            except OSError as e:
                with lock:
                    errors.append(f"{host}: {e}")

    threads = [threading.Thread(target=worker, args=(w,)) for w in range(workers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return ports, served_count, errors


def scenario_cpus(limit, clients=2000):
    name = f"{PREFIX}-cpus-{limit}".replace(".", "-")
    label = f"--cpus={limit}"
    _, r = run(name, f"--cpus={limit}")
    if not report(r.returncode == 0, f"{label}: podman run -d starts", r.stderr.strip()):
        return
    try:
        try:
            first = first_served(10)
        except OSError as e:
            report(False, f"{label}: a client is served", str(e))
            return
        pid = state(name, "Pid")
        # Main thread, connection handler, signal watcher.
        threads = wait_for(lambda: (lambda t: t if len(t) >= 3 else None)(thread_cpus(pid)), 10)
        available = len(os.sched_getaffinity(0))
        want = min(math.ceil(limit), available)
        detail = [f"{tid}: Cpus_allowed_list {cpus} ({n} CPUs)" for tid, (cpus, n) in sorted((threads or {}).items())]
        report(bool(threads) and all(n >= want for _, n in threads.values()),
               f"{label}: every server thread may run on at least {want} CPU(s)"
               f" (the limit, rounded up, of the {available} the container has)", *detail)
        start = time.monotonic()
        ports, served_count, errors = load(clients, 8, 60)
        elapsed = time.monotonic() - start
        report(not errors and served_count == clients, f"{label}: {clients} clients connected and closed",
               f"{served_count} served, {len(errors)} errors", *errors[:5])
        ports.add(("127.0.0.1", first))
        logged = wait_for(lambda: (lambda s: s if ports <= s else None)(served(name)), 30, step=0.1)
        missing = ports - (logged or served(name))
        report(not missing, f"{label}: every connection logged in podman logs with its port",
               f"{len(missing)} missing", *sorted(missing)[:5])
        info(f"{label}: {clients} clients in {elapsed:.2f} s ({clients / elapsed:.0f}/s)")
        check_stopped_cleanly(label, name, stop(name), served_count + 1)
    finally:
        remove(name)


def kube_copy():
    """The Deployment as podman can play it on the namespace's loopback: one
    replica, the pod on the host network (the namespace's), no ports (podman
    maps ports only on bridge networks), the probe's named port by number."""
    with open(DEPLOYMENT) as f:
        doc = yaml.safe_load(f)
    doc["spec"]["replicas"] = 1
    pod = doc["spec"]["template"]["spec"]
    pod["hostNetwork"] = True
    for c in pod["containers"]:
        named = {p["name"]: p["containerPort"] for p in c.pop("ports", []) if "name" in p}
        c["image"] = IMAGE
        for probe in ("startupProbe", "livenessProbe", "readinessProbe"):
            tcp = c.get(probe, {}).get("tcpSocket")
            if tcp and tcp.get("port") in named:
                tcp["port"] = named[tcp["port"]]
    path = os.path.join(WORK, "deployment-hostnetwork.yaml")
    with open(path, "w") as f:
        yaml.safe_dump(doc, f)
    return path, doc


def scenario_kube():
    path, doc = kube_copy()
    pod_name = doc["metadata"]["name"] + "-pod-0"
    container = f"{pod_name}-{doc['spec']['template']['spec']['containers'][0]['name']}"
    grace = doc["spec"]["template"]["spec"]["terminationGracePeriodSeconds"]
    existing = podman("pod", "exists", pod_name)
    if existing.returncode == 0:
        report(False, f"kube: a pod named {pod_name} exists already; not touching it")
        return
    start = time.monotonic()
    r = podman("kube", "play", path, timeout=120)
    if not report(r.returncode == 0, "kube: podman kube play runs the Deployment", r.stderr.strip()):
        podman("kube", "down", path)
        return
    try:
        try:
            port = first_served(15)
        except OSError as e:
            report(False, "kube: a client is served", str(e))
            return
        info(f"podman kube play to the first served client: {(time.monotonic() - start) * 1000:.0f} ms")
        report(wait_for(lambda: ("127.0.0.1", port) in served(container), 10),
               f"kube: the client is logged by {container}")
        pid = state(container, "Pid")
        st = status_lines(pid)
        report(st["Uid"].split() == ["65532"] * 4 and st["CapEff"] == "0" * 16 and st["NoNewPrivs"] == "1"
               and st["Seccomp"] == "2",
               "kube: the pod's security context holds (user 65532, no capabilities, no new privileges, seccomp)",
               f"Uid {st['Uid']} CapEff {st['CapEff']} NoNewPrivs {st['NoNewPrivs']} Seccomp {st['Seccomp']}")
        timeout = podman("inspect", container, "--format", "{{.Config.StopTimeout}}").stdout.strip()
        report(timeout == str(grace), f"kube: the stop timeout is terminationGracePeriodSeconds ({grace} s)",
               f"StopTimeout {timeout}")
        # podman 4.3's "kube down" kills the containers at once (runc kill
        # 9): the kubelet's way, SIGTERM and the grace period, is "pod stop".
        begin = time.monotonic()
        podman("pod", "stop", "--time", str(grace), pod_name, timeout=grace + 30)
        took = time.monotonic() - begin
        info(f"podman pod stop: {took * 1000:.0f} ms")
        check_stopped_cleanly("kube", container, took, 1)
    finally:
        r = podman("kube", "down", path, timeout=120)
        report(r.returncode == 0 and podman("pod", "exists", pod_name).returncode != 0,
               "kube: podman kube down removes the pod", r.stderr.strip())


def observe_kube_down_alone():
    """How this podman's "kube down" by itself ends the server: reported,
    not checked, since it is podman's choice (4.3 kills at once)."""
    path, doc = kube_copy()
    pod_name = doc["metadata"]["name"] + "-pod-0"
    container = f"{pod_name}-{doc['spec']['template']['spec']['containers'][0]['name']}"
    if podman("kube", "play", path, timeout=120).returncode != 0:
        podman("kube", "down", path)
        return
    try:
        first_served(15)
        with open(os.path.join(WORK, "kube-down.log"), "w") as log, \
                open(os.path.join(WORK, "kube-down.status"), "w") as status:
            follow = subprocess.Popen(["podman", "logs", "--follow", container], stdout=log, stderr=log)
            waiter = subprocess.Popen(["podman", "wait", container], stdout=status, stderr=subprocess.DEVNULL)
            wait_for(lambda: served(container), 10)
            begin = time.monotonic()
            podman("kube", "down", path, timeout=120)
            took = time.monotonic() - begin
            for p in (waiter, follow):
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        with open(os.path.join(WORK, "kube-down.log")) as f:
            lines = len(SHUTDOWN.findall(f.read()))
        with open(os.path.join(WORK, "kube-down.status")) as f:
            code = f.read().strip() or "unknown"
        info(f"podman kube down alone, from a serving pod: {took * 1000:.0f} ms, exit code {code}, "
             f"{lines} shutdown line(s)")
    finally:
        podman("kube", "down", path, timeout=120)


def main():
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scenarios = [scenario_basic, scenario_hardened, scenario_sdnotify,
                 lambda: scenario_cpus(1), lambda: scenario_cpus(1.5), scenario_kube, observe_kube_down_alone]
    if PLATFORM:
        scenarios = [scenario_basic, scenario_hardened]
    for scenario in scenarios:
        try:
            scenario()
        except Exception as e:  # one broken scenario must not hide the others
            report(False, f"{getattr(scenario, '__name__', 'scenario')}: {type(e).__name__}: {e}")
    print(f"\ncontainer scenarios{' ' + PLATFORM[1] if PLATFORM else ''}: {passed} passed, {failed} failed", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
