// The request loop of one connection. About 900 lines, and kept in one file on purpose: every
// step here (the wait between requests, reading a head against the head budget, reading and
// draining the body, sending the answer and the interim 100, the two time limits, the answers
// the server gives itself) works on the same socket, buffer and per-request state.
// What does not need them stands apart: head parsing (request_parser), body framing
// (body_framing), the answer's form (response_writer), the fault report (handler_fault).
#include "http/connection.h"

#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <new>
#include <tuple>
#include <typeinfo>
#include <utility>

#include "http/handler_fault.h"
#include "log/log.h"
#include "net/eager_send.h"
#include "net/plain_calls.h"

namespace http {
namespace {

constexpr auto kUse = asio::experimental::as_tuple(asio::use_awaitable);

constexpr std::size_t kInitialBuffer = 4096;
// A buffer grown past this for a huge head is not kept once the head is done with.
constexpr std::size_t kKeepBuffer = 64 * 1024;
// Room for a head at the limit plus one more read, so the parser can tell it is over.
constexpr std::size_t kMaxBuffer = kMaxHeadBytes + 16384;
constexpr std::size_t kScratch = 16384;
constexpr auto kLinger = std::chrono::milliseconds(500);
// How long a persistent connection waits silent after an answer before it looks for a FIN
// that came with the request (Connection::ProbeHalfClose).
constexpr auto kHalfCloseProbe = std::chrono::milliseconds(500);

// Allocates from the heap, exactly the size asked for: the allocator of the timer's wait, which
// stays pending while a connection is idle. asio would otherwise give it a block from its
// per-thread cache of recycled ones, which fits any smaller request and is often much bigger
// than needed (an accept's, twice the size).
template <typename T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() = default;
  template <typename U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { ::operator delete(p); }
  template <typename U>
  bool operator==(const ExactAllocator<U>&) const noexcept {
    return true;
  }
};

std::string FormatAddress(const asio::ip::tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string out = a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  out.push_back(':');
  out.append(std::to_string(ep.port()));
  return out;
}

// The read buffer of an exchange. Up to kKeepBuffer bytes it comes from the heap; a bigger one
// (only a huge head needs it) is mapped from the system on its own and unmapped when it goes, so
// what a crowd of huge heads took is the system's again once they are done with. From the heap
// such megabytes would stay with the process: glibc raises its mapping threshold past each big
// block freed, so the next ones come from the heap, and there the small blocks allocated
// between them keep the freed space from being given back.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(ReadBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        mapped_(std::exchange(other.mapped_, false)) {}
  ReadBuffer& operator=(ReadBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
      mapped_ = std::exchange(other.mapped_, false);
    }
    return *this;
  }
  ~ReadBuffer() { reset(); }

  char* get() const { return data_; }
  char& operator[](std::size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

  void reset() noexcept {
    if (data_ == nullptr) return;
    if (mapped_) {
      ::munmap(data_, MappedLength(size_));
    } else {
      delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
  }

  // A new buffer of `n` bytes in place of this one; false when memory runs out.
  bool Allocate(std::size_t n) noexcept {
    reset();
    if (n > kKeepBuffer) {
      void* p = ::mmap(nullptr, MappedLength(n), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
      data_ = static_cast<char*>(p);
      mapped_ = true;
    } else {
      data_ = new (std::nothrow) char[n];
      if (data_ == nullptr) return false;
    }
    size_ = n;
    return true;
  }

  // Makes the buffer `n` bytes long (more than now), keeping its first `used` bytes. Throws
  // std::bad_alloc when memory runs out, leaving the buffer as it was.
  void Grow(std::size_t n, std::size_t used) {
    if (mapped_) {
      void* p = ::mremap(data_, MappedLength(size_), MappedLength(n), MREMAP_MAYMOVE);
      if (p == MAP_FAILED) throw std::bad_alloc();
      data_ = static_cast<char*>(p);
      size_ = n;
      return;
    }
    ReadBuffer grown;
    if (!grown.Allocate(n)) throw std::bad_alloc();
    std::memcpy(grown.data_, data_, used);
    *this = std::move(grown);
  }

 private:
  static std::size_t MappedLength(std::size_t n) {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace

struct Connection::Exchange final : AnswerTransport {
  // The body of the current request as the handler reads it.
  class ConnectionBody final : public Body {
   public:
    explicit ConnectionBody(Exchange& x) : x_(x) {}
    asio::awaitable<std::expected<std::size_t, std::string>> Read(std::span<char> out) override {
      return x_.conn->ReadBody(out, true);
    }

   private:
    Exchange& x_;
  };

  Exchange() { request.body = &body; }

  bool SendNow(std::string& bytes) override { return conn->SendNow(bytes); }
  asio::awaitable<bool> Send(std::string& bytes) override { return conn->Send(bytes); }
  asio::awaitable<bool> BeforeHead() override { return conn->BeforeHead(); }
  std::optional<bool> BeforeHeadNow() override { return conn->BeforeHeadNow(); }

  // What a cached exchange must not keep: the last request and answer, and a buffer grown
  // past the usual size.
  void Clear() {
    parser.Reset();
    if (big_head) {
      // Texts as long as a huge head's are not kept.
      request = Request();
      request.body = &body;
      big_head = false;
    } else {
      request.Reset();
      request.remote_addr.clear();
    }
    writer.Reset(AnswerContext{});
    writer.Trim();
    rpos = wpos = 0;
    if (cap != kInitialBuffer) {
      buf.reset();
      cap = 0;
    }
    conn = nullptr;
  }

  Connection* conn = nullptr;

  // Bytes received and not yet used are buf[rpos, wpos).
  ReadBuffer buf;
  std::size_t cap = 0;
  std::size_t rpos = 0;
  std::size_t wpos = 0;

  RequestParser parser;
  Request request;
  ConnectionBody body{*this};
  AnswerWriter writer{*this};
  BodyFraming framing;              // the current request's body
  std::unique_ptr<char[]> scratch;  // where drained bytes go
  bool big_head = false;            // a head longer than the first buffer was read
};

namespace {

// Exchanges given back by this thread's connections, for the next request that arrives: a
// thread serving persistent connections one request at a time keeps reusing one or two.
constexpr std::size_t kCachedExchanges = 8;
struct ExchangeCache {
  Connection::Exchange* free[kCachedExchanges] = {};
  std::size_t n = 0;
  ~ExchangeCache();
};
// A connection destroyed while its thread exits must not give back to a cache that is gone.
constinit thread_local bool exchange_cache_gone = false;
thread_local ExchangeCache exchange_cache;
ExchangeCache::~ExchangeCache() {
  exchange_cache_gone = true;
  while (n > 0) delete free[--n];
}

// An exchange from this thread's cache, or a new one, with its first buffer; null when memory
// runs out. Never throws: the reactor calls it.
Connection::Exchange* TakeCachedExchange() noexcept {
  Connection::Exchange* x = nullptr;
  if (!exchange_cache_gone && exchange_cache.n > 0) {
    x = exchange_cache.free[--exchange_cache.n];
  } else {
    x = new (std::nothrow) Connection::Exchange();
    if (x == nullptr) return nullptr;
  }
  if (!x->buf) {
    if (!x->buf.Allocate(kInitialBuffer)) {
      delete x;
      return nullptr;
    }
    x->cap = kInitialBuffer;
  }
  return x;
}

// Gives back a cleared exchange (one fresh from TakeCachedExchange, or after Clear()).
void GiveBackExchange(Connection::Exchange* x) noexcept {
  if (exchange_cache_gone || exchange_cache.n == kCachedExchanges) {
    delete x;
  } else {
    exchange_cache.free[exchange_cache.n++] = x;
  }
}

// The socket's registration with its reactor, which asio keeps protected.
struct SocketAccess : asio::ip::tcp::socket {
  static auto& Impl(asio::ip::tcp::socket& s) {
    return (s.*(&SocketAccess::impl_)).get_implementation();
  }
};

}  // namespace

// The wait for a request's first bytes is a reactor operation of our own, for what asio 1.22
// does not offer: its async_wait re-arms the descriptor in epoll (an epoll_ctl per request) and
// its reads are tried at once (a recv that fails with EAGAIN after every answer). This one is
// started with a read tried at once only when the reactor has seen the socket readable since
// the last read drained it, and then reads the bytes itself when they come, as a short read
// tells the reactor that the socket is drained. So between two requests a persistent
// connection costs the recv that brings the next request and nothing else, as the socket is
// registered once, edge-triggered, when it is accepted. The operation lives inside the
// connection and takes an Exchange only once bytes have arrived.
// What a short read cannot tell is a FIN that arrived with the bytes: no later event reports
// it. So every later read of the request is tried at once (TryRead), and a connection that
// stays silent after an answer looks for the FIN once (ProbeHalfClose).
#if !defined(ASIO_HAS_EPOLL) || ASIO_VERSION < 102200 || ASIO_VERSION >= 102300
#error "Connection::FirstBytes is written against asio 1.22's epoll reactor: check it anew"
#endif

Connection::FirstBytes::FirstBytes()
    : asio::detail::reactor_op(asio::error_code(), &FirstBytes::Perform, &FirstBytes::Complete) {}

asio::detail::reactor_op::status Connection::FirstBytes::Perform(asio::detail::reactor_op* base) {
  auto* op = static_cast<FirstBytes*>(base);
  Exchange* x = TakeCachedExchange();
  if (x == nullptr) {
    op->ec_ = asio::error::no_memory;
    return done;
  }
  for (;;) {
    const ssize_t n = net::PlainRecv(op->fd, x->buf.get(), x->cap, MSG_DONTWAIT);
    if (n > 0) {
      x->rpos = 0;
      x->wpos = static_cast<std::size_t>(n);
      op->taken = x;
      op->bytes_transferred_ = x->wpos;
      // A short read leaves the socket drained: the reactor tries no read at once until it
      // sees new bytes.
      return x->wpos < x->cap ? done_and_exhausted : done;
    }
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    GiveBackExchange(x);
    if (n < 0 && (err == EAGAIN || err == EWOULDBLOCK)) return not_done;
    op->ec_ = n == 0 ? asio::error_code(asio::error::eof)
                     : asio::error_code(err, asio::error::get_system_category());
    return done_and_exhausted;
  }
}

void Connection::FirstBytes::Complete(void* owner, asio::detail::operation* base,
                                      const asio::error_code&, std::size_t) {
  auto* op = static_cast<FirstBytes*>(base);
  std::shared_ptr<Connection> self = std::move(op->self);
  Exchange* taken = std::exchange(op->taken, nullptr);
  const asio::error_code ec = op->ec_;
  if (owner == nullptr) {
    // The context is being destroyed with the wait pending.
    delete taken;
    return;
  }
  Connection& c = *self;
  if (c.on_own_thread_) {
    c.Guarded([&] { c.OnFirstBytes(ec, taken); });
    return;
  }
  // On a strand: the rest runs there, as every other step of the connection does.
  asio::dispatch(c.socket_.get_executor(), [self = std::move(self), ec, taken] {
    Connection& conn = *self;
    conn.Guarded([&] { conn.OnFirstBytes(ec, taken); });
  });
}

struct Connection::TimerWait {
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(const asio::error_code&) { self->OnTimer(generation); }
  std::shared_ptr<Connection> self;
  std::uint64_t generation;
};

void Connection::ReleaseExchange() {
  Exchange* x = ex_;
  if (x == nullptr) return;
  ex_ = nullptr;
  x->Clear();
  GiveBackExchange(x);
}

void Connection::Start(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                       std::atomic<int>* count, ConnectionList* list) {
  shared->open.fetch_add(1, std::memory_order_acq_rel);
  std::shared_ptr<Connection> conn;
  try {
    conn = std::make_shared<Connection>(std::move(socket), shared, count, list);
    conn->JoinList();
    auto executor = conn->socket_.get_executor();
    asio::post(executor, [conn] { conn->Guarded([&] { conn->Begin(); }); });
  } catch (...) {
    // Begin never ran, so nothing will count the connection out.
    if (conn) {
      conn->Ended();
    } else {
      // The socket went with the failed construction.
      shared->open.fetch_sub(1, std::memory_order_acq_rel);
      if (shared->observer != nullptr) shared->observer->ConnectionEnded();
    }
    if (count) count->fetch_sub(1, std::memory_order_relaxed);
    throw;
  }
}

Connection::Connection(asio::ip::tcp::socket socket, std::shared_ptr<const ServerShared> shared,
                       std::atomic<int>* count, ConnectionList* list)
    : socket_(std::move(socket)),
      shared_(std::move(shared)),
      count_(count),
      list_(list),
      timer_(socket_.get_executor()) {}

Connection::~Connection() {
  // Only when Finish never ran; the budget must not keep a pointer to this.
  if (head_held_ != 0) shared_->head_budget->Hold(*this, 0);
  ReleaseExchange();
}

void Connection::LogEnded(const char* what) {
  try {
    logging::Print("http: connection from " + remote_addr_ + " ended: " + what);
  } catch (...) {
  }
}

template <typename Step>
void Connection::Guarded(Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    LogEnded(e.what());
    Finish();
  } catch (...) {
    Finish();
  }
}

void Connection::Begin() {
  asio::error_code ec;
  auto remote = socket_.remote_endpoint(ec);
  if (ec) {
    Finish();
    return;
  }
  remote_addr_ = FormatAddress(remote);
  auto executor = socket_.get_executor();
  reactor_ =
      &asio::use_service<asio::detail::reactor>(asio::query(executor, asio::execution::context));
  // (target<>() would not do: asio 1.22 hands out a strand's executor as the context's.)
  on_own_thread_ = executor.target_type() == typeid(asio::io_context::executor_type);
  WaitForRequest(false);
}

void Connection::WaitForRequest(bool after_request) {
  // Draining: no next request is waited for (Wake ends a wait that began before the flag).
  if (Draining()) {
    Finish();
    return;
  }
  const Clock::time_point now = Clock::now();
  SetDeadline(now + shared_->options.idle_timeout);
  if (after_request) {
    // The bytes of the request just served may have come with the client's FIN, which the
    // reactor then reports no more (see FirstBytes): looked for once the client has been
    // silent for a while.
    probe_at_ = now + kHalfCloseProbe;
    if (probe_at_ < armed_) Arm(probe_at_);
  }
  AwaitBytes();
}

void Connection::AwaitBytes() {
  FirstBytes& op = first_bytes_;
  op.ec_ = asio::error_code();
  op.bytes_transferred_ = 0;
  op.fd = socket_.native_handle();
  op.self = shared_from_this();
  waiting_ = true;
  auto& impl = SocketAccess::Impl(socket_);
  // A closed socket (no registration) completes at once with an error.
  reactor_->start_op(asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, &op, false,
                     true);
}

void Connection::OnFirstBytes(const asio::error_code& ec, Exchange* taken) {
  waiting_ = false;
  if (taken != nullptr) {
    taken->conn = this;
    ex_ = taken;
  }
  // Closed by the idle limit, woken by a drain, or failed, or the client closed between
  // requests: nothing of a request was received, so the connection ends without a word.
  if (ec || stopped_ || !socket_.is_open() || ex_ == nullptr) {
    Finish();
    return;
  }
  probe_at_ = Clock::time_point::max();
  asio::co_spawn(socket_.get_executor(), Serve(shared_from_this()), asio::detached);
}

bool Connection::Idle() const {
  return waiting_ || (in_head_ && ex_ != nullptr && ex_->rpos == ex_->wpos);
}

void Connection::Finish() {
  if (stopped_) return;
  EndHead(true);
  ReleaseExchange();
  stopped_ = true;
  waiting_ = false;
  timer_.cancel();
  asio::error_code ec;
  socket_.close(ec);
  Ended();
  if (count_) count_->fetch_sub(1, std::memory_order_relaxed);
}

void Connection::JoinList() {
  std::lock_guard lock(list_->mu);
  next_in_list_ = list_->first;
  if (next_in_list_ != nullptr) next_in_list_->prev_in_list_ = this;
  list_->first = this;
  listed_ = true;
}

void Connection::LeaveList() {
  std::lock_guard lock(list_->mu);
  if (!listed_) return;
  (prev_in_list_ != nullptr ? prev_in_list_->next_in_list_ : list_->first) = next_in_list_;
  if (next_in_list_ != nullptr) next_in_list_->prev_in_list_ = prev_in_list_;
  prev_in_list_ = next_in_list_ = nullptr;
  listed_ = false;
}

void Connection::Ended() {
  LeaveList();
  if (shared_->observer != nullptr) shared_->observer->ConnectionEnded();
  shared_->open.fetch_sub(1, std::memory_order_acq_rel);
}

void Connection::Wake() {
  // Any thread, under the list's lock: the connection stays alive while it is listed.
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    // A wait that began before the flag was set waits on; one that begins later sees the flag
    // (WaitForRequest). A head partly received is a request in flight: it goes on.
    if (self->Idle() && !self->stopped_) {
      asio::error_code ec;
      self->socket_.cancel(ec);
    }
  });
}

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

asio::awaitable<bool> Connection::Fill(asio::error_code& ec) {
  Exchange& x = *ex_;
  if (!x.buf) {
    if (!x.buf.Allocate(kInitialBuffer)) throw std::bad_alloc();
    x.cap = kInitialBuffer;
  }
  if (x.wpos == x.cap) {
    if (x.rpos > 0) {
      std::memmove(x.buf.get(), x.buf.get() + x.rpos, x.wpos - x.rpos);
      x.wpos -= x.rpos;
      x.rpos = 0;
    } else {
      std::size_t bigger = std::min(x.cap * 2, kMaxBuffer);
      if (bigger <= x.cap) {
        ec = asio::error::no_buffer_space;
        co_return false;
      }
      x.buf.Grow(bigger, x.wpos);
      x.cap = bigger;
    }
  }
  if (in_head_) {
    HoldHead();
    if (Evicted()) {
      ec = asio::error::operation_aborted;
      co_return false;
    }
  }
  const asio::mutable_buffer room = asio::buffer(x.buf.get() + x.wpos, x.cap - x.wpos);
  std::size_t n = 0;
  if (!TryRead(room, ec, n)) std::tie(ec, n) = co_await socket_.async_read_some(room, kUse);
  x.wpos += n;
  co_return !ec;
}

bool Connection::TryRead(asio::mutable_buffer into, asio::error_code& ec, std::size_t& n) {
  for (;;) {
    const ssize_t got =
        net::PlainRecv(socket_.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (got > 0) {
      ec = asio::error_code();
      n = static_cast<std::size_t>(got);
      return true;
    }
    n = 0;
    if (got == 0) {
      ec = into.size() == 0 ? asio::error_code() : asio::error_code(asio::error::eof);
      return true;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return false;
    ec = asio::error_code(err, asio::error::get_system_category());
    return true;
  }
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

bool Connection::InputLeftUnread() {
  if (ex_->rpos < ex_->wpos) return true;
  asio::error_code ec;
  return socket_.available(ec) > 0 && !ec;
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

asio::awaitable<std::expected<std::size_t, std::string>> Connection::ReadBody(std::span<char> out,
                                                                              bool send_continue) {
  Exchange& x = *ex_;
  BodyFraming& framing = x.framing;
  if (framing.Failed()) co_return std::unexpected(framing.Error());
  if (framing.Ended()) co_return std::size_t{0};
  if (send_continue && framing.ContinuePending() && !x.writer.HeadFormed()) {
    framing.ContinueSent();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUse);
    if (ec) co_return framing.Fail(ec.message());
  }
  if (out.empty()) co_return std::size_t{0};

  for (;;) {
    if (x.rpos < x.wpos) {
      auto step = framing.Take(std::string_view(x.buf.get() + x.rpos, x.wpos - x.rpos), out);
      x.rpos += step.consumed;
      if (framing.Failed()) co_return std::unexpected(framing.Error());
      if (step.produced > 0 || framing.Ended()) co_return step.produced;
    }
    if (!framing.Chunked()) {
      // Nothing is buffered: the bytes go straight to the handler, not through the buffer.
      const asio::mutable_buffer direct =
          asio::buffer(out.data(), framing.DirectReadSize(out.size()));
      asio::error_code ec;
      std::size_t n = 0;
      if (!TryRead(direct, ec, n)) std::tie(ec, n) = co_await socket_.async_read_some(direct, kUse);
      if (ec) co_return framing.Fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
      framing.Took(n);
      co_return n;
    }
    if (x.rpos == x.wpos) x.rpos = x.wpos = 0;
    asio::error_code ec;
    if (!co_await Fill(ec)) {
      co_return framing.Fail(ec == asio::error::eof ? "unexpected EOF" : ec.message());
    }
  }
}

asio::awaitable<bool> Connection::Send(std::string& bytes) {
  auto sent = co_await net::SendEagerly(socket_, asio::buffer(bytes));
  bytes.clear();
  co_return !sent.error;
}

bool Connection::SendNow(std::string& bytes) {
  // As net::SendEagerly begins: the answer nearly always fits the socket's send buffer.
  ssize_t n = net::PlainSend(socket_.native_handle(), bytes.data(), bytes.size(),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) {
    bytes.erase(0, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    bytes.clear();
    return false;
  }
  return true;
}

std::optional<bool> Connection::BeforeHeadNow() {
  const Exchange& x = *ex_;
  const BodyFraming& framing = x.framing;
  // Draining: this answer is the connection's last; what is left of the body is not read.
  if (Draining() || x.request.close_after_answer || framing.Failed()) return true;
  if (framing.Ended()) return false;
  // Asking for the body now would only waste it; the connection closes instead.
  if (framing.ContinuePending()) return true;
  if (framing.MoreThanLeft(kMaxDrainBytes)) return true;
  return std::nullopt;
}

asio::awaitable<bool> Connection::BeforeHead() {
  if (std::optional<bool> now = BeforeHeadNow()) co_return *now;
  Exchange& x = *ex_;
  if (!x.scratch) x.scratch.reset(new char[kScratch]);
  std::size_t total = 0;
  while (total <= kMaxDrainBytes) {
    std::size_t want = std::min(kScratch, kMaxDrainBytes + 1 - total);
    auto n = co_await ReadBody(std::span<char>(x.scratch.get(), want), false);
    if (!n) co_return true;
    if (*n == 0) co_return false;
    total += *n;
  }
  co_return true;
}

void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline < armed_) Arm(deadline);
}

void Connection::Arm(Clock::time_point at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait(TimerWait{shared_from_this(), ++generation_});
}

void Connection::OnTimer(std::uint64_t generation) {
  if (generation != generation_ || stopped_) return;
  armed_ = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  if (probe_at_ <= now) {
    probe_at_ = Clock::time_point::max();
    if (waiting_) ProbeHalfClose();
  }
  if (deadline_ != Clock::time_point::max() && now >= deadline_) {
    timed_out_ = true;
    asio::error_code ec;
    socket_.close(ec);
    return;
  }
  const Clock::time_point next = std::min(deadline_, probe_at_);
  if (next != Clock::time_point::max()) Arm(next);
}

void Connection::ProbeHalfClose() {
  char byte;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return;
  // The client has closed its side (or the connection failed): the wait ends, and with it
  // the connection, as when the reactor reports it.
  asio::error_code ec;
  socket_.cancel(ec);
}

}  // namespace http
