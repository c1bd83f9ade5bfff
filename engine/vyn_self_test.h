// The effective configuration of an instance, written to its log, and the build description.
#ifndef VYN_SELF_TEST_H
#define VYN_SELF_TEST_H

struct vyn_core;
struct vyn_log_ctx;

void self_test(vyn_core *core);
void log_out_description(vyn_log_ctx *log);
void show_description();

#endif
