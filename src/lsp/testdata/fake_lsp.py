#!/usr/bin/env python3
"""A small language server for the tests, speaking Content-Length framed JSON-RPC.

It understands initialize, didOpen/didChange, definition, references, hover,
shutdown and exit, publishes a diagnostic for every line holding "ERROR", and
offers test methods that real servers do not: answers after a delay, a raw write,
an immediate exit. FAKE_LSP_MODE holds comma-separated switches:

  utf8           announce the utf-8 position encoding
  nodiag         never publish diagnostics
  slowfirst      publish the first list a second late, as a server still loading
  noversion      publish diagnostics without a version
  modified       answer every definition with content-modified
  hang_shutdown  ignore shutdown and exit (and SIGTERM)
  config         ask workspace/configuration after initialized
  reencode       spell every address it sends with each reserved character
                 escaped and lower-case escapes, as some servers do
  emptyfirst     before each publish, publish an empty list without a version,
                 and the real list a while later
  exit_open      exit on the first didOpen, publishing nothing
  exit_word      exit when asked to hover over the word "crash"

FAKE_LSP_LOG names a file that receives every incoming message as one JSON line.
FAKE_LSP_EXTRA_URI is a location added to every references answer.
"""
import json
import os
import urllib.parse
import re
import select
import signal
import sys
import time

MODE = set(filter(None, os.environ.get("FAKE_LSP_MODE", "").split(",")))
LOG = os.environ.get("FAKE_LSP_LOG")
EXTRA_URI = os.environ.get("FAKE_LSP_EXTRA_URI")

docs = {}  # uri -> text
pending = []  # (due time, message) answers sent later
next_id = [1000]


def log(msg):
    if LOG:
        with open(LOG, "a") as f:
            f.write(json.dumps(msg) + "\n")


def send(msg):
    body = json.dumps(msg).encode()
    os.write(1, b"Content-Length: %d\r\n\r\n" % len(body) + body)


def spelled(uri):
    """uri as the server sends it back."""
    if "reencode" not in MODE or not uri.startswith("file://"):
        return uri
    quoted = urllib.parse.quote(urllib.parse.unquote(uri[len("file://"):]), safe="/")
    return "file://" + re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), quoted)


def reply(mid, result=None, error=None):
    msg = {"jsonrpc": "2.0", "id": mid}
    if error is not None:
        msg["error"] = error
    else:
        msg["result"] = result
    send(msg)


def utf16_index(line, character):
    """The byte-free string index of a position counted in the client's units."""
    if "utf8" in MODE:
        return len(line.encode()[:character].decode(errors="replace"))
    units = 0
    for i, ch in enumerate(line):
        if units >= character:
            return i
        units += 2 if ord(ch) > 0xFFFF else 1
    return len(line)


def word_at(uri, pos):
    lines = docs.get(uri, "").split("\n")
    if pos["line"] >= len(lines):
        return ""
    line = lines[pos["line"]]
    i = utf16_index(line, pos["character"])
    m = re.match(r"\w+", line[i:])
    return m.group(0) if m else ""


def occurrences(word):
    out = []
    for uri in sorted(docs, reverse=True):  # unsorted on purpose: the client sorts
        for n, line in enumerate(docs[uri].split("\n")):
            for m in re.finditer(r"\b%s\b" % re.escape(word), line):
                out.append({"uri": spelled(uri), "range": {"start": {"line": n, "character": m.start()},
                                                  "end": {"line": n, "character": m.end()}}})
    return out


published_once = []


def publish(uri, version):
    if "nodiag" in MODE:
        return
    diags = []
    for n, line in enumerate(docs[uri].split("\n")):
        col = line.find("ERROR")
        if col >= 0:
            diags.append({"range": {"start": {"line": n, "character": col}, "end": {"line": n, "character": col + 5}},
                          "severity": 1, "source": "fake", "message": " broken here "})
    params = {"uri": spelled(uri), "diagnostics": diags}
    if "noversion" not in MODE:
        params["version"] = version
    msg = {"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics", "params": params}
    if "slowfirst" in MODE and not published_once:
        # A server that loads its project before its first word.
        published_once.append(uri)
        pending.append((time.monotonic() + 1.0, msg))
        return
    if "emptyfirst" in MODE:
        send({"jsonrpc": "2.0", "method": "textDocument/publishDiagnostics",
              "params": {"uri": spelled(uri), "diagnostics": []}})
        pending.append((time.monotonic() + 0.5, msg))
        return
    send(msg)


def handle(msg):
    method, mid, params = msg.get("method"), msg.get("id"), msg.get("params") or {}
    if method is None:
        return  # a reply to one of our requests; logged already
    if method == "initialize":
        caps = {"hoverProvider": True}
        if "utf8" in MODE:
            caps["positionEncoding"] = "utf-8"
        reply(mid, {"capabilities": caps})
    elif method == "initialized":
        if "config" in MODE:
            send({"jsonrpc": "2.0", "id": 7, "method": "workspace/configuration",
                  "params": {"items": [{"section": "a"}, {"section": "b"}, {"section": "c"}]}})
    elif method == "textDocument/didOpen":
        if "exit_open" in MODE:
            sys.exit(3)
        doc = params["textDocument"]
        docs[doc["uri"]] = doc["text"]
        publish(doc["uri"], doc["version"])
    elif method == "textDocument/didChange":
        doc = params["textDocument"]
        docs[doc["uri"]] = params["contentChanges"][0]["text"]
        publish(doc["uri"], doc["version"])
    elif method == "textDocument/definition":
        if "modified" in MODE:
            reply(mid, error={"code": -32801, "message": "content modified"})
            return
        found = occurrences(word_at(params["textDocument"]["uri"], params["position"]))
        found.sort(key=lambda loc: (loc["uri"], loc["range"]["start"]["line"], loc["range"]["start"]["character"]))
        reply(mid, found[0] if found else None)
    elif method == "textDocument/references":
        found = occurrences(word_at(params["textDocument"]["uri"], params["position"]))
        if EXTRA_URI:
            found.append({"uri": EXTRA_URI, "range": {"start": {"line": 0, "character": 0},
                                                      "end": {"line": 0, "character": 1}}})
        reply(mid, found)
    elif method == "textDocument/hover":
        pos = params["position"]
        word = word_at(params["textDocument"]["uri"], pos)
        if word == "crash" and "exit_word" in MODE:
            sys.exit(3)
        value = "%s at %d:%d" % (word, pos["line"], pos["character"]) if word else ""
        reply(mid, {"contents": {"kind": "markdown", "value": "  " + value + "\n"}})
    elif method == "test/echo":
        pending.append((time.monotonic() + params.get("delay_ms", 0) / 1000.0,
                        {"jsonrpc": "2.0", "id": mid, "result": params.get("value")}))
    elif method == "test/raw":
        os.write(1, params["bytes"].encode())
    elif method == "test/exit":
        sys.exit(0)
    elif method == "shutdown":
        if "hang_shutdown" not in MODE:
            reply(mid, None)
    elif method == "exit":
        if "hang_shutdown" not in MODE:
            sys.exit(0)
    elif mid is not None:
        reply(mid, error={"code": -32601, "message": "method not found: %s" % method})


def frames(buf):
    """Complete messages at the front of buf, and the rest."""
    out = []
    while True:
        head_end = buf.find(b"\r\n\r\n")
        if head_end < 0:
            return out, buf
        length = int(re.search(rb"Content-Length: *(\d+)", buf[:head_end]).group(1))
        start = head_end + 4
        if len(buf) < start + length:
            return out, buf
        out.append(json.loads(buf[start:start + length]))
        buf = buf[start + length:]


def main():
    if "hang_shutdown" in MODE:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    buf = b""
    while True:
        pending.sort(key=lambda p: p[0])
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        ready, _, _ = select.select([0], [], [], timeout)
        while pending and pending[0][0] <= time.monotonic():
            send(pending.pop(0)[1])
        if not ready:
            continue
        chunk = os.read(0, 1 << 16)
        if not chunk:
            if "hang_shutdown" in MODE:
                time.sleep(3600)
            return
        msgs, buf = frames(buf + chunk)
        for msg in msgs:
            log(msg)
            handle(msg)


if __name__ == "__main__":
    main()
