// MySQL packet framing and the primitive encodings inside a payload, as pure code over bytes.
//
// A packet on the wire is a 3-byte little-endian payload length, a 1-byte sequence number and
// the payload; a payload of 0xffffff bytes continues in the next packet. PacketDecoder owns a
// reused input buffer: the connection reads socket bytes into Prepare(), Commit()s them, and asks
// Next() for whole payloads. Cursor reads the protocol's integers and strings from a payload and
// never reads past its end. PacketWriter builds outgoing packets in a reused buffer. None of this
// touches a socket, so it is unit-tested and fuzzed on plain byte strings. Not thread-safe; each
// connection owns its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mysql {

using Bytes = std::span<const uint8_t>;

inline Bytes AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsText(Bytes b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

constexpr size_t kHeaderSize = 4;
constexpr uint32_t kMaxChunk = 0xffffff;
// The largest payload the client sends; the server's own limit is never asked for.
constexpr size_t kMaxPayloadSent = 4u << 20;
// The largest (reassembled) payload the client accepts; a MEDIUMBLOB row fits.
constexpr size_t kMaxPayloadRead = 64u << 20;

class PacketDecoder {
 public:
  enum class Status { kNeedMore, kPacket, kBadSequence, kTooLarge };

  explicit PacketDecoder(size_t max_payload = kMaxPayloadRead) : max_payload_(max_payload) {}

  // Space for at least `min` more bytes. Invalidates the payload of the last Next().
  std::span<uint8_t> Prepare(size_t min = 16384);
  void Commit(size_t n) { end_ += n; }

  // Decodes the next whole payload when it is buffered. `seq` is the sequence number expected
  // for its first packet and is advanced past every packet consumed. The payload stays valid
  // until the next Prepare() or Next().
  Status Next(uint8_t& seq, Bytes& payload);

  // Bytes received but not yet consumed as packets.
  size_t Buffered() const { return end_ - begin_; }
  void Reset() { begin_ = end_ = 0; }

 private:
  size_t max_payload_;
  std::vector<uint8_t> in_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> joined_;  // reassembly of payloads split over several packets
};

// Reads the protocol's primitive types from a payload; every read checks the bounds and a
// failed read leaves the cursor marked bad (ok() false) instead of reading past the end.
class Cursor {
 public:
  explicit Cursor(Bytes data) : data_(data) {}

  bool ok() const { return ok_; }
  // After a failed read: true when it met an impossible encoding (a length-encoded integer
  // starting 0xff, or 0xfb where NULL is not allowed), false when the payload ran out.
  bool corrupt() const { return corrupt_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool empty() const { return pos_ >= data_.size(); }
  uint8_t Peek() const { return empty() ? 0 : data_[pos_]; }

  uint64_t Int(size_t n);  // little-endian, n <= 8
  uint8_t Int1() { return static_cast<uint8_t>(Int(1)); }
  uint16_t Int2() { return static_cast<uint16_t>(Int(2)); }
  uint32_t Int4() { return static_cast<uint32_t>(Int(4)); }
  // Length-encoded integer; `is_null` is set for the 0xfb marker (NULL in a text row).
  uint64_t LenEnc(bool* is_null = nullptr);
  Bytes Take(size_t n);
  Bytes LenEncString(bool* is_null = nullptr) {
    bool null = false;
    uint64_t n = LenEnc(&null);
    if (is_null) *is_null = null;
    if (null) return {};
    if (n > remaining()) {
      ok_ = false;
      return {};
    }
    return Take(static_cast<size_t>(n));
  }
  Bytes NulString();  // up to a NUL, which is consumed; fails when there is none
  Bytes Rest() { return Take(remaining()); }
  void Skip(size_t n) { Take(n); }

 private:
  Bytes data_;
  size_t pos_ = 0;
  bool ok_ = true;
  bool corrupt_ = false;
};

// Builds packets into a reused buffer. Begin() opens a packet with a sequence number, the Put
// calls append to its payload, End() fills in the header. Several packets may be queued before
// the buffer is written out.
class PacketWriter {
 public:
  void Clear() { out_.clear(); }
  void Begin(uint8_t seq);
  // Closes the packet; false when its payload exceeds kMaxPayloadSent (the packet is dropped).
  bool End();

  void Put1(uint8_t v) { out_.push_back(v); }
  void Put2(uint16_t v) { PutInt(v, 2); }
  void Put4(uint32_t v) { PutInt(v, 4); }
  void PutInt(uint64_t v, size_t n);
  void PutLenEnc(uint64_t v);
  void PutBytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void PutText(std::string_view s) { PutBytes(AsBytes(s)); }
  void PutLenEncString(Bytes b) {
    PutLenEnc(b.size());
    PutBytes(b);
  }
  void PutZeros(size_t n) { out_.insert(out_.end(), n, 0); }

  Bytes data() const { return out_; }
  size_t size() const { return out_.size(); }

 private:
  std::vector<uint8_t> out_;
  size_t start_ = 0;
};

}  // namespace mysql
