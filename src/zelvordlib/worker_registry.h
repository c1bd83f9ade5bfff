// The two worker registries of a process and the list of production workers that fills them.
// They are filled once, by the first set-up in the process (under a once guard), and only read
// afterwards.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "http_worker.h"

namespace zelvor {

using WorkerList = std::vector<WorkerPtr>;

class HttpWorkerProvider {
  public:
    // The 52 production workers, made anew, in registration order.
    static WorkerList GetAllWorkers();
};

class ObjectContainer {
  public:
    static void Init(const std::string &version, int localPort,
                     const std::vector<std::string> &hosts, const std::vector<int> &ports,
                     const WorkerList &workers);
    static void InsertMap(WorkerMap &map, const WorkerPtr &worker);
    static WorkerList GetZelvordWorkers();
    static WorkerList GetServerWorkers();
    static WorkerList GetWorkers(const WorkerMap &map);
};

// Workers that a host program adds to the first set-up; empty in this library.
extern std::function<WorkerList()> getWorkersMore;

// The registry set-up: on the first call in the process, `edit` may change the production
// list, then the workers of `version` are filed by side and path (a later worker of the same
// path wins). Returns a fresh production list, whatever happened.
WorkerList InitWorkers(const std::function<void(WorkerList &)> &edit = nullptr,
                       const std::string &version = "v1");

}  // namespace zelvor
