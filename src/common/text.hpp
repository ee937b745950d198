// Text helpers shared by every layer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zelkora::text {

// Decodes the UTF-8 sequence at s[i] into `cp` and gives its length; 0 when the bytes there are
// not valid UTF-8 (a stray or missing continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF, a sequence cut off by the end of `s`).
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);

// The first `limit` characters of `s`, all of it when it has no more; a byte that is not valid
// UTF-8 counts as one character.
std::string_view firstChars(std::string_view s, std::size_t limit);

// Double-quoted with double quotes, backslashes and control characters escaped (the "%q" form).
std::string quote(std::string_view s);

// `s` with control characters escaped as quote() escapes them, without the quotes: double quotes
// and backslashes stay as they are, and so does a line feed at the very end (the one that ends a
// line). For a terminal, where page text must not act as a control sequence.
std::string escapeControls(std::string_view s);

// Every occurrence of `what` removed from `s`.
std::string removeAll(std::string_view s, std::string_view what);

// Both ends stripped of characters with the Unicode White_Space property (UTF-8 input).
std::string_view trimSpace(std::string_view s);

// A decimal 64-bit signed integer: an optional '+' or '-', then one or more ASCII digits, nothing
// else. Leading zeros are fine; an empty text, any other character or a value out of range fail.
Result<std::int64_t> parseInt64(std::string_view s);

// A duration as the messages print it: under one second in milliseconds ("0ms", "300ms"), from
// one second on in seconds, the fraction without its trailing zeros ("1s", "1.5s", "90s").
std::string duration(std::chrono::milliseconds d);

// The current local time in strftime's `format` (at most 63 bytes once formatted).
std::string localTime(const char* format);

}  // namespace zelkora::text
