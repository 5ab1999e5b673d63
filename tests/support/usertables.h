// The user tables of the schema the database tests log in against (TABLE_PREFIX=kyt_): every
// column the login, the credit checks and the charges read or write.
#pragma once

#include "message/dbprofile.h"
#include "message/storesettings.h"
#include "policy/credit.h"

namespace kyt::test {

inline constexpr const char *kUserTable =
    "CREATE TABLE kyt_kytuser (userid INT AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64) NOT "
    "NULL, password VARCHAR(64), md5password VARCHAR(64), crypt_password VARCHAR(255), "
    "creditssend INT DEFAULT 0, creditssenddec INT DEFAULT 0, creditslookup INT DEFAULT 0, "
    "charge_balance DECIMAL(20,9), allowpostpaid INT DEFAULT 0, charge_balance_postpaid_limit "
    "DECIMAL(20,9), usergroup VARCHAR(16), routing VARCHAR(255), clientconfig VARCHAR(255), "
    "charges VARCHAR(64), mode VARCHAR(8), cert_fingerprint VARCHAR(64), min_vp INT, max_vp INT, "
    "dlr_delay VARCHAR(16), expires_at DATETIME, satpoolcreate VARCHAR(64), route VARCHAR(64), "
    "routedlr VARCHAR(64), routesat VARCHAR(64), forcesourceaddr VARCHAR(32), throughput INT, "
    "maxsessions INT, idletimeout INT, lockeduntil VARCHAR(32), failedlogins INT DEFAULT 0, "
    "valid_sources VARCHAR(255), throttle VARCHAR(64), lastlogin DATETIME, lastfailedlogin "
    "DATETIME, lastipstr VARCHAR(64))";
inline constexpr const char *kAccessTable =
    "CREATE TABLE kyt_kytuseraccess (userid INT, connector VARCHAR(64), ipaddress BIGINT, "
    "ipwidth INT, ipstr VARCHAR(64))";

// Ends what a test of database users started: the charges' writer (pending charges written),
// the credit settings, the database profiles and their drivers, and the schema version.
inline void end_database_users() {
  user_ops_shutdown();
  credit_set_settings(nullptr);
  db_destroy();
  db_clear_registrars();
  globalprofile_schema = -1;
}

}  // namespace kyt::test
