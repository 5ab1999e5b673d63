// TODO(stand-in): the schema check reads the version only (see schema.h).
#include "server/schema.h"

#include <stdlib.h>

#include <string>

#include "foundation/log.h"
#include "message/dbprofile.h"
#include "server/kytd.h"

extern "C" {

int kyt_versioncheck(void) {
  // Reset first, so that a failed query or a missing row leaves -1 and not the result of an
  // earlier call.
  globalprofile_schema = -1;
  if (!globalprofile) return 0;
  vbuf_t *sql = vbuf_createbuf("SELECT keyname,value FROM kytsystem WHERE keyname='kytschema'");
  dbresult_t *result = db_fetch_sql2(globalprofile, sql, 0);
  vbuf_destroy(sql);
  if (!result) return 0;
  dbrow_t row;
  while ((row = dbresult_fetchrow(result)) != nullptr) {
    // Rows with a NULL column are passed over, while a row with another key ends the loop. If
    // several rows match, the last one read counts.
    if (!row[0] || !row[1]) continue;
    if (std::string(vbuf_notnull(row[0]), row[0]->len) != "kytschema") break;
    globalprofile_schema = atoi(std::string(vbuf_notnull(row[1]), row[1]->len).c_str());
    xlog(XLOG_DEBUG, "%s: got kyt schema version %d from the database\n", __func__,
         globalprofile_schema);
  }
  dbresult_free(result);
  return 0;
}

int kyt_upgradeschema(int) { return 0; }
}
