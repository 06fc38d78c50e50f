#!/usr/bin/python3
"""The web mail against hostile mail and hostile requests, on the real program in a network
namespace of the test's own: message text never becomes markup or a token, names never leave the
template directory, actions need a POST from the web mail's own pages, and the request rules of
the server (targets, lengths, credentials, jumps and the cookie) hold over the wire. The DOM
check needs Chromium: without it the test reports SKIPPED (exit 77) once the wire checks pass."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser_test import log_in, request, send_mail, start_program  # noqa: E402
from harness import chromium, enter_network_namespace  # noqa: E402

HOSTILE = [  # MailBox/ANN/<n>.msg
    'From: "onmouseover=alert(1) x <a@b.c>\r\nReply-To: <x"onmouseover=alert(3)@b.c>\r\n'
    "Subject: <script>alert(1)</script>\r\n"
    'Content-Type: text/plain; charset="x"><script>alert(2)</script>\r\n\r\n'
    'Hello &&user, &&messagedelete("x") &&jump("http://evil.example/")\r\n'
    "Try javascript:alert(1) now\r\n<img src=x onerror=alert(1)>\r\n"
    "</textarea><script>alert(4)</script>\r\n",
    "From: Mallory <m@evil.example>\r\n"
    "Subject: =?utf-8?Q?=3Cimg=20src=3Dx=20onerror=3Dalert(1)=3E?= "
    "=?utf-8?Q?=3Cimg_src=3Dx_onerror=3Dalert(1)=3E?=\r\n\r\nplain\r\n"]
PAGES = ["/index.htm", "/message.htm?1", "/message.htm?2", "/reply.htm?2", "/reply.htm?1"]
MAIL = "Origin: http://mail:3128"
EXPIRY = "; expires=Tue, 30-Dec-2099 23:59:59 GMT"


def mailbox(home, folder=""):
    """The files of ann's main folder or of a folder (its name in any case)."""
    path = home.file("MailBox/ANN")
    names = [n for n in os.listdir(path) if n.lower() == folder.lower()] if folder else [""]
    return sorted(os.listdir(os.path.join(path, names[0]))) if names else []


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home, cls.program = start_program(cls.addClassCleanup, "netrove_hostile_")
        for n, text in enumerate(HOSTILE, 1):
            cls.home.write("MailBox/ANN/%d.msg" % n, text)
        send_mail(("Ted <ted@example.org>", "Benign", "nothing to see"))  # number 3
        os.symlink("../servpop3.dat", cls.home.file("mymail/leak.txt"))
        os.symlink("../servpop3.dat", cls.home.file("mymail/leak.htm"))
        os.symlink("..", cls.home.file("mymail/up"))
        cls.home.write("mymail/inc.htm", "&&mailauth&&include(\"leak.txt\")&&include(\"up/servpop"
                       "3.dat\")&&include(\"../servpop3.dat\")&&include(\"..&/servpop3.dat\")"
                       "&&include(\"%s\")\n" % cls.home.file("servpop3.dat"))

    def page(self, target, *headers, **options):
        status, head, body = request(target, *headers, **options)
        self.assertNotIn("secret", head + body, target)  # servpop3.dat never leaks
        return status, head, body

    def test_message_text_stays_text(self):
        for target in PAGES:
            status, _, body = self.page(target)
            self.assertIn(" 200", status, target)
            self.assertIsNone(re.search(r"<script|[\"']onmouseover|&&|Hello ann", body, re.I),
                              target)
            self.assertEqual(len(re.findall("<img", body, re.I)), 1, target)  # the logo
        _, _, body = self.page("/message.htm?1")
        self.assertIn("Hello &amp;&amp;user, &amp;&amp;messagedelete(", body)
        self.assertIn("&lt;img src=x onerror=alert(1)&gt;", body)
        self.assertNotIn('href="javascript', body)
        # Even in a POST from our own pages the body's action token stays text.
        self.page("/message.htm?1", MAIL, method="POST", body=b"d1=on&referer=index.htm")
        self.assertEqual(mailbox(self.home)[:2], ["1.msg", "2.msg"])
        self.assertEqual(mailbox(self.home, "x"), [])

    def test_names_that_leave_the_template_directory(self):
        for target in ("/..&/servpop3.dat", "/..%26/servpop3.dat", "/../servpop3.dat",
                       "/sub/../../servpop3.dat", "/%2e%2e/servpop3.dat", "/..\\servpop3.dat",
                       "/leak.txt", "/leak.htm", "/up/servpop3.dat", "/up\\servpop3.dat",
                       "/.%2e/servpop3.dat", "/inc.htm", "/index.htm?../servpop3.dat"):
            self.page(target)

    def test_curl_gets_the_same_answers(self):
        for target in PAGES + ["/..&/servpop3.dat", "/leak.txt"]:
            run = subprocess.run(["curl", "-s", "--path-as-is", "-H", "Host: mail", "-u",
                                  "ann:secret", "http://127.0.0.1:3128" + target],
                                 capture_output=True, timeout=30)
            self.assertEqual(run.stdout.decode("latin-1"), self.page(target)[2], target)

    def test_request_rules(self):
        status, _, body = self.page("/")
        self.assertIn("Inbox of ann", body)
        for target in ("//index.htm", "/.//index.htm", "/./index.htm", "/x/../index.htm",
                       "/help.htm/", "/mymail/"):
            self.assertIn("File Not Found", self.page(target)[2], target)
        with open(self.home.file("mymail/logo.png"), "rb") as f:
            self.assertEqual(self.page("/logo.png", auth=None)[2], f.read().decode("latin-1"))
        status, _, body = self.page("/help.htm", auth=None)
        self.assertIn(" 200", status)
        self.assertIn("<h1>Help</h1>", body)
        for size in (0, 60001):
            self.assertIn("File Not Found", self.page(
                "/fav_add.htm", MAIL, method="POST", body=b"t" * size)[2], size)
        for auth in ("Basic YW5uOndyb25n", "Basic YW5uc2VjcmV0", "Basic !!!", None):  # ann:wrong
            status, head, _ = self.page("/index.htm", auth=auth, timeout=60)  # 20 s penalty
            self.assertIn(" 401", status, auth)
            self.assertIn('WWW-Authenticate: Basic realm="MailBox authentication"', head, auth)
        status, head, body = self.page("/move_saved.htm", MAIL, method="POST",
                                       body=b"referer=index.htm")
        self.assertEqual((status.split()[1], body), ("302", ""))
        self.assertIn("\r\nLocation: index.htm", head)
        self.assertIn("\r\nSet-Cookie: &B=&F=Main" + EXPIRY, self.page("/index.htm")[1])
        _, head, _ = self.page("/saved.htm", "Cookie: &B=&F=Work; theme=dark")
        self.assertIn("\r\nSet-Cookie: &B=Saved&F=Work" + EXPIRY, head)

    def test_actions_need_a_post_from_mail(self):
        move = b"d3=on&referer=index.htm"
        for headers, method in (((), "POST"), (("Origin: http://evil.example",), "POST"),
                                (("Referer: http://evil.example/mail/",), "POST"),
                                (("Origin: http://mail.evil.example",), "POST"),
                                (("Referer: http://mail:3128@evil.example/",), "POST"),
                                ((MAIL,), "GET")):
            self.page("/move_saved.htm?" + move.decode(), *headers, method=method,
                      body=move if method == "POST" else b"")
            self.assertEqual(mailbox(self.home, "Saved"), [], headers)
        bad = "bad_url.htm"
        for referer, location in (("C:/x", bad), ("%5C%5Cevil%5Cx", bad), ("//evil.example/", bad),
                                  ("javascript:alert(1)", bad), ("saved.htm", "saved.htm")):
            head = self.page("/move_saved.htm", MAIL, method="POST",
                             body=b"referer=" + referer.encode())[1]
            self.assertIn("\r\nLocation: %s\r\n" % location, head, referer)
        self.page("/move_saved.htm", MAIL, method="POST", body=move)
        self.assertEqual(mailbox(self.home, "Saved"), ["1.msg"])
        self.assertEqual(mailbox(self.home)[:2], ["1.msg", "2.msg"])

    def test_dom_has_only_our_elements(self):
        driver, why = chromium(self.home.file("chromium"))
        if not driver:
            self.skipTest("Chromium under chromedriver does not start (%s)" % why)
        self.addCleanup(driver.quit)
        log_in(driver)
        for target in PAGES:
            driver.get("http://mail:3128" + target)
            found = driver.execute_script(
                "return [document.scripts.length, [...document.images].map(i => i.getAttribute("
                "'src')), document.querySelectorAll('[onmouseover],[onerror],[onload]').length,"
                "document.querySelectorAll('a[href^=\"javascript\" i]').length]")
            self.assertEqual(found, [0, ["logo.png"], 0, 0], target)
        self.assertIn("</textarea><script>alert(4)</script>",
                      driver.find_element("id", "body").get_attribute("value"))


if __name__ == "__main__":
    enter_network_namespace()
    result = unittest.main(verbosity=2, exit=False).result
    if result.wasSuccessful() and result.skipped:  # the wire checks passed, the DOM check not run
        print("SKIPPED:", "; ".join(reason for _, reason in result.skipped), flush=True)
        sys.exit(77)
    sys.exit(0 if result.wasSuccessful() else 1)
