/*
 * Converts between the bytes of an SMS user data header and udh_t. Parsing walks the type, length
 * and data elements: ports, concatenation and shift tables go to plain fields, other elements to a
 * list of raw copies. Generating writes ports, then concatenation, then the list, and fills in the
 * leading length octet last; the hex and length functions run it into a temporary buffer. The CDMA
 * pair handles four bare port bytes instead, present only in part 1. Both parsers free the udh_t
 * they were given when they fail, so callers must continue with the returned pointer alone.
 */
#include "message/udh.h"

#include <cstring>

#include <kyt/memory.h>
#include "foundation/log.h"
#include "foundation/vbuf.h"

namespace {

// Information elements (3GPP TS 23.040 9.2.3.24) the server interprets.
constexpr int kConcat8 = 0x00;
constexpr int kPorts8 = 0x04;
constexpr int kPorts16 = 0x05;
constexpr int kConcat16 = 0x08;
constexpr int kSingleShift = 0x24;
constexpr int kLockingShift = 0x25;

// The header's length octet counts at most 255 bytes.
constexpr int kMaxHeader = 255;

// Elements that may stand more than once in one header; a later one of any other identifier
// replaces an earlier one.
bool repeatable(int type) {
  return type == 1 || type == 7 || (type >= 10 && type <= 21) || type == 23 || type == 24 ||
         type == 25 || type == 33;
}

void free_field(void *item) { udhfield_free(static_cast<udhfield_t *>(item)); }

int same_type(void *item, void *type) {
  return static_cast<udhfield_t *>(item)->type == *static_cast<int *>(type);
}

// The list is created on first need, so a header without such elements keeps a null `fields`. A
// replacement is appended, which puts it at the end and not in the place of the element it
// replaces.
void add_field(udh_t *udh, int type, const unsigned char *data, int len) {
  if (!udh->fields) udh->fields = pbuf_create(4, 0, free_field);
  if (!repeatable(type)) pbuf_removebyfunc(udh->fields, same_type, &type);
  pbuf_append(udh->fields, udhfield_create(type, data, len));
}

// udh_parse checks this length before its switch, which then reads up to d[3] without looking at
// the length again. A new case there needs its length here.
int wanted_length(int type) {
  switch (type) {
    case kConcat8:
      return 3;
    case kConcat16:
      return 4;
    case kPorts8:
      return 2;
    case kPorts16:
      return 4;
    case kSingleShift:
    case kLockingShift:
      return 1;
    default:
      return -1;  // any
  }
}

// High byte first: 0x0B 0x84 gives 2948.
int be16(const unsigned char *p) { return (p[0] << 8) | p[1]; }

// Appends one element when the header (length octet excluded) stays within 255 bytes.
bool put_element(vbuf_t *out, int type, const unsigned char *data, int len) {
  // out->len includes the length octet, hence the -1; the 2 is for the type and length bytes. With
  // out->len at 251, 3 data bytes give 255 and fit, while 4 give 256 and are refused. Nothing is
  // written on refusal, so a shorter element may still fit afterwards.
  if (static_cast<int>(out->len) - 1 + 2 + len > kMaxHeader) {
    xlog(XLOG_WARNING, "udh_generate: element %d of %d bytes does not fit the header; left out\n",
         type, len);
    return false;
  }
  vbuf_appendbyte(out, type);
  vbuf_appendbyte(out, len);
  vbuf_append2(out, data, len);
  return true;
}

}  // namespace

extern "C" {

udhfield_t *udhfield_create(int type, const void *data, int len) {
  auto f = static_cast<udhfield_t *>(ovk_malloc(sizeof(udhfield_t)));
  f->type = type;
  vbuf_init0(&f->data);
  if (data) vbuf_append2(&f->data, data, len);
  return f;
}

void udhfield_free(udhfield_t *field) {
  if (!field) return;
  vbuf_freeptr(&field->data);
  ovk_free(field);
}

udhfield_t *udhfield_duplicate(const udhfield_t *field) {
  if (!field) return nullptr;
  return udhfield_create(field->type, field->data.ptr, static_cast<int>(field->data.len));
}

udh_t *udh_create(int flags) {
  auto udh = static_cast<udh_t *>(ovk_malloc(sizeof(udh_t)));
  // -1 means unset, because 0 is a valid reference and a valid port number.
  udh->concatref = udh->concatmax = udh->concatseq = -1;
  udh->port_tag = kPorts16;
  udh->sourceport = udh->destport = -1;
  udh->fields = nullptr;
  udh->flags = flags;
  udh->locking_table = 0;
  udh->shift_table = 0;
  return udh;
}

void udh_free(udh_t *udh) {
  if (!udh) return;
  pbuf_free(udh->fields);
  ovk_free(udh);
}

udh_t *udh_duplicate(const udh_t *udh) {
  if (!udh) return nullptr;
  udh_t *copy = udh_create(udh->flags);
  *copy = *udh;
  // The assignment also copied the list pointer. Without this reset both structs would share one
  // list and free it twice; the loop below builds a separate one.
  copy->fields = nullptr;
  for (int i = 0; i < pbuf_size(udh->fields); i++) {
    auto f = static_cast<const udhfield_t *>(pbuf_getat(udh->fields, i));
    if (!f) continue;
    if (!copy->fields) copy->fields = pbuf_create(pbuf_size(udh->fields), 0, free_field);
    pbuf_append(copy->fields, udhfield_duplicate(f));
  }
  return copy;
}

// A null `udh` makes a new one. A given one is filled in place: its list is dropped, but its plain
// fields keep their values unless an element sets them.
udh_t *udh_parse(udh_t *udh, const void *bytes, int *consumed, int maxlen) {
  if (consumed) *consumed = 0;
  if (!bytes || maxlen <= 0) {
    udh_free(udh);
    return nullptr;
  }
  xlog(XLOG_DEBUG, "%s: enter maxlen=%d\n", __func__, maxlen);
  auto b = static_cast<const unsigned char *>(bytes);
  // The first octet counts the bytes after itself, so the whole header takes len + 1 bytes and
  // maxlen must cover them all.
  const int len = b[0];
  if (len + 1 > maxlen) {
    xlog(XLOG_INFO, "udh_parse: Invalid UDH length len=%d maxlen=%d.\n", len, maxlen);
    udh_free(udh);
    return nullptr;
  }
  if (consumed) *consumed = len + 1;
  if (udh) {
    pbuf_free(udh->fields);
    udh->fields = nullptr;
  } else {
    udh = udh_create(0);
  }
  const unsigned char *h = b + 1;  // the elements
  int pos = 0;
  int n = 0;
  auto fail = [&]() -> udh_t * {
    udh_free(udh);
    if (consumed) *consumed = 0;
    return nullptr;
  };
  // An element needs at least two bytes. For 05 00 03 2A 02 01, len is 5 and the element has 3
  // bytes with 3 left: reference 42, part 1 of 2. pos becomes 5, which ends the loop and equals
  // len.
  while (pos < len - 1) {
    const int type = h[pos];
    n = h[pos + 1];
    xlog(XLOG_DEBUG2, "udh_parse: type=%d len=%d\n", type, n);
    const int left = len - pos - 2;
    const int wanted = wanted_length(type);
    if (wanted >= 0 && n != wanted) {
      xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d, wanted %d\n", __func__, n, type,
           wanted);
      return fail();
    }
    // Keeps an element's data inside the header, even when more message bytes follow it in the
    // buffer.
    if (n > left) {
      xlog(XLOG_DEBUG, "%s: Invalid field length %d for type %d with only %d bytes left\n",
           __func__, n, type, left);
      return fail();
    }
    const unsigned char *d = h + pos + 2;
    switch (type) {
      case kConcat8:
        udh->concatref = d[0];
        udh->concatmax = d[1];
        udh->concatseq = d[2];
        break;
      case kConcat16:
        udh->concatref = be16(d);
        udh->concatmax = d[2];
        udh->concatseq = d[3];
        break;
      case kPorts8:
        udh->port_tag = kPorts8;
        // On the wire the destination port comes before the source port.
        udh->destport = d[0];
        udh->sourceport = d[1];
        break;
      case kPorts16:
        udh->port_tag = kPorts16;
        udh->destport = be16(d);
        udh->sourceport = be16(d + 2);
        break;
      case kSingleShift:
        udh->shift_table = d[0];
        break;
      case kLockingShift:
        udh->locking_table = d[0];
        break;
      default:
        add_field(udh, type, d, n);
        break;
    }
    // Part 3 of 2 rejects the whole header, including elements already read.
    if ((type == kConcat8 || type == kConcat16) && udh->concatseq > udh->concatmax) {
      xlog(XLOG_DEBUG, "%s: UDH has seq no %d which is larger than seq max %d\n", __func__,
           udh->concatseq, udh->concatmax);
      return fail();
    }
    pos += 2 + n;
  }
  // A single byte left over ends the loop with pos at len - 1 and is rejected here. A header of
  // length 0 passes with no elements and one byte consumed.
  if (pos != len) {
    xlog(XLOG_INFO, "udh_parse: Invalid length %d, len=%d (%d)\n", pos, len, n);
    return fail();
  }
  return udh;
}

void udh_generate(const udh_t *udh, vbuf_t *vbuf) {
  if (!vbuf) return;
  vbuf_init(vbuf);
  if (!udh) return;
  // Written whole into the caller's buffer: its own limit, if any, is left as it was.
  const uint32_t maxlen = vbuf->maxlen;
  vbuf->maxlen = 0;
  vbuf_appendbyte(vbuf, 0);  // the length octet, set at the end
  // The destination port decides whether ports are written; an unset source port then goes out as
  // 0.
  if (udh->destport >= 0) {
    const int src = udh->sourceport < 0 ? 0 : udh->sourceport;
    const int dst = udh->destport;
    // The 8-bit form needs both its tag and two ports that fit one byte. With that tag,
    // destination 300 and source 10 still become the 16-bit bytes 01 2C 00 0A.
    if (udh->port_tag == kPorts16 || src > 255 || dst > 255) {
      const unsigned char d[4] = {
          static_cast<unsigned char>(dst >> 8), static_cast<unsigned char>(dst),
          static_cast<unsigned char>(src >> 8), static_cast<unsigned char>(src)};
      put_element(vbuf, kPorts16, d, 4);
    } else {
      const unsigned char d[2] = {static_cast<unsigned char>(dst), static_cast<unsigned char>(src)};
      put_element(vbuf, kPorts8, d, 2);
    }
  }
  if (udh->concatref >= 0 && (udh->concatmax > 1 || (udh->flags & UDH_FLAG_FORCE_CONCAT))) {
    // A header forced onto a message whose part numbers were never set (a reference given
    // alone) describes the one part there is: unset (-1) would be written as 255.
    const auto max = static_cast<unsigned char>(udh->concatmax < 0 ? 1 : udh->concatmax);
    const auto seq = static_cast<unsigned char>(udh->concatseq < 0 ? 1 : udh->concatseq);
    // The reference value picks the form, not the form it was parsed from: 300 needs 16 bits, but
    // a 16-bit element with reference 42 is written back as the 8-bit one.
    if (udh->concatref > 255) {
      const unsigned char d[4] = {static_cast<unsigned char>(udh->concatref >> 8),
                                  static_cast<unsigned char>(udh->concatref), max, seq};
      put_element(vbuf, kConcat16, d, 4);
    } else {
      const unsigned char d[3] = {static_cast<unsigned char>(udh->concatref), max, seq};
      put_element(vbuf, kConcat8, d, 3);
    }
  }
  // Listed elements come last, so when space runs out they are left out before ports or
  // concatenation.
  for (int i = 0; i < pbuf_size(udh->fields); i++) {
    auto f = static_cast<const udhfield_t *>(pbuf_getat(udh->fields, i));
    if (!f) continue;
    put_element(vbuf, f->type, reinterpret_cast<const unsigned char *>(f->data.ptr),
                static_cast<int>(f->data.len));
  }
  vbuf->maxlen = maxlen;
  // Only the placeholder was written, so the result is an empty buffer and not a header of length
  // 0.
  if (vbuf->len == 1) {
    vbuf_init(vbuf);
    return;
  }
  // put_element has kept this count within 255, so it fits one octet.
  vbuf->ptr[0] = static_cast<char>(vbuf->len - 1);
  xlog(XLOG_DEBUG, "%s: sourceport %d destport %d => len=%d\n", __func__, udh->sourceport,
       udh->destport, static_cast<int>(vbuf->len - 1));
}

int udh_generatehex(const udh_t *udh, vbuf_t *vbuf) {
  if (!vbuf) return 0;
  // Holds the largest header, 255 bytes plus the length octet, with one byte to spare.
  kyt::StackVbuf<kMaxHeader + 2> bytes;
  udh_generate(udh, bytes.get());
  vbuf_init(vbuf);
  vbuf_appendhex2(vbuf, bytes.data(), bytes.len());
  return bytes.len() * 2;
}

int udh_length(const udh_t *udh) {
  if (!udh) return 0;
  kyt::StackVbuf<kMaxHeader + 2> bytes;
  udh_generate(udh, bytes.get());
  // Counts the length octet too: an 8-bit concatenation element alone gives 1 + 2 + 3 = 6, and a
  // header with nothing to write gives 0.
  return bytes.len();
}

udh_t *udh_parse_cdma(udh_t *udh, const void *bytes, int *consumed, int maxlen, int /*cdma*/) {
  if (consumed) *consumed = 0;
  if (!bytes || maxlen <= 3 || !udh) {
    udh_free(udh);
    return nullptr;
  }
  auto b = static_cast<const unsigned char *>(bytes);
  // The part number must already be set in `udh`, since these bytes do not carry it. For other
  // parts the ports stay as they were and nothing is consumed.
  if (udh->concatseq == 1) {
    udh->sourceport = be16(b);
    udh->destport = be16(b + 2);
    if (consumed) *consumed = 4;
  }
  xlog(XLOG_DEBUG, "%s: sourceport=%d destport=%d concatseq=%d concatmax=%d\n", __func__,
       udh->sourceport, udh->destport, udh->concatseq, udh->concatmax);
  return udh;
}

void udh_generate_cdma(udh_t *udh, vbuf_t *vbuf) {
  if (!vbuf) return;
  vbuf_init(vbuf);
  if (!udh || (udh->sourceport < 0 && udh->destport < 0)) return;
  // Unset part numbers are set to 1 in the caller's struct itself, so a message never split counts
  // as its own first part and gets its ports written.
  if (udh->concatmax < 0) udh->concatmax = 1;
  if (udh->concatseq < 0) udh->concatseq = 1;
  if (udh->concatseq == 1) {
    const int src = udh->sourceport < 0 ? 0 : udh->sourceport;
    const int dst = udh->destport < 0 ? 0 : udh->destport;
    // Source comes first here, the reverse of the element order in udh_generate: source 9200 and
    // destination 2948 give 23 F0 0B 84.
    const unsigned char d[4] = {
        static_cast<unsigned char>(src >> 8), static_cast<unsigned char>(src),
        static_cast<unsigned char>(dst >> 8), static_cast<unsigned char>(dst)};
    vbuf_append2(vbuf, d, 4);
  }
  xlog(XLOG_DEBUG, "%s: len=%d\n", __func__, static_cast<int>(vbuf->len));
}

}  // extern "C"
