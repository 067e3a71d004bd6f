# A loopback FTP server for the upload tests: pyftpdlib, with explicit TLS when a
# certificate is given, a read limit to make a transfer slow enough to stop, and commands
# it refuses (--refuse RNTO: renames fail; --refuse QUIT: the session cannot be closed).
# Prints the chosen port on its first line and serves until it is killed.
import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("root")
parser.add_argument("--user", default="anna")
parser.add_argument("--password", default="geheim")
parser.add_argument("--cert")
parser.add_argument("--throttle", type=int, default=0)
parser.add_argument("--refuse", action="append", default=[], choices=["RNTO", "QUIT"])
args = parser.parse_args()

authorizer = DummyAuthorizer()
authorizer.add_user(args.user, args.password, args.root, perm="elradfmwMT")
if args.cert:
    from pyftpdlib.handlers import TLS_FTPHandler
    handler = TLS_FTPHandler
    handler.certfile = args.cert
    # pyftpdlib's data channel breaks under TLS 1.3 session tickets; 1.2 serves the tests.
    from OpenSSL import SSL
    handler.ssl_protocol = SSL.TLSv1_2_METHOD
    handler.tls_control_required = True
    handler.tls_data_required = True
else:
    handler = FTPHandler
if args.throttle:
    dtp = ThrottledDTPHandler
    dtp.read_limit = args.throttle
    handler.dtp_handler = dtp
if args.refuse:
    base = handler

    class Refusing(base):
        def ftp_RNTO(self, path):
            if "RNTO" not in args.refuse:
                return base.ftp_RNTO(self, path)
            self._rnfr = None
            self.respond("553 Renaming refused.")

        def ftp_QUIT(self, line):
            if "QUIT" not in args.refuse:
                return base.ftp_QUIT(self, line)
            self.respond("550 Not now.")

    handler = Refusing
handler.authorizer = authorizer
handler.masquerade_address = None
server = FTPServer(("127.0.0.1", 0), handler)
print(server.socket.getsockname()[1], flush=True)
server.serve_forever(timeout=0.5)
