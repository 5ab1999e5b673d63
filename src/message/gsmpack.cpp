// GSM 03.38 septet packing: alphanumeric originators of every SMSC protocol, and the modem
// driver's TPDU codec.
#include "message/gsmpack.h"

#include "foundation/hex.h"

extern "C" int gsm_encode(const char *text, char *out, int length, int align) {
  if (!out) return 0;
  out[0] = '\0';
  if (!text || length <= 0) return 0;
  if (align < 0 || align > 6) align = 0;
  unsigned acc = 0;  // bits not yet written, least significant first
  int nbits = align;
  char *p = out;
  for (int i = 0; i < length; i++) {
    acc |= (static_cast<unsigned char>(text[i]) & 0x7Fu) << nbits;
    nbits += 7;
    while (nbits >= 8) {
      *p++ = basis_hex[acc >> 4 & 0xF];
      *p++ = basis_hex[acc & 0xF];
      acc >>= 8;
      nbits -= 8;
    }
  }
  if (nbits > 0) {
    *p++ = basis_hex[acc >> 4 & 0xF];
    *p++ = basis_hex[acc & 0xF];
  }
  *p = '\0';
  const int bits = align + 7 * length;
  return (bits + 3) / 4;
}
