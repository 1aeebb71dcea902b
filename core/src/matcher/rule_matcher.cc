#include "matcher/rule_matcher.h"

#include "scanner/utf8.h"

namespace qn::rule_matcher {

bool isAlnum(const types::QnChar& c) {
  return c.char_class == utf8::CharClass::letter || c.char_class == utf8::CharClass::digit;
}

bool isAsciiTermChar(const types::QnChar& c) {
  if (isAlnum(c)) return true;
  switch (c.codepoint) {
    case '#':
    case '+':
    case '-':
    case '.':
    case '/':
    case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace qn::rule_matcher
