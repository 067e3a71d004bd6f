# A loopback HTTPS server for the update tests: serves one folder, or with --stall accepts
# and answers nothing (bounded, so it never outlives its test for long). Prints its port.
import argparse
import functools
import http.server
import ssl
import time

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("cert")
parser.add_argument("key")
parser.add_argument("--stall", action="store_true")
args = parser.parse_args()


class Stalling(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(30)


handler = Stalling if args.stall else functools.partial(
    http.server.SimpleHTTPRequestHandler, directory=args.root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
