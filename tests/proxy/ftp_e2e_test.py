#!/usr/bin/python3
"""ftp:// URLs through the proxy on port 3128: curl against a pyftpdlib server (pages, downloads,
resumed downloads) and against scripted FTP servers that misbehave, on loopback in a network
namespace of the test's own."""
import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lib"))
from harness import (FtpServer, Home, LineServer, Program, curl,  # noqa: E402
                     enter_network_namespace, exchange, wait_for)

from pyftpdlib.handlers import FTPHandler  # noqa: E402

CUT = 1048576
ERROR_HEAD = b"HTTP/1.0 404 Not found (D+)"


def header(head, name):
    m = re.search(rb"(?im)^" + name.encode() + rb": *(.*?)\r?$", head)
    return m and m.group(1).decode("latin-1")


def pasv(listener):
    """The 227 reply naming `listener`."""
    host, port = listener.getsockname()
    return "227 Entering Passive Mode (%s,%d,%d)" % (host.replace(".", ","), port >> 8, port & 255)


class SlowFile:
    """A producer of a file's bytes from `start` on, 64 KiB every 50 ms."""

    def __init__(self, path, start):
        self.file = open(path, "rb")
        self.file.seek(start)

    def more(self):
        time.sleep(0.05)
        data = self.file.read(65536)
        if not data:
            self.file.close()
        return data


class Recorder(FTPHandler):
    """The first RETR of a name in `cut` sends only CUT bytes; a restarted RETR of a name in
    `slow` goes slowly."""
    use_sendfile, cut, slow = False, set(), set()

    def ftp_RETR(self, file):
        name = os.path.basename(file)
        if name in self.cut and not self._restart_position:
            self.cut.discard(name)
            with open(file, "rb") as f:
                self.push_dtp_data(f.read(CUT), cmd="RETR")
            return file
        if name in self.slow and self._restart_position:
            start, self._restart_position = self._restart_position, 0
            self.push_dtp_data(SlowFile(file, start), isproducer=True, cmd="RETR")
            return file
        return super().ftp_RETR(file)


def scripted_ftp(replies=None, listing=b"", paused=None, greeting=(b"220 scripted\r\n",)):
    """A LineServer playing an FTP server: `replies` (command word -> reply) over a login and
    passive LIST of `listing`. With `paused` (an Event) LIST sends half, waits for it (`streamed`
    on the server tells whether it came), sends the rest."""
    def passive(session, _):
        session.data = session.cleanup.enter_context(socket.create_server(("127.0.0.1", 0)))
        return pasv(session.data)

    def send_listing(session, _):
        if not getattr(session, "data", None):
            return "500 ?"
        session.send("150 here")
        session.data.settimeout(20)
        data, session.data = session.data.accept()[0], None
        with data:
            half = len(listing) // 2 if paused else len(listing)
            data.sendall(listing[:half])
            if paused:
                server.streamed = paused.wait(10)
                data.sendall(listing[half:])
        return "226 done"
    server = LineServer({"USER": "331 password", "PASS": "230 in", "PWD": '257 "/"',
                         "CWD": lambda _, arg: "250 ok" if arg.endswith("/") else "550 no",
                         "TYPE": "200 ok", "QUIT": "221 bye", "PASV": passive,
                         "LIST": send_listing, **(replies or {})}, greeting)
    server.streamed = False
    return server


class FtpThroughProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = Home("netrove_ftp_", {
            "proxy.ip": "*.*.*.*\n", "authpass.usr": "- -\n", "authpass.ftp": "- -\n",
            "netrove.dat": "[Office]\nDefLoad No\nLogFile netrove.log\nHideProxy No\n"
                           "ProxyLog proxy.log\nProxy LOCALHOST\n"})
        cls.data = os.urandom(150000)
        cls.root = Home("netrove_ftproot_", {"readme.txt": b"read me\n", "<script>x.txt": b"",
                                             "pub/data.bin": cls.data})
        os.makedirs(cls.root.file("pub/sub dir"))
        cls.ftp = FtpServer(cls.root.path, users={"ann": "secret"}, handler=Recorder,
                            threaded=True)
        cls.ftp_port, cls.seen = cls.ftp.port, cls.ftp.commands
        cls.url = "ftp://127.0.0.1:%d" % cls.ftp_port
        cls.program = Program(cls.home, "Office", "PROXY", tty=False).started(
            "Proxy server started")

    @classmethod
    def tearDownClass(cls):
        cls.program.stop()
        cls.ftp.stop()

    def resume_file(self, name):
        return self.home.file("ProxyCache/FTP/127.0.0.1+%d+%s" % (self.ftp_port, name))

    def assert_resume_file_gone(self, name):
        # The client may have its last byte a moment before the file goes.
        self.assertTrue(wait_for(lambda: not os.path.exists(self.resume_file(name)), 5), name)

    def test_directory_pages(self):
        code, head, body = curl(self.url + "/")
        self.assertEqual((code, head.split(b"\r\n")[0]), (0, b"HTTP/1.0 200 Ok"), head)
        page = body.decode("latin-1")
        title = "FTP root at 127.0.0.1:%d" % self.ftp_port
        self.assertIn("<TITLE>%s</TITLE>" % title, page)
        self.assertNotIn("Up to higher level directory", page)
        self.assertRegex(page, r'Directory</FONT> <A HREF="/pub/">pub</A>')
        self.assertRegex(page, r' +8 <A HREF="/readme.txt">readme.txt</A>')
        self.assertIn('<A HREF="/%3Cscript%3Ex.txt">&lt;script&gt;x.txt</A>', page)
        self.assertNotIn("<script>", page)
        self.assertTrue(page.endswith(">Netrove</A></BODY></HTML>"), page[-200:])

        code, _, body = curl(self.url + "/pub/")
        page = body.decode("latin-1")
        self.assertIn("<TITLE>FTP /pub at 127.0.0.1:%d</TITLE>" % self.ftp_port, page)
        self.assertIn('<A HREF="..">Up to higher level directory</A><BR>'
                      '<A HREF="/">Go to root directory</A>', page)
        self.assertIn('<A HREF="/pub/sub%20dir/">sub dir</A>', page)
        self.assertRegex(page, r' 150,000 <A HREF="/pub/data.bin">data.bin</A>')

        # A named user with a password; a wrong password.
        code, _, body = curl("ftp://ann:secret@127.0.0.1:%d/pub/" % self.ftp_port)
        self.assertIn(b'<A HREF="/pub/data.bin">', body)
        code, head, body = curl("ftp://ann:wrong@127.0.0.1:%d/pub/" % self.ftp_port)
        self.assertTrue(head.startswith(ERROR_HEAD), head)
        self.assertIn(b"FTP ERROR<HR>Can't send PASSWORD to FTP or BAD PASSWORD</H2>", body)

    def test_downloads_resume_when_unchanged(self):
        code, head, body = curl(self.url + "/pub/data.bin")
        self.assertEqual((code, header(head, "Content-Length"), body == self.data),
                         (0, "150000", True), head)
        self.assertRegex(header(head, "Last-Modified") or "", r"^[A-Z][a-z]{2} +\d+ +[\d:]+$")
        self.assert_resume_file_gone("pub+data.bin")
        code, head, body = curl(self.url + "/pub/none.bin")
        self.assertIn(b"FTP ERROR<HR>File not found</H2>", body)

        big = os.urandom(3 * CUT)
        self.root.write("big.bin", big)
        Recorder.cut.add("big.bin")
        code, head, body = curl(self.url + "/big.bin")
        self.assertEqual((code, header(head, "Content-Length"), body == big[:CUT]),
                         (18, str(len(big)), True), "the cut download")
        with open(self.resume_file("big.bin"), "rb") as f:
            stored = f.read()
        stamp = stored[1:1 + stored[0]]
        self.assertTrue(stamp.startswith(b"3145728") and stored[1 + stored[0]:] == big[:CUT],
                        stored[:100])

        since = len(self.seen)
        code, head, body = curl(self.url + "/big.bin")
        self.assertEqual((code, len(body), body == big), (0, len(big), True), head)
        sent = self.seen[since:]
        self.assertIn("REST %d" % CUT, sent)
        self.assertLess(sent.index("REST %d" % CUT), sent.index("RETR big.bin"), sent)
        self.assert_resume_file_gone("big.bin")

        # A changed size, then a changed date: fetched from the start.
        for name, change in (("size.bin", lambda: self.root.write("size.bin", big[:-1])),
                             ("date.bin", lambda: os.utime(self.root.file("date.bin"),
                                                           (1577836800, 1577836800)))):
            self.root.write(name, big[:2 * CUT])
            Recorder.cut.add(name)
            self.assertEqual(curl(self.url + "/" + name)[0], 18)
            self.assertTrue(os.path.exists(self.resume_file(name)))
            change()
            with open(self.root.file(name), "rb") as f:
                want = f.read()
            since = len(self.seen)
            code, head, body = curl(self.url + "/" + name)
            self.assertEqual((code, body == want), (0, True), name)
            self.assertEqual([c for c in self.seen[since:] if c.startswith("REST")], [], name)
            self.assert_resume_file_gone(name)

    def test_one_download_owns_the_resume_file(self):
        data = os.urandom(3 * CUT)
        self.root.write("lock.bin", data)
        Recorder.cut.add("lock.bin")
        Recorder.slow.add("lock.bin")
        self.assertEqual(curl(self.url + "/lock.bin")[0], 18)
        # The first request resumes, slowly; a second one meanwhile must not touch its file.
        first = []
        resuming = threading.Thread(target=lambda: first.append(curl(self.url + "/lock.bin")))
        resuming.start()
        self.addCleanup(resuming.join, 40)
        owner = lambda: [c for c in list(self.ftp.sessions.values())  # noqa: E731
                         if c[-2:] == ["REST %d" % CUT, "RETR lock.bin"]]
        self.assertTrue(wait_for(owner, 10), self.seen[-20:])
        since = set(self.ftp.sessions)
        code, _, body = curl(self.url + "/lock.bin")
        self.assertEqual((code, body == data), (0, True))
        others = [c for n, c in list(self.ftp.sessions.items()) if n not in since]
        self.assertEqual([c for c in others if any(x.startswith("REST") for x in c)], [], others)
        self.assertTrue(resuming.is_alive(), "the second download did not run beside the first")
        resuming.join(40)
        self.assertEqual((first[0][0], first[0][2] == data), (0, True))
        self.assert_resume_file_gone("lock.bin")

    def scripted(self, replies=None, **options):
        server = scripted_ftp(replies, **options)
        self.addCleanup(server.close)
        return server, "ftp://127.0.0.1:%d" % server.port

    def assert_error_page(self, url, message, seconds=15, raw=False):
        """The FTP error page for `url`, from curl or (raw) a request of our own."""
        start = time.monotonic()
        if raw:
            reply, _ = exchange(b"GET %s HTTP/1.0\r\n\r\n" % url.encode(), timeout=seconds)
            head, _, body = reply.partition(b"\r\n\r\n")
        else:
            _, head, body = curl(url)
        self.assertTrue(head.startswith(ERROR_HEAD), (url, head, body[:300]))
        self.assertIn(b"<H2>FTP ERROR<HR>" + message.encode() + b"</H2>", body, url)
        self.assertLess(time.monotonic() - start, seconds, url)

    def test_scripted_servers(self):
        # A login that needs no password; a listing with "." and "..", names with markup.
        names = ["f%06d" % i for i in range(100000)]
        listing = ("drwxr-xr-x 2 a b 0 Jan 1 2020 .\r\ndrwxr-xr-x 2 a b 0 Jan 1 2020 ..\r\n" +
                   "-rw-r--r-- 1 a b 5 Jan 1 2020 <img src=x onerror=alert(1)>\r\n" +
                   "".join("-rw-r--r-- 1 a b %d Jan 1 2020 %s\r\n" % (i, n)
                           for i, n in enumerate(names))).encode()
        paused = threading.Event()
        server, url = self.scripted({"USER": "230 no password needed"}, listing=listing,
                                    paused=paused)
        page = b""
        with socket.create_connection(("127.0.0.1", 3128), timeout=30) as s:
            s.sendall(b"GET %s/ HTTP/1.0\r\n\r\n" % url.encode())
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and (chunk := s.recv(65536)):
                page += chunk
                if b">f000100</A>" in page:
                    paused.set()  # the first half came before the second went
        self.assertTrue(server.streamed, "the page is not streamed")
        self.assertNotIn("PASS", " ".join(server.lines))
        entries = re.findall(rb'<A HREF="/([^"]*)">', page)
        self.assertEqual(len(entries), 1 + len(names))
        self.assertEqual(entries[0], b"%3Cimg%20src=x%20onerror=alert(1)%3E")
        self.assertIn(b">&lt;img src=x onerror=alert(1)&gt;</A>", page)
        self.assertTrue(page.endswith(b"</BODY></HTML>"), page[-100:])

        # PASV refused; PASV to an address other than the server's: nothing connects there.
        _, url = self.scripted({"PASV": "502 no passive here"})
        self.assert_error_page(url + "/", "FTP don't support PASSIVE mode")
        elsewhere = socket.create_server(("127.0.0.2", 0))
        self.addCleanup(elsewhere.close)
        server, url = self.scripted({"PASV": pasv(elsewhere)})
        self.assert_error_page(url + "/file.txt", "FTP don't support PASSIVE mode")
        elsewhere.settimeout(0.5)
        self.assertRaises(socket.timeout, elsewhere.accept)

        # A reply that never ends, a line that never ends: bounded, then the error page.
        for chunk, count in ((b"220-more\r\n", 100000), (b"220 " + b"x" * 65536, 100)):
            _, url = self.scripted(greeting=[chunk] * count)
            self.assert_error_page(url + "/", "FTP connect ERROR")
        _, url = self.scripted({"USER": "530 go away"})
        self.assert_error_page(url + "/", "Bad user name")

        # Line ends in the URL would become FTP commands of their own: refused before connecting.
        server, url = self.scripted()
        for bad in ("/a%0d%0aDELE%20readme.txt", "/a%0aDELE%20x", "/%00"):
            self.assert_error_page(url + bad, "FTP connect ERROR", raw=True)
        self.assert_error_page("ftp://u%0d%0aSITE%20x:p@127.0.0.1:" + str(server.port) + "/",
                               "FTP connect ERROR", raw=True)
        self.assertEqual(server.connections, 0)

        # The program's own ports are no FTP servers.
        self.assert_error_page("ftp://127.0.0.1:3128/", "Can't connect to FTP", seconds=5)


if __name__ == "__main__":
    enter_network_namespace()
    unittest.main(verbosity=2)
