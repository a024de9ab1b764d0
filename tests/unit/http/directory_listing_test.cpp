// The directory listing's two halves: reading a directory and writing its page.
#include "http/directory_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Each name is written twice under different rules: percent-encoded in the link and HTML-escaped
// in the text. A directory gets its slash in both, and entries keep the order they were given in.
TEST(ListingPage, LinksEveryEntryAsARelativePath) {
  std::vector<http::DirEntry> entries = {{"a b.txt", false},
                                         {"sub", true},
                                         {"c:d", false},
                                         {"<x>&'\"", false},
                                         {"caf\xC3\xA9", false}};
  EXPECT_EQ(http::ListingPage(entries),
            "<pre>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"./c:d\">c:d</a>\n"  // would otherwise read as the scheme "c"
            "<a href=\"%3Cx%3E&%27%22\">&lt;x&gt;&amp;&#39;&#34;</a>\n"
            "<a href=\"caf%C3%A9\">caf\xC3\xA9</a>\n"
            "</pre>\n");
  EXPECT_EQ(http::ListingPage({}), "<pre>\n</pre>\n");
}

TEST(ReadDirectory, SortsByByteAndMarksDirectories) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not a
  // pointer to a literal.
  char tmpl[] = "/tmp/listing-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path dir = tmpl;
  fs::create_directory(dir / "b");
  std::ofstream(dir / "a");
  std::ofstream(dir / "B");
  std::ofstream(dir / ".hidden");
  int fd = ::open(tmpl, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto entries = http::ReadDirectory(fd);
  // Removed before the assertions, so a failing one leaves no directory behind.
  fs::remove_all(dir);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 4u);
  // Byte order puts '.' before capitals and capitals before small letters. Hidden files are
  // listed, but "." and ".." are not, which makes four entries.
  const char* names[] = {".hidden", "B", "a", "b"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ((*entries)[i].name, names[i]);
    EXPECT_EQ((*entries)[i].is_dir, i == 3) << names[i];
  }
}

TEST(ReadDirectory, APlainFileIsNoDirectory) {
  // The running test binary is a regular file that exists wherever Linux mounts /proc, so nothing
  // has to be created.
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto entries = http::ReadDirectory(fd);
  ASSERT_FALSE(entries.has_value());
  EXPECT_EQ(entries.error(), ENOTDIR);
  // fcntl fails on a closed descriptor, which shows that ReadDirectory takes over `fd` even when
  // it returns an error; the caller must not close it again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed all the same
}

}  // namespace
