/*
 * Gathers form fields from requests held in memory and checks which pairs come out, in which
 * order, and what remains of the body. TestRequest builds the request, and the helpers run each
 * coroutine to its end on an io_context of its own, so the tests read as plain calls. ParseForm
 * stores its result in req.form; FormValue fills the same field on its first call and answers
 * later calls from it, so the order of lookups matters. The later tests push bodies and queries
 * past the size bounds and watch the temporary files of multipart uploads, which last until the
 * on_finish callbacks run.
 */
#include "http/form.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <filesystem>
#include <memory>

#include "url/url.h"

namespace {

namespace fs = std::filesystem;

// An exception from the task is thrown again in the completion handler, from where it leaves
// ctx.run() and fails the calling test instead of vanishing.
void RunTask(asio::awaitable<void> task) {
  asio::io_context ctx;
  asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

// The view in name stays valid throughout, because ctx.run() returns only once the coroutine is
// done.
std::string Value(http::Request& req, std::string_view name) {
  asio::io_context ctx;
  std::string out;
  asio::co_spawn(ctx, http::FormValue(req, name), [&](std::exception_ptr e, std::string v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  ctx.run();
  return out;
}

// A request as the server hands it over, with its body in memory.
struct TestRequest {
  TestRequest(std::string method, std::string content_type, std::string body,
              std::string query = "")
      : body_(std::make_unique<http::StringBody>(std::move(body))) {
    req.method = std::move(method);
    if (!content_type.empty()) req.headers.Add("Content-Type", std::move(content_type));
    req.raw_query = std::move(query);
    req.has_query = !req.raw_query.empty();
    req.body = body_.get();
  }
  // What the handler left unread.
  std::string Rest() {
    // Reads with a cap of 1 << 30 bytes. A read that fails also yields an empty string, so an
    // empty result alone does not prove that the body was used up.
    asio::io_context ctx;
    std::string out;
    asio::co_spawn(ctx, http::ReadAll(*req.body, 1 << 30),
                   [&](std::exception_ptr, std::expected<std::string, http::ReadAllFailure> r) {
                     out = r.value_or("");
                   });
    ctx.run();
    return out;
  }
  // req.body is a bare pointer to this object. It lives on the heap, so its address holds even if
  // the TestRequest is moved, and being declared first it is destroyed after req.
  std::unique_ptr<http::StringBody> body_;
  http::Request req;
};

const std::string kUrlEncoded = "application/x-www-form-urlencoded";

struct FormCase {
  const char* name;
  std::string method;
  std::string content_type;
  std::string body;
  std::string query;
  // Pairs are written in the order they are gathered, with a repeated name listed once per value.
  http::Values want;
};

class FormTest : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormTest, Gathers) {
  const FormCase& c = GetParam();
  TestRequest t(c.method, c.content_type, c.body, c.query);
  RunTask(http::ParseForm(t.req));
  // The form must be set even when nothing was found: SimilarMediaType expects an empty form, not
  // a missing one.
  ASSERT_TRUE(t.req.form.has_value());
  EXPECT_EQ(*t.req.form, c.want);
}

// A URL-encoded body goes before the query, a multipart body after it. The body counts only for
// POST, PUT and PATCH here; the GET row takes just the query. A pair that cannot be read is
// dropped without harming its neighbours: "a=1;b=2&c=3" keeps only c, and "%zz" and the cut-off
// "%4" lose only their own pairs. A broken multipart body adds nothing, but the query still
// counts.
INSTANTIATE_TEST_SUITE_P(
    Table, FormTest,
    ::testing::Values(
        FormCase{"BodyThenQuery",
                 "POST",
                 kUrlEncoded,
                 "userLink=http%3A%2F%2Fx%2Fa+b&a=1",
                 "userLink=q&z=2",
                 {{"userLink", "http://x/a b"}, {"a", "1"}, {"userLink", "q"}, {"z", "2"}}},
        FormCase{"MediaTypeCaseAndParameters",
                 "PUT",
                 "Application/X-WWW-Form-URLEncoded ; charset=UTF-8",
                 "a=1",
                 "",
                 {{"a", "1"}}},
        FormCase{"Patch", "PATCH", kUrlEncoded, "a=1", "", {{"a", "1"}}},
        FormCase{"SemicolonPairDropped",
                 "POST",
                 kUrlEncoded,
                 "a=1;b=2&c=3",
                 "d=4;&e=5",
                 {{"c", "3"}, {"e", "5"}}},
        FormCase{"BadEscapeDropped", "POST", kUrlEncoded, "a=%zz&b=%4&c=ok", "", {{"c", "ok"}}},
        FormCase{"EmptyPairsSkipped", "POST", kUrlEncoded, "&&a=&", "", {{"a", ""}}},
        FormCase{"QueryOnlyForGet", "GET", kUrlEncoded, "a=body", "a=query", {{"a", "query"}}},
        FormCase{"OtherMediaType", "POST", "text/plain", "a=1", "b=2", {{"b", "2"}}},
        FormCase{"NoMediaType", "POST", "", "a=1", "b=2", {{"b", "2"}}},
        FormCase{"SimilarMediaType", "POST", "application/x-www-form-urlencoded-x", "a=1", "", {}},
        FormCase{"MultipartQueryFirst",
                 "POST",
                 "multipart/form-data; boundary=XyZ",
                 "--XyZ\r\nContent-Disposition: form-data; name=\"userLink\"\r\n\r\nbody\r\n"
                 "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\n\r\n"
                 "file bytes\r\n--XyZ--\r\n",
                 "userLink=query",
                 {{"userLink", "query"}, {"userLink", "body"}}},
        FormCase{"MultipartWithoutBoundary",
                 "POST",
                 "multipart/form-data",
                 "--X\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--X--",
                 "q=1",
                 {{"q", "1"}}},
        FormCase{"MultipartBrokenAddsNothing",
                 "POST",
                 "multipart/form-data; boundary=X",
                 "--X\r\nContent-Disposition: form-data; name=a\r\n\r\n1",
                 "q=1",
                 {{"q", "1"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FormValueTest, FirstValueWinsAndMissingIsEmpty) {
  TestRequest t("POST", kUrlEncoded, "userLink=first&userLink=second", "userLink=third");
  EXPECT_EQ(Value(t.req, "userLink"), "first");
  EXPECT_EQ(Value(t.req, "userlink"), "");  // names are case-sensitive
  EXPECT_EQ(Value(t.req, "missing"), "");
}

TEST(FormValueTest, QueryFallbackWhenBodyLacksField) {
  TestRequest t("POST", kUrlEncoded, "other=1", "userLink=https%3A%2F%2Fq");
  EXPECT_EQ(Value(t.req, "userLink"), "https://q");
}

TEST(FormValueTest, GatheredOnce) {
  TestRequest t("POST", kUrlEncoded, "a=1", "");
  EXPECT_EQ(Value(t.req, "a"), "1");
  // The form was stored by the lookup of "a", so a query changed after that is not seen.
  t.req.raw_query = "a=0&b=2";
  EXPECT_EQ(Value(t.req, "b"), "");
}

TEST(FormValueTest, BodyOverLimitContributesNothing) {
  // "a=" takes 2 bytes, so the body is exactly kMaxFormBody long, the largest that is accepted.
  std::string at_limit = "a=" + std::string(http::kMaxFormBody - 2, 'x');
  TestRequest fits("POST", kUrlEncoded, at_limit, "q=1");
  EXPECT_EQ(Value(fits.req, "a").size(), http::kMaxFormBody - 2);
  EXPECT_FALSE(fits.req.close_after_answer);

  // The added "x" is the byte that goes over. The body is then dropped whole, not cut short: "a"
  // is empty although most of its value lay within the limit, and only the query counts.
  TestRequest over("POST", kUrlEncoded, at_limit + "x&b=2&more", "q=1");
  EXPECT_EQ(Value(over.req, "a"), "");
  EXPECT_EQ(Value(over.req, "b"), "");
  EXPECT_EQ(Value(over.req, "q"), "1");
  EXPECT_TRUE(over.req.close_after_answer);
  // One byte past the bound was read; the rest is left for the server.
  EXPECT_EQ(over.Rest(), "&b=2&more");
}

// Tiny pairs past the bound on what a form keeps: FormValue's own field is still found with
// its first decodable value and the body still beats the query, while the form holds only the
// pairs before the bound.
TEST(FormValueTest, FieldPastTheKeepingBoundIsStillFound) {
  // Every "a&" is a pair with an empty value, so the filler holds half as many pairs as it has
  // bytes. The check on form->size() below uses this to show that some were not kept.
  std::string filler;
  while (filler.size() < 2 * http::kFormSlack) filler += "a&";
  struct Case {
    const char* name;
    std::string body;
    std::string query;
    std::string want;
  } cases[] = {
      {"BodyBeatsQuery", "x=1&" + filler + "userLink=late&b=2", "userLink=q&c=3", "late"},
      {"UndecodableFirstValueSkipped", "x=1&" + filler + "userLink=%zz&userLink=ok", "userLink=q",
       "ok"},
      {"QueryAfterFullBody", "x=1&" + filler + "b=2", "userLink=q&c=3", "q"},
      {"NowhereIsEmpty", "x=1&" + filler, "c=3", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRequest t("POST", kUrlEncoded, c.body, c.query);
    // This has to be the first lookup. The field is searched for while the form is being gathered;
    // a later call sees only the pairs that were kept, which is why "b" comes back empty below.
    EXPECT_EQ(Value(t.req, "userLink"), c.want);
    ASSERT_TRUE(t.req.form.has_value());
    EXPECT_LT(t.req.form->size(), filler.size() / 2);
    EXPECT_EQ(Value(t.req, "x"), "1");  // before the bound
    EXPECT_EQ(Value(t.req, "b"), "");   // after it
    EXPECT_EQ(Value(t.req, "c"), "");
  }
}

TEST(FormValueTest, KeptPairsAreAPrefixOfTheWholeForm) {
  std::string body;
  // Each pair has a different number as its name, so a gap or a swap among the kept pairs would
  // show in the comparison.
  for (int i = 0; body.size() < 2 * http::kFormSlack; ++i) body += std::to_string(i) + "&";
  TestRequest t("POST", kUrlEncoded, body, "q=1");
  RunTask(http::ParseForm(t.req));
  http::Values whole;
  // Parses the same input without the bound, for reference. The body already ends in "&", and the
  // empty pair this makes is skipped.
  url::ParseQuery(body + "&q=1", whole);
  ASSERT_TRUE(t.req.form.has_value());
  // Must stop the test on failure: std::equal below walks whole for as many pairs as the form has,
  // and would run past its end if the form were longer.
  ASSERT_LT(t.req.form->size(), whole.size());
  EXPECT_GT(t.req.form->size(), 0u);
  EXPECT_TRUE(std::equal(t.req.form->begin(), t.req.form->end(), whole.begin()));
}

// A multipart form after a query too big to keep whole: the field is still found in the body.
TEST(FormValueTest, MultipartFieldPastAnOversizedQuery) {
  std::string query;
  while (query.size() < 2 * http::kFormSlack) query += "a&";
  // For multipart the query is gathered first, so it has used up the room before the body is
  // reached.
  TestRequest t("POST", "multipart/form-data; boundary=X",
                "--X\r\nContent-Disposition: form-data; name=\"userLink\"\r\n\r\nbody\r\n--X--",
                query);
  EXPECT_EQ(Value(t.req, "userLink"), "body");
}

TEST(FormValueTest, OtherBodiesAreLeftUnread) {
  TestRequest t("POST", "text/plain", "a=1");
  EXPECT_EQ(Value(t.req, "a"), "");
  // A body of another type is not touched, so a handler can still read it itself.
  EXPECT_EQ(t.Rest(), "a=1");
}

// A private $TMPDIR so the test can see the multipart temporary files.
class MultipartFormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/form-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Copied into a string because the setenv below may invalidate the pointer from getenv. An
    // empty optional means the variable was not set at all, and TearDown then removes it.
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  std::size_t TempFileCount() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  std::string dir_;
  std::optional<std::string> old_tmpdir_;
};

// Makes one part with the boundary that kMultipart names. The caller has to append the closing
// "--b0undary--".
std::string Part(std::string_view disposition, std::string_view content) {
  return "--b0undary\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n\r\n" +
         std::string(content) + "\r\n";
}

const std::string kMultipart = "multipart/form-data; boundary=b0undary";

TEST_F(MultipartFormTest, LargeFileLivesUntilTheAnswerIsFinished) {
  // Two uploads of very different size: the 33554433 bytes end up in a file, the 4 bytes of "tiny"
  // do not, so exactly one temporary file is expected. The text field comes last and so can be
  // found only if parsing gets through both.
  std::string body = Part("name=\"small\"; filename=\"s.txt\"", "tiny") +
                     Part("name=\"big\"; filename=\"b.bin\"", std::string(33554433, 'b')) +
                     Part("name=\"userLink\"", "https://x/") + "--b0undary--\r\n";
  TestRequest t("POST", kMultipart, std::move(body));
  EXPECT_EQ(Value(t.req, "userLink"), "https://x/");
  EXPECT_EQ(Value(t.req, "small"), "");  // files are not form values
  ASSERT_EQ(TempFileCount(), 1u);
  auto entry = *fs::directory_iterator(dir_);
  EXPECT_EQ(fs::file_size(entry.path()), 33554433u);
  EXPECT_TRUE(entry.path().filename().string().starts_with("multipart-"));

  ASSERT_FALSE(t.req.on_finish.empty());
  // The test runs the callbacks itself, in place of the server. Until then the file must exist,
  // since a handler may still need it while it answers.
  for (auto& done : t.req.on_finish) done();
  EXPECT_EQ(TempFileCount(), 0u);
}

TEST_F(MultipartFormTest, SmallFilesNeedNoTemporaryFile) {
  TestRequest t("POST", kMultipart,
                Part("name=\"f\"; filename=\"s.txt\"", "tiny") + Part("name=\"a\"", "1") +
                    "--b0undary--\r\n");
  EXPECT_EQ(Value(t.req, "a"), "1");
  EXPECT_EQ(TempFileCount(), 0u);
  EXPECT_TRUE(t.req.on_finish.empty());
}

TEST_F(MultipartFormTest, FieldBudgetOverrunAddsNoFields) {
  // The small field comes first and is read without trouble, yet it must be gone too: once the
  // fields are too large together, none of them are kept and only the query remains.
  std::string body = Part("name=\"a\"", "1") + Part("name=\"big\"", std::string(44040192, 'v')) +
                     "--b0undary--\r\n";
  TestRequest t("POST", kMultipart, std::move(body), "q=1");
  EXPECT_EQ(Value(t.req, "a"), "");
  EXPECT_EQ(Value(t.req, "big"), "");
  EXPECT_EQ(Value(t.req, "q"), "1");
  EXPECT_EQ(TempFileCount(), 0u);
}

}  // namespace
