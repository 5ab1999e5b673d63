/* Fixed-point money amount, held by value: whole units and billionths, both carrying the sign of
 * the whole value (minus one half is {0, -500000000}). The operations take no lock and keep no
 * state; any thread. */
#ifndef KYT_AMOUNT_H
#define KYT_AMOUNT_H

#ifdef __cplusplus
extern "C" {
#endif

struct vbuf_s;

typedef struct amount_s {
  int i; /* whole units */
  int d; /* fraction in billionths, 0 to 999 999 999 in magnitude, with the sign of the value */
} amount_t;

/* Reads a decimal amount ("12", "-0.5", ".25"; what follows the number is ignored) into *a: 0, or
 * -1 when the text holds no number, the whole units leave 32 bits (*a then 0), or the fraction has
 * more than nine digits (the whole units stay, the fraction 0). NULL text: 0 and a zero amount. */
int amount_parseptr(amount_t *a, const char *text);
/* The same on a buffer's text; -1 without an amount. */
int amount_parse(amount_t *a, const struct vbuf_s *buf);
/* Negates both parts. NULL is ignored. */
void amount_neg(amount_t *a);
/* *sum += *a: 0, or -1 when the total leaves the range (*sum unchanged). */
int amount_add(amount_t *sum, const amount_t *a);
/* *result = factor x *a (NULL amount or factor 0: zero): 0, or -1 when the product leaves the range
 * (*result zero). */
int amount_multiply(const amount_t *a, int factor, amount_t *result);
/* -1, 0 or 1 as *a is below, equal to or above {i, d}: whole units first, then billionths. A NULL
 * amount compares equal. */
int amount_cmp(const amount_t *a, int i, int d);

#ifdef __cplusplus
}
#endif

#endif
