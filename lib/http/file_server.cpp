#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "http/conditional.h"
#include "http/date.h"
#include "http/directory_listing.h"
#include "http/error_answer.h"
#include "http/mime.h"
#include "http/range.h"
#include "http/response_writer.h"
#include "http/sniff.h"
#include "log/log.h"
#include "net/plain_calls.h"

namespace http {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kIndexPage = "/index.html";
// A name buffer grown past this for an unusually long path is not kept.
constexpr std::size_t kKeepName = 4096;

// Owns one descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  void Reset() {
    if (fd_ >= 0) net::PlainClose(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

struct Opened {
  Fd fd;
  struct stat st {};
};

// Opens and inspects `path`; the error is the errno value. Symbolic links are followed.
// O_NONBLOCK keeps a FIFO under the root from stalling the connection on open.
std::expected<Opened, int> OpenPath(const std::string& path) {
  // A NUL would silently cut the name short at the system call.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  Opened o;
  o.fd = Fd(net::PlainOpen(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (o.fd.Get() < 0) return std::unexpected(errno);
  if (::fstat(o.fd.Get(), &o.st) != 0) return std::unexpected(errno);
  return o;
}

asio::awaitable<void> OpenErrorAnswer(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // a segment of the path is a plain file: nothing by that name exists
      return ErrorAnswer(w, 404, "404 page not found");
    case EACCES:
    case EPERM:
      return ErrorAnswer(w, 403, "403 Forbidden");
    default:
      return ErrorAnswer(w, 500, "500 Internal Server Error");
  }
}

// Where the name of what a request opens is put together: one per thread, used only while the
// request's handler is being called (never across a wait), so that a name costs no allocation
// once the thread has built one as long.
std::string& NameBuffer() {
  thread_local std::string name;
  if (name.capacity() > kKeepName) std::string().swap(name);
  return name;
}

// Sets `out` to `root` joined, as std::filesystem::path's "/" joins them, with the request path
// as a relative path with "." and ".." resolved at the root, so the name can never be of
// anything above the root: "/srv/a" and "/x/../y/./z" give "/srv/a/y/z", "/srv/a" and "/" give
// "/srv/a/".
void RootedName(std::string& out, std::string_view root, std::string_view path) {
  out.assign(root);
  const bool separate = !root.empty() && root.back() != '/';
  const std::size_t base = out.size();
  std::size_t depth = 0;  // segments joined
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg == "..") {
      // A segment holds no "/", so the last one begins after the last "/" (or at the root).
      if (depth > 0) out.resize(--depth == 0 ? base : out.rfind('/'));
    } else if (!seg.empty() && seg != ".") {
      if (depth > 0 || separate) out.push_back('/');
      out.append(seg);
      ++depth;
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (depth == 0 && separate) out.push_back('/');
}

// The last element of a slash-separated path, trailing slashes ignored ("/a/b/" -> "b").
std::string_view LastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The extension of the last segment, from its last ".", or "".
std::string_view Extension(std::string_view name) {
  for (size_t i = name.size(); i > 0; --i) {
    if (name[i - 1] == '/') break;
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

void LocalRedirect(Request& req, ResponseWriter& w, std::string location) {
  if (!req.raw_query.empty()) {
    location += '?';
    location += req.raw_query;
  }
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

// The Last-Modified text of the time this thread formatted last, kept as CurrentDate keeps the
// Date text: the files of an asset directory share a handful of times.
std::string_view LastModifiedText(std::time_t t) {
  thread_local bool cached_any = false;
  thread_local std::time_t cached_time = 0;
  thread_local std::string cached;
  if (!cached_any || t != cached_time) {
    cached = FormatHttpDate(t);
    cached_time = t;
    cached_any = true;
  }
  return cached;
}

void SetLastModified(ResponseWriter& w, const timespec& mtime) {
  if (!IsEpoch(mtime)) w.Header().Set("Last-Modified", LastModifiedText(mtime.tv_sec));
}

void WriteNotModified(ResponseWriter& w) {
  Headers& h = w.Header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  w.WriteHeader(304);
}

asio::awaitable<void> DirectoryListing(Request& req, ResponseWriter& w, Opened dir) {
  if (NotModifiedSince(req, dir.st.st_mtim)) {
    WriteNotModified(w);
    co_return;
  }
  auto entries = ReadDirectory(dir.fd.Release());
  if (!entries) {
    logging::Print(std::string("http: error reading directory: ") + std::strerror(entries.error()));
    co_await ErrorAnswer(w, 500, "Error reading directory");
    co_return;
  }
  SetLastModified(w, dir.st.st_mtim);
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  co_await w.Write(ListingPage(*entries));
}

// Sends `length` bytes from `offset` through one buffer; stops early when the file ends
// or fails, or the client is gone (the server sees the short body and closes).
asio::awaitable<bool> SendRegion(ResponseWriter& w, int fd, std::int64_t offset,
                                 std::int64_t length, std::vector<char>& buf) {
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<std::int64_t>(length, buf.size()));
    ssize_t n = net::PlainPread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    if (!co_await w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) co_return false;
    offset += n;
    length -= n;
  }
  co_return true;
}

// SendRegion for a region that the server's writer holds back whole, as a small file is: read
// on the stack and handed over without waiting, with the same bytes and the same end. nullopt,
// with nothing read, when the region must go through SendRegion.
std::optional<bool> SendRegionNow(ResponseWriter& w, int fd, std::int64_t offset,
                                  std::int64_t length) {
  AnswerWriter* answer = AnswerWriterOf(w);
  if (answer == nullptr || length > static_cast<std::int64_t>(kHoldBackBytes) ||
      !answer->Holds(static_cast<std::size_t>(length))) {
    return std::nullopt;
  }
  char buf[kHoldBackBytes];
  const auto want = static_cast<std::size_t>(length);
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = net::PlainPread(fd, buf + got, want - got, offset + static_cast<std::int64_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0 && !answer->WriteNow(std::string_view(buf, got)).value_or(false)) return false;
  return got == want;
}

// TypeByExtension of the extension this thread looked up last, kept: the table does not change
// once it is loaded.
const std::string& TypeFor(std::string_view ext) {
  thread_local bool cached_any = false;
  thread_local std::string cached_ext;
  thread_local std::string cached_type;
  if (!cached_any || ext != cached_ext) {
    cached_type = TypeByExtension(ext);
    cached_ext.assign(ext);
    cached_any = true;
  }
  return cached_type;
}

// Sets the media type of the file: as the handler set it, else by extension, else sniffed.
void SetContentType(ResponseWriter& w, int fd, std::string_view ext) {
  if (w.Header().Has("Content-Type")) return;
  const std::string& type = TypeFor(ext);
  if (!type.empty()) {
    w.Header().Set("Content-Type", type);
    return;
  }
  char head[kSniffLen];
  size_t got = 0;
  while (got < sizeof head) {
    ssize_t n = net::PlainPread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  w.Header().Set("Content-Type", DetectContentType(std::string_view(head, got)));
}

// The body of a file answer that must be awaited: a big file, or several ranges as multipart.
asio::awaitable<void> SendFileBody(ResponseWriter& w, Opened file, std::vector<ByteRange> ranges,
                                   std::string boundary, std::string type) {
  const int fd = file.fd.Get();
  const std::int64_t size = file.st.st_size;
  std::vector<char> buf(static_cast<size_t>(std::clamp<std::int64_t>(size, 1, kChunk)));
  if (ranges.empty()) {
    co_await SendRegion(w, fd, 0, size, buf);
  } else if (ranges.size() == 1) {
    co_await SendRegion(w, fd, ranges[0].start, ranges[0].length, buf);
  } else {
    for (size_t i = 0; i < ranges.size(); ++i) {
      if (!co_await w.Write(RangePartHead(boundary, i == 0, ranges[i], type, size))) co_return;
      if (!co_await SendRegion(w, fd, ranges[i].start, ranges[i].length, buf)) co_return;
    }
    co_await w.Write(RangesClose(boundary));
  }
}

// The file answer for an opened regular file; `ext` is the extension of its name. Not a
// coroutine: everything up to the body is done before it returns, and so is the body of a
// small file written through the server's writer.
asio::awaitable<void> FileAnswer(Request& req, ResponseWriter& w, Opened file,
                                 std::string_view ext) {
  const timespec mtime = file.st.st_mtim;
  SetLastModified(w, mtime);
  PreconditionResult pre = CheckPreconditions(req, mtime);
  if (pre.outcome == Precondition::kFailed) {
    w.WriteHeader(412);
    return Answered();
  }
  if (pre.outcome == Precondition::kNotModified) {
    WriteNotModified(w);
    return Answered();
  }

  const int fd = file.fd.Get();
  SetContentType(w, fd, ext);
  const std::int64_t size = file.st.st_size;

  auto parsed = ParseRange(pre.range, size);
  std::vector<ByteRange> ranges;
  if (parsed) {
    ranges = std::move(*parsed);
  } else if (parsed.error() == RangeError::kNoOverlap && size == 0) {
    // Some clients put a Range on every request; an empty file is simply sent whole.
  } else {
    if (parsed.error() == RangeError::kNoOverlap) {
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    }
    return ErrorAnswer(w, 416, RangeErrorText(parsed.error()));
  }
  // Ranges adding up to more than the file are a broken or hostile client: send it all. So are
  // more parts than kMaxRangeParts once overlapping and touching ranges are merged.
  if (SumRanges(ranges) > size) ranges.clear();
  ranges = CoalesceRanges(std::move(ranges));
  if (ranges.size() > kMaxRangeParts) ranges.clear();

  int status = 200;
  std::int64_t send_size = size;
  std::string boundary;
  std::string type;  // the file's own media type, for the parts of a multipart answer
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
    type = w.Header().Value("Content-Type");
    boundary = RandomBoundary();
    send_size = MultipartLength(ranges, boundary, type, size);
    w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.Header().Set("Accept-Ranges", "bytes");
  // With a Content-Encoding set by a wrapping handler the length would not match the bytes.
  if (!w.Header().Has("Content-Encoding")) {
    w.Header().Set("Content-Length", std::to_string(send_size));
  }
  w.WriteHeader(status);
  if (req.method == "HEAD") return Answered();

  if (ranges.size() <= 1) {
    const std::int64_t start = ranges.empty() ? 0 : ranges[0].start;
    const std::int64_t length = ranges.empty() ? size : ranges[0].length;
    if (SendRegionNow(w, fd, start, length).has_value()) return Answered();
  }
  return SendFileBody(w, std::move(file), std::move(ranges), std::move(boundary), std::move(type));
}

// Shared by FileServer (with the canonical-path redirects) and ServeFile (without). Not a
// coroutine: it opens what `target` names (a name buffer it may extend) and does all it can of
// the answer before it returns; what it returns, the awaitable of the rest, never sees `target`.
asio::awaitable<void> ServeTarget(Request& req, ResponseWriter& w, std::string& target,
                                  bool redirect) {
  if (req.path.ends_with(kIndexPage)) {
    LocalRedirect(req, w, "./");
    return Answered();
  }
  auto opened = OpenPath(target);
  if (!opened) return OpenErrorAnswer(w, opened.error());
  bool is_dir = S_ISDIR(opened->st.st_mode);
  if (redirect) {
    std::string_view path = req.path;
    bool slash = !path.empty() && path.back() == '/';
    if (is_dir && !slash) {
      LocalRedirect(req, w, std::string(LastSegment(path)) + "/");
      return Answered();
    }
    if (!is_dir && slash) {
      LocalRedirect(req, w, "../" + std::string(LastSegment(path)));
      return Answered();
    }
  }
  if (is_dir) {
    // As std::filesystem::path joins "index.html" to the directory's name.
    if (!target.ends_with('/')) target.push_back('/');
    target.append("index.html");
    if (auto page = OpenPath(target); page && !S_ISDIR(page->st.st_mode)) {
      return FileAnswer(req, w, std::move(*page), ".html");
    }
    return DirectoryListing(req, w, std::move(*opened));
  }
  // The extension of the last segment is that of the whole name.
  return FileAnswer(req, w, std::move(*opened), Extension(target));
}

}  // namespace

// The handlers below are not coroutines: each returns the awaitable of the answer, so that a
// request costs no coroutine frame of theirs.
Handler FileServer(std::filesystem::path root) {
  return [root = root.native()](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!req.path.starts_with('/')) req.path.insert(0, "/");
    std::string& target = NameBuffer();
    RootedName(target, root, req.path);
    return ServeTarget(req, w, target, true);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](
             Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // A request built without a raw path (in-process callers) is judged by its path alone.
    bool raw_ok = req.raw_path.empty() || req.raw_path.starts_with(prefix);
    if (!req.path.starts_with(prefix) || !raw_ok) return ErrorAnswer(w, 404, "404 page not found");
    req.path.erase(0, prefix.size());
    if (!req.raw_path.empty()) req.raw_path.erase(0, prefix.size());
    return next(req, w);
  };
}

asio::awaitable<void> ServeFile(Request& req, ResponseWriter& w,
                                const std::filesystem::path& file) {
  std::string& target = NameBuffer();
  target.assign(file.native());
  return ServeTarget(req, w, target, false);
}

}  // namespace http
