// One parsed template rendered from many threads at once, the first rendering included, so
// the lazy analysis itself races. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "html/template.h"

namespace {

constexpr char kPage[] =
    "{{define \"link\"}}<a href=\"{{.}}\">{{.}}</a>{{end}}"
    "<title>{{.Title}}</title><script>var t = {{.Title}};</script>"
    "{{if .Error}}<p class=err>{{.Title}}</p>{{else}}{{template \"link\" .Link}}{{end}}";

html::Value DataFor(int thread) {
  return html::Value::Record(
      {{"Title", html::Value::Text("t<" + std::to_string(thread) + ">")},
       {"Error", html::Value::Bool(thread % 2 == 1)},
       {"Link", html::Value::Text(thread % 4 == 0 ? "javascript:x"
                                                  : "http://h/" + std::to_string(thread))}});
}

TEST(ConcurrencyTest, EightThreadsRenderOneTemplate) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  auto shared = html::Template::Parse("index.html", kPage);
  ASSERT_TRUE(shared.has_value()) << shared.error();

  std::atomic<bool> go{false};
  std::vector<std::vector<std::string>> outputs(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      html::Value data = DataFor(t);
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; ++r) {
        std::string out;
        auto done = (*shared)->Execute(out, data);
        outputs[t].push_back(done ? out : "error: " + done.error());
      }
    });
  }
  go = true;
  for (auto& thread : threads) thread.join();

  // Each thread's output equals a rendering by a template that no other thread touched.
  for (int t = 0; t < kThreads; ++t) {
    auto alone = html::Template::Parse("index.html", kPage);
    ASSERT_TRUE(alone.has_value());
    std::string want;
    ASSERT_TRUE((*alone)->Execute(want, DataFor(t)).has_value());
    ASSERT_EQ(outputs[t].size(), static_cast<size_t>(kRounds));
    for (const std::string& got : outputs[t]) ASSERT_EQ(got, want) << "thread " << t;
  }
}

}  // namespace
