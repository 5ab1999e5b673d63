/* Punycode (RFC 3492) for internationalised mail domain labels. */
#ifndef KYT_FOUNDATION_PUNYCODE_H
#define KYT_FOUNDATION_PUNYCODE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum punycode_status {
  punycode_success = 0,
  punycode_bad_input = 1,  /* input is invalid */
  punycode_big_output = 2, /* output would exceed the space provided */
  punycode_overflow = 3    /* input needs wider integers to process */
};

typedef uint32_t punycode_uint;

/* Encodes `input_length` code points into basic code points. *output_length is the room in
 * `output` on entry and the number of characters written on return; no terminator is written.
 * `case_flags` (or NULL) asks for each character in upper (non-zero) or lower case. */
enum punycode_status punycode_encode(punycode_uint input_length, const punycode_uint input[],
                                     const unsigned char case_flags[], punycode_uint *output_length,
                                     char output[]);
/* Decodes `input_length` characters into code points: *output_length is the room in code points
 * on entry and the count on return. `case_flags` (or NULL) receives the case of each code point. */
enum punycode_status punycode_decode(punycode_uint input_length, const char input[],
                                     punycode_uint *output_length, punycode_uint output[],
                                     unsigned char case_flags[]);

#ifdef __cplusplus
}
#endif

#endif
