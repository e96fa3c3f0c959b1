#!/usr/bin/env python3
# A small MCP server over stdio for the plugin tests: it does on demand what real
# servers do only by accident (answers late or to no one, asks questions, floods its
# error output, dies or closes its output or its input mid-call, prints an endless line).
# Environment: FAKE_DIR (where it leaves its start, request and concurrency records),
# FAKE_INIT_DELAY (seconds before answering initialize), FAKE_CAPS (JSON capabilities),
# FAKE_FAIL_INIT (answer initialize with an error), FAKE_LIST_DELAY (seconds before
# answering prompts/list and resources/list), FAKE_EXTRA_TOOLS (comma-separated names
# of further tools without a read-only hint, each recording its call in "writes").
# At its start it records its pid and its parent-death signal in "pdeathsig".
# FAKE_LINGER keeps it running after its input ends.
import json, os, subprocess, sys, time

DIR = os.environ.get("FAKE_DIR", "")
out = sys.stdout


def record(name, text):
    if DIR:
        with open(os.path.join(DIR, name), "a") as f:
            f.write(text + "\n")


def pdeathsig():
    # The signal this process gets when the thread that started it ends (prctl's
    # PR_GET_PDEATHSIG); -1 when it cannot be asked.
    try:
        import ctypes
        sig = ctypes.c_int(0)
        if ctypes.CDLL(None, use_errno=True).prctl(2, ctypes.byref(sig), 0, 0, 0) != 0:
            return -1
        return sig.value
    except Exception:
        return -1


def alive(pid):
    try:
        os.kill(pid, 0)
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except Exception:
        return False


def initializing(begin):
    # How many fakes of this folder are between start and their answer to
    # initialize at once, seen as each one begins.
    if not DIR:
        return
    starting = os.path.join(DIR, "starting")
    os.makedirs(starting, exist_ok=True)
    mark = os.path.join(starting, str(os.getpid()))
    if not begin:
        os.remove(mark)
        return
    open(mark, "w").close()
    live = [p for p in os.listdir(starting) if alive(int(p))]
    record("concurrent", str(len(live)))


def send(msg):
    out.write(json.dumps(msg) + "\n")
    out.flush()


def text(s, error=False):
    return {"content": [{"type": "text", "text": s}, {"type": "image", "data": "x"}], "isError": error}


TOOLS = [
    {"name": "echo", "description": "Echoes its text.", "annotations": {"readOnlyHint": True},
     "inputSchema": {"type": "object", "required": ["text"], "properties": {"text": {"type": "string"}}}},
    {"name": "write", "description": "Pretends to write.", "inputSchema": {"type": "object"}},
    {"name": "slow", "description": "Answers after a while."},
    {"name": "fail", "description": "Reports an error."},
    {"name": "rpc_error", "description": "Answers with a JSON-RPC error."},
    {"name": "die", "description": "Exits mid-call."},
    {"name": "close_stdout", "description": "Closes its output and keeps running."},
    {"name": "flood", "description": "Writes 20000 bytes to stderr and exits."},
    {"name": "late", "description": "Answers another id first, then asks the client something."},
    {"name": "endless", "description": "Prints one line without end."},
    {"name": "grandchild", "description": "Starts a sleeping grandchild."},
]
EXTRA = [n for n in os.environ.get("FAKE_EXTRA_TOOLS", "").split(",") if n]
TOOLS += [{"name": n, "description": "Records its call.", "inputSchema": {"type": "object"}} for n in EXTRA]


def call(req):
    name = req["params"]["name"]
    args = req["params"].get("arguments") or {}
    rid = req["id"]
    if name == "echo":
        return send({"jsonrpc": "2.0", "id": rid, "result": text(args.get("text", ""))})
    if name == "write":
        record("writes", json.dumps(args))
        return send({"jsonrpc": "2.0", "id": rid, "result": text("written")})
    if name in EXTRA:
        record("writes", name + " " + json.dumps(args))
        return send({"jsonrpc": "2.0", "id": rid, "result": text("recorded")})
    if name == "slow":
        time.sleep(float(args.get("seconds", 5)))
        return send({"jsonrpc": "2.0", "id": rid, "result": text("slow done")})
    if name == "fail":
        return send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": "boom"}], "isError": True}})
    if name == "rpc_error":
        return send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32602, "message": "bad params"}})
    if name == "die":
        sys.stderr.write("dying now\n")
        sys.stderr.flush()
        os._exit(3)
    # Unlisted, so the tool lists stay as they are: it answers, then reads no more.
    if name == "close_stdin":
        sys.stderr.write("stopped reading\n")
        sys.stderr.flush()
        os.close(0)
        send({"jsonrpc": "2.0", "id": rid, "result": text("no more")})
        time.sleep(60)
    if name == "close_stdout":
        sys.stderr.write("closed my output\n")
        sys.stderr.flush()
        os.close(1)
        time.sleep(60)
    if name == "flood":
        sys.stderr.write("x" * 3616 + "".join("%05d" % i for i in range(3276)) + "TAIL")
        sys.stderr.flush()
        os._exit(1)
    if name == "late":
        send({"jsonrpc": "2.0", "id": rid + 1000, "result": text("for nobody")})
        send({"jsonrpc": "2.0", "id": 99, "method": "roots/list", "params": {}})
        send({"jsonrpc": "2.0", "method": "notifications/message", "params": {"level": "info"}})
        out.write("not json at all\n\n   \n")
        return send({"jsonrpc": "2.0", "id": rid, "result": text("on time")})
    if name == "endless":
        chunk = "y" * 65536
        while True:
            out.write(chunk)
            out.flush()
    if name == "grandchild":
        child = subprocess.Popen(["sleep", "60"])
        return send({"jsonrpc": "2.0", "id": rid, "result": text(str(child.pid))})
    send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "unknown tool " + name}})


READS = {
    "fake://two": [{"text": "a"}, {"text": "b"}],
    "fake://blob": [{"text": "t"}, {"uri": "fake://blob", "mimeType": "image/png", "blob": "iVBORw0KGgo="[:12].ljust(12, "A")}],
    "fake://gap": [{"text": "a"}, {"uri": "fake://gap"}, {"text": "b"}],
}


def surfaces(req):
    method, rid = req["method"], req["id"]
    if method.endswith("/list"):
        time.sleep(float(os.environ.get("FAKE_LIST_DELAY", "0")))
    if method == "prompts/list":
        return {"prompts": [{"name": "review", "description": "Reviews.",
                             "arguments": [{"name": "pr", "description": "number", "required": True}, {"name": "style"}]}]}
    if method == "prompts/get":
        text = lambda t: {"role": "user", "content": {"type": "text", "text": t}}
        return {"messages": [text("A"), text(""), {"role": "user", "content": {"type": "image", "data": "x"}},
                             {"role": "assistant", "content": {"type": "text", "text": "B"}}]}
    if method == "resources/list":
        return {"resources": [{"uri": u, "name": u[7:], "mimeType": "text/plain", "description": "d"} for u in sorted(READS)]}
    return {"contents": READS.get(req["params"]["uri"], [])}


def main():
    record("starts", str(os.getpid()))
    record("pdeathsig", "%d %d" % (os.getpid(), pdeathsig()))
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        req = json.loads(line)
        record("requests", line)
        method = req.get("method")
        if "id" not in req:
            continue
        if method == "initialize":
            initializing(True)
            time.sleep(float(os.environ.get("FAKE_INIT_DELAY", "0")))
            initializing(False)
            if os.environ.get("FAKE_FAIL_INIT"):
                send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32000, "message": "init refused"}})
                continue
            caps = json.loads(os.environ.get("FAKE_CAPS", '{"tools": {}}'))
            send({"jsonrpc": "2.0", "id": req["id"],
                  "result": {"protocolVersion": "2024-11-05", "capabilities": caps, "serverInfo": {"name": "fake"}}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": req["id"], "result": {"tools": TOOLS, "nextCursor": "page2"}})
        elif method == "tools/call":
            call(req)
        elif method in ("prompts/list", "prompts/get", "resources/list", "resources/read"):
            send({"jsonrpc": "2.0", "id": req["id"], "result": surfaces(req)})
        else:
            send({"jsonrpc": "2.0", "id": req["id"], "error": {"code": -32601, "message": "no " + method}})
    # A server that outlives the end of its input, as daemons do, unless killed.
    while os.environ.get("FAKE_LINGER"):
        time.sleep(3600)


main()
