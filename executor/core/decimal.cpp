/*
 * Does decimal arithmetic on numbers held as a sign, a string of digits and a power-of-ten
 * exponent, so 0.1 is exact. The operators hand over to DecimalOps, which computes on the digit
 * strings with the magnitude helpers and passes the result through fix(), where rounding to PREC
 * digits and the exponent limits are applied. Reading text, from_parts and the copy_ methods skip
 * that step, so a value can hold more digits until an operation rounds it. The digit strings carry
 * no leading zeros, and comparison depends on that. Errors are raised as DecimalError, while
 * parse() reports unreadable text by an absent value.
 */
#include "executor/core/decimal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "executor/core/text.h"

namespace executor {
namespace {

using u128 = unsigned __int128;

// ---- magnitudes as decimal digit strings (no leading zeros, "0" for zero) --

// Up to 18 digits fit a u64 with room for a carry, and two of them multiply
// within a u128.
constexpr std::size_t FAST_DIGITS = 18;

// Neither the characters nor the length is checked: the caller passes digits only, at most 19 of
// them.
std::uint64_t to_u64(std::string_view s) {
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

// Holds up to 38 digits of any value, the bound divmod_mag tests for.
u128 to_u128(std::string_view s) {
  u128 v = 0;
  for (char c : s) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

std::string from_u128(u128 v) {
  // The largest 128-bit value has 39 digits, so 40 places are enough.
  char buf[40];
  char* p = buf + sizeof buf;
  // The test comes last so that zero still writes its one digit.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, buf + sizeof buf);
}

// An empty string also becomes "0", so the result is never empty.
void strip_leading_zeros(std::string& s) {
  std::size_t i = s.find_first_not_of('0');
  if (i == std::string::npos) {
    s = "0";
  } else if (i > 0) {
    s.erase(0, i);
  }
}

// The longer string is the larger number only because there are no leading zeros: "10" beats "9"
// by length, though it sorts first as text.
int cmp_mag(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string add_mag(const std::string& a, const std::string& b) {
  if (a.size() <= FAST_DIGITS && b.size() <= FAST_DIGITS) return from_u128(u128(to_u64(a)) + to_u64(b));
  // One extra place takes the final carry, as in 999 + 1 = 1000; if unused, it is stripped below.
  std::string r(std::max(a.size(), b.size()) + 1, '0');
  int carry = 0;
  auto ia = a.rbegin(), ib = b.rbegin();
  for (auto ir = r.rbegin(); ir != r.rend(); ++ir) {
    int s = carry;
    if (ia != a.rend()) s += *ia++ - '0';
    if (ib != b.rend()) s += *ib++ - '0';
    *ir = static_cast<char>('0' + s % 10);
    carry = s / 10;
  }
  strip_leading_zeros(r);
  return r;
}

// a - b for a >= b.
std::string sub_mag(const std::string& a, const std::string& b) {
  // Testing `a` alone is enough, since `b` is not larger and so not longer.
  if (a.size() <= FAST_DIGITS) return from_u128(to_u64(a) - to_u64(b));
  std::string r = a;
  int borrow = 0;
  auto ib = b.rbegin();
  for (auto ir = r.rbegin(); ir != r.rend(); ++ir) {
    // The difference lies between -10 and 9. For 0 - 1 - 9 = -10 the digit written is 0, with a
    // borrow of 1.
    int d = (*ir - '0') - borrow - (ib != b.rend() ? *ib++ - '0' : 0);
    borrow = d < 0;
    *ir = static_cast<char>('0' + (d + 10) % 10);
  }
  strip_leading_zeros(r);
  return r;
}

std::string mul_mag(const std::string& a, const std::string& b) {
  if (a == "0" || b == "0") return "0";
  if (a.size() <= FAST_DIGITS && b.size() <= FAST_DIGITS) return from_u128(u128(to_u64(a)) * to_u64(b));
  // Each cell collects at most 81 per digit pair, far from 64-bit limits.
  std::vector<std::uint64_t> acc(a.size() + b.size(), 0);
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::uint64_t da = static_cast<std::uint64_t>(a[i] - '0');
    if (da == 0) continue;
    for (std::size_t j = 0; j < b.size(); ++j) acc[i + j + 1] += da * static_cast<std::uint64_t>(b[j] - '0');
  }
  // Carries are settled from the right in one pass. The first cell ends as a single digit, because
  // a product never has more digits than its factors have together.
  for (std::size_t k = acc.size(); k-- > 1;) {
    acc[k - 1] += acc[k] / 10;
    acc[k] %= 10;
  }
  std::string r(acc.size(), '0');
  for (std::size_t k = 0; k < acc.size(); ++k) r[k] = static_cast<char>('0' + acc[k]);
  strip_leading_zeros(r);
  return r;
}

// A zero or negative shift returns the text unchanged. cmp() relies on this when it shifts both
// operands by opposite amounts, so that at most one grows.
std::string shift_mag(const std::string& a, std::int64_t n) {
  if (a == "0" || n <= 0) return a;
  return a + std::string(static_cast<std::size_t>(n), '0');
}

// Quotient and remainder of a / b for b != 0.
std::pair<std::string, std::string> divmod_mag(const std::string& a, const std::string& b) {
  // These sizes fit 128 bits; longer operands go through the long division below.
  if (a.size() <= 38 && b.size() <= 19) {
    u128 x = to_u128(a), y = to_u128(b);
    return {from_u128(x / y), from_u128(x % y)};
  }
  std::string q, r = "0";
  q.reserve(a.size());
  for (char c : a) {
    // Replacing a lone "0" instead of appending to it keeps the remainder free of leading zeros,
    // as cmp_mag requires.
    if (r == "0") {
      r.assign(1, c);
    } else {
      r.push_back(c);
    }
    int count = 0;
    // The remainder was below `b` before the new digit came in, so at most nine subtractions are
    // needed and `count` stays one digit.
    while (cmp_mag(r, b) >= 0) {
      r = sub_mag(r, b);
      ++count;
    }
    q.push_back(static_cast<char>('0' + count));
  }
  strip_leading_zeros(q);
  return {q, r};
}

std::string add_one(const std::string& a) { return add_mag(a, "1"); }

bool all_zeros(const std::string& c, std::size_t from) {
  return c.find_first_not_of('0', from) == std::string::npos;
}

// `from` must be a valid index, which round_dir ensures by its condition d < size.
bool exact_half(const std::string& c, std::size_t from) { return c[from] == '5' && all_zeros(c, from + 1); }

// Whether keeping the first d digits of c (d < size) must round the kept part
// up (1), leaves it as it is with a loss (-1) or loses nothing (0).
int round_dir(Rounding r, bool neg, const std::string& c, std::size_t d) {
  // Zero when the dropped digits are all zeros, else -1. Its negation therefore means "round up if
  // anything is lost".
  int down = all_zeros(c, d) ? 0 : -1;
  auto half_up = [&] { return (c[d] >= '5') ? 1 : down; };
  switch (r) {
    case Rounding::down: return down;
    case Rounding::up: return -down;
    case Rounding::half_up: return half_up();
    case Rounding::half_down: return exact_half(c, d) ? -1 : half_up();
    case Rounding::half_even:
      // A tie keeps an even last digit: with d = 2, "125" stays 12 and "135" becomes 14. With
      // nothing kept, the kept part is zero and counts as even.
      return exact_half(c, d) && (d == 0 || (c[d - 1] - '0') % 2 == 0) ? -1 : half_up();
    case Rounding::ceiling: return neg ? down : -down;
    case Rounding::floor: return neg ? -down : down;
    // Rounds away from zero only when the last kept digit is 0 or 5; keeping no digits counts as a
    // 0.
    case Rounding::zero_five_up: return (d > 0 && c[d - 1] != '0' && c[d - 1] != '5') ? down : -down;
  }
  return down;
}

// The lowest exponent a rounded result may have; numbers near it keep fewer than PREC digits.
constexpr std::int64_t ETINY = Decimal::EMIN - Decimal::PREC + 1;
// The highest exponent at which a coefficient of PREC digits still stays within EMAX.
constexpr std::int64_t ETOP = Decimal::EMAX - Decimal::PREC + 1;
// Limits of text that can be read at all (the reference reads the same range).
constexpr std::int64_t READ_EMAX = 999999999999999999;
constexpr std::int64_t READ_ETINY = -1999999999999999997;

[[noreturn]] void invalid(const char* what) {
  throw DecimalError(std::string("Invalid decimal operation: ") + what + ".");
}
[[noreturn]] void overflow() { throw DecimalError("The decimal result is too large."); }

// Blanks allowed around a number: ASCII white space and the four separator
// controls U+001C to U+001F.
constexpr std::string_view NUMBER_BLANKS = " \t\n\v\f\r\x1c\x1d\x1e\x1f";

// True for an empty string, so callers that need at least one digit test for that themselves.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Operations in the default context, following the General Decimal
// Arithmetic rules step by step.
struct DecimalOps {
  using Kind = Decimal::Kind;

  // Stores the parts as given. The coefficient must already be free of leading zeros, and rounding
  // is left to fix().
  static Decimal finite(bool neg, std::string coeff, std::int64_t exp) {
    Decimal d;
    d.neg_ = neg;
    d.coeff_ = std::move(coeff);
    d.exp_ = exp;
    return d;
  }

  // For a NaN the coefficient field holds the diagnostic digits and is empty when there are none;
  // an infinity holds "0".
  static Decimal special(Kind k, bool neg, std::string payload = {}) {
    Decimal d;
    d.kind_ = k;
    d.neg_ = neg;
    d.coeff_ = k == Kind::inf ? "0" : std::move(payload);
    return d;
  }

  // Keeps the last PREC digits of the payload and strips the leading zeros this may expose. The
  // min() covers a remainder of zeros only, where the search finds nothing.
  static Decimal fix_nan(const Decimal& x) {
    if (x.coeff_.size() <= static_cast<std::size_t>(Decimal::PREC)) return x;
    std::string p = x.coeff_.substr(x.coeff_.size() - Decimal::PREC);
    p.erase(0, std::min(p.find_first_not_of('0'), p.size()));
    return special(x.kind_, x.neg_, p);
  }

  // A quiet NaN result when either operand is one; signalling NaNs raise.
  static std::optional<Decimal> check_nans(const Decimal& a, const Decimal* b) {
    // Signalling NaNs are tested in both operands first, so a quiet NaN on the left cannot hide
    // one on the right.
    if (a.is_snan() || (b && b->is_snan())) invalid("signalling NaN");
    if (a.is_nan()) return fix_nan(a);
    if (b && b->is_nan()) return fix_nan(*b);
    return std::nullopt;
  }

  // Rounds to the context's 28 digits and exponent limits.
  static Decimal fix(Decimal x) {
    if (x.is_nan()) return fix_nan(x);
    if (x.is_inf()) return x;
    if (x.is_zero()) {
      // A zero has no digits to round, so its exponent is only brought into range and cannot
      // overflow.
      x.exp_ = std::min(std::max(x.exp_, ETINY), Decimal::EMAX);
      return x;
    }
    std::int64_t len = static_cast<std::int64_t>(x.coeff_.size());
    // The exponent that leaves exactly PREC digits: 30 digits at exponent 0 give 2, so two digits
    // are dropped.
    std::int64_t exp_min = len + x.exp_ - Decimal::PREC;
    if (exp_min > ETOP) overflow();
    // Near the lower limit the exponent cannot go further down, so more digits are lost instead.
    if (exp_min < ETINY) exp_min = ETINY;
    if (x.exp_ >= exp_min) return x;
    Decimal r = round_at(x, exp_min, Rounding::half_even);
    // Rounding up a row of nines adds a digit: 28 nines become 1 and 28 zeros. The last zero is
    // dropped and the exponent raised, which is why the upper limit is tested again below.
    if (static_cast<std::int64_t>(r.coeff_.size()) > Decimal::PREC) {
      r.coeff_.pop_back();
      r.exp_ += 1;
    }
    if (r.exp_ > ETOP) overflow();
    return r;
  }

  // Finite x at the smaller-or-equal exponent `exp`... or rounded to a larger one.
  static Decimal rescale(const Decimal& x, std::int64_t exp, Rounding r) {
    if (!x.is_finite()) return x;
    if (x.is_zero()) return finite(x.neg_, "0", exp);
    // Padding with zeros loses nothing: 1.5 at exponent -3 is stored as 1500.
    if (x.exp_ >= exp) return finite(x.neg_, shift_mag(x.coeff_, x.exp_ - exp), exp);
    return round_at(x, exp, r);
  }

  // Drops the digits of finite, nonzero x below 10^exp (exp > x.exp_).
  static Decimal round_at(const Decimal& x, std::int64_t exp, Rounding r) {
    std::int64_t digits = static_cast<std::int64_t>(x.coeff_.size()) + x.exp_ - exp;
    const std::string one = "1";
    const std::string& c = digits < 0 ? one : x.coeff_;
    std::size_t keep = digits < 0 ? 0 : static_cast<std::size_t>(digits);
    int changed = round_dir(r, x.neg_, c, keep);
    // With nothing kept the coefficient is "0", which add_one can turn into "1": 0.7 rounded half
    // up to a whole number gives 1.
    std::string coeff = keep == 0 ? "0" : c.substr(0, keep);
    if (changed == 1) coeff = add_one(coeff);
    return finite(x.neg_, std::move(coeff), exp);
  }

  // Changeable copies of the operands, since align() rewrites digits and exponents.
  struct Work {
    std::string c;
    std::int64_t exp;
    bool neg;
  };

  // Aligns the exponents, standing in a tiny value for an operand that lies
  // wholly below the precision of the other, so alignment stays short.
  static void align(Work& a, Work& b) {
    Work& tmp = a.exp < b.exp ? b : a;
    Work& other = a.exp < b.exp ? a : b;
    std::int64_t tmp_len = static_cast<std::int64_t>(tmp.c.size());
    std::int64_t other_len = static_cast<std::int64_t>(other.c.size());
    // For 1 + 1E-40 this is 0 + min(-1, 1 - 28 - 2) = -29. The small operand lies below it and
    // becomes 1E-29, still enough to show the rounding that something was there.
    std::int64_t exp = tmp.exp + std::min<std::int64_t>(-1, tmp_len - Decimal::PREC - 2);
    if (other_len + other.exp - 1 < exp) {
      other.c = "1";
      other.exp = exp;
    }
    // `other` has the lower exponent even after the replacement, so this shift is never negative.
    tmp.c = shift_mag(tmp.c, tmp.exp - other.exp);
    tmp.exp = other.exp;
  }

  static Decimal add(const Decimal& a, const Decimal& b) {
    if (!a.is_finite() || !b.is_finite()) {
      if (auto n = check_nans(a, &b)) return *n;
      if (a.is_inf()) {
        if (b.is_inf() && a.neg_ != b.neg_) invalid("infinity minus infinity");
        return a;
      }
      return b;
    }
    std::int64_t exp = std::min(a.exp_, b.exp_);
    // The sum of two zeros is negative only when both are.
    if (a.is_zero() && b.is_zero()) return fix(finite(a.neg_ && b.neg_, "0", exp));
    // Adding a zero can still lengthen the other number: 5 + 0.00 gives 5.00. The max() limits the
    // padding to PREC + 1 places, however small the exponent of the zero.
    if (a.is_zero()) return fix(rescale(b, std::max(exp, b.exp_ - Decimal::PREC - 1), Rounding::half_even));
    if (b.is_zero()) return fix(rescale(a, std::max(exp, a.exp_ - Decimal::PREC - 1), Rounding::half_even));
    Work x{a.coeff_, a.exp_, a.neg_}, y{b.coeff_, b.exp_, b.neg_};
    align(x, y);
    if (x.neg == y.neg) return fix(finite(x.neg, add_mag(x.c, y.c), x.exp));
    int c = cmp_mag(x.c, y.c);
    // Opposite equal values give plus zero at the smaller exponent: 1.50 - 1.5 is 0.00.
    if (c == 0) return fix(finite(false, "0", exp));
    const Work& big = c > 0 ? x : y;
    const Work& small = c > 0 ? y : x;
    return fix(finite(big.neg, sub_mag(big.c, small.c), x.exp));
  }

  static Decimal mul(const Decimal& a, const Decimal& b) {
    bool neg = a.neg_ != b.neg_;
    if (!a.is_finite() || !b.is_finite()) {
      if (auto n = check_nans(a, &b)) return *n;
      if ((a.is_inf() && b.is_zero()) || (b.is_inf() && a.is_zero())) invalid("zero times infinity");
      return special(Kind::inf, neg);
    }
    // The product is formed in full and rounded once.
    return fix(finite(neg, mul_mag(a.coeff_, b.coeff_), a.exp_ + b.exp_));
  }

  static Decimal div(const Decimal& a, const Decimal& b) {
    bool neg = a.neg_ != b.neg_;
    if (!a.is_finite() || !b.is_finite()) {
      if (auto n = check_nans(a, &b)) return *n;
      if (a.is_inf() && b.is_inf()) invalid("infinity divided by infinity");
      if (a.is_inf()) return special(Kind::inf, neg);
      // A finite number over infinity is a zero at the lowest exponent.
      return finite(neg, "0", ETINY);
    }
    if (b.is_zero()) {
      if (a.is_zero()) invalid("zero divided by zero");
      throw DecimalError("Decimal division by zero.");
    }
    if (a.is_zero()) return fix(finite(neg, "0", a.exp_ - b.exp_));
    // Scales the operands so that the quotient has PREC + 1 or PREC + 2 digits, at least one more
    // than is kept, which the rounding needs.
    std::int64_t shift = static_cast<std::int64_t>(b.coeff_.size()) - static_cast<std::int64_t>(a.coeff_.size()) +
                         Decimal::PREC + 1;
    std::int64_t exp = a.exp_ - b.exp_ - shift;
    // When `a` is much longer than `b`, the shift is negative and `b` is padded instead, so no
    // digit of `a` is discarded unseen.
    auto [q, rem] = shift >= 0 ? divmod_mag(shift_mag(a.coeff_, shift), b.coeff_)
                               : divmod_mag(a.coeff_, shift_mag(b.coeff_, -shift));
    if (rem != "0") {
      // Inexact: a last digit of 0 or 5 would look like an exact tie or
      // exact zero to the rounding; nudge it.
      char last = q.back();
      if (last == '0' || last == '5') q.back() = static_cast<char>(last + 1);
    } else {
      // Exact: come as close to the ideal exponent as trailing zeros allow.
      std::int64_t ideal = a.exp_ - b.exp_;
      // 6 / 2 first comes out as 3 followed by 29 zeros at exponent -29, and is cut back to 3 at
      // exponent 0.
      while (exp < ideal && q.size() > 1 && q.back() == '0') {
        q.pop_back();
        ++exp;
      }
    }
    return fix(finite(neg, std::move(q), exp));
  }

  static int cmp(const Decimal& a, const Decimal& b) {
    if (a.is_nan() || b.is_nan()) invalid("comparison with NaN");
    auto inf_sign = [](const Decimal& d) { return d.is_inf() ? (d.neg_ ? -1 : 1) : 0; };
    if (!a.is_finite() || !b.is_finite()) {
      // Finite numbers count as 0 here, which puts them between the two infinities.
      int x = inf_sign(a), y = inf_sign(b);
      if (x == y) return 0;
      if (x != 0 || y != 0) return x < y ? -1 : 1;
    }
    bool az = a.is_zero(), bz = b.is_zero();
    if (az && bz) return 0;
    if (az) return b.neg_ ? 1 : -1;
    if (bz) return a.neg_ ? -1 : 1;
    if (a.neg_ != b.neg_) return a.neg_ ? -1 : 1;
    int s = a.neg_ ? -1 : 1;
    // Comparing the position of the leading digit first avoids padding by a huge exponent
    // difference. Once these are equal, the padding below is no longer than the difference in
    // digit counts.
    std::int64_t aa = a.adjusted(), ba = b.adjusted();
    if (aa != ba) return aa > ba ? s : -s;
    // Only the operand with the higher exponent grows: for 1.5 and 1.50 the digits 15 become 150,
    // and the two are equal.
    std::string ap = shift_mag(a.coeff_, a.exp_ - b.exp_);
    std::string bp = shift_mag(b.coeff_, b.exp_ - a.exp_);
    int c = cmp_mag(ap, bp);
    return c * s;
  }
};

// ---------------------------------------------------------------------------

void Decimal::init_int(bool negative, unsigned long long magnitude) {
  neg_ = negative;
  coeff_ = from_u128(magnitude);
  exp_ = 0;
  kind_ = Kind::finite;
}

Decimal::Decimal(std::string_view text) {
  auto d = parse(text);
  if (!d) throw DecimalError("The text is not a decimal number.");
  *this = std::move(*d);
}

// Reads without rounding, so a long text keeps its digits.
std::optional<Decimal> Decimal::parse(std::string_view text) {
  std::string s;
  // Underscores are dropped wherever they stand, so "1_000" reads as 1000.
  for (char c : trim_view(text, NUMBER_BLANKS))
    if (c != '_') s.push_back(c);
  std::string_view v = s;
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (iequals(v, "inf") || iequals(v, "infinity")) return DecimalOps::special(Kind::inf, neg);
  Kind nan_kind = Kind::qnan;
  // A leading "s" is taken off on trial; if no "nan" follows, the text is refused further down.
  if (!v.empty() && (v[0] == 's' || v[0] == 'S')) {
    nan_kind = Kind::snan;
    v.remove_prefix(1);
  }
  if (v.size() >= 3 && iequals(v.substr(0, 3), "nan")) {
    std::string_view diag = v.substr(3);
    if (!all_digits(diag)) return std::nullopt;
    std::string payload(diag);
    // Leading zeros of the payload are removed, so "NaN000" carries no payload at all.
    payload.erase(0, std::min(payload.find_first_not_of('0'), payload.size()));
    return DecimalOps::special(nan_kind, neg, payload);
  }
  if (nan_kind == Kind::snan) return std::nullopt;

  std::size_t epos = v.find_first_of("eE");
  std::string_view mant = v.substr(0, epos);
  std::size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
  // One side of the point may be empty, so "5." and ".5" are read, but "." alone is not.
  if (!all_digits(ip) || !all_digits(fp) || ip.size() + fp.size() == 0) return std::nullopt;

  __int128 exp = 0;
  if (epos != std::string_view::npos) {
    std::string_view ev = v.substr(epos + 1);
    bool eneg = false;
    if (!ev.empty() && (ev[0] == '+' || ev[0] == '-')) {
      eneg = ev[0] == '-';
      ev.remove_prefix(1);
    }
    if (ev.empty() || !all_digits(ev)) return std::nullopt;
    ev.remove_prefix(std::min(ev.find_first_not_of('0'), ev.size()));
    // Leading zeros are already gone, so this bounds the value itself and keeps the 128-bit sum
    // below from overflowing.
    if (ev.size() > 20) return std::nullopt;
    for (char c : ev) exp = exp * 10 + (c - '0');
    if (eneg) exp = -exp;
  }
  std::string coeff;
  coeff.reserve(ip.size() + fp.size());
  coeff.append(ip).append(fp);
  strip_leading_zeros(coeff);
  // Each digit after the point lowers the exponent: "12.50e3" becomes 1250 at exponent 3 - 2 = 1.
  exp -= static_cast<__int128>(fp.size());
  __int128 adjusted = coeff == "0" ? exp : exp + static_cast<__int128>(coeff.size()) - 1;
  // The range is tested in 128 bits, before the exponent is narrowed to 64.
  if (adjusted > READ_EMAX || exp < READ_ETINY) return std::nullopt;
  return DecimalOps::finite(neg, std::move(coeff), static_cast<std::int64_t>(exp));
}

namespace {
// The plain form of `v` when it is an integer of up to 50 bits over 10^k
// for k up to 4 (prices, quantities, times in milliseconds), else empty.
// Below 2^50 at most one integer over 10^k reads back as `v`, the one
// nearest v * 10^k, and the exact division tells whether it does; the
// fewest decimals that read back are then the shortest form.
std::string few_decimals(double v) {
  static constexpr double POW10[] = {1, 10, 100, 1000, 10000};
  static constexpr double LIMIT = 1125899906842624.0;  // 2^50
  for (int k = 0; k < 5; ++k) {
    const double scaled = v * POW10[k];
    if (!(std::fabs(scaled) < LIMIT)) return {};
    // For 12.5 the first round gives 12, which does not read back; the second gives 125, and 125 /
    // 10 does, so the text is "12.5".
    const double m = std::nearbyint(scaled);
    if (m / POW10[k] != v) continue;
    char buf[32];
    char* p = buf;
    // signbit also sees the sign of minus zero, which is written "-0.0".
    if (std::signbit(v)) *p++ = '-';
    const auto whole = static_cast<std::uint64_t>(std::fabs(m));
    const auto unit = static_cast<std::uint64_t>(POW10[k]);
    p = std::to_chars(p, buf + sizeof buf, whole / unit).ptr;
    *p++ = '.';
    if (k == 0) *p++ = '0';
    // Fills the fraction from the right over exactly k places, so zeros after the point survive:
    // 1.05 gives 105 with k = 2 and the fraction "05".
    for (std::uint64_t frac = whole % unit, d = static_cast<std::uint64_t>(k); d > 0; --d, frac /= 10)
      p[d - 1] = static_cast<char>('0' + frac % 10);
    return std::string(buf, p + (k == 0 ? 0 : k));
  }
  return {};
}
}  // namespace

// Writes the fewest digits that read back as the same double, with a fraction or an exponent in
// each finite result.
std::string shortest_float(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  // Where the plain form is used, the shortest fixed form has the same
  // digits: only a missing fraction needs its ".0" (prices and times in
  // stored JSON nearly always come here).
  if (const double mag = std::fabs(v); mag == 0 || (mag >= 1e-4 && mag < 1e16)) {
    if (std::string plain = few_decimals(v); !plain.empty()) return plain;
    auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, fixed.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // Magnitudes below 1e-4 or from 1e16 up reach this point. The digits and the exponent are taken
  // apart here to be written again in the form described below.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());
  int n = static_cast<int>(digits.size());
  if (exp10 < -4 || exp10 >= 16) {
    // Scientific with at least two exponent digits: 1e-05, 1.5e+300.
    out += digits[0];
    if (n > 1) out.append(".").append(digits, 1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    out += eb;
  } else if (exp10 < 0) {
    out.append("0.").append(static_cast<std::size_t>(-exp10 - 1), '0').append(digits);
  } else if (exp10 + 1 >= n) {
    out.append(digits).append(static_cast<std::size_t>(exp10 + 1 - n), '0').append(".0");
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp10 + 1)).append(".").append(digits, static_cast<std::size_t>(exp10 + 1));
  }
  return out;
}

// Goes through the shortest text, so the double 0.1 becomes the decimal 0.1 and not the long
// expansion of its binary value.
Decimal Decimal::from_double(double v) {
  auto d = parse(shortest_float(v));
  return d ? *d : nan();
}

// Neither rounds nor tests the exponent against the limits; the next arithmetic operation does
// that through fix().
Decimal Decimal::from_parts(bool negative, std::string coefficient_digits, std::int64_t exponent) {
  if (coefficient_digits.empty() || !all_digits(coefficient_digits))
    throw DecimalError("A decimal coefficient must be made of digits.");
  strip_leading_zeros(coefficient_digits);
  return DecimalOps::finite(negative, std::move(coefficient_digits), exponent);
}

Decimal Decimal::nan() { return DecimalOps::special(Kind::qnan, false); }
Decimal Decimal::infinity(bool negative) { return DecimalOps::special(Kind::inf, negative); }

// The power of ten of the leading digit: 123.45 is 12345 at exponent -2, giving -2 + 5 - 1 = 2.
std::int64_t Decimal::adjusted() const {
  if (!is_finite()) return 0;
  return exp_ + static_cast<std::int64_t>(coeff_.size()) - 1;
}

Decimal operator+(const Decimal& a, const Decimal& b) { return DecimalOps::add(a, b); }
Decimal operator-(const Decimal& a, const Decimal& b) {
  if (!a.is_finite() || !b.is_finite()) {
    // NaNs are handled before `b` is negated; otherwise a NaN result taken from `b` would come
    // back with its sign flipped.
    if (auto n = DecimalOps::check_nans(a, &b)) return *n;
  }
  return DecimalOps::add(a, b.copy_negate());
}
Decimal operator*(const Decimal& a, const Decimal& b) { return DecimalOps::mul(a, b); }
Decimal operator/(const Decimal& a, const Decimal& b) { return DecimalOps::div(a, b); }

Decimal Decimal::operator-() const {
  if (auto n = DecimalOps::check_nans(*this, nullptr)) return *n;
  // Negating zero gives plus zero, as in every rounding but floor.
  return DecimalOps::fix(is_zero() ? copy_abs() : copy_negate());
}

Decimal Decimal::operator+() const {
  if (auto n = DecimalOps::check_nans(*this, nullptr)) return *n;
  // Not a plain copy: fix() rounds a value read with more than PREC digits, and minus zero becomes
  // plus zero.
  return DecimalOps::fix(is_zero() ? copy_abs() : *this);
}

Decimal Decimal::abs() const {
  if (auto n = DecimalOps::check_nans(*this, nullptr)) return *n;
  // Both branches round to the context, unlike copy_abs().
  return neg_ ? -*this : +*this;
}

// Changes the sign alone, without rounding or raising, for NaNs and zeros too.
Decimal Decimal::copy_negate() const {
  Decimal d = *this;
  d.neg_ = !d.neg_;
  return d;
}

Decimal Decimal::copy_abs() const {
  Decimal d = *this;
  d.neg_ = false;
  return d;
}

bool operator==(const Decimal& a, const Decimal& b) {
  if (a.is_snan() || b.is_snan()) invalid("comparison with a signalling NaN");
  // Has to come before cmp(), which raises for any NaN. A quiet NaN is therefore unequal even to
  // itself.
  if (a.is_nan() || b.is_nan()) return false;
  return DecimalOps::cmp(a, b) == 0;
}

int Decimal::compare(const Decimal& o) const { return DecimalOps::cmp(*this, o); }

// Compares the stored form, not the value: 1.0 and 1.00 are equal under == but differ here, and a
// NaN matches an identical NaN.
bool Decimal::same_as(const Decimal& o) const {
  return kind_ == o.kind_ && neg_ == o.neg_ && coeff_ == o.coeff_ && (kind_ != Kind::finite || exp_ == o.exp_);
}

// Uses only the exponent of `e`, not its digits: 2.675 quantized to 0.01 with half_even gives
// 2.68.
Decimal Decimal::quantize(const Decimal& e, Rounding r) const {
  if (!is_finite() || !e.is_finite()) {
    if (auto n = DecimalOps::check_nans(*this, &e)) return *n;
    if (is_inf() && e.is_inf()) return *this;
    invalid("quantize with an infinity");
  }
  if (e.exp_ < ETINY || e.exp_ > EMAX) invalid("quantize exponent out of range");
  if (is_zero()) return DecimalOps::fix(DecimalOps::finite(neg_, "0", e.exp_));
  // Counts the digits the result needs before any padding is done, so a far too small exponent
  // fails without building a long string.
  if (adjusted() > EMAX || adjusted() - e.exp_ + 1 > PREC) invalid("quantize result has too many digits");
  Decimal ans = DecimalOps::rescale(*this, e.exp_, r);
  // Tested again because rounding up can add a digit, as when 9.99 becomes 10.0 at one decimal.
  if (ans.adjusted() > EMAX || static_cast<std::int64_t>(ans.coeff_.size()) > PREC)
    invalid("quantize result has too many digits");
  return DecimalOps::fix(ans);
}

Decimal Decimal::to_integral(Rounding r) const {
  if (!is_finite()) {
    if (auto n = DecimalOps::check_nans(*this, nullptr)) return *n;
    return *this;
  }
  // Already whole, so it is returned with its exponent and all its digits; this method does not
  // round to PREC.
  if (exp_ >= 0) return *this;
  if (is_zero()) return DecimalOps::finite(neg_, "0", 0);
  return DecimalOps::rescale(*this, 0, r);
}

Decimal Decimal::normalize() const {
  if (!is_finite()) {
    if (auto n = DecimalOps::check_nans(*this, nullptr)) return *n;
    return *this;
  }
  // Rounds first, since rounding can produce new trailing zeros. After that 1200 becomes 12 at
  // exponent 2, and any zero gets exponent 0.
  Decimal d = DecimalOps::fix(*this);
  if (d.is_zero()) return DecimalOps::finite(d.neg_, "0", 0);
  std::size_t end = d.coeff_.size();
  std::int64_t exp = d.exp_;
  while (end > 1 && d.coeff_[end - 1] == '0' && exp < EMAX) {
    --end;
    ++exp;
  }
  d.coeff_.resize(end);
  d.exp_ = exp;
  return d;
}

namespace {
// Writes the digits with the decimal point `dot` places from their left
// (zeros padded on either side as needed).
void append_with_point(std::string& out, const std::string& digits, std::int64_t dot) {
  // With the digits "125", a `dot` of 1 gives 1.25, -2 gives 0.00125 and 5 gives 12500.
  const auto len = static_cast<std::int64_t>(digits.size());
  if (dot <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-dot), '0');
    out += digits;
  } else if (dot >= len) {
    out += digits;
    out.append(static_cast<std::size_t>(dot - len), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(dot));
    out += '.';
    out.append(digits, static_cast<std::size_t>(dot));
  }
}
}  // namespace

std::string Decimal::to_string() const {
  std::string sign = neg_ ? "-" : "";
  if (kind_ == Kind::inf) return sign + "Infinity";
  if (kind_ == Kind::qnan) return sign + "NaN" + coeff_;
  if (kind_ == Kind::snan) return sign + "sNaN" + coeff_;
  std::int64_t len = static_cast<std::int64_t>(coeff_.size());
  std::int64_t left = exp_ + len;
  // Plain form is kept for exponents up to 0 and at most five zeros after the point. So 0.000001
  // stays plain, while one tenth of it has left = -6 and is written 1E-7.
  std::int64_t dot = (exp_ <= 0 && left > -6) ? left : 1;
  std::string out = sign;
  append_with_point(out, coeff_, dot);
  if (left != dot) {
    // Moving the point to after the first digit is made good here: 12 at exponent 2 has left = 4
    // and dot = 1, so it prints as 1.2E+3.
    std::int64_t e = left - dot;
    out += e < 0 ? "E-" : "E+";
    out += std::to_string(e < 0 ? -e : e);
  }
  return out;
}

std::string Decimal::to_plain_string() const {
  if (!is_finite()) return (neg_ ? "-" : "") + copy_abs().to_string();
  std::string out = neg_ ? "-" : "";
  // Without this a zero with a positive exponent would print as a row of zeros.
  if (is_zero() && exp_ > 0) return out + "0";
  std::int64_t len = static_cast<std::int64_t>(coeff_.size());
  std::int64_t dot = exp_ + len;
  append_with_point(out, coeff_, dot);
  return out;
}

double Decimal::to_double() const {
  if (is_nan()) return std::numeric_limits<double>::quiet_NaN();
  if (is_inf()) return neg_ ? -HUGE_VAL : HUGE_VAL;
  // Written without a decimal point, so strtod reads it alike in every locale. Values out of range
  // come back as infinity or as zero.
  std::string text = (neg_ ? "-" : "") + coeff_ + "e" + std::to_string(exp_);
  return std::strtod(text.c_str(), nullptr);
}

std::int64_t Decimal::to_int64() const {
  if (!is_finite()) invalid("a NaN or an infinity has no whole part");
  Decimal w = to_integral(Rounding::down);
  // Bounds the number to 19 digits before the shift, so the padding stays short and the result
  // fits 128 bits. A zero may have any exponent, as shift_mag leaves it alone.
  if (w.adjusted() > 18 && !w.is_zero()) invalid("whole part out of range");
  u128 mag = to_u128(shift_mag(w.coeff_, w.exp_));
  // The negative side reaches one further than the positive one.
  u128 limit = static_cast<u128>(std::numeric_limits<std::int64_t>::max()) + (w.neg_ ? 1 : 0);
  if (mag > limit) invalid("whole part out of range");
  // Negated as an unsigned number, since the lowest 64-bit value has no positive counterpart in
  // the signed type.
  return w.neg_ ? static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(mag)) : static_cast<std::int64_t>(mag);
}

}  // namespace executor
