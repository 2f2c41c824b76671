/*
 * Cuts narrow text at single delimiter characters, either all at once as ranges into the text or
 * token by token from a Tokenizer, which keeps its place between calls.
 */
#include "zk/qal/Tokenizer.h"

#include "zk/qal/Exception.h"

namespace zk::qal {
namespace {

bool IsDelimiter(const ANSIString& delimiters, char c) {
  return delimiters.find(c) != ANSIString::npos;
}

}  // namespace

void Tokenize(const ANSIString& text, const ANSIString& delimiters, bool countEmpty,
              Vector<TokenRange>& ranges, uint32_t& count) {
  ranges.clear();
  count = 0;
  uint32_t start = 0;
  // The round at i == text.size() closes the last token, so even an empty text gives one range.
  // With "," the text "a,,b" gives {0,1}, {2,0}, {3,1} and a count of 1.
  for (uint32_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !IsDelimiter(delimiters, text[i])) continue;
    ranges.push_back(TokenRange{start, i - start});
    start = i + 1;
  }
  if (!countEmpty) return;
  for (uint32_t i = 1; i + 1 < ranges.size(); ++i) {
    if (ranges[i].length == 0) ++count;
  }
}

Tokenizer::Tokenizer(const ANSIString& text, const ANSIString& delimiters, bool keepEmpty)
    : text_(text), delimiters_(delimiters), position_(0), end_(text.size()), keepEmpty_(keepEmpty) {
  if (!keepEmpty_) skipDelimiters();
}

bool Tokenizer::hasMoreTokens() const noexcept {
  // With keepEmpty, position_ == end_ still owes one empty token: "a," gives "a", then "", and
  // only then does position_ pass end_.
  return keepEmpty_ ? position_ <= end_ : position_ < end_;
}

ANSIString Tokenizer::nextToken() {
  if (!hasMoreTokens()) ZK_QAL_THROW(exception::OutOfRange);
  uint32_t stop = position_;
  while (stop < end_ && !IsDelimiter(delimiters_, text_[stop])) ++stop;
  ANSIString token = text_.substr(position_, stop - position_);
  position_ = stop + 1;  // past the delimiter, or beyond the end
  if (!keepEmpty_) skipDelimiters();
  return token;
}

void Tokenizer::skipDelimiters() noexcept {
  while (position_ < end_ && IsDelimiter(delimiters_, text_[position_])) ++position_;
}

}  // namespace zk::qal
