/*
 * Builds raw HTTP/1.1 request texts and carries them to the service or its operator listener.
 * Post, Get and PostForm only return strings; Exchange sends such a string, while Admin composes
 * and sends its own. Each exchange opens a fresh RawHttp connection that closes on return, so
 * calls share no connection state.
 */
#include "support/service_calls.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>

namespace testing_support {

using namespace std::chrono_literals;

std::optional<Answer> Admin(std::string_view method, std::string_view path, std::string_view body) {
  RawHttp client(kOperatorPort);
  std::string req = std::string(method) + " " + std::string(path) +
                    " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + std::string(body);
  // A failed connection, an incomplete send and a missing answer all give nullopt, so a caller
  // cannot tell them apart.
  if (!client.Connected() || !client.Send(req)) return std::nullopt;
  auto bytes = client.ReadAnswer(false, 10s);
  if (!bytes) return std::nullopt;
  return ParseAnswer(*bytes);
}

std::optional<Answer> Exchange(std::string_view request, bool head) {
  RawHttp client(kServicePort);
  if (!client.Connected() || !client.Send(request)) return std::nullopt;
  auto bytes = client.ReadAnswer(head, 10s);
  if (!bytes) return std::nullopt;
  // The flag is needed in both steps: an answer to HEAD may carry a Content-Length with no body
  // after it, which would otherwise count as incomplete.
  return ParseAnswer(*bytes, head);
}

std::string Post(std::string_view path, std::string_view body, std::string_view content_type) {
  std::string req = "POST " + std::string(path) +
                    " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n";
  if (!content_type.empty()) req += "Content-Type: " + std::string(content_type) + "\r\n";
  return req + "\r\n" + std::string(body);
}

std::string Get(std::string_view path, std::string_view method) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

std::string PostForm(std::string_view link) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string body = "userLink=";
  // The unsigned type keeps bytes above 127 valid for isalnum and keeps c >> 4 within 0 to 15. A
  // ':' (0x3A) becomes "%3A".
  for (unsigned char c : link) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      body.push_back(static_cast<char>(c));
    } else {
      body.push_back('%');
      body.push_back(kHex[c >> 4]);
      body.push_back(kHex[c & 15]);
    }
  }
  return Post("/", body, "application/x-www-form-urlencoded");
}

// The counter separates calls within a process, the process id separates processes running
// together, and the time separates later runs that get the same id.
std::string UniqueLink(std::string_view stem) {
  static std::atomic<int> n{0};
  return "https://example.com/" + std::string(stem) + "/" + std::to_string(getpid()) + "-" +
         std::to_string(n++) + "-" + std::to_string(time(nullptr));
}

}  // namespace testing_support
