/*
 * Builds the error value for a server's error packet, gives faults their printable names and
 * writes the client's diagnostic lines.
 */
#include "mysql/error.h"

#include "log/log.h"

namespace mysql {

// Code 1062 with "Duplicate entry" becomes "Error 1062: Duplicate entry"; the number is also kept
// in `code`, so callers need not parse the text.
Error ServerError(uint16_t code, std::string_view message) {
  std::string text = "Error " + std::to_string(code) + ": ";
  text.append(message);
  return {Error::Kind::kServer, std::move(text), code};
}

std::string_view FaultName(Error::Fault fault) {
  switch (fault) {
    case Error::Fault::kNone:
      return "None";
    case Error::Fault::kTruncatedPacket:
      return "TruncatedPacket";
    case Error::Fault::kExtraBytes:
      return "ExtraBytes";
    case Error::Fault::kSequenceMismatch:
      return "SequenceMismatch";
    case Error::Fault::kUnexpectedPacket:
      return "UnexpectedPacket";
    case Error::Fault::kCorruptValue:
      return "CorruptValue";
    case Error::Fault::kBadColumnCount:
      return "BadColumnCount";
    case Error::Fault::kPacketTooLarge:
      return "PacketTooLarge";
    case Error::Fault::kBadPublicKey:
      return "BadPublicKey";
    case Error::Fault::kConnectionLost:
      return "ConnectionLost";
    case Error::Fault::kUnsolicitedData:
      return "UnsolicitedData";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so compilers can
  // warn when a new fault lacks a name.
  return "?";
}

void Diagnose(std::string_view text) {
  std::string line = "[mysql] ";
  line += logging::FormatLine(text);
  logging::WriteRaw(line);
}

}  // namespace mysql
