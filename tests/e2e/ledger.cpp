/*
 * Collects the results of the run and prints the closing report. Outage answers and suspicious
 * second tokens are set aside when they are recorded, because whether they are excused depends on
 * the outage window, which JudgeOutage receives. It then excuses each one, hands its link back to
 * be shortened again, or turns it into a failure through Fail. Print has to come after it, or the
 * events set aside are missing from the counts.
 */
#include "ledger.h"

#include <cstdio>

namespace soak {
namespace {

constexpr std::size_t kExamples = 3;

std::string Fixed(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

}  // namespace

double Ledger::Seconds(Clock::time_point t) const {
  return std::chrono::duration<double>(t - origin_).count();
}

void Ledger::CountAnswer(Kind kind, int status, bool in_outage) {
  ++kinds_[Index(kind)].statuses[status];
  if (in_outage) ++outage_statuses_[status];
}

void Ledger::CountLatency(Kind kind, Span span, const std::string& label, bool in_outage) {
  std::string what = std::string(KindName(kind)) + " (" + label + ") sent at " +
                     Fixed(Seconds(span.start), 2) + " s";
  slowest_.Note(span.end - span.start, what);
  // Kept as a second record so that a long wait during the outage does not hide the slowest answer
  // of normal running.
  if (!in_outage) slowest_outside_.Note(span.end - span.start, what);
}

void Ledger::Fail(const std::string& category, const std::string& detail) {
  ++failures_;
  Category& c = categories_[category];
  ++c.count;
  // Each failure is counted, but only the first kExamples details of a category are kept, which
  // bounds the report.
  if (!detail.empty() && c.examples.size() < kExamples) c.examples.push_back(detail);
}

void Ledger::OutageAnswer(Kind kind, Span span, const std::string& label, const std::string& link) {
  outage_answers_.push_back({kind, span, label, link});
}

void Ledger::ShortLink(const std::string& link, const std::string& token, Span span) {
  // try_emplace leaves an existing entry alone, so the first link seen for a token stays the
  // reference for later answers.
  auto [it, inserted] = link_of_token_.try_emplace(token, link);
  if (!inserted && it->second != link) {
    Fail("CROSSED: one token answered for two different links",
         "token " + token + ": " + std::to_string(it->second.size()) + " and " +
             std::to_string(link.size()) + " bytes");
    return;
  }
  auto [state, first] = links_.try_emplace(link, LinkState{token, span.end});
  if (inserted) known_.push_back({token, link});
  // inserted means a new token, first a new link. A new link is done here, and so is a known link
  // answered with a token already seen for it.
  if (first || !inserted) return;
  // A token never seen before for a link that already had one.
  if (state->second.first_answer < span.start) {
    // The link field stays empty, so JudgeOutage neither spends the race allowance on this event
    // nor returns it for another shorten.
    fresh_tokens_.push_back(
        {Kind::kShortenRepeat, span,
         "a second token " + token + " for a link stored earlier as " + state->second.first_token,
         ""});
  } else {
    ++raced_twins_;
  }
}

// Call it once, after the events are recorded: the lists are not emptied, so a second call would
// count them again.
std::vector<std::string> Ledger::JudgeOutage(std::optional<Span> window,
                                             std::uint64_t token_races) {
  window_ = window;
  std::vector<std::string> again;
  auto judge = [&](const std::vector<Excused>& events, const char* what) {
    for (const Excused& e : events) {
      if (window && e.span.Overlaps(*window)) {
        ++excused_;
        continue;
      }
      // token_races is an allowance used up in order. With no window and an allowance of 1, two
      // outage answers that carry links give one link to shorten again and one failure.
      if (!e.link.empty() && token_races_ < token_races) {
        ++token_races_;
        again.push_back(e.link);
        continue;
      }
      Fail(std::string(what) + " outside the database outage",
           std::string(KindName(e.kind)) + " " + e.what + " at " + Fixed(Seconds(e.span.start), 3) +
               " s");
    }
  };
  judge(outage_answers_, "LOST: an answer of a database outage");
  judge(fresh_tokens_, "DUPLICATE: a stored link got a second token");
  return again;
}

void Ledger::Print(std::ostream& out) const {
  out << "answers by kind and status (and failures without an answer):\n";
  std::uint64_t requests = 0;
  std::map<int, std::uint64_t> totals;
  for (std::size_t i = 0; i < kinds_.size(); ++i) {
    const PerKind& k = kinds_[i];
    if (k.statuses.empty() && k.failures.empty()) continue;
    std::string line = std::string("  ") + KindName(static_cast<Kind>(i)) + ":";
    // Pads the name to 22 columns so that the counts line up.
    line.resize(22, ' ');
    std::uint64_t n = 0;
    for (const auto& [status, count] : k.statuses) {
      line += " " + std::to_string(status) + "=" + std::to_string(count);
      n += count;
      totals[status] += count;
    }
    for (const auto& [failure, count] : k.failures) {
      line += std::string(" [") + FailureName(failure) + "]=" + std::to_string(count);
      // A request that failed without an answer still counts as a request, but has no status to
      // add to totals.
      n += count;
    }
    out << line << "  (" << n << " requests)\n";
    requests += n;
  }
  out << "  all:";
  for (const auto& [status, count] : totals) out << " " << status << "=" << count;
  out << "\n";
  out << "requests: " << requests << "\n";
  out << "short links answered: " << known_.size() << " distinct tokens for " << links_.size()
      << " distinct links (" << raced_twins_ << " links shortened twice at once)\n";
  out << "links verified: " << verified_ << "\n";
  out << "answers excused by the database outage: " << excused_;
  // Set by JudgeOutage, and empty when there was no outage.
  if (window_) {
    out << " (outage from " << Fixed(Seconds(window_->start), 2) << " s to "
        << Fixed(Seconds(window_->end), 2) << " s, grace included)";
  }
  out << "\n";
  out << "answers to requests that overlapped the outage:";
  for (const auto& [status, count] : outage_statuses_) out << " " << status << "=" << count;
  out << "\n";
  out << "shortens refused outside the outage because two requests drew one token at once: "
      << token_races_ << " (shortened again after the run)\n";
  auto ms = [](Clock::duration d) {
    return Fixed(std::chrono::duration<double, std::milli>(d).count(), 1) + " ms";
  };
  out << "slowest answer to a normal client: " << ms(slowest_.took) << ", " << slowest_.what
      << "\n";
  out << "slowest answer to a normal client outside the outage: " << ms(slowest_outside_.took)
      << ", " << slowest_outside_.what << "\n";
  out << "failures: " << failures_ << "\n";
  for (const auto& [category, c] : categories_) {
    out << "  FAIL " << category << ": " << c.count << "\n";
    for (const std::string& e : c.examples) out << "       e.g. " << e << "\n";
  }
}

}  // namespace soak
