// The term-run matcher is all in its header, inline, since its tests run on
// every character of every text; this unit keeps the header compiling on its
// own.
#include "matcher/rule_matcher.h"
