/*
 * Copies the vyn ids from a connected-list reply into networks the caller already holds, matching
 * them by network id. Networks the reply doesn't mention keep their present value.
 */
#include "domain/network/connected_vynids.h"

#include <charconv>

#include "domain/network/get_network_data_response/get_network_data_response.h"

namespace {

// The whole text must be a number that fits 64 bits: "12" passes, while "12a", " 12" and an empty
// text throw.
std::int64_t decimal(const std::optional<std::string> &text) {
    if (!text) throw JsonTypeError("a connected network without its vyn id");
    std::int64_t value = 0;
    const char *end = text->data() + text->size();
    auto [ptr, ec] = std::from_chars(text->data(), end, value);
    if (ec != std::errc() || ptr != end || text->empty())
        throw JsonTypeError("the vyn id \"" + *text + "\" is no number");
    return value;
}

}  // namespace

void applyConnectedList(const std::string &reply, std::vector<Network> &networks) {
    if (reply.empty()) return;
    const Json parsed = json_record::parse(reply);
    if (!parsed.is_object()) throw JsonTypeError("the connected list is not a JSON object");
    auto succeeded = parsed.find("succeeded");
    if (succeeded == parsed.end() || *succeeded != true) return;
    const auto list = GetNetworkDataResponse::fromJson(parsed);
    if (!list.data) return;
    for (const Datum &entry : *list.data) {
        // Parsed before any match is sought, so a bad id throws even if no network would take it.
        const std::int64_t vynid = decimal(entry.vynid);
        // The check on entry.networkId matters because two absent ids compare equal. The loop runs
        // on after a match, so duplicates are all updated.
        for (Network &network : networks)
            if (entry.networkId && network.networkId == entry.networkId) network.vynid = vynid;
    }
}
