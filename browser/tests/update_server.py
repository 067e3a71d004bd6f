# A loopback HTTPS server for the update tests: serves one folder, or with --stall accepts
# and answers nothing (bounded, so it never outlives its test for long), or with --rate
# sends each file at that many bytes a second. Prints its port.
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
parser.add_argument("--rate", type=int, default=0)
args = parser.parse_args()


class Stalling(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(30)


class Metered(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, outputfile):
        step = max(1, args.rate // 10)
        for _ in range(100000):  # bounded: at most 100000 tenths of a second
            chunk = source.read(step)
            if not chunk:
                return
            try:
                outputfile.write(chunk)
                outputfile.flush()
            except OSError:
                return
            time.sleep(0.1)


if args.stall:
    handler = Stalling
else:
    handler = functools.partial(Metered if args.rate else http.server.SimpleHTTPRequestHandler,
                                directory=args.root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
