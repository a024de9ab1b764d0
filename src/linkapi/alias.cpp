/*
 * Checks a client's token text: length and alphabet first, then the reserved words.
 */
#include "linkapi/alias.h"

#include "linkapi/link_store.h"
#include "store/random.h"
#include "text/ascii.h"

namespace shortener::linkapi {

bool IsTokenText(std::string_view token) {
  // Empty text has to be refused here, since the loop below would let it through.
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  for (char c : token) {
    if (store::kTokenAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

AliasCheck CheckAlias(std::string_view alias) {
  if (!IsTokenText(alias)) return AliasCheck::kInvalid;
  for (std::string_view word : kReservedAliases) {
    if (text::EqualFold(alias, word)) return AliasCheck::kReserved;
  }
  return AliasCheck::kOk;
}

}  // namespace shortener::linkapi
