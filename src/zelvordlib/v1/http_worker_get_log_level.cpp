/*
 * Reports the process's current log level and two further log settings, read anew at each call;
 * the request body is null because Response takes nothing from it.
 */
#include "v1/http_worker_get_log_level.h"

#include "api_session.h"
#include "log.h"

namespace zelvor {

json HttpWorkerGetLogLevelD::RequestVector(const std::vector<std::string> &) {
    return Request(json(nullptr));
}

json HttpWorkerGetLogLevelD::Response(const json &) {
    json response = InitResponseOK();
    response["logLevel"] = api_session::GetLogLevel();
    response["noConsoleLogForCli"] = api_session::GetZelvordLogOptions().noConsoleLogForCli;
    response["isSuppressJsonLog"] = getSuppressJsonLog();
    return response;
}

}  // namespace zelvor
