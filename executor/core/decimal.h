// Exact decimal numbers for prices and money, computed in the General Decimal
// Arithmetic default context: 28 significant digits, half-even rounding, and
// invalid operation, division by zero and overflow raised as DecimalError.
#pragma once
#include <compare>
#include <concepts>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace executor {

// An invalid operation, a division by zero or an overflow.
class DecimalError : public std::domain_error {
 public:
  using std::domain_error::domain_error;
};

// The shortest text that reads back as `v`: plain digits with at least one
// after the point from 1e-4 up to 1e16, exponent form with at least two
// exponent digits outside that: "1.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string shortest_float(double v);

enum class Rounding : std::uint8_t {
  half_even,  // the default
  half_up,
  half_down,
  down,     // toward zero
  up,       // away from zero
  ceiling,  // toward plus infinity
  floor,    // toward minus infinity
  zero_five_up,
};

class Decimal {
 public:
  static constexpr int PREC = 28;
  static constexpr std::int64_t EMAX = 999999;
  static constexpr std::int64_t EMIN = -999999;

  // Zero.
  Decimal() = default;
  // Any whole number, exactly.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Decimal(T v) {  // NOLINT: implicit, as whole numbers mix freely with decimals
    if constexpr (std::is_signed_v<T>) {
      init_int(v < 0, v < 0 ? 0 - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v));
    } else {
      init_int(false, static_cast<unsigned long long>(v));
    }
  }
  // Reads numeric-string text exactly (no rounding); DecimalError when the
  // text is not a number.
  explicit Decimal(std::string_view text);
  explicit Decimal(const char* text) : Decimal(std::string_view(text)) {}
  explicit Decimal(const std::string& text) : Decimal(std::string_view(text)) {}

  // Numeric-string syntax: blanks around, underscores, sign, digits with an
  // optional point, optional exponent, Inf/Infinity, NaN, sNaN (any case).
  // Absent when the text does not fit.
  static std::optional<Decimal> parse(std::string_view text);
  // The value of shortest_float(v): 0.1 gives 0.1, 23500.0 gives 23500.0.
  static Decimal from_double(double v);
  // A finite value from its parts: (-1)^negative * coefficient * 10^exponent.
  static Decimal from_parts(bool negative, std::string coefficient_digits, std::int64_t exponent);
  static Decimal nan();
  static Decimal infinity(bool negative = false);

  bool is_nan() const { return kind_ == Kind::qnan || kind_ == Kind::snan; }
  bool is_snan() const { return kind_ == Kind::snan; }
  bool is_inf() const { return kind_ == Kind::inf; }
  bool is_finite() const { return kind_ == Kind::finite; }
  bool is_zero() const { return kind_ == Kind::finite && coeff_ == "0"; }
  bool is_signed() const { return neg_; }  // the sign bit (also of -0)
  std::int64_t exponent() const { return exp_; }
  const std::string& coefficient() const { return coeff_; }
  // Exponent of the most significant digit.
  std::int64_t adjusted() const;

  // Arithmetic in the default context.
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  // Exact quotients keep the ideal exponent: 18412.50 / 75 = 245.50.
  friend Decimal operator/(const Decimal& a, const Decimal& b);
  Decimal operator-() const;
  Decimal operator+() const;
  Decimal& operator+=(const Decimal& o) { return *this = *this + o; }
  Decimal& operator-=(const Decimal& o) { return *this = *this - o; }
  Decimal& operator*=(const Decimal& o) { return *this = *this * o; }
  Decimal& operator/=(const Decimal& o) { return *this = *this / o; }
  Decimal abs() const;
  // Sign flips without rounding.
  Decimal copy_negate() const;
  Decimal copy_abs() const;

  // Numeric comparison: 1.0 == 1. A quiet NaN is equal to nothing; ordering
  // a NaN or comparing a signalling NaN raises DecimalError.
  friend bool operator==(const Decimal& a, const Decimal& b);
  friend bool operator<(const Decimal& a, const Decimal& b) { return a.compare(b) < 0; }
  friend bool operator>(const Decimal& a, const Decimal& b) { return a.compare(b) > 0; }
  friend bool operator<=(const Decimal& a, const Decimal& b) { return a.compare(b) <= 0; }
  friend bool operator>=(const Decimal& a, const Decimal& b) { return a.compare(b) >= 0; }
  // -1, 0 or 1; DecimalError when either side is a NaN.
  int compare(const Decimal& o) const;
  // Same value and same representation (exponent, sign, kind).
  bool same_as(const Decimal& o) const;

  // Rounds to the exponent of `exp` (Decimal("0.01") for money).
  Decimal quantize(const Decimal& exp, Rounding r = Rounding::half_even) const;
  // Rounds to a whole number (exponent 0 when it had a fraction).
  Decimal to_integral(Rounding r = Rounding::half_even) const;
  // Removes trailing zeros (after rounding to 28 digits); zero becomes 0.
  Decimal normalize() const;

  // Scientific text, as the decimal arithmetic's to-scientific-string writes it: "1E+2", "0.000001", "1E-7".
  std::string to_string() const;
  // Positional text, never an exponent: "100", "0.0000001"; specials as
  // "NaN", "Infinity", "-Infinity".
  std::string to_plain_string() const;
  double to_double() const;
  // The whole part, truncated toward zero; DecimalError for a NaN, an infinity
  // or a value outside the 64-bit range.
  std::int64_t to_int64() const;

  friend std::ostream& operator<<(std::ostream& os, const Decimal& d) { return os << d.to_string(); }

 private:
  enum class Kind : std::uint8_t { finite, inf, qnan, snan };
  void init_int(bool negative, unsigned long long magnitude);
  friend struct DecimalOps;

  std::string coeff_ = "0";  // decimal digits, no leading zeros; NaN payload ("" when none)
  std::int64_t exp_ = 0;
  bool neg_ = false;
  Kind kind_ = Kind::finite;
};

}  // namespace executor
