#!/usr/bin/python3
"""Reference timings for bench/pass_bench.cpp: the same passes as a plain Python loop (Pillow for
the preparation, json, http.client with one kept-alive connection, the sidecar fsync'd and
renamed into place) against the model server below, which answers after a delay. It runs in a
process of its own, for this loop as for the benchmark, so both meet the same server.

    ZENTADOK_BENCH_FIXTURES=/tmp/zk-bench build/release/bench/benchmarks --benchmark_filter=Pass
    bench/pass_reference.py /tmp/zk-bench [slow|large|small]
    bench/pass_reference.py --serve [DELAY] [two-writes]   (the model server alone; prints its port)

With "two-writes" the server answers the way http.server's own helpers do: the head in one
write, the body in a second, without TCP_NODELAY, so the body waits for the client to
acknowledge the head (a delayed acknowledgement holds it back 40 ms).

With a last argument, only the passes whose name holds it (to run them beside the benchmark's
own, which the machine's load makes worth doing).

Prints the wall time of each pass and the time per document, median of three runs.
"""

import base64
import http.client
import http.server
import io
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from datetime import datetime, timezone
from pathlib import Path

from PIL import Image, ImageOps

MAX_SIDE = 2000
JPEG_QUALITY = 88
ANSWER = {"vendor": "Lidl", "amount": 1250.5, "items": 3}
SCHEMA = {
    "type": "object",
    "properties": {
        "vendor": {"type": ["string", "null"]},
        "amount": {"type": ["number", "null"]},
        "items": {"type": ["integer", "null"]},
    },
    "required": ["vendor", "amount", "items"],
}


class Model(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    delay = 0.0
    two_writes = False

    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        time.sleep(Model.delay)
        body = json.dumps(
            {"model": "m", "message": {"role": "assistant", "content": json.dumps(ANSWER)}, "done": True}
        ).encode()
        if Model.two_writes:
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        # Head and body in one write: two writes meet Nagle and the delayed ACK (40 ms).
        head = f"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n"
        self.wfile.write(head.encode() + body)

    def log_message(self, *args):
        pass


def prepare(path):
    data = path.read_bytes()
    img = Image.open(io.BytesIO(data))
    orientation = img.getexif().get(0x0112, 1)
    if max(img.size) <= MAX_SIDE and orientation == 1 and img.format in ("JPEG", "PNG", "WEBP"):
        return data
    img = ImageOps.exif_transpose(img)
    if img.mode not in ("RGB", "L"):
        img = img.convert("RGB")
    width, height = img.size
    longer = max(width, height)
    if longer > MAX_SIDE:
        scale = MAX_SIDE / longer
        img = img.resize((max(1, round(width * scale)), max(1, round(height * scale))), Image.LANCZOS)
    out = io.BytesIO()
    img.save(out, "JPEG", quality=JPEG_QUALITY)
    return out.getvalue()


def write_sidecar(path, record):
    text = json.dumps(record, indent=2, ensure_ascii=False).encode()
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=".zk")
    with os.fdopen(fd, "wb") as f:
        f.write(text)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)
    dfd = os.open(path.parent, os.O_RDONLY)
    os.fsync(dfd)
    os.close(dfd)


def one_pass(folder, port):
    connection = http.client.HTTPConnection("127.0.0.1", port)
    documents = sorted(
        p for p in folder.iterdir() if p.suffix == ".jpg" and not Path(str(p) + ".zentadok.json").exists()
    )
    for document in documents:
        image = base64.b64encode(prepare(document)).decode()
        body = json.dumps(
            {
                "model": "m",
                "stream": False,
                "format": SCHEMA,
                "options": {"temperature": 0},
                "messages": [
                    {"role": "system", "content": "Čti."},
                    {"role": "user", "content": "Zpracuj přiložený dokument.", "images": [image]},
                ],
            }
        )
        connection.request("POST", "/api/chat", body, {"Content-Type": "application/json"})
        answer = json.loads(connection.getresponse().read())
        data = json.loads(answer["message"]["content"])
        alerts = [{"level": "warn", "field": "amount", "message": "Velký"}] if data["amount"] > 1000 else []
        write_sidecar(
            Path(str(document) + ".zentadok.json"),
            {
                "agent": "paragon",
                "model": "m",
                "processed_at": datetime.now(timezone.utc).isoformat(timespec="seconds"),
                "data": data,
                "alerts": alerts,
                "needs_review": any(v is None for v in data.values()),
            },
        )
    connection.close()
    return len(documents)


def remove_sidecars(folder):
    for p in folder.iterdir():
        if p.name.endswith(".zentadok.json"):
            p.unlink()


def serve(delay, two_writes=False):
    """The model server alone, answering after `delay` seconds; prints its port."""
    Model.delay = delay
    Model.two_writes = two_writes
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Model)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


def start_server(delay):
    """This script's model server in a process of its own, as the benchmark uses it."""
    child = subprocess.Popen(
        [sys.executable, __file__, "--serve", str(delay)], stdout=subprocess.PIPE, text=True
    )
    line = child.stdout.readline()
    return child, int(line.split()[1])


def main():
    if sys.argv[1] == "--serve":
        serve(float(sys.argv[2]) if len(sys.argv) > 2 else 0.0, "two-writes" in sys.argv[3:])
        return
    root = Path(sys.argv[1])
    only = sys.argv[2] if len(sys.argv) > 2 else ""
    for name, folder, delay in (
        ("slow: large photos, model 300 ms", root / "pass-large", 0.3),
        ("large photos, instant model", root / "pass-large", 0.0),
        ("small photos, instant model", root / "pass-small", 0.0),
    ):
        if only not in name:
            continue
        server, port = start_server(delay)
        times = []
        count = 0
        for _ in range(3):
            remove_sidecars(folder)
            start = time.perf_counter()
            count = one_pass(folder, port)
            times.append(time.perf_counter() - start)
        remove_sidecars(folder)
        median = statistics.median(times)
        print(f"{name}: {median:.3f} s, {median / count * 1000:.2f} ms per document ({count})")
        server.kill()
        server.wait()


if __name__ == "__main__":
    main()
