// An in-process HTTP server for tests: a Server on 127.0.0.1 and a free port, with
// its own io_context driven by two threads, stopped and joined on destruction.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/server.h"

namespace testing_support {

class TestServer {
 public:
  explicit TestServer(http::Handler handler, http::ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.port = 0;
    server_ = std::make_unique<http::Server>(io_, std::move(handler), options);
    auto listened = server_->Listen();
    ok_ = listened.has_value();
    if (!ok_) return;
    asio::co_spawn(io_, server_->Serve(),
                   [this](std::exception_ptr, std::string) { done_.set_value(); });
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~TestServer() {
    if (ok_) {
      server_->Stop();
      done_.get_future().wait_for(std::chrono::seconds(5));
    }
    io_.stop();
    for (auto& t : threads_) t.join();
    server_.reset();
  }

  bool ok() const { return ok_; }
  std::uint16_t port() const { return server_->Port(); }

 private:
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::promise<void> done_;
  std::vector<std::thread> threads_;
  bool ok_ = false;
};

}  // namespace testing_support
