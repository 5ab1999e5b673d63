/*
 * Turns Line values into protocol text and back without keeping any state. encode() checks the
 * fields its kind uses before writing them, and parse() splits a received line into views, checks
 * them by the same token and id rules and copies them into a Line. Both take the kind's word from
 * one name table, and message texts pass through hex_text() and unhex_text(), so their bytes can
 * never break the field or line structure. The small constructors only fill in a Line; nothing is
 * checked until encode().
 */
#include "support/lineproto.h"

#include <charconv>
#include <utility>
#include <vector>

namespace kyt::test::lineproto {

namespace {

// The order must match enum Kind: kind_name() indexes this table, and parse() casts the position
// of a match back to a Kind (POLL, at position 4, becomes kPoll).
constexpr std::array<const char *, kKinds> kNames = {
    "LOGIN", "SUBMIT", "DELIVER", "ALIVE", "POLL", "LOGOUT", "UNBIND", "RESP", "RECEIPT"};

// Read as unsigned char, so bytes from 0x80 up pass; with a signed char they would compare below
// the blank and be refused.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  return true;
}

// Decimal digits only, at most `max_digits` of them.
bool read_number(std::string_view s, size_t max_digits, bool may_be_negative, int *out) {
  // The sign is dropped only for the digit checks; from_chars() below still reads it from `s`.
  std::string_view digits = s;
  if (may_be_negative && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  // The limit counts digits, not the sign, and includes leading zeros: as a trn, "00042" is 42 but
  // "000042" is refused.
  if (digits.empty() || digits.size() > max_digits) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  int v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The comma expression stores the value only after both checks pass, so a failure leaves *out
  // alone.
  return ec == std::errc() && end == s.data() + s.size() && (*out = v, true);
}

// Five digits reach at most 99999, which is kMaxTrn, so no separate range check is needed.
bool read_trn(std::string_view s, int *out) { return read_number(s, 5, false, out); }

// Blanks are not merged: "POLL  7" with two blanks gives "POLL", "" and "7", and the empty field
// then fails as a trn. The views point into `text` and are valid only as long as its bytes are.
std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t blank = text.find(' ', start);
    fields.push_back(
        text.substr(start, blank == std::string_view::npos ? text.npos : blank - start));
    if (blank == std::string_view::npos) return fields;
    start = blank + 1;
  }
}

// Fields each kind has after its trn (RESP: two or three).
size_t arguments(Kind k) {
  switch (k) {
    case Kind::kLogin:
      return 2;
    case Kind::kSubmit:
    case Kind::kDeliver:
      return 3;
    case Kind::kReceipt:
      return 4;
    case Kind::kResp:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

const char *kind_name(Kind k) { return index(k) < kKinds ? kNames[index(k)] : "?"; }

bool may_send(Side side, Kind k) {
  switch (k) {
    case Kind::kAlive:
    case Kind::kUnbind:
    case Kind::kResp:
      return true;
    case Kind::kDeliver:
    case Kind::kReceipt:
      return side == Side::kCentre;
    default:
      return side == Side::kClient;
  }
}

Line login(int trn, std::string user, std::string password) {
  Line l;
  l.kind = Kind::kLogin;
  l.trn = trn;
  l.user = std::move(user);
  l.password = std::move(password);
  return l;
}

Line submit(int trn, std::string to, std::string from, std::string text) {
  Line l;
  l.kind = Kind::kSubmit;
  l.trn = trn;
  l.to = std::move(to);
  l.from = std::move(from);
  l.text = std::move(text);
  return l;
}

Line deliver(int trn, std::string to, std::string from, std::string text) {
  Line l = submit(trn, std::move(to), std::move(from), std::move(text));
  l.kind = Kind::kDeliver;
  return l;
}

Line request(Kind kind, int trn) {
  Line l;
  l.kind = kind;
  l.trn = trn;
  return l;
}

Line resp(int trn, int status, std::string id) {
  Line l;
  l.kind = Kind::kResp;
  l.trn = trn;
  l.status = status;
  l.id = std::move(id);
  return l;
}

Line receipt(int trn, std::string to, std::string from, std::string id, int status) {
  Line l;
  l.kind = Kind::kReceipt;
  l.trn = trn;
  l.to = std::move(to);
  l.from = std::move(from);
  l.id = std::move(id);
  l.status = status;
  return l;
}

std::string hex_text(std::string_view bytes) {
  if (bytes.empty()) return "-";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  // Unsigned, so the shift yields an index from 0 to 15: byte 0xe9 gives 14 and 9, hence "e9".
  for (unsigned char c : bytes) {
    hex += "0123456789abcdef"[c >> 4];
    hex += "0123456789abcdef"[c & 15];
  }
  return hex;
}

bool unhex_text(std::string_view hex, std::string *bytes) {
  if (hex == "-") {
    bytes->clear();
    return true;
  }
  if (hex.empty() || hex.size() % 2 != 0) return false;
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Collected locally so that a bad digit halfway leaves *bytes unchanged.
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  *bytes = std::move(out);
  return true;
}

bool encode(const Line &line, std::string *out) {
  // The kind is checked first because a value outside the enum has no name to write.
  if (index(line.kind) >= kKinds || line.trn < 0 || line.trn > kMaxTrn) return false;
  std::string s = kind_name(line.kind);
  s += ' ';
  s += std::to_string(line.trn);
  switch (line.kind) {
    case Kind::kLogin:
      if (!is_token(line.user) || !is_token(line.password)) return false;
      s += ' ' + line.user + ' ' + line.password;
      break;
    case Kind::kSubmit:
    case Kind::kDeliver:
      if (!is_token(line.to) || !is_token(line.from)) return false;
      // The text needs no token check: blanks, line feeds and an empty text all become a valid
      // field in hexadecimal.
      s += ' ' + line.to + ' ' + line.from + ' ' + hex_text(line.text);
      break;
    case Kind::kReceipt:
      if (!is_token(line.to) || !is_token(line.from) || !is_token(line.id) ||
          line.id.size() > kMaxId) {
        return false;
      }
      s += ' ' + line.to + ' ' + line.from + ' ' + line.id + ' ' + std::to_string(line.status);
      break;
    case Kind::kResp:
      s += ' ' + std::to_string(line.status);
      // Without an id the blank is left out too; a trailing blank would parse as an empty fourth
      // field and be refused.
      if (!line.id.empty()) {
        if (!is_token(line.id) || line.id.size() > kMaxId) return false;
        s += ' ' + line.id;
      }
      break;
    default:
      break;
  }
  s += '\n';
  // Hexadecimal doubles the text, so it fills the line quickly: "SUBMIT 7 1 2 " and the line feed
  // take 14 bytes, leaving room for 505 bytes of text.
  if (s.size() > kMaxLine) return false;
  *out = std::move(s);
  return true;
}

std::string encoded(const Line &line) {
  std::string s;
  return encode(line, &s) ? s : std::string();
}

Parse parse(std::string_view text, Line *out) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // The added 1 stands for the line feed the caller has removed; a "\r" is already gone and does
  // not count.
  if (text.size() + 1 > kMaxLine) return Parse::kBad;
  const std::vector<std::string_view> f = split(text);
  Line l;
  if (f.size() < 2 || !read_trn(f[1], &l.trn)) return Parse::kBad;
  // Stored before the kind is looked up, so even an unknown word can be answered by its trn. The
  // other fields of *out change only on kOk.
  out->trn = l.trn;
  size_t k = 0;
  while (k < kKinds && f[0] != kNames[k]) k++;
  if (k == kKinds) return Parse::kBadWithTrn;
  l.kind = static_cast<Kind>(k);
  const size_t args = arguments(l.kind);
  const bool resp_with_id = l.kind == Kind::kResp && f.size() == 4;
  // The 2 covers the kind and the trn, so a SUBMIT needs exactly 5 fields; a RESP has 3, or 4 with
  // an id.
  if (f.size() != 2 + args && !resp_with_id) return Parse::kBadWithTrn;
  switch (l.kind) {
    case Kind::kLogin:
      if (!is_token(f[2]) || !is_token(f[3])) return Parse::kBadWithTrn;
      l.user = f[2];
      l.password = f[3];
      break;
    case Kind::kSubmit:
    case Kind::kDeliver:
      if (!is_token(f[2]) || !is_token(f[3]) || !unhex_text(f[4], &l.text)) {
        return Parse::kBadWithTrn;
      }
      l.to = f[2];
      l.from = f[3];
      break;
    case Kind::kReceipt:
      if (!is_token(f[2]) || !is_token(f[3]) || !is_token(f[4]) || f[4].size() > kMaxId ||
          !read_number(f[5], 9, true, &l.status)) {
        return Parse::kBadWithTrn;
      }
      l.to = f[2];
      l.from = f[3];
      l.id = f[4];
      break;
    case Kind::kResp:
      if (!read_number(f[2], 9, true, &l.status)) return Parse::kBadWithTrn;
      if (resp_with_id) {
        if (!is_token(f[3]) || f[3].size() > kMaxId) return Parse::kBadWithTrn;
        l.id = f[3];
      }
      break;
    default:
      break;
  }
  *out = std::move(l);
  return Parse::kOk;
}

}  // namespace kyt::test::lineproto
