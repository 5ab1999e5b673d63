/*
 * Converts between Unicode code points and Punycode without keeping state between calls. The
 * encoder copies the basic code points first, then handles the others in ascending order, writing
 * for each the distance from the previous insertion as a variable-length integer. The decoder
 * reads those integers back and inserts each code point at its place. Both must compute the same
 * sequence of biases through threshold and adapt, or the digits lose their meaning.
 */
#include "foundation/punycode.h"

namespace {

// These values are fixed by RFC 3492; changing one makes the output unreadable to other
// implementations.
constexpr punycode_uint kBase = 36;
constexpr punycode_uint kTmin = 1;
constexpr punycode_uint kTmax = 26;
constexpr punycode_uint kSkew = 38;
constexpr punycode_uint kDamp = 700;
constexpr punycode_uint kInitialBias = 72;
constexpr punycode_uint kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr punycode_uint kMaxInt = 0xFFFFFFFF;

bool is_basic(punycode_uint cp) { return cp < 0x80; }

// 0-25 are "a"-"z" ("A"-"Z" when flagged), 26-35 "0"-"9".
char encode_digit(punycode_uint d, bool upper) {
  if (d < 26) return static_cast<char>((upper ? 'A' : 'a') + d);
  return static_cast<char>('0' + d - 26);
}

// The value of a digit character, kBase for anything else.
punycode_uint decode_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }

// A basic letter in the requested case; other basic code points unchanged.
char encode_basic(punycode_uint cp, bool upper) {
  if (cp >= 'a' && cp <= 'z' && upper) return static_cast<char>(cp - 32);
  if (cp >= 'A' && cp <= 'Z' && !upper) return static_cast<char>(cp + 32);
  return static_cast<char>(cp);
}

// Limit for the digit at position k: a smaller digit ends the integer. With bias 72 the limits for
// k = 36, 72, 108 are 1, 1, 26.
punycode_uint threshold(punycode_uint k, punycode_uint bias) {
  return k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
}

// Sets the bias from the size of the last delta, so that similar deltas take few digits. A first
// delta of 745 with 6 points becomes 745 / 700 = 1, and the result is 36 * 1 / 39 = 0.
punycode_uint adapt(punycode_uint delta, punycode_uint numpoints, bool firsttime) {
  delta = firsttime ? delta / kDamp : delta >> 1;
  delta += delta / numpoints;
  punycode_uint k = 0;
  for (; delta > ((kBase - kTmin) * kTmax) / 2; k += kBase) delta /= kBase - kTmin;
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

}  // namespace

extern "C" {

enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                     const unsigned char case_flags[], punycode_uint *output_length,
                                     char output[]) {
  if (!output_length || (input_length > 0 && !input)) return punycode_bad_input;
  const punycode_uint max_out = *output_length;
  punycode_uint out = 0;
  for (punycode_uint j = 0; j < input_length; j++) {
    if (!is_basic(input[j])) continue;
    // Room for two: this character and the delimiter, which is written after the loop without a
    // check of its own.
    if (max_out - out < 2) return punycode_big_output;
    output[out++] =
        case_flags ? encode_basic(input[j], case_flags[j]) : static_cast<char>(input[j]);
  }
  // b stays the count of basic code points, while h counts all code points handled so far.
  const punycode_uint b = out;
  punycode_uint h = out;
  if (b > 0) output[out++] = kDelimiter;

  punycode_uint n = kInitialN;
  punycode_uint delta = 0;
  punycode_uint bias = kInitialBias;
  while (h < input_length) {
    // The smallest code point not yet handled.
    punycode_uint m = kMaxInt;
    for (punycode_uint j = 0; j < input_length; j++) {
      if (input[j] >= n && input[j] < m) m = input[j];
    }
    // Tested before the multiplication, since the unsigned sum below would wrap silently.
    if (m - n > (kMaxInt - delta) / (h + 1)) return punycode_overflow;
    delta += (m - n) * (h + 1);
    n = m;
    for (punycode_uint j = 0; j < input_length; j++) {
      // Each smaller code point is already in the decoder's output, so it is one more position to
      // step over; zero here means the counter wrapped.
      if (input[j] < n && ++delta == 0) return punycode_overflow;
      if (input[j] != n) continue;
      punycode_uint q = delta;  // the delta as a variable-length integer
      // For "bücher" delta is (0xFC - 0x80) * 6 + 1 = 745, which gives digits 10, 21, 0 and the
      // output "bcher-kva".
      for (punycode_uint k = kBase;; k += kBase) {
        if (out >= max_out) return punycode_big_output;
        const punycode_uint t = threshold(k, bias);
        if (q < t) break;
        output[out++] = encode_digit(t + (q - t) % (kBase - t), false);
        q = (q - t) / (kBase - t);
      }
      // The last digit's letter case carries the flag; the digits before it are always lower case.
      output[out++] = encode_digit(q, case_flags && case_flags[j]);
      bias = adapt(delta, h + 1, h == b);
      delta = 0;
      ++h;
    }
    ++delta;
    ++n;
  }
  *output_length = out;
  return punycode_success;
}

// *output_length changes only on success; after an error the output array may already hold part of
// the result.
enum punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                     punycode_uint *output_length, punycode_uint output[],
                                     unsigned char case_flags[]) {
  if (!output_length || (input_length > 0 && !input)) return punycode_bad_input;
  const auto in = reinterpret_cast<const unsigned char *>(input);
  const punycode_uint max_out = *output_length;

  // Everything before the last delimiter is basic code points.
  punycode_uint b = 0;
  // A delimiter at position 0 leaves b at 0, so it is then read as a digit and rejected.
  for (punycode_uint j = 0; j < input_length; j++) {
    if (in[j] == kDelimiter) b = j;
  }
  if (b > max_out) return punycode_big_output;
  punycode_uint out = 0;
  for (punycode_uint j = 0; j < b; j++) {
    if (!is_basic(in[j])) return punycode_bad_input;
    if (case_flags) case_flags[out] = is_upper(in[j]);
    output[out++] = in[j];
  }

  punycode_uint n = kInitialN;
  punycode_uint i = 0;
  punycode_uint bias = kInitialBias;
  for (punycode_uint pos = b > 0 ? b + 1 : 0; pos < input_length; ++out) {
    // One variable-length integer: the insertion state advances by it.
    const punycode_uint oldi = i;
    punycode_uint w = 1;
    for (punycode_uint k = kBase;; k += kBase) {
      if (pos >= input_length) return punycode_bad_input;  // truncated
      const punycode_uint digit = decode_digit(in[pos++]);
      if (digit >= kBase) return punycode_bad_input;
      // Both divisions in this loop test for overflow before the multiplication they protect.
      if (digit > (kMaxInt - i) / w) return punycode_overflow;
      i += digit * w;
      const punycode_uint t = threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return punycode_overflow;
      w *= kBase - t;
    }
    // i is at least 1 after an insertion, so oldi is 0 only for the first integer.
    bias = adapt(i - oldi, out + 1, oldi == 0);
    if (i / (out + 1) > kMaxInt - n) return punycode_overflow;
    // The quotient raises the code point and the remainder is the position: for "bcher-kva", 745 /
    // 6 = 124 gives 0x80 + 124 = 0xFC, inserted at index 1.
    n += i / (out + 1);
    i %= out + 1;
    if (out >= max_out) return punycode_big_output;
    if (case_flags) {
      // Shifted before i moves on below, so flags and code points stay aligned.
      for (punycode_uint j = out; j > i; j--) case_flags[j] = case_flags[j - 1];
      case_flags[i] = is_upper(in[pos - 1]);
    }
    for (punycode_uint j = out; j > i; j--) output[j] = output[j - 1];
    output[i++] = n;
  }
  *output_length = out;
  return punycode_success;
}

}  // extern "C"
