// Connector event lines: one that the connector's LOGLEVEL refuses (beside a general line the
// manager refuses, the floor it should stay near), and admitted lines without an entry and with a
// received entry's options, written to the connector's file. The manager runs as after start-up
// (lines buffered, flushed once a second), in a private directory with size rotation keeping the
// file small. allocs_per_iter counts allocations per line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "allocs.h"
#include "connector/connectorlog.h"
#include "connector/connectortype.h"
#include "foundation/list.h"
#include "foundation/log.h"
#include "foundation/threadtype.h"
#include "message/dorv.h"
#include "message/queuetype.h"

namespace {

class Setting {
 public:
  Setting() {
    char tmpl[] = "/tmp/kyt-connectorlog-bench-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KYTLOGDIR", dir_.c_str(), 1);
    logserver_alloc();
    foundation_settings_t s;
    foundation_settings_init(&s);
    s.loglevel = XLOG_INFO;
    s.connector_loglevel = XLOG_INFO;
    s.rotatelogs = "64m:2";
    logserver_initvalues_from(&s);
    log_setlevels_from(&s, 0, 0);
    log_update_rotate_values_from(&s);
    log_enable_flushlogs();
    dorv_init_options();
    list_register_defaults();
    ovkthread_init();
    connector_init();
    c = connector_create("smsc1");
    c->type = CONNECTOR_TYPE_OUTGOING;
    connector_add(c);
    cc = connector_createchild(c);
    qe = qe_create();
    qe_option_add(qe, DORV_KEY_ID, "1234567");
    qe_option_add(qe, DORV_KEY_SOURCEADDR, "4670123456");
    qe_option_add(qe, DORV_KEY_DESTADDR, "4670654321");
    qe_option_addint(qe, DORV_KEY_SOURCEADDRTON, 1);
    qe_option_addint(qe, DORV_KEY_DESTADDRTON, 1);
    qe_option_add(qe, DORV_KEY_USERNAME, "alice");
    qe_option_add(qe, DORV_KEY_MESSAGE, std::string(160, 'x').c_str());
    qe_option_addint(qe, DORV_KEY_STARTSECS, 1709640000);
  }
  ~Setting() {
    qe_free0(qe);
    connectors_clear();
    logserver_free();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  connector_t *c = nullptr;
  connectorchild_t *cc = nullptr;
  QE *qe = nullptr;

 private:
  std::string dir_;
};

Setting setting;

// The general line that the level refuses: what the manager costs for nothing.
void BM_ManagerRefusedLine(benchmark::State &state) {
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) xlog(XLOG_DEBUG, "%s: nothing %d\n", __func__, 1);
}
BENCHMARK(BM_ManagerRefusedLine);

// An event line below the connector's LOGLEVEL: the record is made and freed, nothing formatted.
void BM_RefusedEventLine(benchmark::State &state) {
  connector_set_loglevels(setting.c, XLOG_WARNING, XLOG_WARNING);
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    connector_log_qe(setting.cc, CONNECTOR_EVENT_SEND, setting.qe, logdata_create1(LOGDATA_OK, 0));
  }
  connector_set_loglevels(setting.c, XLOG_INFO, XLOG_INFO);
}
BENCHMARK(BM_RefusedEventLine);

// A line without an entry (a login, a disconnect).
void BM_AdmittedEventLine(benchmark::State &state) {
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    connector_log(XLOG_INFO, CONNECTOR_EVENT_LOGIN, setting.cc, logdata_create1(LOGDATA_OK, 0));
  }
}
BENCHMARK(BM_AdmittedEventLine);

// The queueing step's line: a received entry with its options, the text left out (LOGMESSAGE 0).
void BM_AdmittedEventLineWithEntry(benchmark::State &state) {
  kyt::bench::CountAllocations count(state);
  for (auto _ : state) {
    connector_log_qe(setting.cc, CONNECTOR_EVENT_RECEIVE, setting.qe,
                     logdata_create1(LOGDATA_OK, 8));
  }
}
BENCHMARK(BM_AdmittedEventLineWithEntry);

}  // namespace
