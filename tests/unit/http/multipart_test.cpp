/*
 * Feeds hand-written multipart bodies with the boundary B to http::ReadMultipartForm and checks
 * the fields, files, headers and temporary files that come out. Field, File and kEnd assemble a
 * body, TrickleBody serves it in reads of limited size, and RunTask drives the coroutine to its
 * end so that the tests can stay synchronous. Tests whose bodies hold files run under
 * MultipartTest, which points TMPDIR at a fresh directory and removes it afterwards. The
 * parameterized suites do without it, since none of their parts has a file name.
 */
#include "http/multipart.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Blocks the calling thread until the task is done. An exception from the coroutine is rethrown in
// the completion handler, leaves ctx.run() and so reaches the test; without one, the handler has
// filled out by the time run() returns, which makes the dereference below valid.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out = std::move(value);
  });
  ctx.run();
  return std::move(*out);
}

// A body that hands out at most `step` bytes per read, then optionally fails instead of ending,
// so that every boundary and header can straddle two reads.
class TrickleBody final : public http::Body {
 public:
  TrickleBody(std::string data, std::size_t step, bool fail_at_end = false)
      : data_(std::move(data)), step_(step), fail_at_end_(fail_at_end) {}
  asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char> out) override {
    // The smallest of the caller's room, the step and what is left. Ten bytes with a step of 3 and
    // ample room come as 3, 3, 3 and 1, then 0 for the end. The subtraction cannot wrap, because
    // pos_ never passes data_.size().
    std::size_t n = std::min({out.size(), step_, data_.size() - pos_});
    // All the data has been served before the failure, so the reader meets it exactly where it
    // would otherwise see the end.
    if (n == 0 && fail_at_end_) co_return std::unexpected(std::string("connection reset"));
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
  bool fail_at_end_;
};

// The final line end belongs to the delimiter that follows, not to the value. That is why parts
// can simply be joined and kEnd starts directly with its dashes. The name goes between the quotes
// as it is, so one with a quote in it has to be written out by hand, as the split table does.
std::string Field(std::string_view name, std::string_view value) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// Built like Field, with a filename, which makes the part a file, and a fixed content type that
// the tests can look up in the part's header.
std::string File(std::string_view name, std::string_view filename, std::string_view content) {
  return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
         std::string(filename) + "\"\r\nContent-Type: text/plain\r\n\r\n" + std::string(content) +
         "\r\n";
}

const std::string kEnd = "--B--\r\n";

// The body lives in this frame and is passed by reference, which works because RunTask does not
// return before the coroutine has ended. The default step is larger than any body built here, so
// it does not cut the reads short.
std::expected<http::MultipartForm, std::string> Read(const std::string& body,
                                                     http::MultipartLimits limits = {},
                                                     std::size_t step = 1 << 20) {
  TrickleBody b(body, step);
  return RunTask(http::ReadMultipartForm(b, "B", limits));
}

// A private temporary directory as $TMPDIR for each test.
class MultipartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/multipart-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Copied before setenv runs, since changing the variable may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    // The optional tells a variable that was unset from one that was set but empty, and each state
    // is put back as it was.
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  // Looks at the directory itself and not at what a form reports, so a file left behind after a
  // failed read shows up too.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(MultipartTest, FieldsAndSmallFileStayInMemory) {
  // The text before the first delimiter and after the closing one is dropped. Both values of a are
  // kept in the order sent, with the file between them going to files instead.
  auto form = Read("preamble\r\n" + Field("a", "1") + File("up", "dir/sub/f.txt", "hello") +
                   Field("a", "2") + kEnd + "epilogue");
  ASSERT_TRUE(form.has_value()) << form.error();
  EXPECT_EQ(form->values, (http::Values{{"a", "1"}, {"a", "2"}}));
  ASSERT_EQ(form->files.size(), 1u);
  const http::FilePart& f = form->files[0];
  EXPECT_EQ(f.field, "up");
  // Only the last path component is kept: dir/sub/f.txt becomes f.txt.
  EXPECT_EQ(f.filename, "f.txt");
  EXPECT_TRUE(f.InMemory());
  EXPECT_EQ(f.size, 5);
  EXPECT_EQ(ReadFilePart(f).value(), "hello");
  EXPECT_EQ(f.header.Value("content-type"), "text/plain");
  EXPECT_TRUE(form->temp_files.empty());
  EXPECT_TRUE(TempFiles().empty());
}

// Bodies whose parts are tricky to delimit, each read whole and in pieces of every size.
struct SplitCase {
  const char* name;
  std::string body;
  http::Values want;
};

class MultipartSplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(MultipartSplitTest, SameResultAtEveryReadSize) {
  const SplitCase& c = GetParam();
  // Starts at 1, because a step of 0 would look like the end of the body at once.
  for (std::size_t step = 1; step <= c.body.size(); ++step) {
    auto form = Read(c.body, {}, step);
    ASSERT_TRUE(form.has_value()) << "step " << step << ": " << form.error();
    EXPECT_EQ(form->values, c.want) << "step " << step;
  }
}

// A delimiter has to start a line and be followed by a line end, with blanks allowed before it, or
// by two dashes. So --Bx and --B-x stay part of the value, and "ignored --B" and "--B-" stay part
// of the preamble. A part that has no name or is not form-data is skipped without failing the
// form.
INSTANTIATE_TEST_SUITE_P(
    Table, MultipartSplitTest,
    ::testing::Values(
        SplitCase{"Plain", Field("x", "y") + kEnd, {{"x", "y"}}},
        SplitCase{"EmptyValueAndNoClosingLineEnd", Field("x", "") + "--B--", {{"x", ""}}},
        SplitCase{"BoundaryLookalikesInValue",
                  Field("x", "a\r\n--Bx\r\n--\r\n-B\r\nx--B\r\n--B-x") + kEnd,
                  {{"x", "a\r\n--Bx\r\n--\r\n-B\r\nx--B\r\n--B-x"}}},
        SplitCase{"TransportPadding",
                  "--B \t\r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--B--",
                  {{"x", "v"}}},
        SplitCase{
            "PartsWithoutNameSkipped",
            "--B\r\n\r\nno headers\r\n--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n"
            "not form-data\r\n" +
                Field("k", "v") + kEnd,
            {{"k", "v"}}},
        SplitCase{"FoldedHeaderAndQuotedName",
                  "--B\r\nContent-Disposition: form-data;\r\n name=\"a\\\"b\"\r\n\r\nv\r\n" + kEnd,
                  {{"a\"b", "v"}}},
        SplitCase{"PreambleAndEpilogue",
                  "ignored --B\r\n--B-\r\n" + Field("x", "1") + kEnd + "junk",
                  {{"x", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct BadCase {
  const char* name;
  std::string body;
};

class MultipartBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(MultipartBadTest, FailsWithoutFields) {
  auto form = Read(GetParam().body);
  EXPECT_FALSE(form.has_value());
}

// Truncated and EndsAtDelimiter hold a complete field first: a body without its closing delimiter
// fails as a whole and does not return the fields read so far.
INSTANTIATE_TEST_SUITE_P(
    Table, MultipartBadTest,
    ::testing::Values(BadCase{"Empty", ""}, BadCase{"NoBoundary", "just text"},
                      BadCase{"OtherBoundary", "--C\r\n\r\nx\r\n--C--"},
                      BadCase{"Truncated", Field("x", "1") +
                                               "--B\r\nContent-Disposition: form-data; "
                                               "name=y\r\n\r\nunfinished"},
                      BadCase{"HeaderBlockCut", "--B\r\nContent-Disposition: form-data"},
                      BadCase{"EndsAtDelimiter", Field("x", "1") + "--B"},
                      BadCase{"GarbageOnBoundaryLine", "--B x\r\n\r\nv\r\n--B--"},
                      BadCase{"HeaderWithoutColon", "--B\r\nnot a header\r\n\r\nv\r\n--B--"},
                      BadCase{"FoldBeforeAnyHeader", "--B\r\n folded\r\n\r\nv\r\n--B--"}),
    [](const auto& info) { return std::string(info.param.name); });

// A continuation line extends the field just before it, and only that one: an earlier field of
// the same name stays as it was, and a field folded over many lines reads as one value.
TEST_F(MultipartTest, FoldedLinesJoinTheFieldBeforeThem) {
  std::string many = "X-Many: 0";
  std::string want = "0";
  for (int i = 1; i <= 2000; ++i) {
    // Tab and three-blank folds alternate, each line with a trailing blank. Every fold must come
    // out as one space, so the value reads 0 1 2 and so on up to 2000.
    many += (i % 2 ? "\r\n\t" : "\r\n   ") + std::to_string(i) + " ";
    want += " " + std::to_string(i);
  }
  const std::string body =
      "--B\r\nContent-Disposition: form-data;\r\n name=\"up\";\r\n\tfilename=\"f.txt\"\r\n"
      "X-Twice: first\r\nX-Twice: second\r\n  folded\r\n" +
      many + "\r\nX-After: z\r\n\r\ncontent\r\n" + kEnd;
  // Reads of 7 bytes split header lines and folds between two reads; the large step delivers the
  // body without such cuts.
  for (std::size_t step : {std::size_t{7}, std::size_t{1} << 20}) {
    SCOPED_TRACE(step);
    auto form = Read(body, {}, step);
    ASSERT_TRUE(form.has_value()) << form.error();
    ASSERT_EQ(form->files.size(), 1u);
    const http::Headers& h = form->files[0].header;
    EXPECT_EQ(h.Value("Content-Disposition"), "form-data; name=\"up\"; filename=\"f.txt\"");
    EXPECT_EQ(h.Values("X-Twice"), (std::vector<std::string_view>{"first", "second folded"}));
    EXPECT_EQ(h.Value("X-Many"), want);
    EXPECT_EQ(h.Value("X-After"), "z");
    // Content-Disposition, X-Twice two times, X-Many and X-After: no continuation line may turn
    // into a field of its own.
    EXPECT_EQ(h.Fields().size(), 5u);
  }
}

// The field that arrived complete is not returned, and the body's own error text comes through
// unchanged.
TEST_F(MultipartTest, ReadErrorFails) {
  TrickleBody body(Field("x", "1"), 3, /*fail_at_end=*/true);
  auto form = RunTask(http::ReadMultipartForm(body, "B"));
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error(), "connection reset");
}

TEST_F(MultipartTest, FilesBeyondMemoryGoToOneTemporaryFile) {
  // The file memory is shared by all files of the form. The first takes 6 of the 10 bytes, so the
  // second, also 6 bytes long, no longer fits in the remaining 4, though it would have fitted
  // alone.
  http::MultipartLimits limits{.file_memory = 10, .field_budget = 1 << 20};
  // The third file ends in a line end and two dashes, the beginning of a delimiter. Those bytes
  // are held back until the next ones rule a delimiter out, and then have to reach the file as
  // content.
  auto form =
      Read(File("a", "a.bin", "123456") + File("b", "b.bin", "abcdef") +
               File("c", "c.bin", std::string(100, 'z') + "\r\n--") + Field("f", "v") + kEnd,
           limits, 7);
  ASSERT_TRUE(form.has_value()) << form.error();
  EXPECT_EQ(form->values, (http::Values{{"f", "v"}}));
  ASSERT_EQ(form->files.size(), 3u);
  // The first fits in memory; the next two no longer do and share the file, one after the other.
  EXPECT_TRUE(form->files[0].InMemory());
  EXPECT_FALSE(form->files[1].InMemory());
  EXPECT_FALSE(form->files[2].InMemory());
  EXPECT_EQ(form->files[1].temp_path, form->files[2].temp_path);
  // The third file starts right behind the 6 bytes of the second.
  EXPECT_EQ(form->files[2].temp_offset, 6);
  EXPECT_EQ(ReadFilePart(form->files[0]).value(), "123456");
  EXPECT_EQ(ReadFilePart(form->files[1]).value(), "abcdef");
  EXPECT_EQ(ReadFilePart(form->files[2]).value(), std::string(100, 'z') + "\r\n--");

  // The shared path is listed once, although two parts point to it.
  ASSERT_EQ(form->temp_files.size(), 1u);
  std::vector<std::string> names = TempFiles();
  ASSERT_EQ(names.size(), 1u);
  // "multipart-" and always 16 lower-case hex digits.
  std::string_view digits = std::string_view(names[0]).substr(std::strlen("multipart-"));
  EXPECT_TRUE(names[0].starts_with("multipart-") && digits.size() == 16 &&
              digits.find_first_not_of("0123456789abcdef") == std::string_view::npos)
      << names[0];
  EXPECT_EQ(fs::path(form->temp_files[0]), fs::path(dir_) / names[0]);
  // Mode 0600: uploaded content is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(form->temp_files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Comes after the parts were read back, since those on disk are gone from here on.
  http::RemoveTempFiles(form->temp_files);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(MultipartTest, FieldBudgetOverrunFailsAndRemovesTemporaryFile) {
  http::MultipartLimits limits{.file_memory = 4, .field_budget = 200};
  // 14 bytes against a file memory of 4, so this part goes to disk in each read that includes it.
  std::string big_file = File("f", "f.bin", "more than four");
  // Well within the budget: one small field.
  auto fits = Read(big_file + Field("a", "x") + kEnd, limits);
  ASSERT_TRUE(fits.has_value()) << fits.error();
  // Without this, the file of the successful read would still be there and spoil the check after
  // the failing one.
  http::RemoveTempFiles(fits->temp_files);
  ASSERT_TRUE(TempFiles().empty());
  // Overrun by one large value, after a part has already gone to disk.
  auto form = Read(big_file + Field("a", std::string(300, 'x')) + kEnd, limits);
  ASSERT_FALSE(form.has_value());
  EXPECT_EQ(form.error(), "multipart: message too large");
  // A failed read hands the caller no form and so no list of paths; ReadMultipartForm has to
  // remove the file itself.
  EXPECT_TRUE(TempFiles().empty());
  // Many small values overrun it together.
  std::string many;
  // Ten values of 20 bytes come to 200, the whole budget, while each alone is a tenth of it.
  for (int i = 0; i < 10; ++i) many += Field("a", std::string(20, 'x'));
  EXPECT_FALSE(Read(many + kEnd, limits).has_value());
  // So does a header block that alone exceeds it.
  EXPECT_FALSE(
      Read("--B\r\nX-Long: " + std::string(300, 'h') + "\r\n\r\nv\r\n" + kEnd, limits).has_value());
}

}  // namespace
