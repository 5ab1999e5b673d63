/* XML Schema date-times and durations, as MM7 carries expiry and earliest-delivery times. */
#ifndef KYT_FOUNDATION_XMLDATE_H
#define KYT_FOUNDATION_XMLDATE_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The state of reading a duration. fieldseen is the position of the latest designator: 1 Y,
 * 2 month M, 3 D, 4 H, 5 minute M, 6 S. The fraction of the current number is dvalue / divisor. */
typedef struct dateinfo_s {
  int timepart;    /* 1 after "T" */
  int decimalpart; /* 1 after "." */
  int negvalue;    /* the current number is negative */
  int negdefault;  /* 1 when the duration began with "-" */
  int value;       /* digits of the current number */
  int fieldseen;
  double divisor;
  double dvalue;
} dateinfo_t;

/* Reads year-month-dayThour:minute:second with an optional fraction and zone ("Z", "+hh:mm" or
 * "-hh:mm"; a text without zone is read as UTC). Returns the second it names, -1 when fewer than
 * six fields are present. *tm (when given) receives the same second as local broken-down time, so
 * that mktime gives the result back. */
time_t xml_parse_time2(const char *text, struct tm *tm);
time_t xml_parse_time(const char *text);
/* Reads a date-time (*relative 0, *tm as above) or a duration "PnYnMnDTnHnMnS" with an optional
 * leading "-" (*relative 1, the fields as read in tm_year, tm_mon, tm_mday, tm_hour, tm_min and
 * tm_sec, not normalised, and the fraction of the seconds in *usec). 0 on success, -1 on a parse
 * error (the fields stored before it stay). */
int xml_parse_date(const char *text, struct tm *tm, int *relative, int *usec);
/* Adds a duration (fields as xml_parse_date gives them) to a base local time by the rules of XML
 * Schema 1.0 Appendix E: months first, the day kept within the month it lands in, then seconds,
 * minutes, hours and days with their carries. The result keeps the base's daylight-saving flag and
 * is meant to be finished with mktime. */
void xml_dateadd(const struct tm *base, const struct tm *duration, struct tm *out);

#ifdef __cplusplus
}
#endif

#endif
