#include "message/service.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "message/qe-db.h"
#include "message/queuetype.h"

namespace {

// The service that keeps queued entries; none while no service exists.
service_t *qe_service = nullptr;

// The names tests give (service_set_test_names).
std::mutex test_names_lock;
std::vector<std::unique_ptr<std::string>> test_names;

}  // namespace

extern "C" {

// TODO(stand-in): no services exist yet.
void services_init(void) {}
int services_create_all(struct dynconf3_s *) { return 0; }
service_t *service_find(const char *name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> guard(test_names_lock);
  for (const auto &n : test_names) {
    if (*n == name) return reinterpret_cast<service_t *>(n.get());
  }
  return nullptr;
}

void service_set_test_names(const char *const *names) {
  std::lock_guard<std::mutex> guard(test_names_lock);
  test_names.clear();
  for (; names && *names; names++) test_names.push_back(std::make_unique<std::string>(*names));
}
int service_perform(service_t *, struct connectorchild_s *, const char *, const char *,
                    const char *, vbuf_t *) {
  return 7;  // libcurl's "could not connect"
}
void services_stop_all(void) {}
void services_cleanup(void) {}

void qe_db_use_service(service_t *) {
  qe_service = nullptr;
  qe_db_setbackend(BACKEND_SERVICE);
}

// TODO(stand-in): the remote queue-entry store's operations without a reachable service (see
// service.h).
int qe_service_save(struct connector_s *, QE *, vbuf_t *) { return 14; }

QE *qe_service_next(struct qe_match_s *) { return nullptr; }

int qe_service_remove(QE *) { return 0; }

int qe_service_queuesize(struct connector_s *) { return 0; }

void qe_service_release(QE *qe) { qe_free2(qe, 0); }

}  // extern "C"
