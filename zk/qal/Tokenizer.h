#pragma once
// Splitting narrow text at a set of delimiter characters.
#include <cstdint>

#include "zk/qal/String.h"
#include "zk/qal/Vector.h"

namespace zk::qal {

// One token of a text: its start position and its length.
struct TokenRange {
  uint32_t start;
  uint32_t length;
};

// Clears `ranges` and appends every token of `text`; one delimiter ends one
// token, so adjacent, leading and trailing delimiters give empty tokens. With
// `countEmpty` set, `count` is the number of empty tokens that are neither the
// first nor the last; otherwise 0. Throws exception::OutOfRange when the ranges
// do not fit a Vector.
void Tokenize(const ANSIString& text, const ANSIString& delimiters, bool countEmpty,
              Vector<TokenRange>& ranges, uint32_t& count);

// Hands out the tokens of a text one at a time. With keepEmpty set every
// delimiter ends a token (as Tokenize); otherwise runs of delimiters separate
// tokens and no token is empty.
class Tokenizer {
 public:
  Tokenizer(const ANSIString& text, const ANSIString& delimiters, bool keepEmpty);
  virtual ~Tokenizer() = default;

  bool hasMoreTokens() const noexcept;
  // The next token; exception::OutOfRange when there is none.
  ANSIString nextToken();

 protected:
  // Moves the position past every delimiter character at it.
  void skipDelimiters() noexcept;

 private:
  ANSIString text_;
  ANSIString delimiters_;
  uint32_t position_;  // start of the next token; beyond end_ when done
  uint32_t end_;
  bool keepEmpty_;
};

}  // namespace zk::qal
