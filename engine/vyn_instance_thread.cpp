// The instance thread: builds and starts one instance's core from its start configuration,
// reports to start_vyn whether it came up, then waits for the primary loop to end.
#include <json-c/json.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vyn_command_pipe.h"
#include "vyn_conf.h"
#include "vyn_conf_peer.h"
#include "vyn_core.h"
#include "vyn_core_conf.h"
#include "vyn_instance.h"
#include "vyn_interface.h"
#include "vyn_json.h"
#include "vyn_log.h"
#include "vyn_self_test.h"
#include "vyn_time.h"

#define CORE_LOG(kind, ...) VYN_LOGF(core->log, (kind), VYN_LOG_ID_CORE, 1, __VA_ARGS__)

namespace {

// Stops a started core whose instance cannot go on and releases it.
void abandon_core(vyn_core *core, pthread_t *loop) {
    vyn_core_request_stop(core);
    vyn_core_wake_primary_loop(core);
    vyn_core_stop(core);
    if (loop) pthread_join(*loop, nullptr);
    vyn_core_release(core);
}

}  // namespace

void *start_vynmain(void *p) {
    auto *start = static_cast<vyn_instance_start_arg *>(p);
    char *text = start->text;
    const int32_t index = start->index;
    free(start);

    auto fail = [index, &text](json_object *root) {
        vyn_conf_wipe_text(text);
        free(text);
        text = nullptr;
        vyn_conf_put_wiped(root);
        vyn_instance_report_start(index, -1);
        return nullptr;
    };

    json_object *root = vyn_json_parse_text(text);
    if (root == nullptr) return fail(nullptr);
    vyn_conf *conf = get_vyn_node_conf_from_json(root, vyn_find_interface_name);
    if (conf == nullptr) {
        printf("core create error!\n");
        fflush(stdout);
        return fail(root);
    }
    vyn_lib_init();
    vyn_core *core = nullptr;
    if (conf->public_index_service) {
        // The signature key buffers belong to the core's own copy of the record once it
        // exists; until then they stay here.
        vyn_conf keys{};
        vyn_conf_move_keys(&keys, conf);
        core = vyn_core_index_service_create(conf);
        if (core != nullptr)
            vyn_conf_move_keys(core->conf, &keys);
        else
            vyn_conf_free_keys(&keys);
    } else {
        core = vyn_core_create_form_json(conf, root);
    }
    vyn_conf_free_keys(conf);
    vyn_conf_release(conf);
    if (core == nullptr) {
        printf("core create error!\n");
        fflush(stdout);
        return fail(root);
    }
    CORE_LOG(VYN_LOG_TYPE_LOG, "core created!\n");

    // The keys are in the core now. What the instance keeps of its start configuration (for
    // the configuration answers) holds none of them, nor the MDS password, and the text that
    // held them is wiped.
    vyn_conf_strip_secrets(root);
    core->kept_json = vyn_json_parse_text(text);
    if (core->kept_json == nullptr) CORE_LOG(VYN_LOG_TYPE_ERROR, "Error in saving json config!\n");
    vyn_conf_strip_secrets(core->kept_json);
    initConfVersions(core);
    print_conf_version(text, core, nullptr, nullptr);
    vyn_conf_wipe_text(text);
    free(text);
    text = nullptr;

    timespec now{};
    vyn_time_now(&now);
    core->now_sec = static_cast<uint64_t>(now.tv_sec);
    core->now_usec =
        static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec / 1000);
    if (is_self_test == 1) self_test(core);

    // start_vyn may have given up on this start while the configuration was read.
    if (vyn_instance_start_abandoned(index)) {
        vyn_core_release(core);
        return fail(root);
    }
    int started = -1;
    if (core->conf->public_index_service) {
        started = vyn_core_index_service_start(core);
    } else {
        started = vyn_core_start(core);
    }
    if (started != 0) {
        printf("[ERROR] core start failed (%d)\n", started);
        fflush(stdout);
        vyn_core_release(core);
        return fail(root);
    }
    if (vyn_instance_start_abandoned(index)) {
        printf("[ERROR] instance %d started after its start was given up; stopping it\n", index);
        fflush(stdout);
        abandon_core(core, nullptr);
        return fail(root);
    }

    auto *arg = static_cast<vyn_api_thread_arg *>(malloc(sizeof(vyn_api_thread_arg)));
    if (arg == nullptr) {
        printf("[ERROR] check_data is null ");
        fflush(stdout);
        abandon_core(core, nullptr);
        return fail(root);
    }
    arg->index = index;
    arg->core = core;
    json_object_put(root);
    root = nullptr;

    vyn_instance &slot = vyn_instances[index];
    // The ports the instance really bound, for the next start's collision check.
    slot.bound_ports[0] = core->conf->bound4_ports[0];
    slot.bound_ports[1] = core->conf->listen6_ports[0];
    if (strcmp(core->if_name, slot.if_name) != 0) {
        if (strlen(core->if_name) > VYN_IFNAME_SIZE - 1) {
            printf("[ERROR] Interface name '%s' exceeds max length %zu\n", core->if_name,
                   static_cast<size_t>(VYN_IFNAME_SIZE - 1));
            fflush(stdout);
        } else {
            memcpy(slot.if_name, core->if_name, strlen(core->if_name) + 1);
        }
    }

    __atomic_store_n(&core->primary_stop, 0, __ATOMIC_RELEASE);
    if (pthread_create(&core->primary_loop_thread, nullptr, primary_process_loop_thread, arg) !=
        0) {
        abandon_core(core, nullptr);
        free(arg);
        return fail(nullptr);
    }
    if (pthread_create(&slot.command_thread, nullptr, thread_api_command, arg) != 0) {
        abandon_core(core, &core->primary_loop_thread);
        free(arg);
        return fail(nullptr);
    }
    vyn_instance_report_start(index, 1);
    pthread_join(core->primary_loop_thread, nullptr);
    return nullptr;
}
