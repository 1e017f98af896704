#pragma once

// Number <-> text conversions of the index file. None of them consults the
// process locale: a program that has called setlocale() with a locale whose
// decimal separator is a comma must still write and read "0.5".

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace nnds {
namespace file_text {

// Room that any single formatted value needs, pointer tokens included.
constexpr std::size_t kMaxValueChars = 32;


inline char* formatUnsigned(char* out, std::uint64_t value) {
    return std::to_chars(out, out + kMaxValueChars, value).ptr;
}

// "0x" and lowercase hex digits, as a stream writes a non-null pointer.
inline char* formatAddress(char* out, const void* address) {
    *out++ = '0';
    *out++ = 'x';
    return std::to_chars(out, out + kMaxValueChars - 2, reinterpret_cast<std::uintptr_t>(address), 16).ptr;
}

inline bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

inline const char* skipBlanks(const char* p, const char* end) {
    while (p != end && isBlank(*p)) ++p;
    return p;
}

inline const char* skipWord(const char* p, const char* end) {
    while (p != end && !isBlank(*p)) ++p;
    return p;
}

inline locale_t classicLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (loc == static_cast<locale_t>(nullptr)) throw std::runtime_error("Could not create the C locale.");
    return loc;
}

// The longest number that strtod accepts at p, read in the C locale. Returns
// p itself when there is none. Leading blanks are not skipped (strtod would
// skip line feeds too), and the text must be followed by a character that
// ends every number (a blank, a line feed or a NUL), which holds for the
// reader's lines and words. When outOfRange is given, it tells whether strtod
// found the value out of range (ERANGE: overflow, or underflow).
inline const char* scanDouble(const char* p, const char* end, double& value, bool* outOfRange = nullptr) {
    if (outOfRange) *outOfRange = false;
    if (p == end || isBlank(*p)) return p;
    // Plain decimal numbers, the bulk of every file, take the quick path; it
    // agrees with strtod wherever it succeeds and stops at the token's end.
    // Subnormal results go the slow way so that strtod reports their range.
    const auto quick = std::from_chars(p, end, value, std::chars_format::general);
    if (quick.ec == std::errc() && (quick.ptr == end || isBlank(*quick.ptr)) &&
        std::fpclassify(value) != FP_SUBNORMAL)
        return quick.ptr;
    char* stop = nullptr;
    const int savedErrno = errno;
    errno = 0;
    value = strtod_l(p, &stop, classicLocale());
    if (outOfRange) *outOfRange = errno == ERANGE;
    errno = savedErrno;
    return stop;
}

// Significant digits of the shortest text that reads back to `value` (a
// finite double): no %g precision below it can read back, since its text
// would be a shorter one.
inline int shortestDigits(double value) {
    char text[kMaxValueChars];
    const char* end = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific).ptr;
    int digits = 0;
    for (const char* p = text; p != end && *p != 'e'; ++p)
        if (*p >= '0' && *p <= '9') ++digits;
    return digits;
}

// %g in the classic locale ("inf", "-inf", "nan", "1e-05", "2.5e+06") with the
// smallest precision from 6 to 17 whose text the reader turns back into the
// identical double. Six digits come first, so values they hold exactly keep
// the short form an output stream gives them; 17 always suffice.
inline char* formatDouble(char* out, double value) {
    if (!std::isfinite(value))
        return std::to_chars(out, out + kMaxValueChars, value, std::chars_format::general, 6).ptr;
    char* end = out;
    for (int precision = std::max(6, shortestDigits(value)); precision <= 17; ++precision) {
        end = std::to_chars(out, out + kMaxValueChars - 1, value, std::chars_format::general, precision).ptr;
        *end = '\0';  // the reader's text always ends with a blank, a line feed or a NUL
        double back = 0;
        if (scanDouble(out, end, back) == end && std::memcmp(&back, &value, sizeof value) == 0) break;
    }
    return end;
}

// A radius or range token: "inf" and "-inf" exactly, otherwise what std::stod
// makes of it (the longest leading number; its exceptions and messages when
// there is none or it overflows), without stod's locale dependence. Unlike
// stod it keeps values that underflow: the writer prints tiny distances such
// as 1e-310, and a saved file must load again.
inline double parseDouble(const char* word, const char* wordEnd) {
    const std::size_t n = static_cast<std::size_t>(wordEnd - word);
    if (n == 3 && word[0] == 'i' && word[1] == 'n' && word[2] == 'f') return std::numeric_limits<double>::infinity();
    if (n == 4 && word[0] == '-' && word[1] == 'i' && word[2] == 'n' && word[3] == 'f')
        return -std::numeric_limits<double>::infinity();
    double value = 0;
    bool outOfRange = false;
    if (scanDouble(word, wordEnd, value, &outOfRange) == word) throw std::invalid_argument("stod");
    if (outOfRange && std::isinf(value)) throw std::out_of_range("stod");
    return value;
}

// Decimal digits at p (after blanks) into an unsigned value no larger than
// `max`. Returns the end of the digits, or nullptr when there are none or the
// value does not fit: both end a list the way a failed stream extraction does.
inline const char* scanUnsigned(const char* p, const char* end, std::uint64_t max, std::uint64_t& value) {
    p = skipBlanks(p, end);
    const char* digits = p;
    std::uint64_t v = 0;
    while (p != end && *p >= '0' && *p <= '9') {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // d > max first: max - d would wrap (a digit 2 against a bound of 1).
        if (d > max || v > (max - d) / 10) return nullptr;
        v = v * 10 + d;
        ++p;
    }
    if (p == digits) return nullptr;
    value = v;
    return p;
}

}  // namespace file_text
}  // namespace nnds
