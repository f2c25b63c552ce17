"""A static web gateway on 127.0.0.1 for the Wine scripts: serves FOLDER, prints its port, runs until killed."""

import http.server
import sys


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a, **k: Quiet(*a, directory=sys.argv[1], **k))
print(server.server_address[1], flush=True)
server.serve_forever()
