"""Runs one of our loopback stand-in servers: TLS when a certificate is
given, the chosen port on the first line of output, then serving until
killed."""
import ssl


def serve(server, cert=None, key=None):
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()
