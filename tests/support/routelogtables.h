// The SQL tables of the route log (routelog, messageoption, messagebody) with the table prefix
// kyt_, as the connector core writes them, for tests that run the route log on MariaDB.
#pragma once

namespace kyt::test {

inline const char *const kRoutelogTables[] = {
    "CREATE TABLE kyt_routelog (msgid BIGINT NOT NULL PRIMARY KEY, status INTEGER, sourceaddr "
    "VARCHAR(64), sourceaddrton INTEGER(1), sourceaddrnpi INTEGER(1), destaddr VARCHAR(64), "
    "destaddrton INTEGER(1), destaddrnpi INTEGER(1), dlrvalue INTEGER(1), username VARCHAR(20), "
    "msgtype INTEGER, charcode INTEGER, inconnector VARCHAR(64), outconnector VARCHAR(64), "
    "smscid VARCHAR(80), startsecs BIGINT, startmsecs INTEGER, starttime DATETIME, endsecs "
    "INTEGER, endmsecs INTEGER, endtime DATETIME, note VARCHAR(255), reason VARCHAR(64), npdus "
    "INTEGER DEFAULT 1, origid INTEGER DEFAULT NULL, reasontext VARCHAR(255), lastdlrsecs "
    "INTEGER, lastdlrmsecs INTEGER, bufferedstatus INTEGER, charge NUMERIC(8,4), charge_cost "
    "NUMERIC(8,4), charge_reseller NUMERIC(8,4), charge_price_id INTEGER NULL, "
    "charge_cost_price_id INTEGER NULL, charge_reseller_price_id INTEGER NULL, mcc SMALLINT, mnc "
    "SMALLINT, dlr_mcc SMALLINT, dlr_mnc SMALLINT)",
    "CREATE TABLE kyt_messageoption (id BIGINT NOT NULL, optionkey INTEGER NOT NULL, data TEXT, "
    "INDEX idx_messageoption_key (optionkey), INDEX idx_messageoption_id (id))",
    "CREATE TABLE kyt_messagebody (id BIGINT NOT NULL PRIMARY KEY, data MEDIUMTEXT)",
};

}  // namespace kyt::test
