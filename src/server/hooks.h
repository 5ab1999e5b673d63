/* The hooks through which the lower floors call up into the subsystems above them, all filled in
 * one place: the connector core's table of the queue-entry store (message/qe-db.h), the plug-in
 * driver of database profiles (message/db.h), the answers of HLR lookups for delivery-report
 * handling (policy/dlrtype.h), the configuration refresh of the DORV server (dorv/dorvserver.h),
 * the transport of driver libraries without their own (connector/connectordll.h) and the builder
 * of an entry's MMS (message/mmstype.h). Each lower module has a sound default while its hook is
 * empty.
 *
 * Threads: kytd's main calls kytd_register_hooks first, before any thread starts; every test
 * program does the same before its tests run (tests/support/registered.cpp). Each registration is
 * an atomic store of a function, or of a table that lives as long as the process, so a second call,
 * from any thread, changes nothing. */
#ifndef KYT_SERVER_HOOKS_H
#define KYT_SERVER_HOOKS_H

#ifdef __cplusplus
extern "C" {
#endif

void kytd_register_hooks(void);

#ifdef __cplusplus
}
#endif

#endif
