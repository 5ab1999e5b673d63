// The SMPP PDU codec: records, names, decoding, encoding, reading from a connection and the PDU
// log line.
#include "smsc/smpp.h"

#include <climits>
#include <cstring>
#include <string>
#include <string_view>

#include <kyt/memory.h>
#include "connector/connectortype.h"
#include "foundation/log.h"
#include "foundation/vbuf.h"
#include "foundation/wireutil.h"
#include "smsc/smpp_session.h"

namespace {

// ---------------------------------------------------------------------------------------------
// Parameters: names, widths and where a value is kept

// How a received TLV is stored: `width` 1, 2 or 4 is one big-endian integer, 0 the bytes.
struct TlvInfo {
  // The search key of find_tlv, which relies on the rows of kTlvs ascending by this value. A new
  // row goes in at its sorted place, or lookups would miss it and its neighbours.
  int tag;
  const char *name;
  // Used by parse_tlvs alone. With a width of 2, a value of two bytes 0x02 0x10 is kept as the
  // integer 528; with 0, the same two bytes are kept as they came, whatever they hold.
  int width;
};

// A tag that is absent here is still accepted: parse_tlvs keeps its bytes like those of a row of
// width 0, and smpp_fieldname shows it by number. Changing a width moves the value between
// smpp_add_int and smpp_add_string, so kIntMembers and kTextMembers have to agree with it.
constexpr TlvInfo kTlvs[] = {
    {SMPP_TLV_DESTADDRSUBUNIT, "DESTADDRSUBUNIT", 1},
    {SMPP_TLV_DESTNETWORKTYPE, "DESTNETWORKTYPE", 0},
    {SMPP_TLV_DESTBEARERTYPE, "DESTBEARERTYPE", 0},
    {SMPP_TLV_DESTTELEMATICSID, "DESTTELEMATICSID", 0},
    {SMPP_TLV_SOURCEADDRSUBUNIT, "SOURCEADDRSUBUNIT", 0},
    {SMPP_TLV_SOURCENETWORKTYPE, "SOURCENETWORKTYPE", 0},
    {SMPP_TLV_SOURCEBEARERTYPE, "SOURCEBEARERTYPE", 0},
    {SMPP_TLV_SOURCETELEMATICSID, "SOURCETELEMATICSID", 0},
    {SMPP_TLV_QOSTIMETOLIVE, "QOSTIMETOLIVE", 4},
    {SMPP_TLV_PAYLOADTYPE, "PAYLOADTYPE", 1},
    {SMPP_TLV_ADDITIONALSTATUSINFOTEXT, "ADDITIONALSTATUSINFOTEXT", 0},
    {SMPP_TLV_RECEIPTEDMESSAGEID, "RECEIPTEDMESSAGEID", 0},
    {SMPP_TLV_MSMSGWAITFACILITIES, "MSMSGWAITFACILITIES", 0},
    {SMPP_TLV_PRIVACYINDICATOR, "PRIVACYINDICATOR", 1},
    {SMPP_TLV_SOURCESUBADDRESS, "SOURCESUBADDRESS", 0},
    {SMPP_TLV_DESTSUBADDRESS, "DESTSUBADDRESS", 0},
    {SMPP_TLV_USERMESSAGEREFERENCE, "USERMESSAGEREFERENCE", 2},
    {SMPP_TLV_USERRESPONSECODE, "USERRESPONSECODE", 1},
    {SMPP_TLV_SOURCEPORT, "SOURCEPORT", 2},
    {SMPP_TLV_DESTINATIONPORT, "DESTINATIONPORT", 2},
    {SMPP_TLV_SARMSGREFNUM, "SARMSGREFNUM", 2},
    {SMPP_TLV_LANGUAGEINDICATOR, "LANGUAGEINDICATOR", 1},
    {SMPP_TLV_SARTOTALSEGMENTS, "SARTOTALSEGMENTS", 1},
    {SMPP_TLV_SARSEGMENTSEQNUM, "SARSEGMENTSEQNUM", 1},
    {SMPP_TLV_SCINTERFACEVERSION, "SCINTERFACEVERSION", 1},
    {SMPP_TLV_CALLBACKNUMPRESIND, "CALLBACKNUMPRESIND", 0},
    {SMPP_TLV_CALLBACKNUMATAG, "CALLBACKNUMATAG", 0},
    {SMPP_TLV_NUMBEROFMESSAGES, "NUMBEROFMESSAGES", 0},
    {SMPP_TLV_CALLBACKNUM, "CALLBACKNUM", 0},
    {SMPP_TLV_DPFRESULT, "DPFRESULT", 0},
    {SMPP_TLV_SETDPF, "SETDPF", 1},
    {SMPP_TLV_MSAVAILABILITYSTATUS, "MSAVAILABILITYSTATUS", 0},
    {SMPP_TLV_NETWORKERRORCODE, "NETWORKERRORCODE", 0},
    {SMPP_TLV_MESSAGEPAYLOAD, "MESSAGEPAYLOAD", 0},
    {SMPP_TLV_DELIVERYFAILUREREASON, "DELIVERYFAILUREREASON", 0},
    {SMPP_TLV_MOREMESSAGESTOSEND, "MOREMESSAGESTOSEND", 1},
    {SMPP_TLV_MESSAGESTATE2, "MESSAGESTATE2", 1},
    {SMPP_TLV_USSDSERVICEOP, "USSDSERVICEOP", 1},
    {SMPP_TLV_BILLINGIDENTIFIER, "BILLINGIDENTIFIER", 0},
    {SMPP_TLV_DISPLAYTIME, "DISPLAYTIME", 0},
    {SMPP_TLV_SMSSIGNAL, "SMSSIGNAL", 0},
    {SMPP_TLV_MSVALIDITY, "MSVALIDITY", 0},
    {SMPP_TLV_ALERTONMESSAGEDELIVERY, "ALERTONMESSAGEDELIVERY", 0},
    {SMPP_TLV_ITSREPLYTYPE, "ITSREPLYTYPE", 0},
    {SMPP_TLV_ITSSESSIONINFO, "ITSSESSIONINFO", 0},
};

// Mandatory fields, indexed by key - 0x10000.
constexpr const char *kMandatoryNames[] = {
    nullptr,
    "SYSTEMID",
    "PASSWORD",
    "SYSTEMTYPE",
    "INTERFACEVERSION",
    "ADDRTON",
    "SOURCEADDRTON",
    "DESTADDRTON",
    "ESMEADDRTON",
    "ADDRNPI",
    "SOURCEADDRNPI",
    "DESTADDRNPI",
    "ESMEADDRNPI",
    "ADDRESSRANGE",
    "SOURCEADDR",
    "DESTADDR",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "ESMEADDR",
    "SERVICETYPE",
    "ESMCLASS",
    "PROTOCOLID",
    "PRIORITYFLAG",
    "SCHEDULEDELIVERYTIME",
    "VALIDITYPERIOD",
    "REGISTEREDDELIVERY",
    "REPLACEIFPRESENT",
    "DATACODING",
    "SMDEFAULTMSGID",
    "SMLENGTH",
    "SHORTMESSAGE",
    "MESSAGEID",
    "NUMBEROFDESTS",
    "DESTFLAG",
    "NOUNSUCCESS",
    "DLNAME",
    "MESSAGESTATE",
    "FINALDATE",
    "ERRORCODE",
};
// Taken from the array itself, so that a name added at the end widens the range check in
// smpp_fieldname. The nullptr entries are gaps in the key numbers; they keep later names at their
// index and must stay.
constexpr int kMandatoryCount = sizeof kMandatoryNames / sizeof kMandatoryNames[0];

// Returns nullptr for a tag without a row, which the callers treat as a value of unknown format
// and not as an error.
const TlvInfo *find_tlv(int tag) {
  // Ordered by tag: a binary search keeps 25 000 unknown TLVs linear overall.
  int lo = 0, hi = static_cast<int>(sizeof kTlvs / sizeof kTlvs[0]) - 1;
  while (lo <= hi) {
    // With 45 rows the range starts as 0 to 44 and the first probe is row 22. Each miss halves
    // what is left, so that at most six rows are compared, even for an unknown tag.
    const int mid = (lo + hi) / 2;
    if (kTlvs[mid].tag == tag) return &kTlvs[mid];
    if (kTlvs[mid].tag < tag) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return nullptr;
}

// The keys with a member of their own: texts (mandatory fields and the text TLVs that replace
// a member) and integers (one-byte mandatory fields and the fixed-width TLVs with a member).
struct TextMember {
  // A mandatory key (0x10000 and up) or a TLV tag (at most 0xFFFF). The two ranges do not meet, so
  // one table and one lookup serve both.
  int key;
  vbuf_t smpp_op_t::*member;
};
// Keys missing here are no loss: smpp_add_string puts them in the option set op->oh. The address
// range of a bind and the final date of a query answer take that way when decoded.
constexpr TextMember kTextMembers[] = {
    {SMPP_KEY_SYSTEMID, &smpp_op_t::system_id},
    {SMPP_KEY_PASSWORD, &smpp_op_t::password},
    {SMPP_KEY_SYSTEMTYPE, &smpp_op_t::system_type},
    {SMPP_KEY_SOURCEADDR, &smpp_op_t::sourceaddr},
    {SMPP_KEY_DESTADDR, &smpp_op_t::destaddr},
    {SMPP_KEY_SERVICETYPE, &smpp_op_t::service_type},
    {SMPP_KEY_SCHEDULEDELIVERYTIME, &smpp_op_t::schedule_delivery_time},
    {SMPP_KEY_VALIDITYPERIOD, &smpp_op_t::validity_period},
    {SMPP_KEY_SHORTMESSAGE, &smpp_op_t::shortmessage},
    {SMPP_KEY_MESSAGEID, &smpp_op_t::messageid},
    {SMPP_TLV_MESSAGEPAYLOAD, &smpp_op_t::message_payload},
    {SMPP_TLV_ADDITIONALSTATUSINFOTEXT, &smpp_op_t::additional_status_info_text},
    {SMPP_TLV_RECEIPTEDMESSAGEID, &smpp_op_t::receipted_message_id},
    {SMPP_TLV_SOURCESUBADDRESS, &smpp_op_t::source_sub_address},
    {SMPP_TLV_DESTSUBADDRESS, &smpp_op_t::dest_sub_address},
    {SMPP_TLV_NETWORKERRORCODE, &smpp_op_t::network_error_code},
    {SMPP_TLV_BILLINGIDENTIFIER, &smpp_op_t::billing_id},
    {SMPP_TLV_ITSSESSIONINFO, &smpp_op_t::its_session_info},
};
struct IntMember {
  int key;
  int smpp_op_t::*member;
};
// A TLV listed here needs a width above 0 in kTlvs, since only then does parse_tlvs hand it to
// smpp_add_int. Otherwise its bytes would go to the option set and the member would keep its
// starting value.
constexpr IntMember kIntMembers[] = {
    {SMPP_KEY_ADDRTON, &smpp_op_t::addr_ton},
    {SMPP_KEY_ADDRNPI, &smpp_op_t::addr_npi},
    {SMPP_KEY_SOURCEADDRTON, &smpp_op_t::sourceaddrton},
    {SMPP_KEY_SOURCEADDRNPI, &smpp_op_t::sourceaddrnpi},
    {SMPP_KEY_DESTADDRTON, &smpp_op_t::destaddrton},
    {SMPP_KEY_DESTADDRNPI, &smpp_op_t::destaddrnpi},
    {SMPP_KEY_ESMCLASS, &smpp_op_t::esm_class},
    {SMPP_KEY_PROTOCOLID, &smpp_op_t::protocol_id},
    {SMPP_KEY_PRIORITYFLAG, &smpp_op_t::priority_flag},
    {SMPP_KEY_REGISTEREDDELIVERY, &smpp_op_t::registered_delivery},
    {SMPP_KEY_REPLACEIFPRESENT, &smpp_op_t::replace_if_present},
    {SMPP_KEY_DATACODING, &smpp_op_t::data_coding},
    {SMPP_KEY_SMDEFAULTMSGID, &smpp_op_t::sm_default_msg_id},
    {SMPP_KEY_SMLENGTH, &smpp_op_t::sm_length},
    {SMPP_KEY_INTERFACEVERSION, &smpp_op_t::interface_version},
    {SMPP_KEY_MESSAGESTATE, &smpp_op_t::message_state},
    {SMPP_TLV_DESTADDRSUBUNIT, &smpp_op_t::dest_addr_subunit},
    {SMPP_TLV_QOSTIMETOLIVE, &smpp_op_t::qos_time_to_live},
    {SMPP_TLV_USERMESSAGEREFERENCE, &smpp_op_t::user_message_reference},
    {SMPP_TLV_SOURCEPORT, &smpp_op_t::sourceport},
    {SMPP_TLV_DESTINATIONPORT, &smpp_op_t::destport},
    {SMPP_TLV_SARMSGREFNUM, &smpp_op_t::sar_msg_ref_num},
    {SMPP_TLV_SARTOTALSEGMENTS, &smpp_op_t::sar_total_segments},
    {SMPP_TLV_SARSEGMENTSEQNUM, &smpp_op_t::sar_segment_seqnum},
    {SMPP_TLV_SCINTERFACEVERSION, &smpp_op_t::sc_interface_version},
    {SMPP_TLV_MOREMESSAGESTOSEND, &smpp_op_t::more_messages_to_send},
    {SMPP_TLV_MESSAGESTATE2, &smpp_op_t::message_state2},
};

// Turns a key into the address of its vbuf_t inside this record by way of the pointer to member.
// The nullptr for other keys is what sends smpp_add_string to the option set.
vbuf_t *text_member(smpp_op_t *op, int key) {
  for (const TextMember &t : kTextMembers) {
    if (t.key == key) return &(op->*t.member);
  }
  return nullptr;
}

// The counterpart of text_member for integers, with the same meaning of nullptr for smpp_add_int.
// The pointer goes into the record and is valid as long as the record is.
int *int_member(smpp_op_t *op, int key) {
  for (const IntMember &i : kIntMembers) {
    if (i.key == key) return &(op->*i.member);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Record

// The texts every record has, in member order.
constexpr vbuf_t smpp_op_t::*kTexts[] = {
    &smpp_op_t::address_range,
    &smpp_op_t::billing_id,
    &smpp_op_t::destaddr,
    &smpp_op_t::dest_sub_address,
    &smpp_op_t::its_session_info,
    &smpp_op_t::messageid,
    &smpp_op_t::message_payload,
    &smpp_op_t::network_error_code,
    &smpp_op_t::password,
    &smpp_op_t::receipted_message_id,
    &smpp_op_t::schedule_delivery_time,
    &smpp_op_t::service_type,
    &smpp_op_t::shortmessage,
    &smpp_op_t::additional_status_info_text,
    &smpp_op_t::source_sub_address,
    &smpp_op_t::sourceaddr,
    &smpp_op_t::sourceaddr_readable,
    &smpp_op_t::system_id,
    &smpp_op_t::system_type,
    &smpp_op_t::validity_period,
};

// Storage lent to the texts that ordinary PDUs fill beyond the 16 inline bytes: a whole
// short_message, message ids of 64 characters, 21-digit addresses and 17-character times. Longer
// texts move to the heap like any vbuf_t. The sizes add up to SMPP_OP_LENT_SIZE.
struct Lending {
  // The text that gets the share. It must be in kTexts too, because smpp_op_clear looks for heap
  // storage through that list only.
  vbuf_t smpp_op_t::*text;
  int size;
};
// The order of the rows is the order of the shares in op->lent: shortmessage takes offsets 0 to
// 255, messageid 256 to 323, and so on. 256 bytes hold the longest short_message of 255 with one
// to spare.
constexpr Lending kLending[] = {
    {&smpp_op_t::shortmessage, 256},        {&smpp_op_t::messageid, 68},
    {&smpp_op_t::receipted_message_id, 68}, {&smpp_op_t::destaddr, 24},
    {&smpp_op_t::sourceaddr, 24},           {&smpp_op_t::schedule_delivery_time, 24},
    {&smpp_op_t::validity_period, 24},      {&smpp_op_t::system_id, 24},
};
// Adds up to 256 + 2 * 68 + 5 * 24 = 512 for the rows above. It is constexpr so that the check
// below runs when compiling.
constexpr int lent_total() {
  int n = 0;
  for (const Lending &l : kLending) n += l.size;
  return n;
}
// smpp_op_init hands out the shares without a bounds check of its own. Were the sum larger than
// the array in the record, the last texts would write over whatever follows it.
static_assert(lent_total() == SMPP_OP_LENT_SIZE, "lent storage and its shares differ");

std::string_view bytes_of(const vbuf_t &b) { return kyt::view(&b); }

// Replaces the text and does not extend it, so that of two TLVs with the same tag the later one
// stands. With n of 0 or less the text ends up empty.
void set_text(vbuf_t *b, const void *bytes, int n) {
  vbuf_init(b);
  if (n > 0) vbuf_append2(b, bytes, n);
}

}  // namespace

extern "C" {

// The list ends with -1 and has no separate count, so a reader stops there and a new key has to go
// in before it.
const int smpp_binaryfields[] = {SMPP_KEY_SHORTMESSAGE,       SMPP_TLV_DESTNETWORKTYPE,
                                 SMPP_TLV_SOURCENETWORKTYPE,  SMPP_TLV_SOURCESUBADDRESS,
                                 SMPP_TLV_DESTSUBADDRESS,     SMPP_TLV_USERMESSAGEREFERENCE,
                                 SMPP_TLV_NETWORKERRORCODE,   SMPP_TLV_MESSAGEPAYLOAD,
                                 SMPP_TLV_MOREMESSAGESTOSEND, SMPP_TLV_CALLBACKNUM,
                                 SMPP_TLV_CALLBACKNUMATAG,    SMPP_TLV_ITSSESSIONINFO,
                                 SMPP_TLV_BILLINGIDENTIFIER,  -1};

// Sets every member without reading or freeing what was there, which is why smpp_op_dup can use it
// on raw memory. On a record already in use it would lose heap texts and options; smpp_op_clear is
// the way to reuse one. A databuf passed in is borrowed for op->data and must outlive that use.
void smpp_op_init(smpp_op_t *op, char *databuf, int datasize) {
  if (!op) return;
  op->header = smpp_header_t{};
  op->oh = dorv_oh_t{};
  if (databuf && datasize > 0) {
    vbuf_initbuf(&op->data, databuf, datasize);
  } else {
    // Without a usable buffer both remembered values are normalised to nullptr and 0, so that the
    // later init from smpp_op_clear takes this same branch.
    vbuf_init0(&op->data);
    databuf = nullptr;
    datasize = 0;
  }
  op->databuf = databuf;
  op->datasize = datasize;
  // -1 stands for not set where 0 is a value a peer can send, such as a TON or a port. The
  // optional encoders test for >= 0 on these members. Members that start at 0 are either written
  // as they are or, like message_state2, left out while they are 0.
  op->addr_ton = -1;
  op->addr_npi = -1;
  op->data_coding = -1;
  op->dest_addr_subunit = 0;
  op->destaddrnpi = -1;
  op->destaddrton = -1;
  op->destport = -1;
  op->error_code = 0;
  op->esm_class = -1;
  op->interface_version = -1;
  op->message_state = 0;
  op->message_state2 = 0;
  op->more_messages_to_send = -1;
  op->priority_flag = 0;
  op->protocol_id = 0;
  op->qos_time_to_live = SMPP_QOS_NOT_SET;
  op->registered_delivery = -1;
  op->replace_if_present = 0;
  op->sar_msg_ref_num = -1;
  op->sar_segment_seqnum = -1;
  op->sar_total_segments = -1;
  op->sc_interface_version = 0;
  op->sm_default_msg_id = 0;
  op->sm_length = -1;
  op->sourceaddrnpi = -1;
  op->sourceaddrton = -1;
  op->source_network_type = -1;
  op->sourceport = -1;
  op->user_message_reference = -1;
  // All texts are made valid first, then those in kLending are set up a second time with their
  // share. In the other order this loop would take the lent storage away again.
  for (auto text : kTexts) kyt::init_empty(&(op->*text));
  // From here on eight texts point into the record itself. A record must therefore not be copied
  // or moved as plain bytes: the copy's texts would still point at the storage of the first one.
  // smpp_op_dup shows how to copy.
  char *storage = op->lent;
  for (const Lending &l : kLending) {
    vbuf_initbuf(&(op->*l.text), storage, l.size);
    storage += l.size;
  }
}

// Makes a record ready for the next PDU with the same borrowed data buffer. It needs a record that
// went through smpp_op_init, since it reads the storage state of each text and the remembered
// databuf.
void smpp_op_clear(smpp_op_t *op) {
  if (!op) return;
  // Must come before smpp_op_init, which overwrites op->oh with an empty set and would lose the
  // only reference to the options.
  dorv_oh_destroy(&op->oh);
  // Most texts never left their inline storage: only heap storage is freed before all are set
  // up again.
  for (auto text : kTexts) {
    if (kyt::owns_heap(&(op->*text))) vbuf_freeptr(&(op->*text));
  }
  vbuf_freeptr(&op->data);
  // Brings the integers back to their unset values too. Without that, a port or segment number of
  // the last PDU would show up in the next one that does not carry it.
  smpp_op_init(op, op->databuf, op->datasize);
}

// Releases the record itself with ovk_free, so it is for records that came from the matching
// allocator, such as those of smpp_op_dup, and not for one on the stack or inside another object.
void smpp_op_free(smpp_op_t *op) {
  if (!op) return;
  smpp_op_clear(op);
  ovk_free(op);
}

// The copy carries the body and the texts except the two skipped below. Its header, integers and
// option set are those of a fresh record, so a caller that needs them sets them on the copy. The
// caller owns the result and ends it with smpp_op_free.
smpp_op_t *smpp_op_dup(const smpp_op_t *op) {
  if (!op) return nullptr;
  auto dup = static_cast<smpp_op_t *>(ovk_malloc(sizeof(smpp_op_t)));
  // The copy gets no borrowed data buffer, which leaves it independent of the lifetime of the
  // first record's databuf.
  smpp_op_init(dup, nullptr, 0);
  vbuf_appendbuf(&dup->data, &op->data);
  for (auto text : kTexts) {
    if (text == &smpp_op_t::address_range || text == &smpp_op_t::sourceaddr_readable) continue;
    vbuf_appendbuf(&(dup->*text), &(op->*text));
  }
  return dup;
}

// A message_payload that is not empty wins over short_message. The pointer goes into the record,
// so it is good only until that text changes or the record is cleared. It is never null, and since
// the bytes may contain NULs, the length comes from len and not from strlen.
const char *smpp_op_message(const smpp_op_t *op, int *len) {
  const vbuf_t *b = nullptr;
  if (op) b = op->message_payload.len > 0 ? &op->message_payload : &op->shortmessage;
  if (len) *len = b ? static_cast<int>(b->len) : 0;
  return b && b->ptr ? b->ptr : "";
}

// A negative len means that text ends with a NUL and is measured here; a null text counts as empty
// whatever len says. Keys with a member replace its value, others become an option, and a key of 0
// or less without a member is dropped.
void smpp_add_string(smpp_op_t *op, int key, const char *text, int len) {
  if (!op) return;
  if (len < 0) len = text ? static_cast<int>(std::strlen(text)) : 0;
  if (!text) len = 0;
  if (vbuf_t *member = text_member(op, key)) {
    set_text(member, text, len);
    return;
  }
  // Created directly: key 199 is a tag here, never a DORV custom option.
  if (key > 0) dorv_oh_add0(&op->oh, dorv_option_create_string(key, text ? text : "", len));
}

// Stores the value without a range check. An encoder later cuts it to the width of its field, so
// 256 in a one-byte field would go out as 0.
void smpp_add_int(smpp_op_t *op, int key, int value) {
  if (!op) return;
  if (int *member = int_member(op, key)) {
    *member = value;
    return;
  }
  dorv_option_addint(&op->oh, key, value);
}

// A known key gives a constant string and leaves buf alone, so callers use the returned pointer
// and not buf. An unknown key is written as '?' and its number, for example ?5000, and buf then
// needs SMPP_FIELDNAME_BUFSIZE bytes. Without a buffer an unknown key gives nullptr.
const char *smpp_fieldname(int key, char *buf) {
  // Index 1 is SYSTEMID, so key 0x10001 gives that name. Key 0x10000 hits the nullptr at index 0,
  // fails the last test and goes on to the lookups below.
  if (key >= 0x10000 && key - 0x10000 < kMandatoryCount && kMandatoryNames[key - 0x10000]) {
    return kMandatoryNames[key - 0x10000];
  }
  if (key == SMPP_KEY_SOURCEADDR_READABLE) return "SOURCEADDR_READABLE";
  if (const TlvInfo *t = find_tlv(key)) return t->name;
  if (!buf) return nullptr;
  buf[0] = '?';
  kyt::StackVbuf<SMPP_FIELDNAME_BUFSIZE> digits;
  vbuf_appendint(digits.get(), key);
  // The extra byte copies the NUL that ends the digits, which makes buf a complete C string.
  std::memcpy(buf + 1, digits.data(), static_cast<size_t>(digits.len()) + 1);
  return buf;
}

// The response bit is taken off first, so one case serves a request and its answer. The result is
// a constant string and never null, which lets log lines use it directly.
const char *smpp_opname(uint32_t command_id) {
  const bool resp = command_id & SMPP_RESP;
  switch (command_id & ~SMPP_RESP) {
    case 0:
      // A generic_nack is the response bit with no command number, so it arrives here as 0 with
      // resp set. A plain 0 is what take_header leaves behind for a PDU it cannot frame.
      return resp ? "GENERIC_NACK" : "UNKNOWN";
    case SMPP_BIND_RECEIVER:
      return resp ? "BIND_RECEIVER_RESP" : "BIND_RECEIVER";
    case SMPP_BIND_TRANSMITTER:
      return resp ? "BIND_TRANSMITTER_RESP" : "BIND_TRANSMITTER";
    case SMPP_QUERY_SM:
      return resp ? "QUERY_SM_RESP" : "QUERY_SM";
    case SMPP_SUBMIT_SM:
      return resp ? "SUBMIT_SM_RESP" : "SUBMIT_SM";
    case SMPP_DELIVER_SM:
      return resp ? "DELIVER_SM_RESP" : "DELIVER_SM";
    case SMPP_UNBIND:
      return resp ? "UNBIND_RESP" : "UNBIND";
    case SMPP_REPLACE_SM:
      return resp ? "REPLACE_SM_RESP" : "REPLACE_SM";
    case SMPP_CANCEL_SM:
      return resp ? "CANCEL_SM_RESP" : "CANCEL_SM";
    case SMPP_BIND_TRANSCEIVER:
      return resp ? "BIND_TRANSCEIVER_RESP" : "BIND_TRANSCEIVER";
    case SMPP_OUTBIND:
      // SMPP defines no answer to an outbind, so the same number with the response bit is not a
      // known operation. The same holds for alert_notification below.
      return resp ? "UNKNOWN" : "OUTBIND";
    case SMPP_ENQUIRE_LINK:
      return resp ? "ENQUIRE_LINK_RESP" : "ENQUIRE_LINK";
    case SMPP_SUBMIT_MULTI:
      return resp ? "SUBMIT_MULTI_RESP" : "SUBMIT_MULTI";
    case SMPP_ALERT_NOTIFICATION:
      return resp ? "UNKNOWN" : "ALERT_NOTIFICATION";
    case SMPP_DATA_SM:
      return resp ? "DATA_SM_RESP" : "DATA_SM";
    default:
      return "UNKNOWN";
  }
}

// Convert between a version byte such as 0x34 and the decimal form that the version checks use:
// hex2dec(0x34) is 3 * 10 + 4 = 34, and dec2hex(34) is 3 * 16 + 4 = 52, which is 0x34. They fit
// two digits of 0 to 9 each.
int hex2dec(int v) { return (v / 16) * 10 + v % 16; }
int dec2hex(int v) { return (v / 10) * 16 + v % 10; }

// ---------------------------------------------------------------------------------------------
// Decoding tables

}  // extern "C"

namespace {
// valuetype 1 makes smpp_parse_data read up to a NUL, and 2 makes it read one byte. A key of 0
// reads the field in the same way but stores nothing.
constexpr smpp_parse_param_t Str(int key) { return {key, 1}; }
constexpr smpp_parse_param_t Byte(int key) { return {key, 2}; }
// On the closing row valuetype has another meaning: 1 says that TLVs may follow the mandatory
// fields, 0 that whatever follows is ignored.
constexpr smpp_parse_param_t kEndTlvs{-1, 1};
constexpr smpp_parse_param_t kEndNoTlvs{-1, 0};
}  // namespace

extern "C" {

// The rows are in the order of the fields on the wire, and the decoder has no other knowledge of
// the layout. A row that is missing or swapped shifts every field after it. smpp_op_encode_bind
// writes the same order.
const smpp_parse_param_t bind_sm_params[] = {
    Str(SMPP_KEY_SYSTEMID),     Str(SMPP_KEY_PASSWORD),
    Str(SMPP_KEY_SYSTEMTYPE),   Byte(SMPP_KEY_INTERFACEVERSION),
    Byte(SMPP_KEY_ADDRTON),     Byte(SMPP_KEY_ADDRNPI),
    Str(SMPP_KEY_ADDRESSRANGE), kEndNoTlvs};

// The system_id is required once there is a body. A refused bind answered with a bare header does
// not reach this table through smpp_read_operation, because take_header ends the work first.
const smpp_parse_param_t bind_resp_params[] = {Str(SMPP_KEY_SYSTEMID), kEndTlvs};

// The short message has no row of its own: smpp_parse_data takes its bytes as soon as it has read
// sm_length. That row therefore has to be the last one before the TLVs.
const smpp_parse_param_t submit_sm_params[] = {Str(SMPP_KEY_SERVICETYPE),
                                               Byte(SMPP_KEY_SOURCEADDRTON),
                                               Byte(SMPP_KEY_SOURCEADDRNPI),
                                               Str(SMPP_KEY_SOURCEADDR),
                                               Byte(SMPP_KEY_DESTADDRTON),
                                               Byte(SMPP_KEY_DESTADDRNPI),
                                               Str(SMPP_KEY_DESTADDR),
                                               Byte(SMPP_KEY_ESMCLASS),
                                               Byte(SMPP_KEY_PROTOCOLID),
                                               Byte(SMPP_KEY_PRIORITYFLAG),
                                               Str(SMPP_KEY_SCHEDULEDELIVERYTIME),
                                               Str(SMPP_KEY_VALIDITYPERIOD),
                                               Byte(SMPP_KEY_REGISTEREDDELIVERY),
                                               Byte(SMPP_KEY_REPLACEIFPRESENT),
                                               Byte(SMPP_KEY_DATACODING),
                                               Byte(SMPP_KEY_SMDEFAULTMSGID),
                                               Byte(SMPP_KEY_SMLENGTH),
                                               kEndTlvs};

// A message centre's times and default message are of no use on a delivery: read and dropped.
const smpp_parse_param_t deliver_sm_params[] = {Str(SMPP_KEY_SERVICETYPE),
                                                Byte(SMPP_KEY_SOURCEADDRTON),
                                                Byte(SMPP_KEY_SOURCEADDRNPI),
                                                Str(SMPP_KEY_SOURCEADDR),
                                                Byte(SMPP_KEY_DESTADDRTON),
                                                Byte(SMPP_KEY_DESTADDRNPI),
                                                Str(SMPP_KEY_DESTADDR),
                                                Byte(SMPP_KEY_ESMCLASS),
                                                Byte(SMPP_KEY_PROTOCOLID),
                                                Byte(SMPP_KEY_PRIORITYFLAG),
                                                Str(0),
                                                Str(0),
                                                Byte(SMPP_KEY_REGISTEREDDELIVERY),
                                                Byte(SMPP_KEY_REPLACEIFPRESENT),
                                                Byte(SMPP_KEY_DATACODING),
                                                Byte(0),
                                                Byte(SMPP_KEY_SMLENGTH),
                                                kEndTlvs};

// There is no sm_length here, so the text of a data_sm can come only from the message_payload TLV,
// which smpp_op_message prefers anyway.
const smpp_parse_param_t data_sm_params[] = {Str(SMPP_KEY_SERVICETYPE),
                                             Byte(SMPP_KEY_SOURCEADDRTON),
                                             Byte(SMPP_KEY_SOURCEADDRNPI),
                                             Str(SMPP_KEY_SOURCEADDR),
                                             Byte(SMPP_KEY_DESTADDRTON),
                                             Byte(SMPP_KEY_DESTADDRNPI),
                                             Str(SMPP_KEY_DESTADDR),
                                             Byte(SMPP_KEY_ESMCLASS),
                                             Byte(SMPP_KEY_REGISTEREDDELIVERY),
                                             Byte(SMPP_KEY_DATACODING),
                                             kEndTlvs};

const smpp_parse_param_t deliver_data_resp_params[] = {Str(SMPP_KEY_MESSAGEID), kEndTlvs};

const smpp_parse_param_t query_sm_params[] = {Str(SMPP_KEY_MESSAGEID), Byte(SMPP_KEY_SOURCEADDRTON),
                                              Byte(SMPP_KEY_SOURCEADDRNPI),
                                              Str(SMPP_KEY_SOURCEADDR), kEndNoTlvs};

// Final date and error code have no entry in the member tables, so after decoding they are found
// in the option set under their keys. Message id and message state go to their members.
const smpp_parse_param_t query_resp_params[] = {Str(SMPP_KEY_MESSAGEID), Str(SMPP_KEY_FINALDATE),
                                                Byte(SMPP_KEY_MESSAGESTATE),
                                                Byte(SMPP_KEY_ERRORCODE), kEndNoTlvs};

const smpp_parse_param_t cancel_sm_params[] = {
    Str(SMPP_KEY_SERVICETYPE),    Str(SMPP_KEY_MESSAGEID),  Byte(SMPP_KEY_SOURCEADDRTON),
    Byte(SMPP_KEY_SOURCEADDRNPI), Str(SMPP_KEY_SOURCEADDR), Byte(SMPP_KEY_DESTADDRTON),
    Byte(SMPP_KEY_DESTADDRNPI),   Str(SMPP_KEY_DESTADDR),   kEndNoTlvs};

// Ends with sm_length like submit_sm, so the new text is picked up in the same way, but there is
// no data_coding field and no TLVs are read.
const smpp_parse_param_t replace_sm_params[] = {Str(SMPP_KEY_MESSAGEID),
                                                Byte(SMPP_KEY_SOURCEADDRTON),
                                                Byte(SMPP_KEY_SOURCEADDRNPI),
                                                Str(SMPP_KEY_SOURCEADDR),
                                                Str(SMPP_KEY_SCHEDULEDELIVERYTIME),
                                                Str(SMPP_KEY_VALIDITYPERIOD),
                                                Byte(SMPP_KEY_REGISTEREDDELIVERY),
                                                Byte(SMPP_KEY_SMDEFAULTMSGID),
                                                Byte(SMPP_KEY_SMLENGTH),
                                                kEndNoTlvs};

}  // extern "C"

namespace {

// submit_sm_resp: only the message id.
constexpr smpp_parse_param_t kSubmitRespParams[] = {Str(SMPP_KEY_MESSAGEID), kEndNoTlvs};

// Chooses by the full command_id, response bit included. nullptr means that there is nothing to
// decode and makes smpp_parse_data succeed; this covers operations without a body, such as
// enquire_link, as well as unknown ones.
const smpp_parse_param_t *table_for(const smpp_op_t *op) {
  switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
      return bind_sm_params;
    case SMPP_QUERY_SM:
      return query_sm_params;
    case SMPP_SUBMIT_SM:
      return submit_sm_params;
    case SMPP_DELIVER_SM:
      return deliver_sm_params;
    case SMPP_REPLACE_SM:
      return replace_sm_params;
    case SMPP_CANCEL_SM:
      return cancel_sm_params;
    case SMPP_DATA_SM:
      return data_sm_params;
    case SMPP_BIND_RECEIVER | SMPP_RESP:
    case SMPP_BIND_TRANSMITTER | SMPP_RESP:
    case SMPP_BIND_TRANSCEIVER | SMPP_RESP:
      return bind_resp_params;
    case SMPP_QUERY_SM | SMPP_RESP:
      return query_resp_params;
    case SMPP_DELIVER_SM | SMPP_RESP:
    case SMPP_DATA_SM | SMPP_RESP:
      return deliver_data_resp_params;
    case SMPP_SUBMIT_SM | SMPP_RESP:
      // An answer that reports an error may come without a message id. With the table, an empty
      // body would fail for want of a closing NUL.
      return op->data.len > 0 ? kSubmitRespParams : nullptr;
    default:
      return nullptr;
  }
}

const char *name_of(const smpp_ctx_t *ctx) { return ctx && ctx->nameno ? ctx->nameno : ""; }

// Reads a big-endian number of up to four bytes, whatever the byte order or alignment of the host:
// 0x02 0x10 gives 2 * 256 + 16 = 528. The caller has to make sure that width bytes are there.
uint32_t be(const unsigned char *p, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; i++) v = v << 8 | p[i];
  return v;
}

// The TLVs from `p` to `end`. Whatever stops the loop keeps what was read before it.
void parse_tlvs(const smpp_ctx_t *ctx, smpp_op_t *op, const unsigned char *p,
                const unsigned char *end) {
  // Tag and length take two bytes each, so fewer than four bytes left cannot begin another TLV and
  // are ignored.
  while (end - p >= 4) {
    const int tag = static_cast<int>(be(p, 2));
    const int length = static_cast<int>(be(p + 2, 2));
    xlog(XLOG_DEBUG2, "%s: %s tag=0x%x, length=%d datalen=%d\n", __func__, name_of(ctx), tag,
         length, op->header.datalen);
    p += 4;
    // The length comes from the peer and may reach past the body. The test has to stay ahead of
    // any read of the value.
    if (length > end - p) return;
    const TlvInfo *info = find_tlv(tag);
    if (info && info->width > 0) {
      // Too few bytes for the integer ends the whole list. A longer value is accepted: its first
      // width bytes are used, and the step at the end of the loop skips the full length.
      if (length < info->width) return;
      const uint32_t v = be(p, info->width);
      // Such a value would turn negative as an int, and negative is how the record marks
      // qos_time_to_live as not set.
      if (info->width == 4 && (v & 0x80000000u)) return;
      smpp_add_int(op, tag, static_cast<int>(v));
    } else {
      // Unknown tags come here as well and end up in the option set, from where
      // smpp_op_encode_optionals can write them out again. Tag 0 is dropped by smpp_add_string.
      smpp_add_string(op, tag, reinterpret_cast<const char *>(p), length);
    }
    p += length;
  }
}

}  // namespace

extern "C" {

void smpp_parse_header(const unsigned char *bytes, smpp_header_t *header) {
  if (!bytes || !header) return;
  // The length on the wire counts the header, datalen does not: 16 gives 0 and 36 gives 20. A
  // length below 16 wraps and becomes negative, for example 10 gives -6; take_header has to refuse
  // it before datalen is used as a size.
  header->datalen = static_cast<int32_t>(be(bytes, 4) - SMPP_HEADER_SIZE);
  header->command_id = be(bytes + 4, 4);
  header->command_status = static_cast<int32_t>(be(bytes + 8, 4));
  header->trn = static_cast<int32_t>(be(bytes + 12, 4));
}

// Decodes op->data according to op->header.command_id, so both must be in place. Returns 0 on
// success or when the operation has no table, and -1 when a mandatory field is cut off. Fields
// read before the cut stay in the record. Damaged TLVs do not count as a failure.
int smpp_parse_data(const smpp_ctx_t *ctx, smpp_op_t *op) {
  if (!op) return -1;
  xlog(XLOG_DEBUG2, "%s: %s enter for op 0x%x\n", __func__, name_of(ctx), op->header.command_id);
  const smpp_parse_param_t *row = table_for(op);
  if (!row) return 0;
  auto p = reinterpret_cast<const unsigned char *>(op->data.ptr);
  const unsigned char *end = p + op->data.len;
  for (; row->key != -1; row++) {
    if (row->valuetype == 1) {
      auto nul =
          static_cast<const unsigned char *>(std::memchr(p, 0, static_cast<size_t>(end - p)));
      // Without a NUL in the rest of the body the string would run past its end.
      if (!nul) return -1;
      // An empty string is skipped and not stored, so its member keeps the empty state from
      // smpp_op_init. This counts on a record that was cleared before the PDU.
      if (nul > p && row->key != 0) {
        smpp_add_string(op, row->key, reinterpret_cast<const char *>(p), static_cast<int>(nul - p));
      }
      p = nul + 1;
      continue;
    }
    if (p >= end) return -1;
    const int v = *p++;
    if (row->key != 0) smpp_add_int(op, row->key, v);
    if (row->key == SMPP_KEY_SMLENGTH && v > 0) {
      // With sm_length 5 and only 3 bytes left the PDU is refused, so that no short message is
      // taken from bytes outside the body.
      if (v > end - p) return -1;
      smpp_add_string(op, SMPP_KEY_SHORTMESSAGE, reinterpret_cast<const char *>(p), v);
      p += v;
    }
  }
  // Versions are decimal here, 34 for SMPP 3.4. Without a context TLVs are read; with 33 or lower
  // they are not, even if the table allows them.
  const int version = ctx ? ctx->interfaceversion : 34;
  // The loop stopped on the closing row, so valuetype is now the flag of kEndTlvs or kEndNoTlvs
  // and no longer a field type.
  if (row->valuetype == 1 && version > 33) parse_tlvs(ctx, op, p, end);
  // A TLV keeps its full length, and this one often carries the NUL that ends the string. Dropping
  // it turns "abc" with a NUL, length 4, into length 3, so the id compares equal to a message id
  // read from a mandatory field.
  while (op->receipted_message_id.len > 0 &&
         op->receipted_message_id.ptr[op->receipted_message_id.len - 1] == '\0') {
    op->receipted_message_id.len--;
  }
  return 0;
}

namespace {

// Dumps and decodes a PDU's header into op->header: 2 when its length cannot be framed
// (command_id 0), 0 when it has no body (op->data empty), 1 when a body follows.
int take_header(smpp_op_t *op, const unsigned char *head, const char *name) {
  xpdudump(name, head, SMPP_HEADER_SIZE);
  smpp_header_t *h = &op->header;
  smpp_parse_header(head, h);
  xlog(XLOG_DEBUG, "%s: %s len=%d command_id=%x command_status=%d trn=%d\n", "smpp_read_operation",
       name, h->datalen, h->command_id, h->command_status, h->trn);
  // The comparison is unsigned so that one test catches both ends: the -6 of a too short length
  // becomes 4294967290 and fails like any length that is too big.
  if (static_cast<uint32_t>(h->datalen) > SMPP_MAX_DATALEN) {
    xlog(XLOG_DEBUG, "%s: %s invalid data length %d\n", "smpp_read_operation", name, h->datalen);
    h->command_id = 0;
    return 2;
  }
  if (h->datalen == 0) {
    // Empties the body left over from an earlier use of the record, so that nobody takes it for
    // the body of this PDU.
    vbuf_init(&op->data);
    return 0;
  }
  return 1;
}

// Decodes the body `op->data` holds (dumped first): 0, or 3 when it does not decode.
int parse_body(const smpp_ctx_t *ctx, smpp_op_t *op, const char *name) {
  const smpp_header_t *h = &op->header;
  // The offset says that these bytes start right after the header. smpp_xpdudump needs it to find
  // the password of a bind.
  smpp_xpdudump(name, h->command_id, op->data.ptr, static_cast<int>(op->data.len),
                SMPP_HEADER_SIZE);
  const int r = smpp_parse_data(ctx, op);
  if (r != 0) {
    xlog(XLOG_ERROR, "%s: %s parse data failed for op %x trn %d ret %d\n", "smpp_read_operation",
         name, h->command_id, h->trn, r);
    // Told apart from silence: the peer waits for an answer, and the stream is still framed.
    return 3;
  }
  return 0;
}

}  // namespace

// Reads one PDU and decodes it. 0 is a decoded PDU, 2 one that cannot be framed and 3 one whose
// body does not decode. -1 is passed on from the first read (or means that op is null), and -2 is
// any other read failure or a PDU cut short. After 3 the header is valid, so the caller can still
// answer by trn.
int smpp_read_operation(const smpp_ctx_t *ctx, smpp_op_t *op, const deadline_t *deadline) {
  if (!op) return -1;
  FaxData *fd = ctx ? ctx->fd : nullptr;
  const char *name = name_of(ctx);
  unsigned char head[SMPP_HEADER_SIZE];
  int n = xbreadt(fd, head, SMPP_HEADER_SIZE, deadline);
  if (n == -1) return -1;
  if (n < 0) return -2;
  if (n < SMPP_HEADER_SIZE) {
    // The caller's deadline is short under the state machine: a header split between segments
    // gets its own second.
    deadline_t rest;
    deadline_init(10, &rest);
    const int more = xbreadt(fd, head + n, SMPP_HEADER_SIZE - n, &rest);
    if (more != SMPP_HEADER_SIZE - n) return -2;
  }
  const int framed = take_header(op, head, name);
  // Both 0 and 2 end here: the first because there is no body to wait for, the second because the
  // length cannot be trusted to read one.
  if (framed != 1) return framed;
  const smpp_header_t *h = &op->header;
  // Comes after take_header on purpose: datalen is now between 1 and SMPP_MAX_DATALEN, so the peer
  // cannot ask for an arbitrary amount of memory.
  char *body = vbuf_ensuredptr(&op->data, h->datalen);
  deadline_t bodydeadline;
  // The body gets a deadline of its own, because the caller's may be nearly used up by waiting for
  // the header.
  deadline_init(10, &bodydeadline);
  const int got = xbreadt(fd, body, h->datalen, &bodydeadline);
  if (got != h->datalen) {
    xlog(XLOG_ERROR, "%s: %s read data failed for op %x trn %d ret %d\n", __func__, name,
         h->command_id, h->trn, got);
    // Part of the body has been consumed, so the next bytes on the connection would not start a
    // PDU. This is told apart from 3, after which reading can go on.
    return -2;
  }
  op->data.len = static_cast<uint32_t>(got);
  // The NUL is outside data.len and is not part of the PDU. It needs one byte beyond the datalen
  // that was asked for above.
  op->data.ptr[got] = '\0';
  return parse_body(ctx, op, name);
}

// The same work as smpp_read_operation for a PDU already in memory, with the same meaning of 0, 2
// and 3. The bytes are copied, so pdu may be released afterwards. Null arguments and fewer bytes
// than a header also give 2.
int smpp_decode_operation(const smpp_ctx_t *ctx, smpp_op_t *op, const unsigned char *pdu, int len) {
  if (!op || !pdu || len < SMPP_HEADER_SIZE) return 2;
  const char *name = name_of(ctx);
  const int framed = take_header(op, pdu, name);
  if (framed != 1) return framed;
  const smpp_header_t *h = &op->header;
  // The announced body has to match what was passed exactly. One that is longer would make the
  // copy below read past pdu.
  if (h->datalen != len - SMPP_HEADER_SIZE) return 2;
  char *body = vbuf_ensuredptr(&op->data, h->datalen);
  std::memcpy(body, pdu + SMPP_HEADER_SIZE, static_cast<size_t>(h->datalen));
  op->data.len = static_cast<uint32_t>(h->datalen);
  op->data.ptr[h->datalen] = '\0';
  return parse_body(ctx, op, name);
}

void smpp_xpdudump(const char *label, uint32_t command_id, const void *bytes, int count,
                   int offset) {
  if (!bytes || count <= 0) return;
  // These four requests have a body that begins with system_id and password. Their answers have
  // another command_id and are dumped unchanged, like everything else.
  if (command_id != SMPP_BIND_RECEIVER && command_id != SMPP_BIND_TRANSMITTER &&
      command_id != SMPP_BIND_TRANSCEIVER && command_id != SMPP_OUTBIND) {
    xpdudump(label, bytes, count);
    return;
  }
  // The password follows system_id. Its bytes become '*': the dump keeps the PDU's length and
  // framing, never the secret.
  std::string masked(static_cast<const char *>(bytes), static_cast<size_t>(count));
  // Where the body starts within the bytes: 0 when the caller passes the body alone (offset 16),
  // 16 when it passes the whole PDU (offset 0).
  const size_t body =
      offset >= SMPP_HEADER_SIZE ? 0 : static_cast<size_t>(SMPP_HEADER_SIZE - offset);
  // Bytes that end before the body starts contain nothing to mask; the test also keeps the search
  // and the replacement below within the string.
  const size_t system_id_end = body < masked.size() ? masked.find('\0', body) : std::string::npos;
  if (system_id_end != std::string::npos) {
    // Stops at the NUL after the password, so that the fields behind it stay readable. A body of
    // "abc", NUL, "xyz", NUL is shown as "abc", NUL, "***", NUL.
    for (size_t i = system_id_end + 1; i < masked.size() && masked[i] != '\0'; i++) masked[i] = '*';
  } else if (body < masked.size()) {
    // No end of system_id in the bytes: the password may be anywhere after it.
    masked.replace(body, std::string::npos, masked.size() - body, '*');
  }
  xpdudump(label, masked.data(), count);
}

// ---------------------------------------------------------------------------------------------
// Encoding

void smpp_build_header(vbuf_t *out, const smpp_header_t *header, int length) {
  if (!out || !header) return;
  // The four words are in wire order. length is the size of the whole PDU, header included, while
  // header->datalen is not looked at; smpp_op_encode adds the 16 bytes itself.
  const uint32_t words[4] = {static_cast<uint32_t>(length), header->command_id,
                             static_cast<uint32_t>(header->command_status),
                             static_cast<uint32_t>(header->trn)};
  smpp_add_field(out, words, 4, 4);
}

// Only the low eight bits go out. A member still at -1 would be sent as 0xFF, so the mandatory
// integers have to be set before encoding.
void smpp_add_field_byte(vbuf_t *out, int value) { vbuf_appendbyte(out, value & 0xFF); }

// A null or empty text gives a lone NUL, which is how SMPP writes an empty string field. A
// negative len measures the text. With a given len the bytes are not checked for NULs, and one
// inside would end the field early for the reader.
void smpp_add_field_string(vbuf_t *out, const char *text, int len) {
  if (text && len < 0) len = static_cast<int>(std::strlen(text));
  if (text && len > 0) vbuf_append2(out, text, len);
  vbuf_appendbyte(out, 0);
}

void smpp_add_field_vbuf(vbuf_t *out, const vbuf_t *text) {
  // A null vbuf is allowed and gives the lone NUL; the encoder of deliver_sm uses this for the two
  // times it leaves empty.
  smpp_add_field_string(out, text ? text->ptr : nullptr, text ? static_cast<int>(text->len) : 0);
}

// Writes n integers of size bytes each, given in host byte order, as big-endian. Null data writes
// n * size zero bytes. A size other than 1, 2 or 4 writes nothing and gives no error, so callers
// that need one check the size first.
void smpp_add_field(vbuf_t *out, const void *data, int n, int size) {
  if (!out || n <= 0) return;
  if (size != 1 && size != 2 && size != 4) return;
  if (!data) {
    vbuf_memset(out, 0, n * size);
    return;
  }
  if (size == 1) {
    vbuf_append2(out, data, n);
    return;
  }
  unsigned char bytes[4];
  for (int i = 0; i < n; i++) {
    uint32_t v;
    if (size == 2) {
      uint16_t s;
      // Copied with memcpy because data need not be aligned for the integer type.
      std::memcpy(&s, static_cast<const char *>(data) + 2 * i, 2);
      v = s;
    } else {
      std::memcpy(&v, static_cast<const char *>(data) + 4 * i, 4);
    }
    // The most significant byte comes first: for size 2 and 0x0210 the shifts are 8 and 0, giving
    // 0x02 and then 0x10.
    for (int k = 0; k < size; k++) bytes[k] = static_cast<unsigned char>(v >> (8 * (size - 1 - k)));
    vbuf_append2(out, bytes, size);
  }
}

// Writes tag, length and value. A value of no bytes is left out and counts as success, so callers
// need not test for empty texts. All checks come before the first byte is appended; after -1 the
// output is unchanged.
int smpp_encode_optional_field(vbuf_t *out, int tag, const void *data, int n, int size) {
  if (!out) return -1;
  if (n <= 0 || size <= 0) return 0;
  if (size != 1 && size != 2 && size != 4) return -1;
  const long length = static_cast<long>(n) * size;
  // The length field has two bytes. A longer value would be announced with its length cut, and the
  // receiver would read the rest of the value as further TLVs.
  if (length > 0xFFFF) {
    xlog(XLOG_ERROR, "%s: value of tag 0x%04x too long (%ld bytes)\n", __func__, tag, length);
    return -1;
  }
  const uint16_t head[2] = {static_cast<uint16_t>(tag), static_cast<uint16_t>(length)};
  smpp_add_field(out, head, 2, 2);
  smpp_add_field(out, data, n, size);
  return 0;
}

int smpp_encode_optional_byte(vbuf_t *out, int tag, int value) {
  const unsigned char b = static_cast<unsigned char>(value);
  return smpp_encode_optional_field(out, tag, &b, 1, 1);
}

int smpp_encode_optional_short(vbuf_t *out, int tag, int value) {
  const uint16_t s = static_cast<uint16_t>(value);
  return smpp_encode_optional_field(out, tag, &s, 1, 2);
}

int smpp_encode_optional_int(vbuf_t *out, int tag, int value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return smpp_encode_optional_field(out, tag, &v, 1, 4);
}

// Writes the bytes without a closing NUL and leaves out an empty or null text. A TLV that needs
// the NUL is built by hand, as in smpp_op_encode_submit_and_data_response.
int smpp_encode_optional_vbuf(vbuf_t *out, int tag, const vbuf_t *text) {
  if (!text) return 0;
  return smpp_encode_optional_field(out, tag, text->ptr, static_cast<int>(text->len), 1);
}

}  // extern "C"

namespace {

// TON, NPI and the address: one party of a PDU.
void add_address(vbuf_t *d, int ton, int npi, const vbuf_t *address) {
  smpp_add_field_byte(d, ton);
  smpp_add_field_byte(d, npi);
  smpp_add_field_vbuf(d, address);
}

// A short_message longer than its one-byte length can say is refused, never cut.
int add_short_message(vbuf_t *out, const vbuf_t *text) {
  if (text->len > 255) {
    xlog(XLOG_ERROR, "smpp_op_encode: short_message of %u bytes does not fit sm_length\n",
         text->len);
    return -1;
  }
  // The text follows its length with no NUL after it, unlike the string fields: 160 bytes go out
  // as 0xA0 and then the 160 bytes.
  smpp_add_field_byte(out, static_cast<int>(text->len));
  vbuf_appendbuf(out, text);
  return 0;
}

}  // namespace

extern "C" {

// Like the other body encoders it builds into op->data after emptying it, so a body received into
// the same record is gone. op must not be null; smpp_op_encode checks that for all of them.
int smpp_op_encode_bind(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  smpp_add_field_vbuf(d, &op->system_id);
  smpp_add_field_vbuf(d, &op->password);
  smpp_add_field_vbuf(d, &op->system_type);
  smpp_add_field_byte(d, op->interface_version);
  smpp_add_field_byte(d, op->addr_ton);
  smpp_add_field_byte(d, op->addr_npi);
  smpp_add_field_vbuf(d, &op->address_range);
  return 0;
}

int smpp_op_encode_bind_resp(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  // A refused bind is answered with the header alone.
  if (op->header.command_status != 0) return 0;
  smpp_add_field_vbuf(d, &op->system_id);
  // This member holds the byte as sent, so the limit is hexadecimal: 0x34 gets the TLV, 0x33 does
  // not. The interface_version argument of other encoders is decimal, 34 for the same version.
  if (op->sc_interface_version > 0x33) {
    return smpp_encode_optional_byte(d, SMPP_TLV_SCINTERFACEVERSION, op->sc_interface_version);
  }
  return 0;
}

// One layout serves both directions. For deliver_sm the times are empty and replace_if_present is
// 0, whatever the record holds. interface_version is decimal and decides whether TLVs are written
// at all.
int smpp_op_encode_submit_and_deliver(smpp_op_t *op, int interface_version) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  const bool deliver = op->header.command_id == SMPP_DELIVER_SM;
  // The payload travels only as a TLV. Up to version 33 it would be left out without notice and
  // the peer would get a message without its text.
  if (interface_version <= 33 && op->message_payload.len > 0) {
    xlog(XLOG_ERROR, "%s: message_payload cannot be sent with interface version %d\n", __func__,
         interface_version);
    return -1;
  }
  smpp_add_field_vbuf(d, &op->service_type);
  add_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
  add_address(d, op->destaddrton, op->destaddrnpi, &op->destaddr);
  smpp_add_field_byte(d, op->esm_class);
  smpp_add_field_byte(d, op->protocol_id);
  smpp_add_field_byte(d, op->priority_flag);
  smpp_add_field_vbuf(d, deliver ? nullptr : &op->schedule_delivery_time);
  smpp_add_field_vbuf(d, deliver ? nullptr : &op->validity_period);
  smpp_add_field_byte(d, op->registered_delivery);
  smpp_add_field_byte(d, deliver ? 0 : op->replace_if_present);
  smpp_add_field_byte(d, op->data_coding);
  // The default message id is sent as 0 for both operations; sm_default_msg_id of the record is
  // not used.
  smpp_add_field_byte(d, 0);
  if (add_short_message(d, &op->shortmessage) != 0) return -1;
  if (interface_version > 33) return smpp_op_encode_optionals(op);
  return 0;
}

// Serves the answers to submit_sm, deliver_sm and data_sm. Success carries the message id. An
// error leaves the body empty, except that a data_sm answer may explain itself in a TLV.
int smpp_op_encode_submit_and_data_response(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  if (op->header.command_status == 0) {
    smpp_add_field_vbuf(d, &op->messageid);
    return 0;
  }
  if (op->header.command_id != (SMPP_DATA_SM | SMPP_RESP)) return 0;
  std::string_view text = bytes_of(op->additional_status_info_text);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.empty()) return 0;
  // The one added is the closing NUL, which counts in the TLV's length: "abc" is announced as 4.
  // Stripping trailing NULs first makes sure that exactly one is sent.
  if (text.size() + 1 > 0xFFFF) return -1;
  const uint16_t head[2] = {SMPP_TLV_ADDITIONALSTATUSINFOTEXT,
                            static_cast<uint16_t>(text.size() + 1)};
  smpp_add_field(d, head, 2, 2);
  smpp_add_field_string(d, text.data(), static_cast<int>(text.size()));
  return 0;
}

// There is no short_message field here, so a text in op->shortmessage is not sent; the caller puts
// it in message_payload. TLVs are written without asking for the interface version.
int smpp_op_encode_data(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  smpp_add_field_vbuf(d, &op->service_type);
  add_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
  add_address(d, op->destaddrton, op->destaddrnpi, &op->destaddr);
  smpp_add_field_byte(d, op->esm_class);
  smpp_add_field_byte(d, op->registered_delivery);
  smpp_add_field_byte(d, op->data_coding);
  if (smpp_op_encode_optionals(op) != 0) return -1;
  // These two TLVs are written for data_sm only, which is why they are not part of
  // smpp_op_encode_optionals.
  if (op->source_network_type >= 0) {
    smpp_encode_optional_byte(d, SMPP_TLV_SOURCENETWORKTYPE, op->source_network_type);
  }
  if (op->qos_time_to_live >= 0) {
    smpp_encode_optional_int(d, SMPP_TLV_QOSTIMETOLIVE, op->qos_time_to_live);
  }
  return 0;
}

int smpp_op_encode_query(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  smpp_add_field_vbuf(d, &op->messageid);
  add_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
  return 0;
}

int smpp_op_encode_query_response(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  smpp_add_field_vbuf(d, &op->messageid);
  // It still has to be there: query_resp_params reads a string at this place, and without the NUL
  // the state byte would be taken for the date.
  smpp_add_field_byte(d, 0);  // final_date: a lone NUL
  smpp_add_field_byte(d, op->message_state);
  smpp_add_field_byte(d, op->error_code);
  return 0;
}

// Follows cancel_sm_params field by field, with the service type ahead of the message id. Empty
// texts are written as lone NULs, so the number of fields is the same for every request.
int smpp_op_encode_cancel(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  smpp_add_field_vbuf(d, &op->service_type);
  smpp_add_field_vbuf(d, &op->messageid);
  add_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
  add_address(d, op->destaddrton, op->destaddrnpi, &op->destaddr);
  return 0;
}

int smpp_op_encode_replace(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  vbuf_init(d);
  smpp_add_field_vbuf(d, &op->messageid);
  add_address(d, op->sourceaddrton, op->sourceaddrnpi, &op->sourceaddr);
  smpp_add_field_vbuf(d, &op->schedule_delivery_time);
  smpp_add_field_vbuf(d, &op->validity_period);
  smpp_add_field_byte(d, op->registered_delivery);
  smpp_add_field_byte(d, 0);
  // Last, because the decoder expects the text right behind sm_length. Its refusal of more than
  // 255 bytes becomes the result here.
  return add_short_message(d, &op->shortmessage);
}

// Appends to op->data and does not empty it, so it has to run after the mandatory fields. A text
// that is too long is left out and remembered in r; the rest is still written, but the final -1
// makes smpp_op_encode give up the PDU.
int smpp_op_encode_optionals(smpp_op_t *op) {
  vbuf_t *d = &op->data;
  int r = 0;
  r |= smpp_encode_optional_vbuf(d, SMPP_TLV_MESSAGEPAYLOAD, &op->message_payload);
  if (op->user_message_reference >= 0) {
    smpp_encode_optional_short(d, SMPP_TLV_USERMESSAGEREFERENCE, op->user_message_reference);
  }
  if (op->sourceport >= 0) smpp_encode_optional_short(d, SMPP_TLV_SOURCEPORT, op->sourceport);
  if (op->destport >= 0) smpp_encode_optional_short(d, SMPP_TLV_DESTINATIONPORT, op->destport);
  if (op->sar_msg_ref_num >= 0) {
    smpp_encode_optional_short(d, SMPP_TLV_SARMSGREFNUM, op->sar_msg_ref_num);
  }
  if (op->sar_total_segments >= 0) {
    smpp_encode_optional_byte(d, SMPP_TLV_SARTOTALSEGMENTS, op->sar_total_segments);
  }
  if (op->sar_segment_seqnum >= 0) {
    smpp_encode_optional_byte(d, SMPP_TLV_SARSEGMENTSEQNUM, op->sar_segment_seqnum);
  }
  // 0 is the starting value of this member and means not set, unlike the ports above, where 0 is
  // sent and -1 is not. message_state2 below follows the same rule.
  if (op->dest_addr_subunit > 0) {
    smpp_encode_optional_byte(d, SMPP_TLV_DESTADDRSUBUNIT, op->dest_addr_subunit);
  }
  if (op->more_messages_to_send >= 0) {
    smpp_encode_optional_byte(d, SMPP_TLV_MOREMESSAGESTOSEND, op->more_messages_to_send);
  }
  r |= smpp_encode_optional_vbuf(d, SMPP_TLV_SOURCESUBADDRESS, &op->source_sub_address);
  r |= smpp_encode_optional_vbuf(d, SMPP_TLV_DESTSUBADDRESS, &op->dest_sub_address);
  r |= smpp_encode_optional_vbuf(d, SMPP_TLV_ITSSESSIONINFO, &op->its_session_info);
  if (op->message_state2 != 0) {
    smpp_encode_optional_byte(d, SMPP_TLV_MESSAGESTATE2, op->message_state2);
  }
  r |= smpp_encode_optional_vbuf(d, SMPP_TLV_RECEIPTEDMESSAGEID, &op->receipted_message_id);
  r |= smpp_encode_optional_vbuf(d, SMPP_TLV_NETWORKERRORCODE, &op->network_error_code);
  r |= smpp_encode_optional_vbuf(d, SMPP_TLV_BILLINGIDENTIFIER, &op->billing_id);
  // Options come after the members. smpp_add_string and smpp_add_int never put a key with a member
  // of its own here, so a TLV they stored is not written twice.
  for (int i = 0; i < op->oh.noptions; i++) {
    const dorv_option_t *o = op->oh.options[i];
    // Keys beyond 16 bits are mandatory fields kept in the set: they have no tag to go under.
    if (o->key <= 0 || o->key > 0xFFFF || dorv_option_isdeleted(o)) continue;
    // Kept as an integer and sent as one byte, so it is taken out before the test for strings.
    if (o->key == SMPP_TLV_USSDSERVICEOP) {
      smpp_encode_optional_byte(d, o->key, dorv_option_getint(o, 0));
    } else if (o->valuetype == DORV_TYPE_STRING) {
      r |= smpp_encode_optional_vbuf(d, o->key, &o->vbuf);
    }
  }
  return r ? -1 : 0;
}

// Builds the body in op->data, then appends header and body to out, which is not emptied: several
// PDUs can be collected in one buffer. out must not be op->data. On -1 nothing has been appended,
// though op->data may hold part of a body.
int smpp_op_encode(smpp_op_t *op, vbuf_t *out, int interface_version) {
  if (!op || !out) return -1;
  int r = 0;
  switch (op->header.command_id) {
    case SMPP_BIND_RECEIVER:
    case SMPP_BIND_TRANSMITTER:
    case SMPP_BIND_TRANSCEIVER:
      r = smpp_op_encode_bind(op);
      break;
    case SMPP_BIND_RECEIVER | SMPP_RESP:
    case SMPP_BIND_TRANSMITTER | SMPP_RESP:
    case SMPP_BIND_TRANSCEIVER | SMPP_RESP:
      r = smpp_op_encode_bind_resp(op);
      break;
    case SMPP_SUBMIT_SM:
    case SMPP_DELIVER_SM:
      r = smpp_op_encode_submit_and_deliver(op, interface_version);
      break;
    case SMPP_SUBMIT_SM | SMPP_RESP:
    case SMPP_DELIVER_SM | SMPP_RESP:
    case SMPP_DATA_SM | SMPP_RESP:
      r = smpp_op_encode_submit_and_data_response(op);
      break;
    case SMPP_DATA_SM:
      r = smpp_op_encode_data(op);
      break;
    case SMPP_QUERY_SM:
      r = smpp_op_encode_query(op);
      break;
    case SMPP_QUERY_SM | SMPP_RESP:
      r = smpp_op_encode_query_response(op);
      break;
    case SMPP_CANCEL_SM:
      r = smpp_op_encode_cancel(op);
      break;
    case SMPP_REPLACE_SM:
      r = smpp_op_encode_replace(op);
      break;
    case SMPP_UNBIND:
    case SMPP_UNBIND | SMPP_RESP:
    case SMPP_ENQUIRE_LINK:
    case SMPP_ENQUIRE_LINK | SMPP_RESP:
    case SMPP_GENERIC_NACK:
      // These operations consist of a header only. Emptying the body keeps leftovers of a received
      // PDU from being sent with them.
      vbuf_init(&op->data);
      break;
    default:
      // For any other command the body is sent as op->data holds it, so the caller has to fill or
      // empty it beforehand.
      break;
  }
  if (r != 0) return -1;
  // Can be set only now that the body is complete. A body of 20 bytes gives datalen 20 and a
  // length of 36 on the wire.
  op->header.datalen = static_cast<int32_t>(op->data.len);
  smpp_build_header(out, &op->header, op->header.datalen + SMPP_HEADER_SIZE);
  vbuf_appendbuf(out, &op->data);
  return 0;
}

// The UCP-to-SMPP map belongs to each configuration: the configuration pass builds it.
void smpp_func_setup(struct connector_s *c) {
  if (!c) return;
  // Runs for every connector that is set up, before its slots are filled, so that no SMPP function
  // is reachable through them with the expressions not yet prepared.
  smpp_initialize_regexps();
  c->func_login = smpp_login;
  c->func_send = smpp_send;
  c->func_readoperation = smpp_readop;
  // The polling slot holds the keepalive check, while the enquire_link request itself is in
  // func_keepalive. Incoming PDUs come through func_readoperation.
  c->func_pollreceive = smpp_keepalive;
  c->func_keepalive = smpp_op_enquire_link;
  c->func_logout = smpp_logout;
  c->func_update_id = smpp_update_id;
  c->func_update_retries = smpp_update_retries;
}

}  // extern "C"
