/*
 * Builds the list of workers and files those of one version into two process-wide maps, one for
 * each side, keyed by path. InitWorkers is the way in: it makes a list, lets the two hooks change
 * it while the maps are still empty, and passes it to ObjectContainer::Init, which sorts the
 * workers and hands maps and endpoints to HttpWorker. Later calls leave the maps alone and just
 * return a new list. The mutex is taken in InitWorkers and not in Init or the getters, so the
 * getters are meant for use after the first InitWorkers has returned.
 */
#include "worker_registry.h"

#include <mutex>

#include "v1/http_worker_codes.h"
#include "v1/http_worker_connect.h"
#include "v1/http_worker_devices.h"
#include "v1/http_worker_disconnect.h"
#include "v1/http_worker_dumps.h"
#include "v1/http_worker_get_log_level.h"
#include "v1/http_worker_get_tun_conf.h"
#include "v1/http_worker_heartbeats.h"
#include "v1/http_worker_hot_update.h"
#include "v1/http_worker_list.h"
#include "v1/http_worker_login.h"
#include "v1/http_worker_logout.h"
#include "v1/http_worker_packet_trace.h"
#include "v1/http_worker_register_member.h"
#include "v1/http_worker_save_node_map.h"
#include "v1/http_worker_status.h"
#include "v1/http_worker_switch.h"

namespace zelvor {

// Has to be set before the first InitWorkers call, because later calls do not look at it once the
// maps are filled.
std::function<WorkerList()> getWorkersMore;

namespace {

// Covers both the emptiness test and the filling in InitWorkers, so two threads starting together
// cannot both fill the maps.
std::mutex registryMutex_;
WorkerMap containerZelvord_;
WorkerMap containerServers_;

}  // namespace

// Order matters when two workers of one side share a path, since InsertMap lets the later one win.
WorkerList HttpWorkerProvider::GetAllWorkers() {
    return {
        std::make_shared<HttpWorkerLogin>(),
        std::make_shared<HttpWorkerLoginByAccessKeyId>(),
        std::make_shared<HttpWorkerLoginByAccessKeyIdD>(),
        std::make_shared<HttpWorkerLoginByAccessCode>(),
        std::make_shared<HttpWorkerLoginByAccessCodeD>(),
        std::make_shared<HttpWorkerLoginD>(),
        std::make_shared<HttpWorkerLogout>(),
        std::make_shared<HttpWorkerLogoutD>(),
        std::make_shared<HttpWorkerList>(),
        std::make_shared<HttpWorkerListD>(),
        std::make_shared<HttpWorkerConnectD>(),
        std::make_shared<HttpWorkerConnectNologinD>(),
        std::make_shared<HttpWorkerDisconnectD>(),
        std::make_shared<HttpWorkerDisconnectNoLoginD>(),
        std::make_shared<HttpWorkerIsConnectedNologinD>(),
        std::make_shared<HttpWorkerStatusD>(),
        std::make_shared<HttpWorkerProxyConfD>(),
        std::make_shared<HttpWorkerDnsConfD>(),
        std::make_shared<HttpWorkerPacketTraceD>(),
        std::make_shared<HttpWorkerGetNodeStatsD>(),
        std::make_shared<HttpWorkerRegisterMember>(),
        std::make_shared<HttpWorkerRegisterMemberD>(),
        std::make_shared<HttpWorkerListConnectedD>(),
        std::make_shared<HttpWorkerHotUpdate>(),
        std::make_shared<HttpWorkerDevices>(),
        std::make_shared<HttpWorkerDevicesD>(),
        std::make_shared<HttpWorkerSysInfoD>(),
        std::make_shared<HttpWorkerGetConfPathD>(),
        std::make_shared<HttpWorkerGetLogLevelD>(),
        std::make_shared<HttpWorkerSwitchAccount>(),
        std::make_shared<HttpWorkerSwitchAccountD>(),
        std::make_shared<HttpWorkerGetLoginUserD>(),
        std::make_shared<HttpWorkerSmsSend>(),
        std::make_shared<HttpWorkerEmailSend>(),
        std::make_shared<HttpWorkerSmsSendD>(),
        std::make_shared<HttpWorkerEmailSendD>(),
        std::make_shared<HttpWorkerEmailCheck>(),
        std::make_shared<HttpWorkerSmsCheck>(),
        std::make_shared<HttpWorkerAppCheck>(),
        std::make_shared<HttpWorkerAuthSendD>(),
        std::make_shared<HttpWorkerEmailCheckD>(),
        std::make_shared<HttpWorkerSmsCheckD>(),
        std::make_shared<HttpWorkerAppCheckD>(),
        std::make_shared<HttpWorkerDumpNodeD>(),
        std::make_shared<HttpWorkerDumpNetworkD>(),
        std::make_shared<HttpWorkerNetworkQueryParamsD>(),
        std::make_shared<HttpWorkerUserListD>(),
        std::make_shared<HttpWorkerUserSwitchCheckD>(),
        std::make_shared<HttpWorkerGetTunConfD>(),
        std::make_shared<HttpWorkerGetTunnelJsonD>(),
        std::make_shared<HttpWorkerSaveNodeMap>(),
        std::make_shared<HttpWorkerHeartbeats>(),
    };
}

void ObjectContainer::InsertMap(WorkerMap &map, const WorkerPtr &worker) {
    // emplace leaves an existing entry untouched, so without the erase the first worker of a path
    // would stay and a host program could not replace a production worker.
    map.erase(worker->GetUrl());
    map.emplace(worker->GetUrl(), worker);
}

void ObjectContainer::Init(const std::string &version, int localPort,
                           const std::vector<std::string> &hosts, const std::vector<int> &ports,
                           const WorkerList &workers) {
    // With server workers already filed the whole call does nothing: the endpoints below keep
    // their earlier values too.
    if (!containerServers_.empty()) return;
    for (const auto &worker : workers) {
        // An exact text comparison: with "v1" a worker of "v2" is left out of both maps, though it
        // stays in the caller's list.
        if (worker->GetVersion() != version) continue;
        InsertMap(worker->IsZelvordWorker() ? containerZelvord_ : containerServers_, worker);
    }
    // The maps are handed over after the loop, so HttpWorker gets them complete.
    HttpWorker::SetZelvordServers(containerZelvord_);
    HttpWorker::SetWorkersServers(containerServers_);
    HttpWorker::SetZelvordIp("127.0.0.1");
    HttpWorker::SetZelvordPort(localPort);
    HttpWorker::SetServerIpPort(hosts, ports);
}

WorkerList ObjectContainer::GetWorkers(const WorkerMap &map) {
    WorkerList list;
    // The result follows the map's own iteration order, not the registration order.
    for (const auto &[path, worker] : map) list.push_back(worker);
    return list;
}

WorkerList ObjectContainer::GetZelvordWorkers() {
    return GetWorkers(containerZelvord_);
}

WorkerList ObjectContainer::GetServerWorkers() {
    return GetWorkers(containerServers_);
}

WorkerList InitWorkers(const std::function<void(WorkerList &)> &edit, const std::string &version) {
    WorkerList list = HttpWorkerProvider::GetAllWorkers();
    std::lock_guard<std::mutex> guard(registryMutex_);
    if (containerZelvord_.empty() && containerServers_.empty()) {
        // Both hooks run while registryMutex_ is held. Neither may call InitWorkers, as a
        // std::mutex cannot be locked again by the thread that owns it.
        if (edit) edit(list);
        if (getWorkersMore) {
            WorkerList more = getWorkersMore();
            // Added at the end so that, for an equal side and path, a host program's worker
            // replaces the production one.
            list.insert(list.end(), more.begin(), more.end());
        }
        ObjectContainer::Init(version, ApiEndpoints::LocalPort(), {ApiEndpoints::CloudHost()},
                              {ApiEndpoints::CloudPort()}, list);
    }
    // After the first call this is the edited list, sharing its workers with the maps. After a
    // later call it holds new objects that the maps do not know, so changing them has no effect on
    // the registry.
    return list;
}

}  // namespace zelvor
