// Short tokens drawn from the operating system's secure random source.
// Thread-safe: any number of requests may draw at once.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace shortener::store {

// The 63 characters a short token is made of, in index order.
inline constexpr std::string_view kTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

// Fills `out` from the secure random source: getrandom(2) with no flags (it waits for the
// kernel's pool), or /dev/urandom, opened on first need and kept open, when the call is
// unavailable or fails. Warns once on standard error when the first read waits over 60 s. Finding
// out whether the pool is ready takes no byte from it: the first draw begins at the pool's first.
std::expected<void, std::string> ReadRandom(std::span<unsigned char> out);

// Something that fills a span with random bytes, or fails with its error text. ReadRandom in
// the service; a scripted source in tests.
using RandomSource = std::function<std::expected<void, std::string>(std::span<unsigned char>)>;

// `length` characters, each uniform over kTokenAlphabet. Each position takes the next byte of
// the source: its low six bits index the alphabet, and 63 is discarded for a fresh byte. Bytes
// are read in order and only as many as the open positions need, so none is read and thrown
// away: a draw of n characters consumes exactly n bytes plus one per discarded 63. On failure the
// text is empty and the error is the source's.
std::expected<std::string, std::string> GenerateRandomString(int length);
std::expected<std::string, std::string> GenerateRandomString(int length,
                                                             const RandomSource& source);

}  // namespace shortener::store
