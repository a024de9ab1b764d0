// Short tokens drawn from the operating system's secure random source.
// Thread-safe: any number of requests may draw at once.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shortener::store {

// The 63 characters a short token is made of, in index order.
inline constexpr std::string_view kTokenAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-";

// `length` characters, each uniform over kTokenAlphabet: the low six bits of a random byte
// index the alphabet and 63 is discarded. On failure the error is the random source's.
std::expected<std::string, std::string> GenerateRandomString(int length);

// Fills `out` from the secure random source: getrandom(2) with no flags (it waits for the
// kernel's pool), or /dev/urandom, opened on first need and kept open, when the call is
// unavailable or fails. Warns once on standard error when the first read waits over 60 s.
std::expected<void, std::string> ReadRandom(std::span<unsigned char> out);

}  // namespace shortener::store
