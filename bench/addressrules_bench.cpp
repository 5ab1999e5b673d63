// The address rules on the way out and the address lists.
//
// BM_OutgoingChain: connector_getaddresses for one entry on a connector whose destination rules
// are four prefix replacements (two of which match) and two substitutions (both run), the source
// without rules and no lists: the work every sent message does. Buffers are reused.
// BM_AclLookup: xacl_get in a list file of N numbers (one run, so one trie), for listed numbers
// in random order and for numbers not listed; list_bytes_per_number is the heap the list holds.
// BM_AddressCheck: security_docheck of a listed source on a connector whose black list holds N
// numbers: the list look-up with the connector's configuration pinned.
// BM_Masquerade: a 12-digit source masqueraded and restored (qe_masq, qe_unmasq).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <random>
#include <string>
#include <vector>

#include <kyt/memory.h>
#include "allocs.h"
#include "connector/connectoraddress.h"
#include "connector/connectortype.h"
#include "connector/masquerade.h"
#include "connector/security.h"
#include "connector/sublist.h"
#include "foundation/list.h"
#include "foundation/vbuf.h"
#include "message/dorv.h"
#include "message/queuetype.h"
#include "policy/acl.h"

namespace {

connector_t *bench_connector(const char *name) {
  static bool once = [] {
    list_register_defaults();
    connector_init();
    dorv_init_options();
    return true;
  }();
  (void)once;
  connector_t *c = connector_create(name);
  c->type = CONNECTOR_TYPE_OUTGOING;
  c->protocol = PROTOCOL_SMPP;
  connector_add(c);
  return c;
}

void add_replacement(list_t *l, const char *from, const char *to) {
  replace_t *r = replace_create();
  vbuf_append(&r->oldstr, from);
  vbuf_append(&r->newstr, to);
  list_insertx(l, r);
}

// `n` numbers 4670 followed by seven digits, in random order, none twice.
std::vector<std::string> numbers(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  const int step = 10000000 / n;
  for (int i = 0; i < n; i++) {
    out.push_back("4670" + std::to_string(10000000 + i * step + static_cast<int>(rng() % step)));
  }
  std::shuffle(out.begin(), out.end(), rng);
  return out;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

void BM_OutgoingChain(benchmark::State &state) {
  static connector_t *c = [] {
    connector_t *made = bench_connector("chain");
    connectorconf_t *cf = connector_conf_begin(made);
    cf->replacements = list_create(LISTTYPE_LL, nullptr, nullptr);
    add_replacement(cf->replacements, "0049", "49");  // no match
    add_replacement(cf->replacements, "00", "+");     // matches
    add_replacement(cf->replacements, "+4670", "+46 70");
    add_replacement(cf->replacements, "+46 70", "+4670");  // matches the one before's result
    sublist_append(&cf->regexp_destaddr, "s/^\\+//", -1);
    sublist_append(&cf->regexp_destaddr, "s/([0-9]{4})$/-$1/", -1);
    connector_conf_publish(made);
    return made;
  }();
  connectorchild_t *cc = connector_getdummychild(c);
  QE *qe = qe_create();
  qe_option_add(qe, DORV_KEY_SOURCEADDR, "INFO");
  qe_option_add(qe, DORV_KEY_DESTADDR, "00467012345678");
  kyt::StackVbuf<64> source, destination;
  int code = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    code = connector_getaddresses(cc, qe, source.get(), destination.get());
    benchmark::DoNotOptimize(destination.data());
  }
  state.counters["code"] = code;
  state.SetLabel(destination.str());
  qe_free0(qe);
}

void BM_AclLookup(benchmark::State &state, bool listed) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> listed_numbers = numbers(n, 1);
  const size_t before = heap_in_use();
  acl_t *acl = acl_create();
  for (const std::string &number : listed_numbers) {
    acl_add(acl, number.c_str(), ACL_ACCESS_REJECT, ACL_USER_SOURCEADDR);
  }
  const double bytes = static_cast<double>(heap_in_use() - before) / n;
  std::vector<std::string> asked = listed ? numbers(n, 1) : numbers(n, 2);
  if (!listed) {
    for (std::string &a : asked) a[3] = '1';  // 4671...: never listed
  }
  size_t i = 0;
  int found = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    found += xacl_get(acl, asked[i].c_str(), ACL_USER_SOURCEADDR) == ACL_ACCESS_REJECT;
    if (++i == asked.size()) i = 0;
  }
  state.counters["found"] = benchmark::Counter(found, benchmark::Counter::kAvgIterations);
  state.counters["list_bytes_per_number"] = bytes;
  acl_destroy(acl);
}

void BM_AclLookupListed(benchmark::State &s) { BM_AclLookup(s, true); }
void BM_AclLookupNotListed(benchmark::State &s) { BM_AclLookup(s, false); }

void BM_AddressCheck(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const std::vector<std::string> listed = numbers(n, 1);
  connector_t *c = bench_connector(("check" + std::to_string(n)).c_str());
  connectorconf_t *cf = connector_conf_begin(c);
  cf->aclblack = acl_create();
  for (const std::string &number : listed) {
    acl_add(cf->aclblack, number.c_str(), ACL_ACCESS_OK, ACL_USER_SOURCEADDR);
  }
  connector_conf_publish(c);
  connectorchild_t *cc = connector_getdummychild(c);
  size_t i = 0;
  int accepted = 0;
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    accepted += security_docheck(cc, listed[i].c_str(), ACL_USER_SOURCEADDR) == ACL_ACCESS_OK;
    if (++i == listed.size()) i = 0;
  }
  state.counters["accepted"] = benchmark::Counter(accepted, benchmark::Counter::kAvgIterations);
}

void BM_Masquerade(benchmark::State &state) {
  static connector_t *c = [] {
    connector_t *made = bench_connector("masq");
    connectorconf_t *cf = connector_conf_begin(made);
    cf->masqkey = xstrdup("kyt42");
    cf->prefixlength = 2;
    connector_conf_publish(made);
    return made;
  }();
  kyt::StackVbuf<64> address("467012345678");
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    qe_masq(c, address.get());
    qe_unmasq(c, address.get());
    benchmark::DoNotOptimize(address.data());
  }
  state.SetLabel(address.str());
}

}  // namespace

BENCHMARK(BM_OutgoingChain);
BENCHMARK(BM_AclLookupListed)->Arg(1000)->Arg(100000);
BENCHMARK(BM_AclLookupNotListed)->Arg(1000)->Arg(100000);
BENCHMARK(BM_AddressCheck)->Arg(1000)->Arg(100000);
BENCHMARK(BM_Masquerade);
