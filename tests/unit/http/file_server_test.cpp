// The file server, StripPrefix and ServeFile against a real directory tree built per test:
// redirects, failures, listings, preconditions, ranges, content types and HEAD.
#include "http/file_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "http/date.h"
#include "http/range.h"
#include "support/recorder.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Recorder;

constexpr std::time_t kT = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// The second of kT in three spellings that HTTP dates can take. All three are sent in requests,
// but the server writes only the first, so Last-Modified is compared with kImf alone.
const char* const kImf = "Sun, 06 Nov 1994 08:49:37 GMT";
const char* const kRfc850 = "Sunday, 06-Nov-94 08:49:37 GMT";
const char* const kAsctime = "Sun Nov  6 08:49:37 1994";

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Fills in a request by hand, with nothing parsed: path serves as both the decoded and the raw
// path, so a percent escape in it stays as written. has_query follows from a non-empty query,
// which means a bare "?" cannot be expressed here.
http::Request MakeRequest(std::string method, std::string path, std::string raw_query = "",
                          const HeaderList& headers = {}) {
  http::Request req;
  req.method = std::move(method);
  // This must copy, because the next line moves path away; with the two lines swapped, req.path
  // would be set from a moved-from string.
  req.path = path;
  req.raw_path = std::move(path);
  req.raw_query = std::move(raw_query);
  req.has_query = !req.raw_query.empty();
  for (const auto& [k, v] : headers) req.headers.Add(k, v);
  return req;
}

// Gives each request a Recorder of its own, so nothing of an earlier answer can show in a later
// one. The request is taken by value because a handler gets it by non-const reference and may
// change it.
Recorder Serve(const http::Handler& h, http::Request req) {
  Recorder rec;
  testing_support::RunHandler(h, req, rec);
  return rec;
}

// Sets the access and modification times alike, to the nanosecond. For a symbolic link it changes
// the link itself, not its target. A failed ASSERT returns from this function only: the test is
// marked as failed, but the caller runs on.
void SetTime(const fs::path& p, std::time_t sec, long nsec = 0) {
  timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The stream is a temporary, so the file is written and closed before SetTime runs; a write after
// it would move the modification time to the present. The whole string_view is written, zero bytes
// included.
void WriteFile(const fs::path& p, std::string_view content, std::time_t sec = kT, long nsec = 0) {
  std::ofstream(p, std::ios::binary) << content;
  SetTime(p, sec, nsec);
}

// Gives each test a new temporary tree and a file server over its root directory. outside.txt lies
// beside that root, not in it, so a path that managed to climb out would find a real file and fail
// the 404 checks.
class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place and creates the directory, so it needs a writable
    // buffer, and tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "file_server_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
    root_ = base_ / "root";
    fs::create_directories(root_ / "css");
    fs::create_directories(root_ / "sp ace");
    fs::create_directories(root_ / "withindex");
    fs::create_directories(root_ / "list" / "sub");
    fs::create_directories(root_ / "locked");

    WriteFile(base_ / "outside.txt", "outside the root\n");
    WriteFile(root_ / "app.js", "console.log(1);\n", kT, 500000000);  // half a second past kT
    WriteFile(root_ / "ten.json", "0123456789", kT, 250000000);
    WriteFile(root_ / "empty.json", "");
    WriteFile(root_ / "epoch.js", "epoch\n", 0);
    WriteFile(root_ / "UPPER.CSS", "body{}");
    // The length is given because the text holds zero bytes: a string_view made from the literal
    // alone would end after 7 bytes here, and would be empty for blob.zzqx below.
    WriteFile(root_ / "picture", std::string_view("GIF89a\x01\x00\x01\x00", 10));
    WriteFile(root_ / "page", "<html><body>hi</body></html>");
    WriteFile(root_ / "blob.zzqx", std::string_view("\x00\x01\x02 binary", 10));
    WriteFile(root_ / "readme.txt", "hello\n");
    WriteFile(root_ / "data.csv", "a,b\n1,2\n");
    WriteFile(root_ / ".hidden", "dot file\n");
    WriteFile(root_ / "css" / "style.css", "p{}");
    WriteFile(root_ / "withindex" / "index.html", "<p>index</p>\n");
    WriteFile(root_ / "secret.txt", "secret\n");
    WriteFile(root_ / "locked" / "inner.txt", "inner\n");
    // Link targets are relative to the directory that holds the link. link.js and dirlink lead
    // somewhere, dangling names nothing, and loop points to itself, so opening it fails with an
    // error other than "not found", which is why the tests expect 500 for it and 404 for dangling.
    fs::create_symlink("app.js", root_ / "link.js");
    fs::create_symlink("css", root_ / "dirlink");
    fs::create_symlink("missing-target", root_ / "dangling");
    fs::create_symlink("loop", root_ / "loop");

    const fs::path list = root_ / "list";
    // Each name tries a rule of the listing: a capital for the sort order, characters that need
    // escaping in HTML or in a URL, a colon that could pass for the end of a URL scheme, a space,
    // and a letter of two UTF-8 bytes.
    for (const char* name : {"b.txt", "Z", "a:b&<c>\"'", "sp ace", "\xc3\xa9"}) {
      WriteFile(list / name, "x");
    }
    fs::create_symlink("sub", list / "lnk");
    // Directory times are set once the entries exist, since adding an entry moves its directory's
    // modification time to the present. The permission changes that follow leave modification
    // times alone.
    SetTime(list / "sub", kT);
    SetTime(list, kT, 700000000);

    // Readable by an unprivileged user, except the two entries meant to be denied.
    for (const fs::path& p : fs::recursive_directory_iterator(base_)) {
      // fs::permissions follows symbolic links, so it would throw on dangling and loop. The
      // iterator does not descend into linked directories either.
      if (!fs::is_symlink(p))
        fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    }
    // The iterator does not yield base_ itself, and mkdtemp made it accessible to its owner only;
    // without this the unprivileged child of PermissionDeniedIs403 could reach nothing below it.
    fs::permissions(base_, fs::perms(0755));
    // These two come after the loop, which would otherwise give the access back. inner.txt keeps
    // its readable mode, so it is denied only through its directory.
    fs::permissions(root_ / "secret.txt", fs::perms::none);
    fs::permissions(root_ / "locked", fs::perms::none);
    SetTime(root_ / "secret.txt", kT);
    server_ = http::FileServer(root_);
  }

  // An ordinary user cannot empty a directory that has no permissions, even as its owner, so
  // locked is opened up before the tree is removed. With ec passed in, a failed removal is ignored
  // and does not throw.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_ / "locked", fs::perms::owner_all, ec);
    fs::remove_all(base_, ec);
  }

  Recorder Get(std::string path, const HeaderList& headers = {}, std::string method = "GET") {
    return Serve(server_, MakeRequest(std::move(method), std::move(path), "", headers));
  }

  // base_ is the temporary directory that TearDown removes whole; root_, the part of it that is
  // served, is the only tree a request should reach.
  fs::path base_;
  fs::path root_;
  http::Handler server_;
};

// Locations are relative, so they hold wherever the handler is mounted. A directory asked for
// without its final "/" gets its last segment plus "/"; a file asked for with one gets "../" and
// its name: from /css/style.css/, "../style.css" leads to /css/style.css. The query goes along
// unchanged.
TEST_F(FileServerTest, RedirectsToCanonicalPaths) {
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"/index.html", "", "./"},
      {"/withindex/index.html", "", "./"},
      {"/nothing/here/index.html", "", "./"},  // nothing is opened before this redirect
      {"/css", "", "css/"},
      {"/css", "a=1&b=%20", "css/?a=1&b=%20"},
      {"/dirlink", "", "dirlink/"},
      {"/sp ace", "", "sp ace/"},  // the segment goes in as it is
      {"/app.js/", "", "../app.js"},
      {"/app.js/", "v=2", "../app.js?v=2"},
      {"/css/style.css/", "", "../style.css"},
      {"/link.js/", "", "../link.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec = Serve(server_, MakeRequest("GET", c.path, c.query));
    EXPECT_EQ(rec.status, 301);
    EXPECT_EQ(rec.headers.Value("Location"), c.location);
    EXPECT_FALSE(rec.headers.Has("Content-Type"));
    EXPECT_EQ(rec.body, "");
  }
}

TEST_F(FileServerTest, ServesFilesWithTheirHeaders) {
  Recorder rec = Get("/app.js");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "console.log(1);\n");
  // 15 characters of script and the newline make 16 bytes.
  EXPECT_EQ(rec.head_headers.Value("Content-Length"), "16");
  EXPECT_EQ(rec.head_headers.Value("Accept-Ranges"), "bytes");
  // The file's time is half a second past kT; an HTTP date has whole seconds, so the fraction is
  // dropped, not rounded up.
  EXPECT_EQ(rec.head_headers.Value("Last-Modified"), kImf);
  EXPECT_EQ(rec.head_headers.Value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(rec.head_headers.Has("ETag"));

  struct Case {
    const char* path;
    const char* body;
  } cases[] = {
      {"/link.js", "console.log(1);\n"},  // symbolic links are followed
      {"/.hidden", "dot file\n"},         // dot-files are served
      {"/css/style.css", "p{}"},
      {"/withindex/", "<p>index</p>\n"},  // a directory's index.html
      {"/css/../app.js", "console.log(1);\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder r = Get(c.path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(Get("/withindex/").headers.Value("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(FileServerTest, FailuresGetTheErrorAnswer) {
  struct Case {
    // A std::string with its length, so that the zero byte in the last row reaches the server. As
    // a const char* that path would end at "/app.js" and get a 200.
    std::string path;
    int status;
    const char* body;
  } cases[] = {
      {"/nope.js", 404, "404 page not found\n"},
      {"/app.js/more", 404, "404 page not found\n"},  // a segment is a plain file
      {"/dangling", 404, "404 page not found\n"},
      {"/../outside.txt", 404, "404 page not found\n"},  // cannot leave the root
      {"/css/../../outside.txt", 404, "404 page not found\n"},
      {"/loop", 500, "500 Internal Server Error\n"},
      {std::string("/app.js\0.png", 12), 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec = Get(c.path);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.body);
    EXPECT_EQ(rec.headers.Value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(rec.headers.Value("X-Content-Type-Options"), "nosniff");
  }
}

// Root may open anything, so the denied cases run in a child that gave up its privileges.
TEST_F(FileServerTest, PermissionDeniedIs403) {
  // The child reports through a pipe because a failed expectation in a forked process would not
  // reach the parent's test result; the parent does all the checking.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    std::string out;
    // The groups go first, since changing them takes the privilege that setresuid gives up. Real,
    // effective and saved ids are all replaced, so root cannot be regained. Run by an ordinary
    // user, the test skips these calls: a file without permissions is denied to its owner as well.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      out = "cannot drop privileges";
    } else {
      // /app.js is the control: its 200 shows that the child can still read the tree, so the three
      // 403s come from the permissions of secret.txt and locked.
      for (const char* path : {"/secret.txt", "/locked/", "/locked/inner.txt", "/app.js"}) {
        Recorder rec = Get(path);
        out += std::to_string(rec.status) + " " + rec.body;
      }
    }
    (void)!write(pipe_fds[1], out.data(), out.size());
    // _exit ends the child at once. Were it to return from the test, it would run TearDown, delete
    // the tree the parent still uses, and go on with the remaining tests.
    _exit(0);
  }
  // The parent has to close its own copy of the write end, or the read loop would never see the
  // end of the pipe and would hang after the child is gone.
  close(pipe_fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) got.append(buf, n);
  close(pipe_fds[0]);
  int wstatus = 0;
  // Waiting comes after the pipe is drained, so the child can never be stuck writing while the
  // parent waits for it.
  waitpid(pid, &wstatus, 0);
  if (got == "cannot drop privileges")
    GTEST_SKIP() << "setresuid(65534) refused; no way to deny root";
  EXPECT_EQ(got,
            "403 403 Forbidden\n"
            "403 403 Forbidden\n"
            "403 403 Forbidden\n"
            "200 console.log(1);\n");
}

TEST_F(FileServerTest, ListsDirectories) {
  Recorder rec = Get("/list/");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.headers.Value("Last-Modified"), kImf);
  // Entries are sorted by byte value, so Z precedes the small letters and the two-byte letter
  // comes last. The link target is percent-escaped and the visible text HTML-escaped. "./" keeps
  // "a:" from being read as a URL scheme. The directory sub gets a final "/", but lnk, a link to
  // it, does not.
  EXPECT_EQ(rec.body,
            "<pre>\n"
            "<a href=\"Z\">Z</a>\n"
            "<a href=\"./a:b&%3Cc%3E%22%27\">a:b&amp;&lt;c&gt;&#34;&#39;</a>\n"
            "<a href=\"b.txt\">b.txt</a>\n"
            "<a href=\"lnk\">lnk</a>\n"
            "<a href=\"sp%20ace\">sp ace</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"%C3%A9\">\xc3\xa9</a>\n"
            "</pre>\n");

  // A directory without index.html under the root itself.
  Recorder top = Get("/");
  EXPECT_EQ(top.status, 200);
  // The root holds many more entries, so only two lines are looked for; the exact form of a
  // listing is settled with /list/ above.
  EXPECT_NE(top.body.find("<a href=\"css/\">css/</a>\n"), std::string::npos) << top.body;
  EXPECT_NE(top.body.find("<a href=\"dirlink\">dirlink</a>\n"), std::string::npos);
}

// A listing is dated by its directory's own modification time. One second before kT the listing is
// sent, at kT it is not; a date that cannot be read is ignored, and so is the header on a POST.
TEST_F(FileServerTest, ListingHonoursIfModifiedSince) {
  struct Case {
    const char* method;
    const char* since;
    int status;
  } cases[] = {
      {"GET", kImf, 304},  // whole seconds: the directory is 0.7 s past kT
      {"HEAD", kAsctime, 304}, {"GET", "Sun, 06 Nov 1994 08:49:36 GMT", 200},
      {"GET", "garbage", 200}, {"POST", kImf, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.since);
    Recorder rec = Get("/list/", {{"If-Modified-Since", c.since}}, c.method);
    EXPECT_EQ(rec.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(rec.body, "");
      EXPECT_FALSE(rec.headers.Has("Content-Type"));
      // Here a listing differs from a file, whose 304 does carry Last-Modified, as
      // PreconditionsInOrder expects.
      EXPECT_FALSE(rec.headers.Has("Last-Modified"));
    } else {
      EXPECT_TRUE(rec.body.starts_with("<pre>\n"));
    }
  }
}

// If-Match is judged first, and If-Unmodified-Since only in its absence; then If-None-Match, and
// If-Modified-Since only in its absence. That is why "*" outweighs a date that would give 412, and
// why "abc" with an equal date gives 200, not 304. The files have no ETag, so a listed tag matches
// nothing and only "*" does.
TEST_F(FileServerTest, PreconditionsInOrder) {
  // One second before the file's time and an hour after it. The file's extra half second must be
  // dropped before comparing: otherwise kImf would give 412 for If-Unmodified-Since and 200 for
  // If-Modified-Since.
  const std::string before = http::FormatHttpDate(kT - 1);
  const std::string after = http::FormatHttpDate(kT + 3600);
  struct Case {
    const char* method;
    HeaderList headers;
    // When If-None-Match finds a match, GET and HEAD get 304 but POST gets 412. If-Modified-Since
    // does not apply to the POST row, which gets the file.
    int status;
  } cases[] = {
      {"GET", {}, 200},
      {"GET", {{"If-Match", "*"}}, 200},
      {"GET", {{"If-Match", "\"abc\""}}, 412},
      {"GET", {{"If-Match", "W/\"abc\""}}, 412},
      {"GET", {{"If-Unmodified-Since", before}}, 412},
      {"GET", {{"If-Unmodified-Since", kImf}}, 200},  // the file is 0.5 s past kT
      {"GET", {{"If-Unmodified-Since", "yesterday"}}, 200},
      {"GET", {{"If-Match", "*"}, {"If-Unmodified-Since", before}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"HEAD", {{"If-None-Match", "*"}}, 304},
      {"POST", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-None-Match", "\"abc\""}}, 200},
      {"GET", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kImf}}, 200},
      {"GET", {{"If-Modified-Since", kImf}}, 304},
      {"GET", {{"If-Modified-Since", kRfc850}}, 304},
      {"GET", {{"If-Modified-Since", kAsctime}}, 304},
      {"GET", {{"If-Modified-Since", after}}, 304},
      {"HEAD", {{"If-Modified-Since", kImf}}, 304},
      {"GET", {{"If-Modified-Since", before}}, 200},
      {"GET", {{"If-Modified-Since", "not a date"}}, 200},
      {"POST", {{"If-Modified-Since", kImf}}, 200},
      {"GET", {{"If-Match", "\"abc\""}, {"If-None-Match", "*"}}, 412},
      {"GET", {{"If-Unmodified-Since", before}, {"If-Modified-Since", kImf}}, 412},
      {"GET", {{"If-Unmodified-Since", kImf}, {"If-None-Match", "*"}}, 304},
  };
  for (const Case& c : cases) {
    std::string trace = c.method;
    for (const auto& [k, v] : c.headers) trace += " " + k + ": " + v;
    SCOPED_TRACE(trace);
    Recorder rec = Get("/app.js", c.headers, c.method);
    EXPECT_EQ(rec.status, c.status);
    if (c.status == 304) {
      EXPECT_EQ(rec.body, "");
      EXPECT_FALSE(rec.headers.Has("Content-Type"));
      EXPECT_FALSE(rec.headers.Has("Content-Length"));
      EXPECT_EQ(rec.headers.Value("Last-Modified"), kImf);
    } else if (c.status == 412) {
      EXPECT_EQ(rec.body, "");
    } else if (c.method != std::string("HEAD")) {
      EXPECT_EQ(rec.body, "console.log(1);\n");
    }
  }
}

// A modification time of 0 counts as unknown: no Last-Modified is sent, and If-Modified-Since has
// nothing to compare with. Taken at face value, 1970 would be older than kImf and the first
// request would get a 304.
TEST_F(FileServerTest, EpochTimeIsNoTime) {
  Recorder rec = Get("/epoch.js", {{"If-Modified-Since", kImf}});
  EXPECT_EQ(rec.status, 200);
  EXPECT_FALSE(rec.headers.Has("Last-Modified"));
  EXPECT_EQ(Get("/epoch.js", {{"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}}).status,
            200);
}

// In ten.json each digit equals its offset, so a body shows which bytes were sent. An end past the
// file is cut to 9, and a range that starts at 10 or later is dropped as long as another one
// overlaps the file. Sizes are added up before merging: 0-5 and 3-9 make 6 + 7 = 13 bytes, more
// than 10, so the file goes out whole.
TEST_F(FileServerTest, ByteRanges) {
  struct Case {
    const char* range;
    int status;
    const char* content_range;  // "" for none
    const char* body;
  } cases[] = {
      {"bytes=0-0", 206, "bytes 0-0/10", "0"},
      {"bytes=-3", 206, "bytes 7-9/10", "789"},
      {"bytes=5-", 206, "bytes 5-9/10", "56789"},
      {"bytes=3-100", 206, "bytes 3-9/10", "3456789"},
      {"bytes=10-, 2-2", 206, "bytes 2-2/10", "2"},
      {"bytes=0-5,3-9", 200, "", "0123456789"},        // adds up to more than the file
      {"bytes=0-1,2-3", 206, "bytes 0-3/10", "0123"},  // touching ranges go out as one
      {"bytes=2-4, 3-3", 206, "bytes 2-4/10", "234"},  // so do overlapping ones
      {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=-0,1-1", 206, "bytes 1-1/10", "1"},
      {"bytes=10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"bytes=20-30,10-", 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"pages=1-2", 416, "", "invalid range\n"},
      {"bytes=3-1", 416, "", "invalid range\n"},
      {"bytes=x", 416, "", "invalid range\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Recorder rec = Get("/ten.json", {{"Range", c.range}});
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.headers.Value("Content-Range"), c.content_range);
    EXPECT_EQ(rec.body, c.body);
    if (c.status == 416) {
      EXPECT_EQ(rec.headers.Value("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_EQ(rec.head_headers.Value("Content-Length"), std::to_string(rec.body.size()));
      EXPECT_EQ(rec.headers.Value("Accept-Ranges"), "bytes");
      EXPECT_EQ(rec.headers.Value("Content-Type"), "application/json");
    }
  }
  // A client that sends Range on everything still gets an empty file.
  for (const char* range : {"bytes=0-", "bytes=-5", "bytes=-0"}) {
    SCOPED_TRACE(range);
    Recorder empty = Get("/empty.json", {{"Range", range}});
    // No range can overlap a file of no bytes, yet the answer is a plain 200; on ten.json the same
    // "bytes=-0" gets 416.
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.headers.Value("Content-Length"), "0");
    EXPECT_FALSE(empty.headers.Has("Content-Range"));
  }
}

// Many small ranges would make an answer many times the file: past kMaxRangeParts parts, after
// touching ranges are merged, the file goes out whole.
TEST_F(FileServerTest, ManyRangesGetTheWholeFile) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += static_cast<char>('a' + i % 26);
  WriteFile(root_ / "hundred.txt", content);
  // "0-0,2-2,4-4,...": n one-byte ranges with a gap between each.
  auto apart = [](std::size_t n) {
    // Offsets 0, 2, 4 and so on leave a gap of one byte, so merging joins none of them. The last
    // offset, 2 * (n - 1), must lie within the 100 bytes, or that range would be dropped and the
    // count be wrong: this holds while kMaxRangeParts is at most 49.
    std::string h = "bytes=";
    for (std::size_t i = 0; i < n; ++i)
      h += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return h;
  };
  Recorder most = Get("/hundred.txt", {{"Range", apart(http::kMaxRangeParts)}});
  EXPECT_EQ(most.status, 206);
  EXPECT_TRUE(most.headers.Value("Content-Type").starts_with("multipart/byteranges"));
  // Each part has one Content-Range line, and the file holds only small letters, so counting that
  // text counts the parts.
  std::size_t parts = 0;
  for (auto at = most.body.find("Content-Range: "); at != std::string::npos;
       at = most.body.find("Content-Range: ", at + 1)) {
    ++parts;
  }
  EXPECT_EQ(parts, http::kMaxRangeParts);

  Recorder over = Get("/hundred.txt", {{"Range", apart(http::kMaxRangeParts + 1)}});
  EXPECT_EQ(over.status, 200);
  EXPECT_EQ(over.body, content);
  EXPECT_FALSE(over.headers.Has("Content-Range"));
  EXPECT_FALSE(over.headers.Value("Content-Type").starts_with("multipart/"));

  // Every byte asked for one by one, in any order, is one range.
  std::string each = "bytes=";
  // The comma after the last range leaves an empty element, which has to be skipped. The hundred
  // sizes add up to exactly 100, which is not more than the file, and merging makes one range of
  // them, so the limit on parts is not met.
  for (int i = 99; i >= 0; --i) each += std::to_string(i) + "-" + std::to_string(i) + ",";
  Recorder all = Get("/hundred.txt", {{"Range", each}});
  EXPECT_EQ(all.status, 206);
  EXPECT_EQ(all.headers.Value("Content-Range"), "bytes 0-99/100");
  EXPECT_EQ(all.body, content);
}

TEST_F(FileServerTest, SeveralRangesAreMultipart) {
  Recorder rec = Get("/ten.json", {{"Range", "bytes=0-1,4-5,-1"}});
  ASSERT_EQ(rec.status, 206);
  const std::string prefix = "multipart/byteranges; boundary=";
  std::string type(rec.headers.Value("Content-Type"));
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  const std::string part = "\r\nContent-Type: application/json\r\n\r\n";
  // The line break before each later boundary belongs to the delimiter, not to the part's bytes,
  // and the closing boundary ends in two more dashes. The suffix range -1 comes out as 9-9.
  // Content-Length has to cover all of this, not just the five bytes of content.
  EXPECT_EQ(rec.body, "--" + b + "\r\nContent-Range: bytes 0-1/10" + part + "01" +  //
                          "\r\n--" + b + "\r\nContent-Range: bytes 4-5/10" + part + "45" +
                          "\r\n--" + b + "\r\nContent-Range: bytes 9-9/10" + part + "9" + "\r\n--" +
                          b + "--\r\n");
  EXPECT_EQ(rec.head_headers.Value("Content-Length"), std::to_string(rec.body.size()));
  EXPECT_FALSE(rec.headers.Has("Content-Range"));

  Recorder again = Get("/ten.json", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_NE(again.headers.Value("Content-Type"), type);  // a fresh boundary per answer
}

// The date must equal the file's second exactly: a second later fails just as a second earlier
// does, unlike in If-Unmodified-Since. Tags fail because the files have no ETag. A failed If-Range
// is no error; the Range header is ignored and the whole file goes out with 200.
TEST_F(FileServerTest, IfRangeDecidesWhetherRangesApply) {
  struct Case {
    const char* if_range;
    int status;
  } cases[] = {
      {kImf, 206},  // equal in whole seconds (the file is 0.25 s past kT)
      {kRfc850, 206},
      {"Sun, 06 Nov 1994 08:49:36 GMT", 200},
      {"Sun, 06 Nov 1994 08:49:38 GMT", 200},
      {"\"an-etag\"", 200},
      {"W/\"weak\"", 200},
      {"not a date", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range);
    Recorder rec = Get("/ten.json", {{"Range", "bytes=0-0"}, {"If-Range", c.if_range}});
    EXPECT_EQ(rec.status, c.status);
    EXPECT_EQ(rec.body, c.status == 206 ? "0" : "0123456789");
  }
}

// The extension decides before the content does: ten.json holds only digits, which sniffing would
// take for plain text, and still goes out as application/json.
TEST_F(FileServerTest, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/ten.json", "application/json"},
      {"/UPPER.CSS", "text/css; charset=utf-8"},   // lower-cased fallback
      {"/picture", "image/gif"},                   // sniffed: no extension
      {"/page", "text/html; charset=utf-8"},       // sniffed
      {"/blob.zzqx", "application/octet-stream"},  // sniffed: unknown extension
      {"/readme.txt", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Recorder rec = Get(c.path);
    EXPECT_EQ(rec.status, 200);
    EXPECT_EQ(rec.headers.Value("Content-Type"), c.type);
  }
  // From the host's database, which gives text types a charset; sniffing would say text/plain.
  if (access("/usr/share/mime/globs2", R_OK) == 0 || access("/etc/mime.types", R_OK) == 0) {
    EXPECT_EQ(Get("/data.csv").headers.Value("Content-Type"), "text/csv; charset=utf-8");
  }
}

// HEAD gives the length and type that GET would, without a single write, not even an empty one.
// Ranges still count: 2-4 gives 206 and a length of 3.
TEST_F(FileServerTest, HeadSendsHeadersOnly) {
  Recorder rec = Get("/ten.json", {}, "HEAD");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "");
  EXPECT_EQ(rec.write_calls, 0);
  EXPECT_EQ(rec.head_headers.Value("Content-Length"), "10");
  EXPECT_EQ(rec.head_headers.Value("Content-Type"), "application/json");

  Recorder range = Get("/ten.json", {{"Range", "bytes=2-4"}}, "HEAD");
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, "");
  EXPECT_EQ(range.head_headers.Value("Content-Length"), "3");
  EXPECT_EQ(range.head_headers.Value("Content-Range"), "bytes 2-4/10");

  // Other methods get the content.
  EXPECT_EQ(Get("/ten.json", {}, "DELETE").body, "0123456789");
}

TEST_F(FileServerTest, LargeFilesGoOutInChunks) {
  std::string big;
  // Counting numbers make a misplaced chunk show. The loop stops at the first size of at least
  // 196731 bytes, just over three chunks of 65536, so at least four writes are needed.
  for (int i = 0; big.size() < 3 * 65536 + 123; ++i) big += std::to_string(i) + ",";
  WriteFile(root_ / "big.dat", big);
  Recorder rec = Get("/big.dat");
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.head_headers.Value("Content-Length"), std::to_string(big.size()));
  EXPECT_TRUE(rec.body == big);
  EXPECT_GE(rec.write_calls, 4);
  EXPECT_LE(rec.largest_write, 65536u);

  Recorder part = Get("/big.dat", {{"Range", "bytes=65000-200000"}});
  EXPECT_EQ(part.status, 206);
  // The file ends before offset 200000, so the server cuts the range to the last byte, and substr
  // cuts its count of 200000 - 65000 + 1 in the same way. The range also starts inside one
  // 65536-byte stretch of the file and ends in another.
  EXPECT_TRUE(part.body == big.substr(65000, 135001));
}

// A prefix must stand in the path and, unless that is empty, in the raw path too.
// "/%73tatic/app.js" decodes to a path with the prefix, but its raw form lacks it, so it gets 404.
// What remains may be empty, as for "/static" itself.
TEST_F(FileServerTest, StripPrefixChecksBothPaths) {
  struct Seen {
    std::string path, raw_path;
  } seen;
  http::Handler spy = [&seen](http::Request& req, http::ResponseWriter&) -> asio::awaitable<void> {
    seen = {req.path, req.raw_path};
    co_return;
  };
  http::Handler strip = http::StripPrefix("/static", spy);
  struct Case {
    const char* path;
    const char* raw_path;
    int status;  // 0: reached the inner handler
    const char* inner_path;
    const char* inner_raw;
  } cases[] = {
      {"/static/app.js", "/static/app.js", 0, "/app.js", "/app.js"},
      {"/static/a/b", "/static/a%2Fb", 0, "/a/b", "/a%2Fb"},
      {"/static", "/static", 0, "", ""},
      {"/static/x", "", 0, "/x", ""},  // built in-process, without a raw path
      {"/static/app.js", "/%73tatic/app.js", 404, "", ""},
      {"/other/app.js", "/other/app.js", 404, "", ""},
      {"/stat", "/stat", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw_path);
    // Reset for each row, so that "unset" proves the inner handler was not reached. Empty strings
    // would not do, because "/static" is passed on with both paths empty.
    seen = {"unset", "unset"};
    http::Request req = MakeRequest("GET", c.path);
    // MakeRequest copied path into raw_path; the row's own value replaces it, so the two can
    // differ.
    req.raw_path = c.raw_path;
    Recorder rec = Serve(strip, std::move(req));
    if (c.status == 0) {
      EXPECT_EQ(seen.path, c.inner_path);
      EXPECT_EQ(seen.raw_path, c.inner_raw);
    } else {
      EXPECT_EQ(seen.path, "unset");
      EXPECT_EQ(rec.status, c.status);
      EXPECT_EQ(rec.body, "404 page not found\n");
    }
  }

  // Mounted: the file server sees the stripped path.
  http::Handler mounted = http::StripPrefix("/static", server_);
  EXPECT_EQ(Serve(mounted, MakeRequest("GET", "/static/css/style.css")).body, "p{}");
  // The relative redirect survives mounting: from /static/index.html, "./" leads to /static/,
  // though the file server never saw the prefix.
  EXPECT_EQ(Serve(mounted, MakeRequest("GET", "/static/index.html")).headers.Value("Location"),
            "./");
}

// The request path is joined to the root as written: with or without a final "/", or with a
// final "/.", the same names are reached and nothing above the root.
TEST_F(FileServerTest, RootSpellingsServeTheSameTree) {
  const char* paths[] = {
      "/css/style.css",         "/",          "/list/", "/withindex/", "/css", "/../app.js",
      "/css/../../outside.txt", "/./ten.json"};
  for (const std::string& root : {root_.string() + "/", root_.string() + "/."}) {
    http::Handler other = http::FileServer(root);
    for (const char* path : paths) {
      SCOPED_TRACE(root + " " + path);
      // The fixture's server, whose root has no final "/", sets the standard. The paths cover a
      // file, listings, redirects and attempts to climb out, and status, Location and body must
      // all agree.
      Recorder want = Get(path);
      Recorder got = Serve(other, MakeRequest("GET", path));
      EXPECT_EQ(got.status, want.status);
      EXPECT_EQ(got.headers.Value("Location"), want.headers.Value("Location"));
      EXPECT_EQ(got.body, want.body);
    }
  }
}

TEST_F(FileServerTest, ServeFileSendsOneFile) {
  const fs::path about = root_ / "withindex" / "index.html";
  // The handler keeps its own copy of the path, as it is called after serve_file has returned. It
  // is no coroutine itself but hands on the awaitable that ServeFile returns.
  auto serve_file = [](fs::path file) -> http::Handler {
    return [file](http::Request& req, http::ResponseWriter& w) {
      return http::ServeFile(req, w, file);
    };
  };
  http::Handler about_page = serve_file(about);

  Recorder rec = Serve(about_page, MakeRequest("GET", "/about"));
  EXPECT_EQ(rec.status, 200);
  EXPECT_EQ(rec.body, "<p>index</p>\n");
  EXPECT_EQ(rec.headers.Value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(rec.headers.Value("Last-Modified"), kImf);

  Recorder cached =
      Serve(about_page, MakeRequest("GET", "/about", "", {{"If-Modified-Since", kImf}}));
  EXPECT_EQ(cached.status, 304);
  EXPECT_EQ(cached.body, "");

  // Read afresh on every request.
  WriteFile(about, "<p>changed</p>\n", kT + 60);
  EXPECT_EQ(Serve(about_page, MakeRequest("GET", "/about")).body, "<p>changed</p>\n");

  // No canonical-path redirects for a fixed file, whatever the request path.
  EXPECT_EQ(Serve(about_page, MakeRequest("GET", "/about/")).status, 200);

  Recorder missing = Serve(serve_file(root_ / "no-such.html"), MakeRequest("GET", "/about"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  // A type the handler chose stays.
  http::Request req = MakeRequest("GET", "/about");
  // Serve would make its own Recorder, but here the type has to be set before the handler runs.
  // Without it the .html file would go out as text/html, as the first request in this test shows.
  Recorder typed;
  typed.headers.Set("Content-Type", "text/plain; charset=utf-8");
  testing_support::RunHandler(about_page, req, typed);
  EXPECT_EQ(typed.headers.Value("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
