#!/usr/bin/env python3
"""A stand-in for the browser in launch tests: it takes the browser's arguments, writes its pid to
$STANDIN_PIDFILE, and after $STANDIN_DELAY seconds (default 3; "never" to never) listens on the
debugging port and answers every HTTP request with 404. It runs until it is killed. With
$STANDIN_EXIT set it ends at once instead, with that exit status, as a browser does that hands its
arguments over to one already open with the same profile."""
import http.server
import os
import sys
import time

port = None
for arg in sys.argv[1:]:
    if arg.startswith("--remote-debugging-port="):
        port = int(arg.split("=", 1)[1])
if os.environ.get("STANDIN_ARGS"):
    with open(os.environ["STANDIN_ARGS"], "w") as f:
        f.write("\n".join(sys.argv[1:]) + "\n")
with open(os.environ["STANDIN_PIDFILE"], "w") as f:
    f.write(str(os.getpid()))

if os.environ.get("STANDIN_EXIT"):
    sys.exit(int(os.environ["STANDIN_EXIT"]))

delay = os.environ.get("STANDIN_DELAY", "3")
if delay == "never" or port is None:
    while True:
        time.sleep(3600)
time.sleep(float(delay))


class NotFound(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(404)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(b"404 page not found\n")

    def log_message(self, *args):
        pass


http.server.HTTPServer(("127.0.0.1", port), NotFound).serve_forever()
