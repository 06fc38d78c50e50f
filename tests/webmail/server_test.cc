// The request handler with the real POP3 server on loopback: a folder of
// 10,000 messages, the cookie among other cookies, posts from other sites,
// broken credentials. (Browsers and curl against the whole program:
// browser_test.py, hostile_test.py.)
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "lib/net_context.h"
#include "mail/pop3_server.h"
#include "webmail/webmail_server.h"

namespace netrove {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

class WebMailServerTest : public ::testing::Test {
 protected:
  WebMailServerTest() {
    WriteFile(ctx_.scratch / "servpop3.dat", "USER ann secret\n");
    WriteFile(ctx_.scratch / "mymail/list.htm",
              "&&mailauth&&messagescount\n&&messageslist(\"&&messageindex &&messagesubject\")\n");
    WriteFile(ctx_.scratch / "mymail/move.htm", "&&messagedelete(\"Saved\")\n");
    EXPECT_TRUE(pop3_.Start());
  }
  // The reply to a request (head without its empty line) and its body.
  std::string Ask(const std::string& head, const std::string& body = "") {
    auto [ours, peer] = ctx_.LoopbackPair();
    testing::Put(peer, body);
    std::thread handler([&] { web_.HandleWebMailRequest(ours, head + "\r\n\r\n"); });
    std::string reply = testing::ReadAll(peer.handle(), 60000);
    handler.join();
    return reply;
  }
  std::string Box(const std::string& rest) { return ctx_.scratch / ("MailBox/ANN/" + rest); }

  testing::NetTestContext ctx_;
  std::shared_ptr<MailStore> store_ = std::make_shared<MailStore>(ctx_.env, ctx_.scratch.path());
  Pop3Server pop3_{ctx_.net, ctx_.log, ctx_.config, store_, {300, 3000}};
  WebMailServer web_{ctx_.net, store_, [this] { return pop3_.LocalPop3Port(); },
                     WebMailOptions{.template_dirs = {ctx_.scratch / "mymail"}}};
};

constexpr char kAuth[] = "\r\nAuthorization: Basic YW5uOnNlY3JldA==";  // ann:secret

TEST_F(WebMailServerTest, TenThousandMessagesListedInOnePage) {
  for (int n = 1; n <= 10000; ++n)
    WriteFile(Box(std::to_string(n) + ".msg"),
              "Subject: note " + std::to_string(n) + "\r\n\r\nx\r\n");
  const std::string reply = Ask(std::string("GET /list.htm HTTP/1.0") + kAuth);
  EXPECT_NE(reply.find("\r\n\r\n10,000\n1 note 1\n"), std::string::npos) << reply.substr(0, 300);
  EXPECT_TRUE(reply.ends_with("\n10,000 note 10000\n\n")) << reply.substr(reply.size() - 100);
}

TEST_F(WebMailServerTest, CookiesCredentialsAndPostsFromOtherSites) {
  WriteFile(Box("1.msg"), "Subject: a\r\n\r\nx\r\n");
  WriteFile(Box("Saved/1.msg"), "Subject: s\r\n\r\nx\r\n");
  // The folder and the group of the cookie, among other cookies.
  std::string reply = Ask(std::string("GET /list.htm HTTP/1.0") + kAuth +
                          "\r\nCookie: &B=Saved&F=Work; theme=dark");
  EXPECT_NE(reply.find("Set-Cookie: &B=Saved&F=Work; expires=Tue, 30-Dec-2099 23:59:59 GMT\r\n"),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find("1 s\n"), std::string::npos);
  for (const char* auth : {"\r\nAuthorization: Basic !!!", "\r\nAuthorization: Basic YW5u",
                           "\r\nAuthorization: Basic YW5uOndyb25n", ""})
    EXPECT_TRUE(
        Ask(std::string("GET /list.htm HTTP/1.0") + auth).starts_with("HTTP/1.0 401 Unauthorized"))
        << auth;

  // A form of another site (or of none) moves nothing; ours does.
  const std::string post = std::string("POST /move.htm HTTP/1.0") + kAuth + "\r\nContent-Length: 5";
  for (const char* from : {"\r\nOrigin: http://evil.example\r\nReferer: http://mail/",
                           "\r\nOrigin: null", "\r\nReferer: http://mail.evil.example/",
                           "\r\nReferer: http://mail:3128@evil.example/", ""})
    EXPECT_NE(Ask(post + from, "d1=on").find("200 OK"), std::string::npos) << from;
  EXPECT_TRUE(fs::exists(Box("1.msg")) && !fs::exists(Box("Saved/2.msg")));
  EXPECT_NE(Ask(post + "\r\nOrigin: http://MAIL:3128", "d1=on").find("200 OK"), std::string::npos);
  EXPECT_TRUE(!fs::exists(Box("1.msg")) && fs::exists(Box("Saved/2.msg")));
}

}  // namespace
}  // namespace netrove
