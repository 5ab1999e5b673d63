// TODO(stand-in): WUXA plug-in calls answer a test's script (see wuxa.h).
#include "plugin/wuxa.h"

namespace {
plugin_script_t script = nullptr;
}  // namespace

extern "C" {

void wuxa_plugin_set_script(plugin_script_t s) { __atomic_store_n(&script, s, __ATOMIC_RELEASE); }

int wuxa_plugin_call(pluginthread_t *state, pluginrequest_t *request, pluginresponse_t *response) {
  plugin_script_t s = __atomic_load_n(&script, __ATOMIC_ACQUIRE);
  if (s) response->result = s(state->config, state, request, response);
  return 1;
}

}  // extern "C"
