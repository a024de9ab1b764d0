/*
 * Turns buffered bytes into whole MySQL payloads, reads fields out of them and builds outgoing
 * packets. In the decoder, bytes before begin_ are consumed and bytes from end_ on are free space;
 * Prepare() makes room and Next() moves begin_ forward. A failed Cursor read is sticky, so a
 * caller may read several fields and test ok() once.
 */
#include "mysql/packet.h"

#include <cstring>

namespace mysql {

std::span<uint8_t> PacketDecoder::Prepare(size_t min) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && in_.size() - end_ < min) {
    // Unread bytes slide to the front only when the tail is too short; the ranges may overlap,
    // hence memmove.
    std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (in_.size() - end_ < min) in_.resize(end_ + min);
  return {in_.data() + end_, in_.size() - end_};
}

PacketDecoder::Status PacketDecoder::Next(uint8_t& seq, Bytes& payload) {
  // First pass: check that every chunk of the payload is buffered, without consuming anything,
  // so that a partial payload costs nothing but a later retry.
  size_t pos = begin_;
  size_t total = 0;
  size_t chunks = 0;
  uint8_t expect = seq;
  while (true) {
    if (end_ - pos < kHeaderSize) return Status::kNeedMore;
    const uint8_t* h = in_.data() + pos;
    size_t len = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
    // Checked as soon as the header is in, as is the size limit below, so a bad packet is refused
    // before its body arrives.
    if (h[3] != expect) return Status::kBadSequence;
    total += len;
    if (total > max_payload_) return Status::kTooLarge;
    if (end_ - pos - kHeaderSize < len) return Status::kNeedMore;
    pos += kHeaderSize + len;
    ++expect;
    ++chunks;
    // A chunk of exactly 0xffffff bytes is always followed by another, which may be empty: a
    // 0xffffff-byte payload takes two packets.
    if (len < kMaxChunk) break;
  }
  if (chunks == 1) {
    // An unsplit payload is not copied; it points into in_.
    payload = Bytes(in_.data() + begin_ + kHeaderSize, total);
  } else {
    joined_.clear();
    size_t p = begin_;
    for (size_t i = 0; i < chunks; ++i) {
      const uint8_t* h = in_.data() + p;
      size_t len = h[0] | (h[1] << 8) | (static_cast<size_t>(h[2]) << 16);
      joined_.insert(joined_.end(), h + kHeaderSize, h + kHeaderSize + len);
      p += kHeaderSize + len;
    }
    payload = joined_;
  }
  // Only success moves begin_ and seq, so after kNeedMore the same call can be repeated. The
  // uint8_t sequence wraps from 255 to 0.
  begin_ = pos;
  seq = expect;
  return Status::kPacket;
}

uint64_t Cursor::Int(size_t n) {
  if (!ok_ || n > remaining() || n > 8) {
    ok_ = false;
    return 0;
  }
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
  pos_ += n;
  return v;
}

uint64_t Cursor::LenEnc(bool* is_null) {
  if (is_null) *is_null = false;
  if (!ok_ || empty()) {
    ok_ = false;
    return 0;
  }
  uint8_t first = data_[pos_++];
  if (first < 0xfb) return first;
  switch (first) {
    case 0xfb:
      if (is_null) {
        *is_null = true;
        // NULL is a successful read: ok_ stays true.
        return 0;
      }
      ok_ = false;
      corrupt_ = true;
      return 0;
    case 0xfc:
      return Int(2);
    case 0xfd:
      return Int(3);
    case 0xfe:
      return Int(8);
    default:  // 0xff is not a length
      ok_ = false;
      corrupt_ = true;
      return 0;
  }
}

Bytes Cursor::Take(size_t n) {
  if (!ok_ || n > remaining()) {
    ok_ = false;
    return {};
  }
  Bytes b = data_.subspan(pos_, n);
  pos_ += n;
  return b;
}

Bytes Cursor::NulString() {
  if (!ok_) return {};
  const void* nul = std::memchr(data_.data() + pos_, 0, remaining());
  if (nul == nullptr) {
    ok_ = false;
    return {};
  }
  size_t n = static_cast<const uint8_t*>(nul) - (data_.data() + pos_);
  Bytes b = data_.subspan(pos_, n);
  // The extra one steps over the NUL, which the result leaves out.
  pos_ += n + 1;
  return b;
}

void PacketWriter::Begin(uint8_t seq) {
  start_ = out_.size();
  out_.insert(out_.end(), {0, 0, 0, seq});
}

bool PacketWriter::End() {
  size_t len = out_.size() - start_ - kHeaderSize;
  if (len > kMaxPayloadSent) {
    // Cuts back to start_, so packets queued earlier survive.
    out_.resize(start_);
    return false;
  }
  // Three bytes suffice, since kMaxPayloadSent is below kMaxChunk.
  out_[start_] = static_cast<uint8_t>(len);
  out_[start_ + 1] = static_cast<uint8_t>(len >> 8);
  out_[start_ + 2] = static_cast<uint8_t>(len >> 16);
  return true;
}

void PacketWriter::PutInt(uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PacketWriter::PutLenEnc(uint64_t v) {
  // From 0xfb up, a first byte is a marker, so 251 is written as fc fb 00.
  if (v < 0xfb) {
    Put1(static_cast<uint8_t>(v));
  } else if (v <= 0xffff) {
    Put1(0xfc);
    PutInt(v, 2);
  } else if (v <= 0xffffff) {
    Put1(0xfd);
    PutInt(v, 3);
  } else {
    Put1(0xfe);
    PutInt(v, 8);
  }
}

}  // namespace mysql
