/*
 * Answers questions about a network's switches from a private copy of its JSON. Every question
 * goes through Section, which starts again at document_, so an update is seen by the next call.
 * The named questions add a fixed section and a rule for what a missing switch means. The two
 * update methods replace either the whole "parameterConf" member or one section of it.
 */
#include "parameter_conf.h"

#include "json_util.h"
#include "log.h"

namespace zelvor {

namespace {
const char *const kCommon = "commonParameterConf";
const char *const kNetwork = "networkParameterConf";
const char *const kNode = "nodeParameterConf";
}  // namespace

// Parentheses matter here: with braces, nlohmann::json may take the value as a list and wrap it in
// an array.
ParameterConf::ParameterConf(const json &document) : document_(document) {}

// Returns a copy, so changing the result does not change the document.
json ParameterConf::Section(const std::string &section) const {
    return GetJson(GetJson(document_, "parameterConf"), section);
}

std::string ParameterConf::GetConfStr(const std::string &section, const std::string &key) const {
    return GetStr(Section(section), key, "");
}

int64_t ParameterConf::GetConfLong(const std::string &section, const std::string &key) const {
    return GetLong(Section(section), key, 0);
}

bool ParameterConf::GetConfBool(const std::string &section, const std::string &key) const {
    return GetBool(Section(section), key, false);
}

json ParameterConf::GetParameterConf(const std::string &section) const {
    return Section(section);
}

json ParameterConf::GetParameterConfAll() const {
    return GetJson(document_, "parameterConf");
}

std::string ParameterConf::GetGlobalStr(const std::string &key) const {
    return GetConfStr(kCommon, key);
}

std::string ParameterConf::GetNetworkStr(const std::string &key) const {
    return GetConfStr(kNetwork, key);
}

// Only the exact text "off" counts. A missing switch or "OFF" makes both this and IsNetworkOn
// answer false, so neither is the negation of the other.
bool ParameterConf::IsNetworkOff(const std::string &key) const {
    return GetNetworkStr(key) == "off";
}

bool ParameterConf::IsNetworkOn(const std::string &key) const {
    return GetNetworkStr(key) == "on";
}

bool ParameterConf::GetNetworkBool(const std::string &key) const {
    return GetConfBool(kNetwork, key);
}

std::string ParameterConf::GetNodeStr(const std::string &key) const {
    return GetConfStr(kNode, key);
}

int64_t ParameterConf::GetNodeLong(const std::string &key) const {
    return GetConfLong(kNode, key);
}

std::string ParameterConf::GetNodeBoolAsStr(const std::string &key) const {
    return bool2str(GetConfBool(kNode, key));
}

// Tells a key that is present, even with the value null or false, from one that is absent, which
// the getters with defaults can't do.
bool ParameterConf::IsNodeContains(const std::string &key) const {
    json node = Section(kNode);
    return node.is_object() && node.contains(key);
}

// On unless switched off: a missing switch reads as "", which differs from "off".
bool ParameterConf::isZelvorTunnelOn() const {
    return GetGlobalStr("commonTunnelConf") != "off";
}

// Needs an explicit "off"; a missing switch answers false, as in the two questions below.
bool ParameterConf::isDumpTunnelConfOff() const {
    return GetGlobalStr("commonDumpTunnelConf") == "off";
}

bool ParameterConf::isDumpProxyConfOff() const {
    return GetGlobalStr("commonDumpProxyConf") == "off";
}

bool ParameterConf::isDumpDnsConfOff() const {
    return GetGlobalStr("commonDumpDnsConf") == "off";
}

void ParameterConf::updateParameterConf(const std::string &text) {
    json parsed = json::parse(text);
    // A null document_ becomes an object here; any other value that is not an object raises json's
    // type error.
    document_["parameterConf"] = std::move(parsed);
}

void ParameterConf::updateParameterConf(bool update, const std::string &networkId,
                                        const std::string &section,
                                        const std::shared_ptr<ParameterConf> &source) {
    if (!update) {
        log_debug("No %s Update, networkId = %s", section, networkId);
        return;
    }
    // Without a source the section is overwritten with null, not kept. The value is copied out
    // before document_ changes, so `source` may be this very object.
    json value = source ? source->GetParameterConf(section) : json();
    json all = GetJson(document_, "parameterConf");
    // Works on a copy: a "parameterConf" that is neither an object nor null raises the type
    // error here and the document stays as it was.
    all[section] = std::move(value);
    document_["parameterConf"] = std::move(all);
    log_debug("%s Updated, networkId = %s", section, networkId);
}

}  // namespace zelvor
