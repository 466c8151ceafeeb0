#!/usr/bin/env python3
"""A peer on a free loopback port for the scripts' tests.

    loopback_peer.py silent PORT_FILE      accepts connections, never answers
    loopback_peer.py status CODE PORT_FILE answers every request with CODE
    loopback_peer.py closed PORT_FILE      a port nothing listens on

Writes the port to PORT_FILE once it is ready; runs until killed (closed:
exits at once).
"""
import http.server
import os
import socket
import sys
import time


def ready(port_file, port):
    with open(port_file + ".tmp", "w") as f:
        f.write(f"{port}\n")
    os.replace(port_file + ".tmp", port_file)


def main():
    mode = sys.argv[1]
    if mode == "closed":
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        ready(sys.argv[2], port)
    elif mode == "silent":
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(64)
        ready(sys.argv[2], s.getsockname()[1])
        held = []
        while True:
            connection, _ = s.accept()
            held.append(connection)  # kept open, never read or answered
    elif mode == "status":
        code = int(sys.argv[2])

        class Answer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = b"x" * 100
                self.send_response(code)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def handle_error(self, request, client_address):
                pass  # load tools drop connections at their end

        server = Server(("127.0.0.1", 0), Answer)
        ready(sys.argv[3], server.server_address[1])
        server.serve_forever()
    else:
        sys.exit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
