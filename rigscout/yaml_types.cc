// Hand-written rather than std::regex: the patterns are simple, and compiling
// them would cost each node milliseconds of CPU at every start.
#include "yaml_types.h"

#include <array>

namespace rigscout {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// A cursor over the text; every step either consumes and says so, or not.
struct Cur {
  std::string_view s;
  size_t i = 0;

  bool end() const { return i == s.size(); }
  char peek() const { return end() ? '\0' : s[i]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i;
    return true;
  }
  bool eatAny(std::string_view set) {
    if (end() || set.find(s[i]) == std::string_view::npos) return false;
    ++i;
    return true;
  }
  void sign() { (void)eatAny("+-"); }
  // Consumes the run of characters accepted by pred; returns its length.
  template <typename P>
  size_t run(P pred) {
    size_t from = i;
    while (!end() && pred(s[i])) ++i;
    return i - from;
  }
  size_t digits() { return run(digit); }
  size_t digitsOr_() { return run([](char c) { return digit(c) || c == '_'; }); }
  // Up to n digits; returns how many.
  size_t digitsUpTo(size_t n) {
    size_t k = 0;
    while (k < n && digit(peek())) ++i, ++k;
    return k;
  }
};

// (":" [0-5]?[0-9])+
bool sexagesimalTail(Cur& c) {
  size_t groups = 0;
  while (c.peek() == ':') {
    ++c.i;
    size_t from = c.i;
    size_t n = c.digitsUpTo(2);
    if (n == 0 || (n == 2 && c.s[from] > '5')) return false;
    ++groups;
  }
  return groups > 0;
}

// An exponent when present ([eE][-+][0-9]+ in 1.1, where the sign is
// required; [eE][-+]?[0-9]+ in 1.2); false for a broken one.
bool optionalExponent(Cur& c, bool signRequired) {
  if (!c.eatAny("eE")) return true;
  if (!c.eatAny("+-") && signRequired) return false;
  return c.digits() > 0;
}

bool isInt(std::string_view s) {
  Cur c{s};
  if (s.size() > 2 && s.substr(0, 2) == "0o") {  // 1.2 octal, unsigned
    c.i = 2;
    return c.run([](char ch) { return ch >= '0' && ch <= '7'; }) && c.end();
  }
  c.sign();
  std::string_view t = s.substr(c.i);
  if (t.empty()) return false;
  auto allIn = [](std::string_view v, auto ok) {
    if (v.empty()) return false;
    for (char ch : v)
      if (!ok(ch)) return false;
    return true;
  };
  if (t.substr(0, 2) == "0b")
    return allIn(t.substr(2), [](char ch) { return ch == '0' || ch == '1' || ch == '_'; });
  if (t.substr(0, 2) == "0x")
    return allIn(t.substr(2), [](char ch) {
      return digit(ch) || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F') || ch == '_';
    });
  // Decimal, 1.1 octal (0[0-7_]+) and 1.2 decimal ([0-9]+) all fall in
  // [0-9][0-9_]* except a leading-zero text with 8, 9 and '_' mixed in.
  if (allIn(t, [](char ch) { return digit(ch); })) return true;
  if (t[0] == '0') return allIn(t.substr(1), [](char ch) { return (ch >= '0' && ch <= '7') || ch == '_'; });
  if (digit(t[0]) && allIn(t, [](char ch) { return digit(ch) || ch == '_'; })) return true;
  // Sexagesimal: [1-9][0-9_]*(:[0-5]?[0-9])+
  Cur d{s, c.i};
  if (t[0] < '1' || t[0] > '9') return false;
  d.digitsOr_();
  return sexagesimalTail(d) && d.end();
}

bool isFloat(std::string_view s) {
  for (std::string_view w : {".inf", ".Inf", ".INF", ".nan", ".NaN", ".NAN"}) {
    if (s == w) return true;
    if (w[1] != 'n' && w[1] != 'N' && s.size() == 5 && (s[0] == '+' || s[0] == '-') && s.substr(1) == w)
      return true;
  }
  {  // 1.1: [-+]?[0-9][0-9_]*\.[0-9_]*(exp)?  and sexagesimal [..](:[0-5]?[0-9])+\.[0-9_]*
    Cur c{s};
    c.sign();
    if (digit(c.peek())) {
      c.digitsOr_();
      Cur sx = c;
      if (c.eat('.')) {
        c.digitsOr_();
        if (optionalExponent(c, true) && c.end()) return true;
      }
      if (sexagesimalTail(sx) && sx.eat('.')) {
        sx.digitsOr_();
        if (sx.end()) return true;
      }
    }
  }
  {  // 1.1: \.[0-9][0-9_]*(exp)?
    Cur c{s};
    if (c.eat('.') && digit(c.peek())) {
      c.digitsOr_();
      if (optionalExponent(c, true) && c.end()) return true;
    }
  }
  {  // 1.2: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
    Cur c{s};
    c.sign();
    if (c.eat('.')) {
      if (c.digits() == 0) return false;
    } else {
      if (c.digits() == 0) return false;
      if (c.eat('.')) c.digits();
    }
    return optionalExponent(c, false) && c.end();
  }
}

// [0-9]{4}-[0-9]{2}-[0-9]{2}, or a date with 1-2 digit month and day, a
// 'T' or blanks, H?H:MM:SS, an optional fraction and an optional zone.
bool isTimestamp(std::string_view s) {
  Cur c{s};
  if (c.digitsUpTo(4) != 4 || !c.eat('-')) return false;
  size_t month = c.digitsUpTo(2);
  if (month == 0 || !c.eat('-')) return false;
  size_t day = c.digitsUpTo(2);
  if (day == 0) return false;
  if (c.end()) return month == 2 && day == 2;
  if (!c.eatAny("Tt") && c.run([](char ch) { return ch == ' ' || ch == '\t'; }) == 0) return false;
  if (c.digitsUpTo(2) == 0 || !c.eat(':') || c.digitsUpTo(2) != 2 || !c.eat(':') ||
      c.digitsUpTo(2) != 2)
    return false;
  if (c.eat('.')) c.digits();
  if (c.end()) return true;
  c.run([](char ch) { return ch == ' ' || ch == '\t'; });
  if (c.eat('Z')) return c.end();
  if (!c.eatAny("+-") || c.digitsUpTo(2) == 0) return false;
  if (c.eat(':') && c.digitsUpTo(2) != 2) return false;
  return c.end();
}

}  // namespace

bool plainReadsAsNonString(std::string_view s) {
  static constexpr std::array<std::string_view, 29> kWords = {
      // null
      "", "~", "null", "Null", "NULL",
      // booleans, with the YAML 1.1 spellings
      "y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "true", "True", "TRUE",
      "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF",
      // merge key and value indicator of the 1.1 type repository
      "<<", "="};
  for (auto w : kWords)
    if (s == w) return true;
  return isInt(s) || isFloat(s) || isTimestamp(s);
}

}  // namespace rigscout
