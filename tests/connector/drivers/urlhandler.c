/* A URL-handler library: one handler function. */
struct http_plugindata_s;

int handle(struct http_plugindata_s *data) {
  (void)data;
  return 0;
}

int handle2(struct http_plugindata_s *data) {
  (void)data;
  return 1;
}
