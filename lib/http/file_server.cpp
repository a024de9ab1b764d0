#include "http/file_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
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
#include "http/sniff.h"
#include "log/log.h"

namespace http {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kIndexPage = "/index.html";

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
    if (fd_ >= 0) ::close(fd_);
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
std::expected<Opened, int> OpenPath(const std::filesystem::path& path) {
  const std::string& p = path.native();
  // A NUL would silently cut the name short at the system call.
  if (p.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  Opened o;
  o.fd = Fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (o.fd.Get() < 0) return std::unexpected(errno);
  if (::fstat(o.fd.Get(), &o.st) != 0) return std::unexpected(errno);
  return o;
}

asio::awaitable<void> OpenErrorAnswer(ResponseWriter& w, int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // a segment of the path is a plain file: nothing by that name exists
      co_await ErrorAnswer(w, 404, "404 page not found");
      break;
    case EACCES:
    case EPERM:
      co_await ErrorAnswer(w, 403, "403 Forbidden");
      break;
    default:
      co_await ErrorAnswer(w, 500, "500 Internal Server Error");
  }
}

// The request path as a relative path with "." and ".." resolved at the root, so joining it
// to the root can never name anything above the root.
std::filesystem::path RootedRelative(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (seg == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::filesystem::path rel;
  for (std::string_view seg : segments) rel /= std::string(seg);
  return rel;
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

void SetLastModified(ResponseWriter& w, const timespec& mtime) {
  if (!IsEpoch(mtime)) w.Header().Set("Last-Modified", FormatHttpDate(mtime.tv_sec));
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
    ssize_t n = ::pread(fd, buf.data(), want, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) co_return false;
    if (!co_await w.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) co_return false;
    offset += n;
    length -= n;
  }
  co_return true;
}

// The media type of the file: as the handler set it, else by extension, else sniffed.
std::string ContentTypeFor(ResponseWriter& w, int fd, std::string_view name) {
  if (const std::string* set = w.Header().Get("Content-Type")) return *set;
  std::string type = TypeByExtension(Extension(name));
  if (type.empty()) {
    char head[kSniffLen];
    size_t got = 0;
    while (got < sizeof head) {
      ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    type = DetectContentType(std::string_view(head, got));
  }
  w.Header().Set("Content-Type", type);
  return type;
}

// The file answer for an opened regular file; `name` supplies the extension.
asio::awaitable<void> FileAnswer(Request& req, ResponseWriter& w, Opened file,
                                 std::string_view name) {
  const timespec mtime = file.st.st_mtim;
  SetLastModified(w, mtime);
  PreconditionResult pre = CheckPreconditions(req, mtime);
  if (pre.outcome == Precondition::kFailed) {
    w.WriteHeader(412);
    co_return;
  }
  if (pre.outcome == Precondition::kNotModified) {
    WriteNotModified(w);
    co_return;
  }

  const int fd = file.fd.Get();
  const std::string type = ContentTypeFor(w, fd, name);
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
    co_await ErrorAnswer(w, 416, RangeErrorText(parsed.error()));
    co_return;
  }
  // Ranges adding up to more than the file are a broken or hostile client: send it all. So are
  // more parts than kMaxRangeParts once overlapping and touching ranges are merged.
  if (SumRanges(ranges) > size) ranges.clear();
  ranges = CoalesceRanges(std::move(ranges));
  if (ranges.size() > kMaxRangeParts) ranges.clear();

  int status = 200;
  std::int64_t send_size = size;
  std::string boundary;
  if (ranges.size() == 1) {
    status = 206;
    send_size = ranges[0].length;
    w.Header().Set("Content-Range", ranges[0].ContentRange(size));
  } else if (ranges.size() > 1) {
    status = 206;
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
  if (req.method == "HEAD") co_return;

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

asio::awaitable<void> ServeTarget(Request& req, ResponseWriter& w,
                                  const std::filesystem::path& target, bool redirect) {
  auto opened = OpenPath(target);
  if (!opened) {
    co_await OpenErrorAnswer(w, opened.error());
    co_return;
  }
  bool is_dir = S_ISDIR(opened->st.st_mode);
  if (redirect) {
    std::string_view path = req.path;
    bool slash = !path.empty() && path.back() == '/';
    if (is_dir && !slash) {
      LocalRedirect(req, w, std::string(LastSegment(path)) + "/");
      co_return;
    }
    if (!is_dir && slash) {
      LocalRedirect(req, w, "../" + std::string(LastSegment(path)));
      co_return;
    }
  }
  std::string name = target.filename().native();
  if (is_dir) {
    std::filesystem::path index = target / "index.html";
    if (auto page = OpenPath(index); page && !S_ISDIR(page->st.st_mode)) {
      co_await FileAnswer(req, w, std::move(*page), "index.html");
      co_return;
    }
    co_await DirectoryListing(req, w, std::move(*opened));
    co_return;
  }
  co_await FileAnswer(req, w, std::move(*opened), name);
}

// Shared by FileServer (with the canonical-path redirects) and ServeFile (without).
asio::awaitable<void> ServePath(Request& req, ResponseWriter& w,
                                const std::filesystem::path& target, bool redirect) {
  if (req.path.ends_with(kIndexPage)) {
    LocalRedirect(req, w, "./");
  } else {
    co_await ServeTarget(req, w, target, redirect);
  }
}

}  // namespace

Handler FileServer(std::filesystem::path root) {
  return [root = std::move(root)](Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    if (!req.path.starts_with('/')) req.path.insert(0, "/");
    co_await ServePath(req, w, root / RootedRelative(req.path), true);
  };
}

Handler StripPrefix(std::string prefix, Handler next) {
  if (prefix.empty()) return next;
  return [prefix = std::move(prefix), next = std::move(next)](
             Request& req, ResponseWriter& w) -> asio::awaitable<void> {
    // A request built without a raw path (in-process callers) is judged by its path alone.
    bool raw_ok = req.raw_path.empty() || req.raw_path.starts_with(prefix);
    if (!req.path.starts_with(prefix) || !raw_ok) {
      co_await ErrorAnswer(w, 404, "404 page not found");
      co_return;
    }
    req.path.erase(0, prefix.size());
    if (!req.raw_path.empty()) req.raw_path.erase(0, prefix.size());
    co_await next(req, w);
  };
}

asio::awaitable<void> ServeFile(Request& req, ResponseWriter& w,
                                const std::filesystem::path& file) {
  return ServePath(req, w, file, false);
}

}  // namespace http
