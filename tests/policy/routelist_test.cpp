// Route targets as keyword sessions and concatenation routing copy them, targets filled from a
// list of names, and the registry that gives every configuration naming one file the same list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <kyt/memory.h>
#include "foundation/url.h"
#include "foundation/vbuf.h"
#include "policy/routelisttype.h"
#include "policy/throttling.h"
#include "support/connectorfixture.h"

namespace {

class RouteTarget : public kyt::test::ConnectorFixture {
 protected:
  std::vector<std::string> names(const routetarget_t *t) {
    std::vector<std::string> out;
    for (int i = 0; i < pbuf_size(t->outs); i++) {
      out.push_back(static_cast<connector_t *>(pbuf_getat(t->outs, i))->name);
    }
    return out;
  }
};

// A copy holds the same connectors in order, the user name and its own options; the load
// balancing, URL, plug-in argument and group stay with the original.
TEST_F(RouteTarget, CopyKeepsConnectorsUserAndOptions) {
  make("a");
  make("b");
  routetarget_t *t = routetarget_create();
  routelist_out_add(t, "b,a,missing", "routes.txt");
  EXPECT_EQ(count("route target connector `missing' not found in file `routes.txt'"), 1u);
  t->lb = 1;
  t->url = url_create("http://127.0.0.1:1/x");
  t->pluginarg = xstrdup("arg");
  vbuf_append(&t->username, "alice");
  routetarget_addoption0(t, dorv_option_create_string(22, "bob", -1));

  routetarget_t *copy = routetarget_dup(t);
  routetarget_free(t);  // the copy owns everything it keeps
  EXPECT_EQ(names(copy), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(kyt::view(&copy->username), "alice");
  ASSERT_EQ(pbuf_size(copy->options), 1);
  auto o = static_cast<dorv_option_t *>(pbuf_getat(copy->options, 0));
  EXPECT_EQ(o->key, 22);
  EXPECT_EQ(kyt::view(&o->vbuf), "bob");
  EXPECT_EQ(copy->lb, 0);
  EXPECT_EQ(copy->url, nullptr);
  EXPECT_EQ(copy->pluginarg, nullptr);

  routelist_out_add(copy, "a", nullptr);
  EXPECT_EQ(names(copy), std::vector<std::string>{"a"}) << "the names replace the connectors";
  routetarget_free(copy);

  routetarget_t *empty = routetarget_dup(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(pbuf_size(empty->outs), 0);
  routetarget_free(empty);
}

TEST_F(RouteTarget, OneListPerFileName) {
  ASSERT_EQ(routelist_init(0), 0);
  routelist_t *a = routelist_load(nullptr, "routes/a.txt");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(routelist_load(a, "routes/a.txt"), a) << "the same list for the same name";
  EXPECT_NE(routelist_load(nullptr, "routes/b.txt"), a);
  EXPECT_STREQ(routelist_filename(a), "routes/a.txt");
  EXPECT_EQ(routelist_load(a, nullptr), nullptr);
  EXPECT_EQ(routelist_filename(nullptr), nullptr);
  routelist_shutdown();
}

// Rates as the configuration gives them: -1 or more than 1999 per second limit nothing, 0 is one
// message per period.
TEST(Throttle, KeepsItsRates) {
  EXPECT_EQ(throttle_create(-1, -1), nullptr);
  throttle_t *t = throttle_create(10, -1);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 10);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), -1);
  t = throttle_setspeed(t, THROTTLETYPE_SEND, 0);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 1);
  t = throttle_update(t, 2000, 5);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), -1);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_SEND), 5);
  throttle_destroy(t);
  t = throttle_setspeed(nullptr, THROTTLETYPE_RECEIVE, 3);
  EXPECT_EQ(throttle_getspeed(t, THROTTLETYPE_RECEIVE), 3);
  throttle_destroy(t);
  EXPECT_EQ(throttle_getspeed(nullptr, THROTTLETYPE_SEND), -1);
}

}  // namespace
