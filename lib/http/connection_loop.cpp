// The request loop of a connection (Connection::Serve), started once the first bytes of a
// request have arrived: it reads the head against the head budget, refuses it or runs the
// handler (answering "OPTIONS *" and an expectation it cannot meet itself), finishes the
// answer, runs the request's clean-up, and goes on while the connection stays persistent.
// The bytes themselves come and go through connection_io.cpp.
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "http/connection.h"
#include "http/connection_exchange.h"
#include "http/handler_fault.h"
#include "log/log.h"

namespace http {
namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto kLinger = std::chrono::milliseconds(500);

}  // namespace

void Connection::RunOnFinish() {
  // A clean-up step that fails must not take the connection down with it, nor stop the others.
  for (auto& f : ex_->request.on_finish) {
    std::string what;
    try {
      if (f) f();
      continue;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown exception";
    }
    try {
      logging::Print("http: clean-up after a request from " + remote_addr_ + " failed: " + what);
    } catch (...) {
    }
  }
  ex_->request.on_finish.clear();
}

asio::awaitable<void> Connection::Serve(std::shared_ptr<Connection> self) {
  // One coroutine frame for the whole loop: a frame is an allocation, and each request starts
  // this anew. (`self` is only held.)
  (void)self;
  Exchange& x = *ex_;
  Request& request = x.request;
  AnswerWriter& writer = x.writer;
  BodyFraming& framing = x.framing;
  bool more = false;
  // A handler's fault is caught where it runs; this is for anything else (memory running
  // out, say), which must end this connection only, never the worker thread.
  try {
    for (;;) {
      HeadRead read = StartHead();
      if (read == HeadRead::kMore) read = co_await ReadHead();
      if (read == HeadRead::kError) {
        EndHead(true);
        co_await Refuse(x.parser.Error());
        break;
      }
      if (read != HeadRead::kHead) {
        more = read == HeadRead::kIdle;
        break;
      }
      SetDeadline(Clock::time_point::max());
      if (x.parser.HeadSize() > kInitialBuffer) x.big_head = true;

      request.remote_addr = remote_addr_;
      framing.Start(x.parser.Chunked(), request.content_length);

      const bool http11 = request.proto_minor >= 1;
      writer.Reset(AnswerContext{.head = request.method == "HEAD",
                                 .http11 = http11,
                                 .close = x.parser.WantsClose(),
                                 .keep_alive_10 = x.parser.WantsKeepAlive10()});

      if (const std::string* expect = request.headers.Get("Expect")) {
        if (ListHasToken(*expect, "100-continue")) {
          if (http11 && request.content_length != 0) framing.ExpectContinue();
        } else if (!expect->empty()) {
          // An expectation the server cannot meet: answered without running any route.
          writer.Header().Set("Connection", "close");
          writer.WriteHeader(417);
          if (shared_->observer != nullptr) shared_->observer->Refused(417);
          co_await writer.Finish();
          break;
        }
      }

      bool fault = false;
      std::string what;
      try {
        if (request.method == "OPTIONS" && request.target == "*") {
          co_await AnswerServerOptions();
        } else {
          co_await shared_->handler(request, writer);
        }
      } catch (const std::exception& e) {
        fault = true;
        what = e.what();
      } catch (...) {
        fault = true;
        what = "unknown exception";
      }
      if (fault) {
        logging::Print(HandlerFaultEntry(remote_addr_, what));
        writer.Abandon();
        RunOnFinish();
        break;
      }
      if (request.raw_query.find(';') != std::string::npos) {
        logging::Print(
            "http: the URL query holds a semicolon, which no longer separates query parameters; "
            "parts of the query may be dropped when it is parsed");
      }

      // (g++ 12: the await stands alone, outside any ?: or condition.)
      std::optional<bool> finished = writer.FinishNow();
      if (!finished) {
        const bool rest = co_await writer.Finish();
        finished = rest;
      }
      const bool sent = *finished;
      RunOnFinish();
      if (!sent) break;
      const bool close =
          writer.MustClose() || framing.Failed() || request.close_after_answer || !framing.Ended();
      if (close) {
        co_await Close(framing.MayBeArriving() || InputLeftUnread());
        break;
      }
      skip_line_ends_ = request.method == "POST" ? 4 : 0;
    }
  } catch (const std::exception& e) {
    more = false;
    LogEnded(e.what());
  } catch (...) {
    more = false;
  }
  if (!more) {
    Finish();
    co_return;
  }
  ReleaseExchange();
  Guarded([&] { WaitForRequest(true); });
}

Connection::HeadRead Connection::StartHead() {
  Exchange& x = *ex_;
  // Old clients may follow a POST body with a stray line end.
  while (skip_line_ends_ > 0 && x.rpos < x.wpos &&
         (x.buf[x.rpos] == '\r' || x.buf[x.rpos] == '\n')) {
    ++x.rpos;
    --skip_line_ends_;
  }
  if (x.rpos == x.wpos) return HeadRead::kIdle;
  skip_line_ends_ = 0;
  x.parser.Reset();
  x.request.Reset();
  in_head_ = true;
  return ParseBuffered();
}

Connection::HeadRead Connection::ParseBuffered() {
  Exchange& x = *ex_;
  auto status = x.parser.Parse(std::string_view(x.buf.get() + x.rpos, x.wpos - x.rpos), x.request);
  if (status == RequestParser::Status::kDone) {
    x.rpos += x.parser.HeadSize();
    EndHead(false);
    return HeadRead::kHead;
  }
  if (status == RequestParser::Status::kError) return HeadRead::kError;
  return HeadRead::kMore;
}

asio::awaitable<Connection::HeadRead> Connection::ReadHead() {
  // The head has begun: from now on it must arrive in full within the header timeout.
  SetDeadline(Clock::now() + shared_->options.header_timeout);
  for (;;) {
    asio::error_code ec;
    const bool filled = co_await Fill(ec);
    if (Evicted()) {
      // The heads arriving hold more than the server allows, this one among the most.
      EndHead(true);
      co_await Refuse(HeadError::kTooLarge);
      co_return HeadRead::kEnd;
    }
    if (!filled) {
      // A head cut off partway is malformed (a close before any byte of a head was a quiet
      // goodbye, seen before the head began).
      const bool cut_off = !timed_out_ && ec == asio::error::eof;
      EndHead(true);
      if (cut_off) co_await Refuse(HeadError::kBadRequest);
      co_return HeadRead::kEnd;
    }
    const HeadRead read = ParseBuffered();
    if (read != HeadRead::kMore) co_return read;
  }
}

void Connection::HoldHead() {
  // A buffer kept from an earlier request is not charged for a head that would fit the first
  // one: a connection with the usual small heads never takes the budget's lock.
  const std::size_t held = ex_->wpos - ex_->rpos >= kInitialBuffer ? ex_->cap : 0;
  if (held == head_held_) return;
  head_held_ = held;
  shared_->head_budget->Hold(*this, held);
}

void Connection::EndHead(bool closing) {
  in_head_ = false;
  if (head_held_ != 0) {
    head_held_ = 0;
    shared_->head_budget->Hold(*this, 0);
  }
  if (ex_ == nullptr || ex_->cap <= kInitialBuffer) return;
  Exchange& x = *ex_;
  const std::size_t left = x.wpos - x.rpos;
  if (closing) {
    x.buf.reset();
    x.cap = x.rpos = x.wpos = 0;
  } else if (x.cap > kKeepBuffer && left <= kInitialBuffer) {
    // What follows the head (the start of a body) fits the usual buffer: the big one goes now,
    // not when the request is over, so a slow body does not keep it.
    ReadBuffer small;
    if (!small.Allocate(kInitialBuffer)) throw std::bad_alloc();
    std::memcpy(small.get(), x.buf.get() + x.rpos, left);
    x.buf = std::move(small);
    x.cap = kInitialBuffer;
    x.rpos = 0;
    x.wpos = left;
  }
}

void Connection::OnEviction() {
  // Any thread, under the budget's lock. A connection already being destroyed gives up its
  // account in its destructor.
  auto self = weak_from_this().lock();
  if (!self) return;
  auto executor = socket_.get_executor();
  asio::post(executor, [self = std::move(self)] {
    // The read a head waits on ends, and ReadHead refuses the head. The request may have
    // come in whole meanwhile (its account ended, and with it the eviction).
    if (self->in_head_ && self->Evicted()) {
      asio::error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

asio::awaitable<void> Connection::Refuse(HeadError error) {
  std::string answer = RefusalAnswer(error);
  if (shared_->observer != nullptr) {
    // "HTTP/1.1 400 ...": the status is the second word.
    int status = 0;
    for (std::size_t i = 9; i < 12 && i < answer.size(); ++i)
      status = status * 10 + (answer[i] - '0');
    shared_->observer->Refused(status);
  }
  co_await asio::async_write(socket_, asio::buffer(answer), kUse);
  // The client may still be sending its oversized head: closing at once would reset the
  // connection and could destroy the answer before it is read.
  co_await Close(error == HeadError::kTooLarge);
}

asio::awaitable<void> Connection::Close(bool linger) {
  asio::error_code ec;
  if (linger) {
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    asio::steady_timer wait(socket_.get_executor(), kLinger);
    co_await wait.async_wait(kUse);
  }
  socket_.close(ec);
}

asio::awaitable<void> Connection::AnswerServerOptions() {
  Exchange& x = *ex_;
  x.writer.Header().Set("Content-Length", "0");
  if (x.request.content_length == 0) co_return;
  char sink[1024];
  std::size_t total = 0;
  while (total <= kMaxOptionsBodyBytes) {
    auto n = co_await ReadBody(std::span<char>(sink, sizeof sink), true);
    if (!n || *n == 0) co_return;
    total += *n;
  }
  // More than the server will read for this: refuse the rest by closing.
  x.request.close_after_answer = true;
  x.writer.Header().Set("Connection", "close");
}

}  // namespace http
