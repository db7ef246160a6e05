#include "Platform/Collation.hpp"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace trov {

namespace {

// One collator per thread: comparing is cheap, making one is not, and a
// collator is not meant to be shared between threads.
icu::Collator* standardCollator() {
  thread_local std::unique_ptr<icu::Collator> collator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> c(
        icu::Collator::createInstance(icu::Locale("en", "AU"), status));
    if (U_FAILURE(status)) return std::unique_ptr<icu::Collator>();
    c->setStrength(icu::Collator::SECONDARY);
    c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    return c;
  }();
  return collator.get();
}

}  // namespace

int localizedStandardCompare(std::string_view a, std::string_view b) {
  icu::Collator* collator = standardCollator();
  if (!collator) return a.compare(b);
  UErrorCode status = U_ZERO_ERROR;
  const UCollationResult r =
      collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                            icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
  if (U_FAILURE(status)) return a.compare(b);
  return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}

std::string localizedStandardSortKey(std::string_view text) {
  icu::Collator* collator = standardCollator();
  if (!collator) return std::string(text);
  // Ill-formed UTF-8 becomes U+FFFD here as it does in compareUTF8.
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string key(4 * text.size() + 32, '\0');
  auto fill = [&] {
    return collator->getSortKey(unicode, reinterpret_cast<std::uint8_t*>(key.data()),
                                static_cast<int32_t>(key.size()));
  };
  int32_t length = fill();
  if (length > static_cast<int32_t>(key.size())) {
    key.resize(static_cast<std::size_t>(length));
    length = fill();
  }
  // Without its closing zero byte, which every key has.
  key.resize(static_cast<std::size_t>(std::max(length - 1, 0)));
  return key;
}

}  // namespace trov
