// The media-type table: the built-in entries, the lower-cased fallback, and how the host
// databases (globs2 and mime.types) extend it.
#include "http/mime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using http::MimeTable;

// An empty want stands for "no entry": Lookup answers an unknown extension with an empty string,
// not with an error.
struct TypeCase {
  const char* ext;
  const char* want;
};

class BuiltinTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(BuiltinTypeTest, Looks) {
  EXPECT_EQ(MimeTable::Builtin().Lookup(GetParam().ext), GetParam().want) << GetParam().ext;
}

// The leading dot is part of the key, so "css" finds nothing, and the blank in ".css " is not
// trimmed away. The text types come back with a charset, whereas image/svg+xml and
// application/json have none.
INSTANTIATE_TEST_SUITE_P(
    Table, BuiltinTypeTest,
    ::testing::Values(
        TypeCase{".avif", "image/avif"}, TypeCase{".css", "text/css; charset=utf-8"},
        TypeCase{".gif", "image/gif"}, TypeCase{".htm", "text/html; charset=utf-8"},
        TypeCase{".html", "text/html; charset=utf-8"}, TypeCase{".jpeg", "image/jpeg"},
        TypeCase{".jpg", "image/jpeg"}, TypeCase{".js", "text/javascript; charset=utf-8"},
        TypeCase{".mjs", "text/javascript; charset=utf-8"}, TypeCase{".json", "application/json"},
        TypeCase{".pdf", "application/pdf"}, TypeCase{".png", "image/png"},
        TypeCase{".svg", "image/svg+xml"}, TypeCase{".wasm", "application/wasm"},
        TypeCase{".webp", "image/webp"}, TypeCase{".xml", "text/xml; charset=utf-8"},
        // Exact match fails, the lower-cased one succeeds.
        TypeCase{".CSS", "text/css; charset=utf-8"}, TypeCase{".Png", "image/png"},
        // Unknown, or not an extension at all.
        TypeCase{".nope", ""}, TypeCase{"", ""}, TypeCase{"css", ""}, TypeCase{".css ", ""}));

TEST(MimeTable, Globs2AddsOnlyMissingSimpleExtensions) {
  // Seeded with the built-in entries, so that .css is already taken when the database lines
  // arrive.
  MimeTable t = MimeTable::Builtin();
  // A line holds a weight, a type and a glob, with optional flags after a further colon. A line
  // that cannot be used is skipped without ending the load: .last is still found after "junk
  // line".
  t.AddGlobs2(
      "# This file was automatically generated\n"
      "80:text/x-foo:*.foo\n"
      "50:text/x-later:*.foo\n"  // lower weight, same extension: the first one stays
      "50:image/x-bar:*.bar\n"
      "50:application/x-c:*.[ch]\n"  // a real glob pattern
      "50:application/x-readme:README*\n"
      "50:application/x-css:*.css\n"  // never replaces a built-in entry
      "50:application/x-flagged:*.flg:cs\n"
      "50:not a type:*.bad\n"
      "junk line\n"
      "50:application/x-last:*.last");  // no final line feed
  EXPECT_EQ(t.Lookup(".foo"), "text/x-foo; charset=utf-8");
  EXPECT_EQ(t.Lookup(".bar"), "image/x-bar");
  // There is no .BAR entry, so this is answered by the second lookup, with the extension
  // lower-cased.
  EXPECT_EQ(t.Lookup(".BAR"), "image/x-bar");
  EXPECT_EQ(t.Lookup(".[ch]"), "");
  // The bracket pattern is dropped whole: it is neither stored as literal text nor expanded to .c.
  EXPECT_EQ(t.Lookup(".c"), "");
  EXPECT_EQ(t.Lookup(".css"), "text/css; charset=utf-8");
  EXPECT_EQ(t.Lookup(".flg"), "application/x-flagged");
  EXPECT_EQ(t.Lookup(".bad"), "");
  EXPECT_EQ(t.Lookup(".last"), "application/x-last");
}

// Keys keep their case when stored, and Lookup tries the exact one first. Lower-casing them on the
// way in would make .C and .c one key, and one of the two types would be lost.
TEST(MimeTable, Globs2KeepsUpperAndLowerCaseEntriesApart) {
  MimeTable t;
  t.AddGlobs2("50:text/x-c++src:*.C\n50:text/x-csrc:*.c\n");
  EXPECT_EQ(t.Lookup(".C"), "text/x-c++src; charset=utf-8");
  EXPECT_EQ(t.Lookup(".c"), "text/x-csrc; charset=utf-8");
}

TEST(MimeTable, MimeTypesEntriesOverride) {
  MimeTable t = MimeTable::Builtin();
  // Here the type comes first and its extensions follow without their dots, separated by blanks or
  // tabs. A type with no extensions, such as bare/type, adds nothing.
  t.AddMimeTypes(
      "# a comment line\n"
      "application/x-thing\t\tthg thing # the rest is a comment\n"
      "text/x-sh sh\r\n"
      "image/x-new css\n"
      "bare/type\n"
      "\n");
  EXPECT_EQ(t.Lookup(".thg"), "application/x-thing");
  EXPECT_EQ(t.Lookup(".thing"), "application/x-thing");
  // Nothing from the # onwards may become an extension, neither the sign itself nor the first word
  // after it.
  EXPECT_EQ(t.Lookup(".#"), "");
  EXPECT_EQ(t.Lookup(".the"), "");
  // This line ends in CR LF; a carriage return left on the extension would make the lookup miss.
  EXPECT_EQ(t.Lookup(".sh"), "text/x-sh; charset=utf-8");
  // The reverse of AddGlobs2: a later entry replaces the built-in one, and .png stays because no
  // line names it.
  EXPECT_EQ(t.Lookup(".css"), "image/x-new");
  EXPECT_EQ(t.Lookup(".png"), "image/png");
}

// Set lower-cases the type and adds the UTF-8 charset to a text type that names none. A value that
// is not one type and one subtype stores nothing, so its lookup stays empty.
TEST(MimeTable, SetKeepsAGivenCharset) {
  MimeTable t;
  t.Set(".l1", "text/plain; charset=iso-8859-1");
  t.Set(".up", "TEXT/Plain");
  t.Set(".bad", "nonsense");
  t.Set(".bad2", "a/b/c");
  EXPECT_EQ(t.Lookup(".l1"), "text/plain; charset=iso-8859-1");
  EXPECT_EQ(t.Lookup(".up"), "text/plain; charset=utf-8");
  EXPECT_EQ(t.Lookup(".bad"), "");
  EXPECT_EQ(t.Lookup(".bad2"), "");
}

// The process-wide table: built-in entries win, the host database fills gaps, and the
// one-time load is safe when first lookups race.
TEST(TypeByExtension, ExtendsFromTheHostDatabaseOnce) {
  // Sized before the threads start, so that each thread writes an element of its own without a
  // lock and no reallocation moves the strings.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes i while the threads run. Even slots
    // ask for .CSS, a built-in type, and odd ones for .txt, which needs the host database.
    threads.emplace_back([&got, i] { got[i] = http::TypeByExtension(i % 2 ? ".txt" : ".CSS"); });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < got.size(); i += 2) EXPECT_EQ(got[i], "text/css; charset=utf-8");

  EXPECT_EQ(http::TypeByExtension(".js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(http::TypeByExtension(".no-such-extension"), "");
  bool have_db = false;
  for (const char* f :
       {"/usr/local/share/mime/globs2", "/usr/share/mime/globs2", "/etc/mime.types",
        "/etc/apache2/mime.types", "/etc/apache/mime.types", "/etc/httpd/conf/mime.types"}) {
    have_db = have_db || access(f, R_OK) == 0;
  }
  // The skip comes after the checks that hold on every host; only the .txt results depend on a
  // database being readable.
  if (!have_db) GTEST_SKIP() << "this host has no media-type database to extend the table from";
  // Every host database lists .txt as text/plain, which the built-in table lacks.
  for (size_t i = 1; i < got.size(); i += 2) EXPECT_EQ(got[i], "text/plain; charset=utf-8");
}

}  // namespace
