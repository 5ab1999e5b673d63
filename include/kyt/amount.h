/* Fixed-point money amount, held by value. */
#ifndef KYT_AMOUNT_H
#define KYT_AMOUNT_H

typedef struct amount_s {
  int i; /* whole units */
  int d; /* fraction in billionths, 0 to 999 999 999 */
} amount_t;

#endif
