#!/usr/bin/python3
# A stand-in for the mesh client's programs in tests. Installed (linked or
# copied) as "tailscale" and "tailscaled" in a folder that also holds
# "scenario.json"; it takes the same arguments as the real programs, prints
# the same kind of output and keeps its state in that folder.
#
# Every run appends one JSON line to "calls.log": {"prog", "argv", and for an
# "up" with "--authkey file:..." the file's "authkey" and "authkey_mode"}.
#
# scenario.json (every member optional):
#   "fail":   {"<where>:<command>" or "<command>": {"code": 1, "stderr": "..."}}
#             where is "system" (no --socket) or "userspace"; commands:
#             status, up, down, set, "help" for "up --help", and "daemon" for
#             tailscaled's start
#   "hang":   ["<where>:<command>" or "<command>", ...]  sleep instead of answering
#   "slow":   {"<where>:<command>" or "<command>": seconds}  answer only after that
#   "status_raw": {"system"|"userspace": "text printed by status --json"}
#   "backend_after_up": "Running"   BackendState after a successful up
#   "authkey_file": true            whether "up --help" offers "file:" keys
#   "echo_key": false               a failing up repeats the key in its error
#   "daemon_exits": false           tailscaled ends right after its start
import json
import os
import signal
import sys
import time

here = os.path.dirname(os.path.abspath(sys.argv[0]))
prog = os.path.basename(sys.argv[0])
argv = sys.argv[1:]


def load(name, default):
    try:
        with open(os.path.join(here, name)) as f:
            return json.load(f)
    except FileNotFoundError:
        return default


def save(name, value):
    tmp = os.path.join(here, name + ".tmp")
    with open(tmp, "w") as f:
        json.dump(value, f)
    os.replace(tmp, os.path.join(here, name))


scenario = load("scenario.json", {})
entry = {"prog": prog, "argv": argv}


def log():
    with open(os.path.join(here, "calls.log"), "a") as f:
        f.write(json.dumps(entry) + "\n")


def rule(table, where, command):
    for key in (where + ":" + command, command):
        if key in table:
            return table[key]
    return None


def fail_or_hang(where, command):
    delay = rule(scenario.get("slow", {}), where, command)
    if delay:
        time.sleep(delay)
    if where + ":" + command in scenario.get("hang", []) or command in scenario.get("hang", []):
        log()
        time.sleep(3600)
    f = rule(scenario.get("fail", {}), where, command)
    if f is not None:
        log()
        sys.stderr.write(f.get("stderr", "") + "\n")
        sys.exit(f.get("code", 1))


def daemon_alive(socket):
    try:
        with open(socket + ".pid") as f:
            pid = int(f.read())
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1][0] != "Z"
    except (OSError, ValueError, IndexError):
        return False


def run_daemon():
    socket = next(a[len("--socket="):] for a in argv if a.startswith("--socket="))
    fail_or_hang("userspace", "daemon")
    log()
    if scenario.get("daemon_exits"):
        sys.exit(1)
    with open(socket + ".pid", "w") as f:
        f.write(str(os.getpid()))
    open(socket, "w").close()

    def stop(signum, frame):
        for p in (socket + ".pid", socket):
            try:
                os.remove(p)
            except OSError:
                pass
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    while True:
        time.sleep(3600)


def run_client():
    args = list(argv)
    socket = None
    if args[:1] == ["--socket"]:
        socket = args[1]
        args = args[2:]
    where = "userspace" if socket else "system"
    command = args[0] if args else ""
    if command == "up" and "--help" in args:
        fail_or_hang(where, "help")
        log()
        text = "USAGE\n  tailscale up [flags]\n\nFLAGS\n  --authkey, --auth-key string\n"
        if scenario.get("authkey_file", True):
            text += '    node authorization key; if it begins with "file:", then it\'s a path to a file containing the authkey\n'
        else:
            text += "    node authorization key\n"
        sys.stderr.write(text)
        sys.exit(0)
    if socket and not daemon_alive(socket):
        log()
        sys.stderr.write("failed to connect to local tailscaled; it doesn't appear to be running\n")
        sys.exit(1)
    state_file = "state-%s.json" % where
    state = load(state_file, {"BackendState": "NeedsLogin", "ExitNode": ""})

    if command == "up":
        key = args[args.index("--authkey") + 1] if "--authkey" in args else None
        if key is not None and key.startswith("file:"):
            path = key[len("file:"):]
            entry["authkey"] = open(path).read()
            entry["authkey_mode"] = oct(os.stat(path).st_mode & 0o777)
            key = entry["authkey"]
        f = rule(scenario.get("fail", {}), where, "up")
        if f is not None and scenario.get("echo_key") and key:
            f = dict(f, stderr=f.get("stderr", "") + " (key " + key + ")")
            scenario.setdefault("fail", {})[where + ":up"] = f
        fail_or_hang(where, "up")
        log()
        state["BackendState"] = scenario.get("backend_after_up", "Running")
        state["ExitNode"] = next((a[len("--exit-node="):] for a in args if a.startswith("--exit-node=")), "")
        save(state_file, state)
        return
    if command == "down":
        fail_or_hang(where, "down")
        log()
        state["BackendState"] = "Stopped"
        save(state_file, state)
        return
    if command == "set":
        fail_or_hang(where, "set")
        log()
        for a in args:
            if a.startswith("--exit-node="):
                state["ExitNode"] = a[len("--exit-node="):]
        save(state_file, state)
        return
    if command == "status" and "--json" in args:
        fail_or_hang(where, "status")
        log()
        raw = scenario.get("status_raw", {}).get(where)
        if raw is not None:
            sys.stdout.write(raw)
            return
        status = {
            "Version": "1.58.2-stand-in",
            "BackendState": state["BackendState"],
            "Self": {"HostName": "device", "TailscaleIPs": [7, "100.64.0.7", "fd7a:115c:a1e0::7"]},
        }
        if state["ExitNode"]:
            status["ExitNodeStatus"] = {"ID": "nExit" + state["ExitNode"], "Online": True}
        sys.stdout.write(json.dumps(status, indent=2) + "\n")
        return
    log()
    sys.stderr.write("unknown command %r\n" % command)
    sys.exit(2)


if prog == "tailscaled":
    run_daemon()
else:
    run_client()
