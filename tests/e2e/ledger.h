// The soak's record of what it saw: every short link the service handed out (to check later that
// each still leads to its own long link), every answer counted by request kind and status, the
// answers that only a database outage excuses, and every failure. Judged and printed at the end.
// Used by soak.cpp on its single client thread; not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "http_client.h"
#include "workload.h"

namespace soak {

// When a request was sent and when its answer (or failure) came.
struct Span {
  Clock::time_point start;
  Clock::time_point end;
  bool Overlaps(const Span& other) const { return start <= other.end && other.start <= end; }
};

class Ledger {
 public:
  explicit Ledger(Clock::time_point origin) : origin_(origin) {}

  // `in_outage`: the request overlapped the database outage (grace included).
  void CountAnswer(Kind kind, int status, bool in_outage);
  void CountFailure(Kind kind, Failure f) { ++kinds_[Index(kind)].failures[f]; }
  void CountLatency(Kind kind, Span span, const std::string& label, bool in_outage);

  // A failure of the service: counted by `category` (a few fixed words), with the first few
  // details of each kept for the report.
  void Fail(const std::string& category, const std::string& detail = "");
  // An answer that is right only while the database is away; `link` is the link of a shorten.
  void OutageAnswer(Kind kind, Span span, const std::string& label, const std::string& link);
  // `link` was answered with `token`. A token that already led to another link is a crossing,
  // reported at once; a fresh token for a link whose earlier token was already answered when
  // this request began is kept for JudgeOutage (the lookup by long link missed a stored row).
  void ShortLink(const std::string& link, const std::string& token, Span span);

  const std::vector<KnownLink>& Known() const { return known_; }

  // Fails every outage answer and every fresh token for a stored link outside `window`
  // (nullopt: the database never went away, so none is excused), except that up to
  // `token_races` refused shortens are put down to two requests that drew the same token at
  // once (the service logged that many duplicate-key failures); their links are returned, to
  // be shortened again.
  std::vector<std::string> JudgeOutage(std::optional<Span> window, std::uint64_t token_races);

  std::uint64_t Failures() const { return failures_; }
  std::uint64_t Links() const { return known_.size(); }
  void CountVerified() { ++verified_; }
  std::uint64_t Verified() const { return verified_; }

  // The table of answers by kind and status, the failures, and the totals.
  void Print(std::ostream& out) const;

 private:
  struct PerKind {
    std::map<int, std::uint64_t> statuses;
    std::map<Failure, std::uint64_t> failures;
  };
  struct Excused {
    Kind kind;
    Span span;
    std::string what;
    std::string link;
  };
  struct LinkState {
    std::string first_token;
    Clock::time_point first_answer;
  };
  static std::size_t Index(Kind k) { return static_cast<std::size_t>(k); }
  double Seconds(Clock::time_point t) const;

  Clock::time_point origin_;
  std::array<PerKind, static_cast<std::size_t>(Kind::kCount)> kinds_;
  struct Category {
    std::uint64_t count = 0;
    std::vector<std::string> examples;
  };
  std::map<std::string, Category> categories_;
  std::uint64_t failures_ = 0;
  std::vector<Excused> outage_answers_;
  std::vector<Excused> fresh_tokens_;
  std::uint64_t raced_twins_ = 0;  // one new link shortened twice at once: two tokens, both fine
  std::unordered_map<std::string, std::string> link_of_token_;
  std::unordered_map<std::string, LinkState> links_;
  std::vector<KnownLink> known_;
  std::uint64_t verified_ = 0;
  struct Slowest {
    Clock::duration took{};
    std::string what;
    void Note(Clock::duration d, const std::string& label) {
      if (d > took) {
        took = d;
        what = label;
      }
    }
  };
  Slowest slowest_;
  Slowest slowest_outside_;
  std::map<int, std::uint64_t> outage_statuses_;
  std::uint64_t token_races_ = 0;
  std::optional<Span> window_;
  std::uint64_t excused_ = 0;
};

}  // namespace soak
