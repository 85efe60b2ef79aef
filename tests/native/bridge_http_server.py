"""A loopback HTTP server for the bridge's download tests.

Routes:
  /bytes/N        200 with N bytes of the letters a..z repeated
  /status/CODE    that status with a 2000-byte body
  /redirect?to=U  302 to U
  /slow/N         200 with N bytes of letters, sent in 20 pieces over about
                  a second
Prints the port it listens on, then serves until it is killed.
"""
import http.server
import time
import urllib.parse


def letters(n):
    return bytes(ord("a") + i % 26 for i in range(n))


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "bytes" and len(parts) == 2:
            self.send_body(200, letters(int(parts[1])))
        elif parts[0] == "status" and len(parts) == 2:
            self.send_body(int(parts[1]), letters(2000))
        elif parts[0] == "slow" and len(parts) == 2:
            body = letters(int(parts[1]))
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            step = max(1, len(body) // 20)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.05)
        elif parts[0] == "redirect":
            target = urllib.parse.parse_qs(url.query)["to"][0]
            self.send_body(302, b"", [("Location", target)])
        else:
            self.send_body(404, b"")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
