// The lines the npm SMPP peer scripts (smpp-centre.js, smpp-client.js) print, one PDU or event
// each: "<kind> <connection> <command> key=value ...".
#pragma once

#include <map>
#include <string>
#include <vector>

namespace kyt::test {

// One line a peer printed: its kind ("rx", "tx", "close" for the centre; "resp", "pdu",
// "noanswer", "connected", "close", "step" for the client), the connection, the command and the
// key=value words (seq, status, id and the PDU's fields; texts in hexadecimal).
struct PduLine {
  std::string kind;
  std::string conn;
  std::string command;
  std::map<std::string, std::string> fields;

  // The field's text ("" when absent); a number (-1 when absent); a hexadecimal field as bytes.
  std::string get(const std::string &key) const;
  long num(const std::string &key) const;
  std::string text(const std::string &key) const;
  bool has(const std::string &key) const { return fields.count(key) != 0; }
};

// The lines of `output`, and those of one kind and command ("" matches any).
std::vector<PduLine> parse_pdu_lines(const std::string &output);

}  // namespace kyt::test
