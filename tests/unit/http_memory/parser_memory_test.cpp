// What the form and multipart readers allocate for hostile inputs, counted exactly: this file
// replaces the global operator new and delete of its own test binary (so the other http tests
// keep the sanitizers' checks of new and delete) with the counting ones of counting.h, for
// every test of the binary. The readers run on a local io_context on the test's own thread, so
// every allocation they make is seen, and the figures are the same on every run.
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "counting.h"
#include "http/form.h"
#include "http/multipart.h"

// Every form of the plain operators is replaced, so that none of them pairs with a library's
// own (a sanitizer's, say) on the other side. Not inlined, so that g++ does not pair a `new` in
// this file with the free() below and warn.
__attribute__((noinline)) void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  void* p = std::malloc(n ? n : 1);
  memory_testing::Allocated(p);
  return p;
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
  memory_testing::Released(p);
  std::free(p);
}
void* operator new(std::size_t n) {
  void* p = ::operator new(n, std::nothrow);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return ::operator new(n, std::nothrow);
}
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { ::operator delete(p); }

namespace {

using memory_testing::Counting;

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

// A url-encoded body of `filler` repeated up to nearly the size bound, then the field.
std::string NearlyFullBody(std::string_view filler) {
  std::string body;
  const std::string_view tail = "userLink=found";
  body.reserve(http::kMaxFormBody);
  while (body.size() + filler.size() + tail.size() <= http::kMaxFormBody) body += filler;
  body += tail;
  return body;
}

// Distinct short names: "0&1&...&z&10&11&..." in base 36.
std::string DistinctNames() {
  std::string body;
  body.reserve(http::kMaxFormBody);
  for (unsigned i = 0; body.size() < http::kMaxFormBody - 64; ++i) {
    std::string name;
    for (unsigned v = i;; v /= 36) {
      name += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
      if (v < 36) break;
    }
    body += name + "&";
  }
  return body + "userLink=found";
}

struct FormCase {
  const char* name;
  std::string (*body)();
};

class FormMemoryTest : public ::testing::TestWithParam<FormCase> {};

// A pair takes 64 bytes to keep however short its text: 10 MiB of "a&" once took 34 times the
// body. The form's memory must stay a small multiple of the body, whatever the pairs look like,
// and the field must still be found after all of them.
TEST_P(FormMemoryTest, StaysASmallMultipleOfTheBody) {
  const std::string body = GetParam().body();
  auto stream = std::make_unique<http::StringBody>(body);
  http::Request req;
  req.method = "POST";
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.body = stream.get();
  std::string value;
  std::int64_t peak = 0;
  {
    Counting counting;
    value = RunTask(http::FormValue(req, "userLink"));
    peak = counting.Peak();
  }
  EXPECT_EQ(value, "found");
  RecordProperty("peak_bytes", std::to_string(peak));
  const auto size = static_cast<std::int64_t>(body.size());
  EXPECT_LE(peak, 4 * size) << "peak " << peak << " bytes for a body of " << size;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FormMemoryTest,
    ::testing::Values(FormCase{"EmptyValues", [] { return NearlyFullBody("a&"); }},
                      FormCase{"NamesAndValues", [] { return NearlyFullBody("a=b&"); }},
                      FormCase{"EmptyNames", [] { return NearlyFullBody("=&"); }},
                      FormCase{"LongValues", [] { return NearlyFullBody("a=0123456789abcdef&"); }},
                      FormCase{"DistinctNames", DistinctNames}),
    [](const auto& info) { return std::string(info.param.name); });

// A part header folded over thousands of lines once re-copied the whole value for each line, so
// the work grew with the square of its length (9 seconds for 2 MB). The bytes allocated must
// grow in proportion to the header instead; the quadratic unfolding allocated about 2 GB here.
TEST(MultipartWorkTest, FoldedHeaderCostsInProportionToItsLength) {
  std::string header = "X-Long: v";
  std::string want = "v";
  while (header.size() < 256 * 1024) {
    header += "\r\n\tfold";
    want += " fold";
  }
  const std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n" +
                           header + "\r\n\r\ncontent\r\n--B--\r\n";
  http::StringBody stream(body);
  std::expected<http::MultipartForm, std::string> form;
  std::int64_t total = 0;
  {
    Counting counting;
    form = RunTask(http::ReadMultipartForm(stream, "B"));
    total = counting.Total();
  }
  ASSERT_TRUE(form.has_value()) << form.error();
  RecordProperty("allocated_bytes", std::to_string(total));
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0].header.Value("X-Long"), want);
  const auto size = static_cast<std::int64_t>(body.size());
  EXPECT_LE(total, 16 * size) << total << " bytes allocated for a body of " << size;
}

}  // namespace
