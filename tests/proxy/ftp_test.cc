// ftp:// through the proxy: the URL split, listing lines, page lines and
// the names and stamps of resume files.
#include <gtest/gtest.h>

#include "proxy/ftp_over_http.h"

namespace netrove {
namespace {

struct UrlCase {
  const char* url;
  const char *host, *user, *password, *path;
};

TEST(FtpUrlTest, SplitsUserHostAndPathAfterDecoding) {
  const std::string anonymous(kFtpAnonymousPassword);
  const UrlCase cases[] = {
      {"ftp://host/pub/a.txt", "host", "anonymous", anonymous.c_str(), "/pub/a.txt"},
      {"ftp://host:2121", "host:2121", "anonymous", anonymous.c_str(), "/"},
      {"ftp://ann:s%40cret@host/x", "host", "ann", "s@cret", "/x"},
      {"ftp://a@b@host/", "host", "a@b", "", "/"},  // the last "@" ends the user part
      {"ftp://ann:@host/", "host", "ann", "", "/"},
      {"FTP://host\\dir\\my+file%20b", "host", "anonymous", anonymous.c_str(), "/dir/my file b"},
  };
  for (const UrlCase& c : cases) {
    std::optional<FtpUrl> url = ParseFtpUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ((std::vector<std::string>{url->host_text, url->user, url->password, url->path}),
              (std::vector<std::string>{c.host, c.user, c.password, c.path}))
        << c.url;
  }
  // Each would end the FTP command it goes into and start one of its own.
  for (const char* bad : {"ftp://host/a%0d%0aDELE%20b", "ftp://u%0a:p@host/", "ftp://u:p%0d@host/",
                          "ftp://host/a%00b", "ftp://ho%0ast/"})
    EXPECT_FALSE(ParseFtpUrl(bad)) << bad;
}

struct ListingCase {
  const char *line, *permissions, *size, *date, *name;
};

TEST(FtpListingTest, SplitsLongListingLines) {
  const ListingCase cases[] = {
      {"-rw-r--r--   1 ftp  ftp   1048576 Dec 07 17:40 file.bin", "-rw-r--r--", "1048576",
       "Dec 07 17:40 ", "file.bin"},
      {"drwxr-xr-x 2 root root 4096 Jan  1  2020 pub", "drwxr-xr-x", "4096", "Jan 1 2020 ", "pub"},
      {"-rw-r--r-- 1 a b 5 Jan 1 2020 two  blanks and more ", "-rw-r--r--", "5", "Jan 1 2020 ",
       "two  blanks and more "},
      {"lrwxrwxrwx 1 a b 7 Mar 3 10:00 latest -> rel-1.0", "lrwxrwxrwx", "7", "Mar 3 10:00 ",
       "latest"},
      {"-rw-r--r-- 1 a b 7 Mar 3 10:00 not -> a link", "-rw-r--r--", "7", "Mar 3 10:00 ",
       "not -> a link"},
  };
  for (const ListingCase& c : cases) {
    std::optional<FtpListingEntry> e = ParseListingLine(c.line);
    ASSERT_TRUE(e) << c.line;
    EXPECT_EQ((std::vector<std::string>{e->permissions, e->size_text, e->date_text, e->name}),
              (std::vector<std::string>{c.permissions, c.size, c.date, c.name}))
        << c.line;
  }
  for (const char* skipped :
       {"drwxr-xr-x 2 a b 4096 Jan 1 2020 .", "drwxr-xr-x 2 a b 4096 Jan 1 2020 ..", "total 12",
        "-rw-r--r-- 1 a b 5 Jan 1 2020", "", "          "})
    EXPECT_FALSE(ParseListingLine(skipped)) << skipped;
}

// What a directory and a file look like on the page, and that nothing a
// server names reaches the page as markup or breaks out of a link.
TEST(FtpListingTest, PageLinesAlignAndEscape) {
  FtpListingEntry dir{"drwxr-xr-x", "4096", "Jan 1 2020 ", "pub"};
  EXPECT_EQ(FtpListingPageLine(dir, "/"),
            "Jan 1 2020   <FONT COLOR=\"BLUE\">       Directory</FONT> <A HREF=\"/pub/\">pub</A>");
  FtpListingEntry file{"-rw-r--r--", "1234567", "Dec 07 17:40 ", "a b+c.txt"};
  EXPECT_EQ(FtpListingPageLine(file, "/my dir/"),
            "Dec 07 17:40 " + std::string(7, ' ') +
                "1,234,567 <A HREF=\"/my%20dir/a%20b%2Bc.txt\">a b+c.txt</A>");
  file.size_text = "12x<b>";
  file.date_text = "<i> 1 2 ";
  file.name = "<script>alert(\"x\")</script>&#'?%`";
  const std::string line = FtpListingPageLine(file, "/\"><img/");
  EXPECT_EQ(line, "&lt;i&gt; 1 2" + std::string(16, ' ') +
                      "12x&lt;b&gt; <A HREF=\"/%22%3E%3Cimg/"
                      "%3Cscript%3Ealert(%22x%22)%3C/script%3E&amp;%23%27%3F%25%60\">"
                      "&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;#&#39;?%`</A>");
  EXPECT_EQ(FtpLinkPath(std::string("\x01\x7f\xe9 ", 4)), "%01%7F%E9%20");
  EXPECT_NE(FtpDirectoryPageHead("<b>", "h<1>").find("<H2>FTP &lt;b&gt; at h&lt;1&gt;</H2>"),
            std::string::npos);
}

TEST(FtpResumeTest, KeysAndStamps) {
  EXPECT_EQ(FtpResumeKey("host:2121", "/pub/a?b*c\\d"), "host+2121+pub+a+b+c+d");
  EXPECT_EQ(FtpResumeKey("h", "/../x"), "h+..+x");  // no "/" left: stays in its directory
  const std::string long_path = "/" + std::string(251, 'p');
  EXPECT_EQ(FtpResumeKey("host", long_path.substr(0, 251))->size(), 255u);
  // Cut to 255 characters, two long names would share one file.
  EXPECT_FALSE(FtpResumeKey("host", long_path));
  EXPECT_FALSE(FtpResumeKey("", ""));
  EXPECT_FALSE(FtpResumeKey(".", ""));
  EXPECT_FALSE(FtpResumeKey("", ".."));

  EXPECT_EQ(FtpResumeStamp("1048576", "Dec 07 17:40 "), "1048576Dec 07 17:40 ");
  EXPECT_NE(FtpResumeStamp("1048577", "Dec 07 17:40 "), FtpResumeStamp("1048576", "Dec 07 17:40 "));
  EXPECT_EQ(FtpResumeStamp(std::string(300, '9'), "Jan 1 2020 ").size(), 255u);
  EXPECT_EQ(FtpErrorMessage(9), "FTP don't support PASSIVE mode");
  EXPECT_EQ(FtpErrorMessage(11), "Unknown error");
}

}  // namespace
}  // namespace netrove
