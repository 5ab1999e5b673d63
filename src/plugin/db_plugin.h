/* The plug-in driver of database profiles: a profile with PLUGIN set forwards every database
 * operation to that plug-in's database functions (20 db_init to 25 db_appendid) through
 * plugin_call. Every request carries the profile's host, database, user name and password as its
 * first four strings and the port as value1. The database layer (dbprofile.cpp) reaches it through
 * the driver it is given at start. */
#ifndef KYT_PLUGIN_DB_PLUGIN_H
#define KYT_PLUGIN_DB_PLUGIN_H

#include "message/dbprofile.h"

#ifdef __cplusplus
extern "C" {
#endif

struct http_pluginconfig_s;

/* Connection object of the plug-in driver. */
typedef struct db_plugin_s {
  void *plugin; /* the plug-in's call queue */
  void *handle; /* the plug-in's connection handle */
  struct http_pluginconfig_s *pluginconfig;
} db_plugin_t;

/* Sets the profile's driver functions to the plug-in driver's (NULL: nothing): the database
 * layer's plug-in driver (db_set_plugin_driver), registered by kytd_register_hooks. Text is quoted
 * through the plug-in's db_appendquoted, converted to ISO-8859-1 first. */
void db_plugin_setfuncs(dbprofile_t *profile);

#ifdef __cplusplus
}
#endif

#endif
