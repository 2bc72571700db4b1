"""A stand-in for mirtod while the service is being written: the console's files and the API's
shapes, canned answers. Development only.  standin_mirtod.py PORT TOKEN CONSOLE_DIR NAME=PATH..."""
import http.server, json, os, sys, threading, time, urllib.parse

port, token, console_dir = int(sys.argv[1]), sys.argv[2], sys.argv[3]
devices = [dict(name=a.split('=')[0], path=a.split('=')[1], speed=1, state='idle', queue_length=0, last_exchange=None)
           for a in sys.argv[4:]]
journal, lock = [], threading.Lock()
codes = [dict(code='11', request=[dict(width=4, text=False)], answer_layout='special'),
         dict(code='1E', request=[dict(width=1, text=False), dict(width=2, text=False), dict(width=1, text=False), dict(width=40, text=True)], answer_layout=''),
         dict(code='FC', request=[], answer_layout='special')]

class H(http.server.BaseHTTPRequestHandler):
    def send(self, status, body, ctype='application/json'):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(data)))
        self.send_header('Content-Security-Policy', "default-src 'self'")
        self.end_headers()
        self.wfile.write(data)

    def authed(self):
        if self.headers.get('Authorization') != f'Bearer {token}':
            self.send(401, dict(error='unauthorised', detail='a valid Bearer token is needed'))
            return False
        return True

    def do_GET(self):
        u = urllib.parse.urlparse(self.path)
        if not u.path.startswith('/api/'):
            name = u.path.lstrip('/') or 'index.html'
            f = os.path.join(console_dir, os.path.basename(name))
            if not os.path.isfile(f):
                return self.send(404, dict(error='not found'))
            ctype = {'html': 'text/html', 'css': 'text/css', 'js': 'text/javascript'}[f.rsplit('.', 1)[1]]
            return self.send(200, open(f, 'rb').read(), ctype + '; charset=utf-8')
        if u.path == '/api/v1/health':
            return self.send(200, dict(status='ok'))
        if not self.authed():
            return
        q = urllib.parse.parse_qs(u.query)
        with lock:
            if u.path == '/api/v1/devices':
                return self.send(200, dict(devices=devices))
            if u.path == '/api/v1/codes':
                return self.send(200, dict(codes=codes))
            if u.path == '/api/v1/journal':
                since, limit = int(q.get('since', ['0'])[0]), int(q.get('limit', ['100'])[0])
                return self.send(200, dict(entries=[e for e in journal if e['id'] > since][:limit]))
            if u.path.startswith('/api/v1/commands/'):
                key = urllib.parse.unquote(u.path.rsplit('/', 1)[1])
                for e in journal:
                    if e['key'] == key:
                        return self.send(200, e)
                return self.send(404, dict(error='unknown key'))
        self.send(404, dict(error='not found'))

    def do_POST(self):
        u = urllib.parse.urlparse(self.path)
        if not self.authed():
            return
        parts = u.path.split('/')
        body = json.loads(self.rfile.read(int(self.headers.get('Content-Length', '0'))) or b'{}')
        key = self.headers.get('Idempotency-Key') or body.get('key')
        with lock:
            dev = next((d for d in devices if len(parts) == 6 and d['name'] == parts[4]), None)
            if not dev:
                return self.send(404, dict(error='unknown device', detail=parts[4] if len(parts) > 4 else ''))
            if any(isinstance(f, str) for f in body.get('fields', [])):
                return self.send(400, dict(error='bad request', detail='command 11: field 1: not a number'))
            result = dict(code=body['code'], result=0, ok=True, error_code=0, fields=[0, 1, 'АБВ', None],
                          ms=12.5, key=key, journal_id=len(journal) + 1)
            entry = dict(id=len(journal) + 1, key=key, device=dev['name'], code=body['code'], line='30', state='completed',
                         created_ms=int(time.time()*1000), result=result,
                         trace=[dict(direction='to_register', kind='enq', bytes=[5]),
                                dict(direction='from_register', kind='ack', bytes=[6]),
                                dict(direction='to_register', kind='request_block', bytes=[2, 5, 0x11, 0x1E, 0, 0, 0, 0x0A], code=0x11, check_ok=True),
                                dict(direction='from_register', kind='answer_block', bytes=[2, 2, 0x11, 0, 0x13], code=0x11, error_code=0, check_ok=False)])
            journal.append(entry)
            dev['last_exchange'] = dict(code=body['code'], ok=True, result=0, at_ms=int(time.time()*1000))
        self.send(200, result)

    def log_message(self, *a):
        pass

http.server.ThreadingHTTPServer(('127.0.0.1', port), H).serve_forever()
